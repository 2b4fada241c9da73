// The installer window and the uninstaller window.
#include "movrit-setup/cmd/windows.h"

#include <cstdio>
#include <thread>

#include "movrit-setup/cmd/tree.h"
#include "nakku/recover.h"

namespace movrit_setup::cmd {

namespace {

using gui::InstallerGUI;
using gui::InstallState;

// In dp. In the 560 dp wide windows it leaves a content box 560 - 2 * 32 = 496 dp wide.
constexpr float kMargin = 32;
using installer::kEulaAddress;

// Values run in field order: fill, text, radius, then top, bottom, left and right spacing. So
// kCancel and kProceed have 6 above their text and 12 below.
const ButtonStyle kReadEula{colorNone, colorPrimary, 4, 8, 8, 12, 12};
const ButtonStyle kDecline{colorError, colorText, 8, 12, 12, 24, 24};
const ButtonStyle kAccept{colorPrimary, colorText, 8, 12, 12, 24, 24};
const ButtonStyle kOpenBrowser{colorAccent, colorText, 8, 12, 12, 16, 16};
const ButtonStyle kClose{colorPrimary, colorText, 8, 12, 12, 24, 24};
const ButtonStyle kLink{colorNone, colorAccent, 4, 4, 4, 8, 8};
const ButtonStyle kCancel{colorPrimary, colorText, 8, 6, 12, 24, 24};
const ButtonStyle kProceed{colorError, colorText, 8, 6, 12, 24, 24};

// The content box of a window: inside the margin.
struct Box {
  // Both x edges come before the y edges, and ContentBox fills the fields by position, so the
  // order matters.
  float x0, x1, y0, y1;
};

// For the 560 x 440 installer window this gives x 32 to 528 and y 32 to 408.
Box ContentBox(const Window& w) {
  ImVec2 s = w.SizeDp();
  return {kMargin, s.x - kMargin, kMargin, s.y - kMargin};
}

// The title row: the icon (when decoded) and "Tarvoline Movrit"; returns the row's height.
float TitleRow(Window& w, float x, float y) {
  const ImVec2 title = w.Measure(Size::Title24, "Tarvoline Movrit");
  // The row is as tall as the taller of text and icon, and each is centred in it. Without a
  // decoded icon the text moves left to x and the row shrinks to the text.
  const float row = std::max(title.y, w.HasIcon() ? 32.f : 0.f);
  float tx = x;
  if (w.HasIcon()) {
    w.Icon(ImVec2(x, y + (row - 32) / 2), 32);
    tx += 32 + 12;
  }
  w.Text(Size::Title24, colorText, "Tarvoline Movrit", ImVec2(tx, y + (row - title.y) / 2));
  return row;
}

// Two buttons spread evenly over [x0, x1], each centred in its half with gap on its inner side.
void TwoButtons(Window& w, float x0, float x1, float y, float gap, const std::string& id_a, const std::string& a,
                const ButtonStyle& sa, bool& clicked_a, const std::string& id_b, const std::string& b,
                const ButtonStyle& sb, bool& clicked_b) {
  // With x0 = 64, x1 = 496 and gap = 12, mid is 280 and the halves are 64 to 268 and 292 to 496.
  // Buttons 100 wide then start at 116 and 344. Nothing is clamped: a label wider than its half
  // sticks out equally on both sides.
  const float mid = (x0 + x1) / 2;
  const ImVec2 za = w.ButtonSize(a, sa), zb = w.ButtonSize(b, sb);
  clicked_a = w.Button(id_a, a, sa, ImVec2(x0 + (mid - gap - x0 - za.x) / 2, y));
  clicked_b = w.Button(id_b, b, sb, ImVec2(mid + gap + (x1 - mid - gap - zb.x) / 2, y));
}

float ButtonHeight(const Window& w, const ButtonStyle& s) {
  // The word only gives the measurement a single line of text, so the result fits buttons whose
  // label stays on one line.
  return w.ButtonSize("Close", s).y;
}

// ---- installer ----

const char* WorkingLabel(const std::string& type) {
  // The words are compared exactly; an empty or unknown type gets the neutral label at the end.
  if (type == "new installation") return "Installing...";
  if (type == "update") return "Updating...";
  if (type == "repair") return "Repairing...";
  if (type == "upgrade") return "Upgrading...";
  return "Processing...";
}

// Lays the whole screen out anew in each frame from the shared state, which the worker thread
// changes meanwhile. Only logged_ is carried from one frame to the next.
class InstallerWindow {
 public:
  InstallerWindow(Window& w, std::shared_ptr<InstallerGUI> state) : w_(w), state_(std::move(state)) {}

