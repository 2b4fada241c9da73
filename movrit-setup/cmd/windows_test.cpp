// The installer and uninstaller windows driven through their real window code on a virtual X
// display: each test clicks the buttons as a user would, and every state is saved as a
// screenshot under the build folder.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "movrit-setup/cmd/windows.h"
#include "movrit-setup/cmd/x11_test_util.h"
#include "movrit-setup/installer/platform.h"

namespace movrit_setup::cmd {
namespace {

using namespace std::chrono_literals;

// A script of steps run by the frame hook: a step acts once its condition has held for two
// frames in a row (so the frame shown reflects it).
class Script {
 public:
  struct Step {
    std::function<bool(Window&)> when;
    std::function<void(Window&)> act;
  };
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

  void operator()(Window& w) {
    if (++frames_ > 3000) {
      ADD_FAILURE() << "step " << next_ << " never came";
      w.Close();
      return;
    }
    if (next_ < steps_.size()) {
      held_ = steps_[next_].when(w) ? held_ + 1 : 0;
      if (held_ >= 2) {
        steps_[next_].act(w);
        ++next_;
        held_ = 0;
      }
    }
    std::this_thread::sleep_for(5ms);
    w.RequestRedraw();
  }
  bool Finished() const { return next_ == steps_.size(); }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  int held_ = 0;
  int frames_ = 0;
};

std::function<bool(Window&)> Shows(const std::string& target) {
  return [target](Window& w) { return w.Targets().contains(target); };
}

std::function<void(Window&)> Click(const std::string& target) {
  return [target](Window& w) {
    const ImVec4 r = w.Targets().at(target);
    w.ClickAt(ImVec2((r.x + r.z) / 2, (r.y + r.w) / 2));
  };
}

// Saves the frame and counts the pixels of each palette colour it shows.
struct Shot {
  std::map<ImU32, int> colors;
};
std::map<std::string, Shot> g_shots;

std::function<void(Window&)> Screenshot(const std::string& name, int width = 560) {
  return [name, width](Window& w) {
    std::filesystem::create_directories(MOVRIT_SETUP_SCREENSHOTS);
    const std::string path = std::string(MOVRIT_SETUP_SCREENSHOTS) + "/" + name + ".png";
    ASSERT_TRUE(w.SavePng(path)) << path;
    int x = 0, y = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &x, &y, &n, 4);
    ASSERT_NE(px, nullptr);
    Shot s;
    for (int i = 0; i < x * y; ++i) {
      const unsigned char* p = px + i * 4;
      s.colors[IM_COL32(p[0], p[1], p[2], 255)]++;
    }
    stbi_image_free(px);
    EXPECT_EQ(x, width);
    EXPECT_EQ(y, (name.starts_with("uninstaller") ? 360 : 440) * width / 560) << name;
    g_shots[name] = s;
  };
}

// Pixels of about this colour (text is drawn with smoothed edges, so few pixels are exact).
int Pixels(const std::string& shot, ImU32 color) {
  auto channel = [](ImU32 c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
  int n = 0;
  for (const auto& [c, count] : g_shots.at(shot).colors) {
    int d = 0;
    for (int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT})
      d += std::abs(channel(c, shift) - channel(color, shift));
    if (d <= 60) n += count;
  }
  return n;
}

std::function<void(Window&)> Both(std::function<void(Window&)> a, std::function<void(Window&)> b) {
  return [a, b](Window& w) {
    a(w);
    b(w);
  };
}

// A flow that reports one step and then waits until the test lets it end with result.
struct HeldFlow {
  std::string step = "Installing Movrit service...";
  std::atomic<bool> waiting{false};
  std::latch release{1};
  gui::ResultPtr result;
  std::atomic<int> runs{0};

