/*
 * Drives InstallerGUI without a window: the flows that run are lambdas, and the redraw callback is
 * a counter or null. Some tests call the setters and getters directly. The others go through
 * DoInstall or DoUninstall, either on the test's own thread once the decision is made, or on a
 * worker thread that is joined before the outcome is checked.
 */
#include "movrit-setup/gui/installer_gui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace movrit_setup::gui {
namespace {

// Builds what a flow hands back; the defaults give an empty message and an ok error.
ResultPtr Result(bool success, std::string message = "", base::Error error = {}) {
  auto r = std::make_shared<InstallationResult>();
  r->Success = success;
  r->Message = std::move(message);
  r->Error = error;
  return r;
}

TEST(InstallerGUI, InitialValues) {
  auto g = InstallerGUI::NewInstaller("update", nullptr);
  EXPECT_EQ(g->GetState(), StateAwaitingEula);
  EXPECT_EQ(g->GetProgress(), std::make_pair(0.0f, std::string("Please accept the EULA to continue...")));
  EXPECT_EQ(g->GetInstallType(), "update");
  EXPECT_FALSE(g->IsUninstaller());
  EXPECT_EQ(g->GetResult(), nullptr);
  auto u = InstallerGUI::NewUninstaller(nullptr);
  EXPECT_EQ(u->GetState(), StateAwaitingConfirmation);
  EXPECT_EQ(u->GetProgress().second, "Please confirm uninstallation to continue...");
  EXPECT_EQ(u->GetInstallType(), "uninstall");
  EXPECT_TRUE(u->IsUninstaller());
}

TEST(InstallerGUI, EndTextsByInstallType) {
  struct Case {
    const char* type;
    bool success;
    std::string message;
    base::Error error;
    InstallState state;
    std::string text;
  };
  const base::Error boom("boom");
  // The failed results expect StateCompleted too, because SetCompleted sets it whatever the result
  // says. A result's Message is shown only on failure, and ahead of its Error.
  const Case cases[] = {
      {"new installation", true, "flow's own", {}, StateCompleted, "Installation completed successfully"},
      {"update", true, "", {}, StateCompleted, "Update completed successfully"},
      {"repair", false, "kept", {}, StateCompleted, "kept"},
      {"upgrade", false, "", boom, StateCompleted, "Upgrade failed: boom"},
      {"new installation", false, "", {}, StateCompleted, "Installation failed"},
      {"uninstall", true, "", {}, StateCompleted, "Operation completed successfully"},
  };
  for (const Case& c : cases) {
    int redraws = 0;
    auto g = InstallerGUI::NewInstaller(c.type, [&] { ++redraws; });
    g->SetCompleted(Result(c.success, c.message, c.error));
    EXPECT_EQ(g->GetState(), c.state) << c.type;
    EXPECT_EQ(g->GetProgress(), std::make_pair(1.0f, c.text)) << c.type;
    EXPECT_EQ(g->GetResult()->Message, c.message) << "the result is the flow's own";
    EXPECT_EQ(redraws, 1);
  }
  auto g = InstallerGUI::NewInstaller("uninstall", nullptr);
  // SetError must not move the progress: the 0.4 set here is expected again below, where
  // SetCompleted would have put 1.
  g->UpdateProgress("step", 0.4f);
  g->SetError(boom);
  EXPECT_EQ(g->GetState(), StateFailed);
  EXPECT_EQ(g->GetProgress(), std::make_pair(0.4f, std::string("Operation failed: boom")));
  EXPECT_EQ(g->GetResult()->Message, "Operation failed: boom");
  EXPECT_EQ(g->GetResult()->Error, boom);
  // An ok error has no message to append, so the text is the plain failure without the colon.
  g->SetError(base::Error());
  EXPECT_EQ(g->GetProgress().second, "Operation failed");
}

TEST(InstallerGUI, DeclinedBeforeTheWorkerWaitsRunsNoFlow) {
  std::atomic<int> flows = 0;
  auto g = InstallerGUI::NewInstaller("new installation", nullptr, [&](const base::ContextPtr&, auto) {
    ++flows;
    return Result(true);
  });
  g->DeclineEula();
  // The decision is already recorded, so the wait ends at once and the call can run on the test's
  // own thread.
  g->DoInstall(base::Background());
  EXPECT_EQ(flows, 0);
  EXPECT_EQ(g->GetState(), StateFailed);
  EXPECT_EQ(g->GetProgress().second, "Installation cancelled - EULA not accepted");
  EXPECT_EQ(g->GetResult()->Message, "Installation cancelled - EULA not accepted");
  EXPECT_FALSE(g->GetResult()->Success);

  auto u = InstallerGUI::NewUninstaller(nullptr, [&](const base::ContextPtr&, auto) {
    ++flows;
    return Result(true);
  });
  // The decline may come before or after the worker starts waiting; both orders must give the same
  // end.
  std::thread worker([&] { u->DoUninstall(base::Background()); });
  u->DeclineUninstallWarning();
  worker.join();
  EXPECT_EQ(flows, 0);
  EXPECT_EQ(u->GetProgress().second, "Uninstallation cancelled by user");
}

TEST(InstallerGUI, AcceptedFlowFailsWithItsError) {
  const base::Error e("unable to start Movrit service: no");
  auto g = InstallerGUI::NewInstaller("new installation", nullptr, [&](const base::ContextPtr&, auto progress) {
    // This 0.7 must survive SetError, while the "ignored" message below must reach neither the
    // shown text nor the stored result.
    progress("Starting Movrit service...", 0.7f);
    return Result(false, "ignored", e);
  });
  std::thread worker([&] { g->DoInstall(base::Background()); });
  g->AcceptEula();
  worker.join();
  EXPECT_EQ(g->GetState(), StateFailed);
  EXPECT_EQ(g->GetProgress(), std::make_pair(0.7f, "Installation failed: " + e.message()));
  EXPECT_EQ(g->GetResult()->Message, "Installation failed: " + e.message());
  EXPECT_EQ(g->GetResult()->Error, e);
}

TEST(InstallerGUI, SuccessKeepsTheFlowsResult) {
  auto mine = Result(true, "Update/Repair installation completed successfully.");
  mine->BrowserURL = "http://127.0.0.1:44399";
  auto g = InstallerGUI::NewInstaller("update", nullptr, [&](const base::ContextPtr&, auto) { return mine; });
  g->AcceptEula();
  g->DoInstall(base::Background());
  EXPECT_EQ(g->GetState(), StateCompleted);
  EXPECT_EQ(g->GetProgress(), std::make_pair(1.0f, std::string("Update completed successfully")));
  // Compares pointers: SetCompleted keeps the flow's own object, BrowserURL included, though the
  // text shown is the one for "update".
  EXPECT_EQ(g->GetResult(), mine);
}

TEST(InstallerGUI, AFlowThatThrowsEndsCompletedWithUnknownStatus) {
  auto g = InstallerGUI::NewUninstaller(nullptr, [](const base::ContextPtr&, auto) -> ResultPtr {
    throw std::runtime_error("flow broke");
  });
  g->AcceptUninstallWarning();
  // The exception passes through Work to the caller. On the way EndHandler finds StateWorking with
  // no result and supplies one; the text expected below needs GetInstallationError to have nothing
  // to report.
  EXPECT_THROW(g->DoUninstall(base::Background()), std::runtime_error);
  EXPECT_EQ(g->GetState(), StateCompleted);
  EXPECT_EQ(g->GetResult()->Message, "Uninstallation completed with unknown status");
  EXPECT_FALSE(g->GetResult()->Success);
}

TEST(InstallerGUI, CancelledContextEndsTheWait) {
  auto g = InstallerGUI::NewInstaller("new installation", nullptr,
                                      [](const base::ContextPtr&, auto) -> ResultPtr { return nullptr; });
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  std::thread worker([&, ctx = ctx] { g->DoInstall(ctx); });
  // The cancel may come before the worker waits, which the wait's own ctx->Done() check covers, or
  // during the wait, which the OnDone callback ends. Had the flow run, its null result would have
  // led to StateFailed, so StateAwaitingEula below shows that it did not.
  cancel();
  worker.join();
  EXPECT_EQ(g->GetState(), StateAwaitingEula);
  EXPECT_EQ(g->GetResult(), nullptr);
}

}  // namespace
}  // namespace movrit_setup::gui