  void layoutInstallerContent() {
    // Read once and handed down, so that header, body and buttons of one frame follow the same
    // state even if the worker moves on in between.
    const InstallState s = state_->GetState();
    const Box b = ContentBox(w_);
    if (s == gui::StateAwaitingEula) {
      layoutEulaScreen(b);
    } else {
      layoutNormalInstallScreen(b, s);
    }
  }

 private:
  // Draws the title row and the status label and returns the y below them, from which the caller
  // places the body.
  float layoutInstallerHeader(const Box& b, InstallState s) {
    float y = b.y0 + TitleRow(w_, b.x0, b.y0) + 8 + 24;
    const std::string type = state_->GetInstallType();
    auto result = state_->GetResult();
    std::string label = "Preparing...";
    ImU32 color = colorTextSecondary;
    if (s == gui::StateAwaitingEula) {
      label = "Accept EULA";
    } else if (s == gui::StateWorking) {
      // Completed counts as success only with a result that says so. Completed with no result, or
      // with an unsuccessful one, falls through to the failure label.
      label = WorkingLabel(type);
    } else if (s == gui::StateCompleted && result && result->Success) {
      label = InstallerGUI::TextsFor(type).success;
      color = colorSuccess;
    } else if (s == gui::StateCompleted || s == gui::StateFailed) {
      label = InstallerGUI::TextsFor(type).failure;
      color = colorError;
    }
    y += w_.CenteredText(Size::Body16, color, label, b.x0, b.x1, y);
    if (s == gui::StateWorking) y = layoutInstallerSeparatorLine(b, y);
    return y;
  }

  float layoutInstallerSeparatorLine(const Box& b, float y) {
    // The line sits 16 below the label; the returned y adds 1 for the line and 8 of space, 25 in
    // all.
    w_.Line(b.x0 + 80, b.x1 - 80, y + 16, colorSurface);
    return y + 16 + 1 + 8;
  }

  void layoutEulaScreen(const Box& b) {
    // The screen is laid out from both ends: header down from the top, buttons up from the bottom.
    // The text gets what is left between them, less 16 above the buttons.
    const float top = layoutInstallerHeader(b, gui::StateAwaitingEula) + 48;
    const float bh = ButtonHeight(w_, kAccept);
    const float actions = b.y1 - 8 - bh;
    layoutEulaContent(b, top, actions - 16);
    layoutEulaActions(b, actions);
  }

  void layoutEulaContent(const Box& b, float top, float bottom) {
    const std::string text = "You must read and accept all the terms of the EULA before installing this software:";
    // Must equal the width passed to CenteredText below (496 - 32 = 464), or the measured height
    // would not match the lines drawn.
    const float wrap = b.x1 - b.x0 - 32;
    const float th = w_.Measure(Size::Body16, text, wrap).y;
    const ImVec2 bz = w_.ButtonSize("Read the EULA (Opens in Browser)", kReadEula);
    const float h = th + 24 + bz.y + 16;
    // The max keeps a block taller than its space from starting above top and running into the
    // header; it spills downwards instead. The last 16 in h is not drawn, so the block sits 8
    // above the true centre.
    float y = top + std::max(0.f, (bottom - top - h) / 2);
    y += w_.CenteredText(Size::Body16, colorText, text, b.x0 + 16, b.x1 - 16, y, wrap) + 24;
    if (w_.Button("read", "Read the EULA (Opens in Browser)", kReadEula, ImVec2((b.x0 + b.x1 - bz.x) / 2, y)))
      openBrowser(kEulaAddress);
  }

  void layoutEulaActions(const Box& b, float y) {
    bool decline = false, accept = false;
    TwoButtons(w_, b.x0 + 32, b.x1 - 32, y, 12, "decline", "Decline", kDecline, decline, "accept",
               "Accept and Continue", kAccept, accept);
    // The answers are passed on after both buttons are drawn. This frame still shows the EULA
    // screen, since its state was read at the start.
    if (accept) state_->AcceptEula();
    if (decline) state_->DeclineEula();
  }

  void layoutNormalInstallScreen(const Box& b, InstallState s) {
    const float top = layoutInstallerHeader(b, s) + 48;
    const float bh = ButtonHeight(w_, kClose);
    const bool done = s == gui::StateCompleted || s == gui::StateFailed;
    // A finished screen measures its button row up from the bottom edge; a running one has no
    // buttons and just keeps 56 free there.
    const float actions = done ? b.y1 - 8 - bh : b.y1 - 56;
    layoutInstallerProgress(b, s, top, done ? actions - 8 : actions);
    if (done) layoutInstallerActions(b, actions);
  }