  gui::Flow Get() {
    return [this](const base::ContextPtr& ctx, installer::ProgressCallback progress) {
      ++runs;
      progress(step, 0.5f);
      waiting = true;
      // Ends when released or when the window cancels the flow.
      while (!release.try_wait() && !ctx->Done()) std::this_thread::sleep_for(2ms);
      if (ctx->Done()) {
        auto r = std::make_shared<gui::InstallationResult>();
        r->Error = ctx->Err();
        return r;
      }
      return result;
    };
  }
};

// The browser openings of a window run: the installer's recording platform stands in for the
// machine, so each xdg-open start is a line of its record. The window runs as root (as the
// recording platform says), started through sudo by user 1000 unless sudo is false.
struct Opened {
  base::testing::TempDir dir;
  std::string record = dir / "calls";
  explicit Opened(bool sudo = true) {
    if (sudo) {
      ::setenv("SUDO_UID", "1000", 1);
      ::setenv("SUDO_GID", "1000", 1);
    }
    installer::RecordingOptions o;
    o.record = record;
    installer::SetPlatform(installer::NewRecordingPlatform(o));
  }
  ~Opened() {
    installer::SetPlatform(installer::NewRealPlatform());
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(base::testing::ReadWholeFile(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count() { return Lines().size(); }
};

std::string XdgOpen(const std::string& address) {
  return "/usr/bin/xdg-open " + address + " [as 1000:1000]";
}

gui::ResultPtr Success(std::string message, std::string url, std::string code = "") {
  auto r = std::make_shared<gui::InstallationResult>();
  r->Success = true;
  r->Message = std::move(message);
  r->BrowserURL = std::move(url);
  r->SetupCode = std::move(code);
  return r;
}

TEST(InstallerWindow, LicenceWorkingAndCompleted) {
  Opened opened;
  HeldFlow flow;
  flow.result = Success("Movrit installation completed successfully.\nYou can now access the web interface:",
                        "http://127.0.0.1:44399");
  Script script({
      {Shows("accept"), Both(Screenshot("installer-1-eula"), Click("read"))},
      {[&](Window&) { return opened.Count() == 1; }, Click("accept")},
      {[&](Window&) { return flow.waiting.load(); }, Screenshot("installer-2-working")},
      {[&](Window&) { return true; }, [&](Window&) { flow.release.count_down(); }},
      {Shows("open"), Both(Screenshot("installer-3-completed"), Click("link"))},
      {[&](Window&) { return opened.Count() == 2; }, Click("open")},
      {[&](Window&) { return opened.Count() == 3; }, Click("close")},
  });
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(opened.Lines(), (std::vector<std::string>{XdgOpen("https://www.tarvoline.example/movrit/eula"),
                                                      XdgOpen("http://127.0.0.1:44399"),
                                                      XdgOpen("http://127.0.0.1:44399")}));
  EXPECT_GT(Pixels("installer-1-eula", colorError), 500);    // the Decline button
  EXPECT_GT(Pixels("installer-1-eula", colorPrimary), 500);  // Accept
  EXPECT_GT(Pixels("installer-2-working", colorAccent), 100);  // the bar's filled half
  EXPECT_GT(Pixels("installer-2-working", colorSurface), 100);  // its track and the separator
  EXPECT_GT(Pixels("installer-3-completed", colorAccent), 4000);  // Open Browser Setup, the link and the icon
}

TEST(InstallerWindow, DeclinedLicenceRunsNoFlow) {
  HeldFlow flow;
  Script script({
      {Shows("decline"), Click("decline")},
      {Shows("close"), Both(Screenshot("installer-4-declined"), Click("close"))},
  });
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(flow.runs, 0);
  // The icon is of the accent's orange too; the button would add about 5,000 pixels.
  EXPECT_LT(Pixels("installer-4-declined", colorAccent), 2000) << "no Open Browser Setup";
  EXPECT_GT(Pixels("installer-4-declined", colorError), 200);
}

TEST(InstallerWindow, FailedUpdateShowsTheFlowsError) {
  HeldFlow flow;
  auto failed = std::make_shared<gui::InstallationResult>();
  failed->Error = base::Error("unable to start Movrit service: /opt/tarvoline/movrit/movrit svc start: exit status 1");
  flow.result = failed;
  Script script({
      {Shows("accept"), Click("accept")},
      {[&](Window&) { return flow.waiting.load(); }, [&](Window&) { flow.release.count_down(); }},
      {Shows("close"), Both(Screenshot("installer-5-update-failed"), Click("close"))},
  });
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "update"}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_GT(Pixels("installer-5-update-failed", colorError), 200);  // the label and the error text
}

TEST(InstallerWindow, SetupCodeLinkAndClosingMidFlow) {
  Opened opened;
  HeldFlow flow;
  flow.result = Success("Movrit installation completed successfully.", "http://127.0.0.1:44399",
                        "http://127.0.0.1:44399/init?code=123456");
  Script script({
      {Shows("accept"), Click("accept")},
      {[&](Window&) { return flow.waiting.load(); }, [&](Window&) { flow.release.count_down(); }},
      {Shows("link"), Both(Screenshot("installer-6-completed-setup-code"), Click("link"))},
      {[&](Window&) { return opened.Count() == 1; }, Click("close")},
  });
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
  EXPECT_EQ(opened.Lines(), (std::vector<std::string>{XdgOpen("http://127.0.0.1:44399/init?code=123456")}));

  // Closed while the flow runs: the flow's context ends and the window waits for it.
  HeldFlow held;
  Script close_early({
      {Shows("accept"), Click("accept")},
      {[&](Window&) { return held.waiting.load(); }, [](Window& w) { w.Close(); }},
  });
  EXPECT_EQ(RunInstallerWindow({held.Get(), std::ref(close_early), "repair"}), 0);
  EXPECT_EQ(held.runs, 1);
}

// A flow that ends abnormally: the worker reports it and the state's end handler completes
// the window with what it knows.
TEST(InstallerWindow, AbnormalEndOfTheFlow) {
  Script script({
      {Shows("accept"), Click("accept")},
      {Shows("close"), Both(Screenshot("installer-7-unknown-status"), Click("close"))},
  });
  auto broken = [](const base::ContextPtr&, installer::ProgressCallback progress) -> gui::ResultPtr {
    progress("Installing application files...", 0.25f);
    throw std::runtime_error("flow broke");
  };
  EXPECT_EQ(RunInstallerWindow({broken, std::ref(script), "new installation"}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_GT(Pixels("installer-7-unknown-status", colorError), 200);  // "Installation failed" and the text
}

TEST(InstallerWindow, WorksWithoutItsIcon) {
  SetIconForTests("\x89PNG not really");
  HeldFlow flow;
  Script script({{Shows("decline"), Both(Screenshot("installer-8-no-icon"), Click("decline"))},
                 {Shows("close"), Click("close")}});
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
  SetIconForTests("");
  EXPECT_TRUE(script.Finished());
  EXPECT_LT(Pixels("installer-8-no-icon", colorAccent), 50) << "the icon is the only orange of this screen";
  EXPECT_GT(Pixels("installer-1-eula", colorAccent), 500);
}

// Each window has its title and a fixed size: the X server sees it at that size, and it asks
// for no other.
TEST(Windows, TitleAndFixedSize) {
  struct Case {
    bool installer;
    std::string title;
    int height;
  } cases[] = {{true, "Tarvoline Movrit Installer", 440}, {false, "Tarvoline Movrit Uninstaller", 360}};
  for (const Case& c : cases) {
    std::vector<testing::ShownWindow> shown;
    HeldFlow flow;
    Script script({
        {Shows(c.installer ? "decline" : "cancel"),
         Both([&](Window&) { shown = testing::ShownWindows(); }, Click(c.installer ? "decline" : "cancel"))},
        {Shows("close"), Click("close")},
    });
    const WindowRun run{flow.Get(), std::ref(script), "new installation"};
    EXPECT_EQ(c.installer ? RunInstallerWindow(run) : RunUninstallerWindow(run), 0);
    EXPECT_TRUE(script.Finished());
    auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& w) { return w.title == c.title; });
    ASSERT_NE(it, shown.end()) << c.title;
    EXPECT_EQ(it->width, 560);
    EXPECT_EQ(it->height, c.height);
    EXPECT_EQ(std::vector<int>({it->min_width, it->min_height, it->max_width, it->max_height}),
              std::vector<int>({560, c.height, 560, c.height}));
  }
}

// Run as root by root itself, there is no user to open the browser as: nothing is started.
TEST(InstallerWindow, NoBrowserAsRoot) {
  Opened opened(false);
  HeldFlow flow;
  int frames = 0;
  Script script({
      {Shows("read"), Click("read")},
      {[&](Window&) { return ++frames > 20; }, Click("decline")},
      {Shows("close"), Click("close")},
  });
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(opened.Count(), 0u);
}

std::function<void(Window&)> PointAt(const std::string& target) {
  return [target](Window& w) {
    const ImVec4 r = w.Targets().at(target);
    w.MovePointer(ImVec2((r.x + r.z) / 2, (r.y + r.w) / 2));
  };
}

// The X server shows the hand over each kind of button (the link-like one and a filled one)
// and the arrow elsewhere.
TEST(InstallerWindow, HandCursorOverButtons) {
  const testing::CursorImage hand = testing::FontCursor(testing::kHand2);
  const testing::CursorImage arrow = testing::FontCursor(testing::kLeftPtr);
  ASSERT_FALSE(hand.pixels.empty()) << "the display shows no cursor image";
  ASSERT_NE(hand, arrow);
  auto shows = [](const testing::CursorImage& want) {
    return [want](Window&) { return testing::ShownCursor() == want; };
  };
  HeldFlow flow;
  Script script({
      {Shows("read"), PointAt("read")},
      {shows(hand), [](Window& w) { w.MovePointer(ImVec2(4, 4)); }},
      {shows(arrow), PointAt("accept")},
      {shows(hand), Click("decline")},
      {Shows("close"), Click("close")},
  });
  EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
  EXPECT_TRUE(script.Finished());
}

// On a desktop that scales text by 2 (Xft.dpi 192) the window has twice the pixels and the same
// layout in dp.
TEST(InstallerWindow, ScaledByTheDesktop) {
  std::map<std::string, ImVec4> at_1, at_2;
  float scale_1 = 0, scale_2 = 0;
  for (int dpi : {0, 192}) {
    testing::SetXftDpi(dpi);
    auto& targets = dpi == 0 ? at_1 : at_2;
    float& scale = dpi == 0 ? scale_1 : scale_2;
    HeldFlow flow;
    Script script({
        {Shows("accept"),
         Both(
             [&](Window& w) {
               targets = w.Targets();
               scale = w.Scale();
             },
             Screenshot(dpi == 0 ? "installer-9-scale-1" : "installer-10-scale-2", dpi == 0 ? 560 : 1120))},
        {Shows("decline"), Click("decline")},
        {Shows("close"), Click("close")},
    });
    EXPECT_EQ(RunInstallerWindow({flow.Get(), std::ref(script), "new installation"}), 0);
    EXPECT_TRUE(script.Finished());
  }
  testing::SetXftDpi(0);
  EXPECT_EQ(scale_1, 1);
  EXPECT_EQ(scale_2, 2);
  ASSERT_EQ(at_1.size(), at_2.size());
  for (const auto& [id, r] : at_1) {
    const ImVec4 s = at_2.at(id);
    for (auto [a, b] : {std::pair{r.x, s.x}, {r.y, s.y}, {r.z, s.z}, {r.w, s.w}}) EXPECT_NEAR(a, b, 2) << id;
  }
  // The buttons' fill: four times the pixels.
  const int p1 = Pixels("installer-9-scale-1", colorPrimary), p2 = Pixels("installer-10-scale-2", colorPrimary);
  EXPECT_GT(p2, 3.5 * p1);
  EXPECT_LT(p2, 4.5 * p1);
}

TEST(UninstallerWindow, WarningWorkingAndCompleted) {
  HeldFlow flow;
  flow.step = "Stopping and removing Movrit service...";
  flow.result = Success("Uninstallation completed successfully.", "");
  Script script({
      {Shows("proceed"), Both(Screenshot("uninstaller-1-warning"), Click("proceed"))},
      {[&](Window&) { return flow.waiting.load(); }, Screenshot("uninstaller-2-working")},
      {[&](Window&) { return true; }, [&](Window&) { flow.release.count_down(); }},
      {Shows("close"), Both(Screenshot("uninstaller-3-completed"), Click("close"))},
  });
  EXPECT_EQ(RunUninstallerWindow({flow.Get(), std::ref(script), ""}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_GT(Pixels("uninstaller-1-warning", colorError), 500);
  EXPECT_GT(Pixels("uninstaller-2-working", colorAccent), 100);
  EXPECT_GT(Pixels("uninstaller-3-completed", colorSuccess), 100);
}

TEST(UninstallerWindow, CancelShowsUninstallationFailed) {
  HeldFlow flow;
  Script script({
      {Shows("cancel"), Click("cancel")},
      {Shows("close"), Both(Screenshot("uninstaller-4-cancelled"), Click("close"))},
  });
  EXPECT_EQ(RunUninstallerWindow({flow.Get(), std::ref(script), ""}), 0);
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(flow.runs, 0);
  EXPECT_GT(Pixels("uninstaller-4-cancelled", colorError), 100);  // "Uninstallation failed"
}

}  // namespace
}  // namespace movrit_setup::cmd