  // Picks the body by the same test as the header, so a Completed state without a successful
  // result gets the error text under the failure label.
  void layoutInstallerProgress(const Box& b, InstallState s, float top, float bottom) {
    auto result = state_->GetResult();
    if (s == gui::StateWorking) {
      auto [fraction, message] = state_->GetProgress();
      const float wrap = b.x1 - b.x0 - 96;
      const float mh = message.empty() ? 0 : w_.Measure(Size::Small14, message, wrap).y;
      // The sum is 8 of space, the bar's 4, 8 of space and the message. With top 130, bottom 352
      // and a message 17 high, the bar lands at 130 + (222 - 37) / 2 + 8 = 230.5.
      float y = top + std::max(0.f, (bottom - top - (8 + 4 + 8 + mh)) / 2) + 8;
      w_.ProgressBar(fraction, b.x0 + 48, b.x1 - 48, y);
      y += 4 + 8;
      if (!message.empty()) w_.CenteredText(Size::Small14, colorTextMuted, message, b.x0 + 48, b.x1 - 48, y, wrap);
    } else if (s == gui::StateCompleted && result && result->Success) {
      layoutInstallerCompletion(b, *result, top, bottom);
    } else {
      // The raw pointer may be null; the local result keeps the object alive during the call.
      layoutInstallerErrorFromResult(b, result.get(), top, bottom);
    }
  }

  void layoutInstallerCompletion(const Box& b, const gui::InstallationResult& r, float top, float bottom) {
    // The setup code wins over the plain address, and whichever is shown is also what the link
    // opens, so SetupCode has to hold a complete address.
    const std::string shown = !r.SetupCode.empty() ? r.SetupCode : r.BrowserURL;
    // The heights added here mirror the drawing steps below; a change to one needs the same change
    // in the other, or the block is no longer centred.
    float h = w_.Measure(Size::Body16, r.Message).y + 16;
    if (!shown.empty()) h += 12 + w_.ButtonSize(shown, kLink).y;
    if (!r.SetupCode.empty()) h += w_.Measure(Size::Small14, "Continue setup in browser at:").y + 6;
    float y = top + std::max(0.f, (bottom - top - h) / 2);
    y += w_.CenteredText(Size::Body16, colorText, r.Message, b.x0, b.x1, y);
    if (shown.empty()) return;
    y += 12;
    if (!r.SetupCode.empty()) {
      y += w_.CenteredText(Size::Small14, colorTextSecondary, "Continue setup in browser at:", b.x0, b.x1, y) + 6;
    }
    const ImVec2 lz = w_.ButtonSize(shown, kLink);
    if (w_.Button("link", shown, kLink, ImVec2((b.x0 + b.x1 - lz.x) / 2, y))) openBrowser(shown);
  }

  void layoutInstallerErrorFromResult(const Box& b, const gui::InstallationResult* r, float top, float bottom) {
    // The flow's own error comes first, then its message; this text remains when there is no
    // result or it holds neither.
    std::string text = "Installation failed with unknown error";
    if (r != nullptr && !r->Error.ok()) {
      text = r->Error.message();
    } else if (r != nullptr && !r->Message.empty()) {
      text = r->Message;
    }
    // Logged once for each text shown, not once for every frame.
    if (text != logged_) {
      std::fprintf(stderr, "GUI Error Display: %s\n", text.c_str());
      logged_ = text;
    }
    const float wrap = b.x1 - b.x0 - 48;
    const float h = w_.Measure(Size::Small14, text, wrap).y + 16;
    // h counts 8 of space above the text and 8 below, hence the added 8.
    const float y = top + std::max(0.f, (bottom - top - h) / 2) + 8;
    w_.CenteredText(Size::Small14, colorError, text, b.x0 + 24, b.x1 - 24, y, wrap);
  }

  void layoutInstallerActions(const Box& b, float y) {
    auto result = state_->GetResult();
    bool open = false, close = false;
    // The address alone decides whether there are two buttons. This one opens BrowserURL, while
    // the link above may open the setup code's address.
    if (result && !result->BrowserURL.empty()) {
      TwoButtons(w_, b.x0 + 32, b.x1 - 32, y, 8, "open", "Open Browser Setup", kOpenBrowser, open, "close", "Close",
                 kClose, close);
    } else {
      const ImVec2 cz = w_.ButtonSize("Close", kClose);
      close = w_.Button("close", "Close", kClose, ImVec2((b.x0 + b.x1 - cz.x) / 2, y));
    }
    if (open && result) openBrowser(result->BrowserURL);
    if (close) w_.Close();
  }

  // Not owned: RunWindow holds the window and declares it before this object, so it is destroyed
  // later.
  Window& w_;
  std::shared_ptr<InstallerGUI> state_;
  // The last error text written to stderr. A new text, even after an earlier one, is logged again.
  std::string logged_;
};

// ---- uninstaller ----

class UninstallerWindow {
 public:
  UninstallerWindow(Window& w, std::shared_ptr<InstallerGUI> state) : w_(w), state_(std::move(state)) {}

  // Works like the installer's layout, with the state read once per frame, but starts from a
  // warning instead of the EULA.
  void layoutUninstallerContent() {
    const InstallState s = state_->GetState();
    const Box b = ContentBox(w_);
    if (s == gui::StateAwaitingConfirmation) {
      layoutUninstallWarningScreen(b);
    } else {
      layoutNormalUninstallScreen(b, s);
    }
  }

 private:
  void layoutUninstallWarningScreen(const Box& b) {
    const float top = b.y0 + TitleRow(w_, b.x0, b.y0) + 8 + 8;
    layoutUninstallWarningContent(b, top);
    layoutUninstallWarningActions(b, b.y1 - 8 - ButtonHeight(w_, kProceed));
  }

  void layoutUninstallWarningContent(const Box& b, float y) {
    // The sign needs a glyph for U+26A0 in the Warning20 face, because ImGui draws a fallback
    // glyph for characters a font lacks.
    y += w_.CenteredText(Size::Warning20, colorError, "\u26a0 WARNING", b.x0 + 16, b.x1 - 16, y) + 4;
    y += w_.CenteredText(Size::Body16, colorText, "This will remove all application files and data.", b.x0 + 16,
                         b.x1 - 16, y) +
         2;
    w_.CenteredText(Size::Body16, colorText, "This action cannot be undone, and all data will be lost.", b.x0 + 16,
                    b.x1 - 16, y);
  }

  void layoutUninstallWarningActions(const Box& b, float y) {
    bool cancel = false, proceed = false;
    TwoButtons(w_, b.x0 + 32, b.x1 - 32, y, 12, "cancel", "Cancel", kCancel, cancel, "proceed",
               "Proceed with Uninstall", kProceed, proceed);
    // As on the EULA screen, the answer is passed on once both buttons are drawn.
    if (proceed) state_->AcceptUninstallWarning();
    if (cancel) state_->DeclineUninstallWarning();
  }

  float layoutUninstallerHeader(const Box& b, InstallState s) {
    float y = b.y0 + TitleRow(w_, b.x0, b.y0) + 8 + 24;
    auto result = state_->GetResult();
    std::string label = "Preparing...";
    ImU32 color = colorTextSecondary;
    if (s == gui::StateAwaitingConfirmation) {
      label = "Uninstaller";
    } else if (s == gui::StateWorking) {
      label = "Uninstalling...";
    } else if (s == gui::StateCompleted && result && result->Success) {
      label = "Uninstallation completed successfully";
      color = colorSuccess;
    } else if (s == gui::StateCompleted || s == gui::StateFailed) {
      label = "Uninstallation failed";
      color = colorError;
    }
    return y + w_.CenteredText(Size::Body16, color, label, b.x0, b.x1, y);
  }

  void layoutNormalUninstallScreen(const Box& b, InstallState s) {
    // The gap is 16 here, against 48 in the installer, as this window is 80 dp lower.
    const float top = layoutUninstallerHeader(b, s) + 16;
    const bool done = s == gui::StateCompleted || s == gui::StateFailed;
    const float actions = done ? b.y1 - 8 - ButtonHeight(w_, kClose) : b.y1 - 56;
    layoutUninstallerProgress(b, s, top, actions);
    if (done) layoutUninstallerActions(b, actions);
  }

  // Failed draws no body at all: the header's label is the whole report, and error details are not
  // shown.
  void layoutUninstallerProgress(const Box& b, InstallState s, float top, float bottom) {
    if (s == gui::StateWorking) {
      auto [fraction, message] = state_->GetProgress();
      const float wrap = b.x1 - b.x0 - 96;
      const float mh = message.empty() ? 0 : w_.Measure(Size::Small14, message, wrap).y;
      // Same sum as in the installer, but with 16 between bar and message; the step after the bar
      // must match it.
      float y = top + std::max(0.f, (bottom - top - (8 + 4 + 16 + mh)) / 2) + 8;
      w_.ProgressBar(fraction, b.x0 + 48, b.x1 - 48, y);
      y += 4 + 16;
      if (!message.empty()) w_.CenteredText(Size::Small14, colorTextMuted, message, b.x0 + 48, b.x1 - 48, y, wrap);
    } else if (s == gui::StateCompleted) {
      layoutCompletionIcon(b, top, bottom);
    }
  }

  // Draws a line of thanks, not an icon, and only for a successful result.
  void layoutCompletionIcon(const Box& b, float top, float bottom) {
    auto result = state_->GetResult();
    if (!result || !result->Success) return;
    const std::string text = "Thank you for using Tarvoline Movrit";
    const float h = w_.Measure(Size::Small14, text).y;
    w_.CenteredText(Size::Small14, colorTextMuted, text, b.x0, b.x1, top + std::max(0.f, (bottom - top - h) / 2));
  }

  void layoutUninstallerActions(const Box& b, float y) {
    const ImVec2 cz = w_.ButtonSize("Close", kClose);
    if (w_.Button("close", "Close", kClose, ImVec2((b.x0 + b.x1 - cz.x) / 2, y))) w_.Close();
  }

  Window& w_;
  std::shared_ptr<InstallerGUI> state_;
};

// These overloads let the RunWindow template call either class although their methods have
// different names. A further content class needs its own overload.
void ContentLayout(InstallerWindow& c) {
  c.layoutInstallerContent();
}
void ContentLayout(UninstallerWindow& c) {
  c.layoutUninstallerContent();
}

// Opens the window, runs the worker beside the event loop, and ends the worker cleanly when the
// window closes before the flow has: its context is cancelled and it is waited for.
template <typename Content>
int RunWindow(const char* title, int height, const WindowRun& run,
              const std::function<std::shared_ptr<InstallerGUI>(std::function<void()>)>& make, bool uninstall) {
  // On failure nothing has been started yet, so returning 1 needs no cleanup.
  auto w = Window::Open(title, 560, height);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  Window* win = w->get();
  // The callback holds a bare pointer to the window. That works because the worker is joined
  // before w is destroyed.
  std::shared_ptr<InstallerGUI> state = make([win] { win->RequestRedraw(); });
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  // The thread gets its own copies of the state pointer and the context.
  std::thread worker([state, ctx = ctx, uninstall] {
    try {
      if (uninstall) {
        state->DoUninstall(ctx);
      } else {
        state->DoInstall(ctx);
      }
    } catch (...) {
      // An exception leaving a thread's function would end the whole program through
      // std::terminate. Caught here, it is printed and the window stays open.
      base::Error e = nakku::ConvertRecoverToError(std::current_exception());
      std::fprintf(stderr, "GUI installer panic: %s\n", e.message().c_str());
    }
  });
  Content content(*win, state);
  // Blocks until the window is closed, so the references captured here stay valid.
  win->Run([&] { ContentLayout(content); }, run.hook);
  // Must come before join: a flow still running learns from its context that it should stop. One
  // that ignores the context keeps join waiting until it ends by itself.
  cancel();
  worker.join();
  // Says that the window ran, not that the work succeeded: a declined EULA or a failed flow also
  // gives 0.
  return 0;
}

}  // namespace

int RunInstallerWindow(const WindowRun& run) {
  // Settled once before the window opens, so the labels keep the same type throughout the run.
  const std::string type = run.installType.empty() ? installer::GetInstallType() : run.installType;
  return RunWindow<InstallerWindow>("Tarvoline Movrit Installer", 440, run,
                                    [&](std::function<void()> redraw) {
                                      // type and run are captured by reference, which holds
                                      // because RunWindow calls this before it returns.
                                      // NewInstaller has to go with the false below, which selects
                                      // DoInstall.
                                      return InstallerGUI::NewInstaller(type, std::move(redraw), run.flow);
                                    },
                                    false);
}

// run.installType is not used here; the true at the end selects DoUninstall.
int RunUninstallerWindow(const WindowRun& run) {
  return RunWindow<UninstallerWindow>("Tarvoline Movrit Uninstaller", 360, run,
                                      [&](std::function<void()> redraw) {
                                        return InstallerGUI::NewUninstaller(std::move(redraw), run.flow);
                                      },
                                      true);
}

int runGUIInstaller() {
  return RunInstallerWindow({});
}

int runGUIUninstaller() {
  return RunUninstallerWindow({});
}

}  // namespace movrit_setup::cmd
