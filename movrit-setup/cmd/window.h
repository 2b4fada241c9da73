// The machinery the installer and uninstaller windows share: a fixed-size GLFW window with
// Dear ImGui over OpenGL 3, the palette, the fonts at their sizes, the icon, the buttons and
// the progress bar, and the event loop that draws a frame only for an event or a redraw
// request.
#pragma once

#include <imgui.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

struct GLFWwindow;

namespace movrit_setup::cmd {

inline constexpr ImU32 Rgb(int r, int g, int b) {
  return IM_COL32(r, g, b, 255);
}
inline constexpr ImU32 colorBackground = Rgb(26, 26, 29);
inline constexpr ImU32 colorSurface = Rgb(58, 58, 61);
inline constexpr ImU32 colorText = Rgb(248, 249, 250);
inline constexpr ImU32 colorTextSecondary = Rgb(184, 185, 186);
inline constexpr ImU32 colorTextMuted = Rgb(138, 139, 140);
inline constexpr ImU32 colorPrimary = Rgb(40, 156, 213);
inline constexpr ImU32 colorAccent = Rgb(255, 140, 0);
inline constexpr ImU32 colorSuccess = Rgb(76, 175, 80);
inline constexpr ImU32 colorError = Rgb(244, 67, 54);
inline constexpr ImU32 colorNone = 0;

// Text sizes in sp (the theme's base is 16 sp); Warning is the medium-weight 20 sp face.
enum class Size { Title24, Body16, Small14, Warning20 };

struct ButtonStyle {
  ImU32 background;  // colorNone: no fill
  ImU32 text;
  float radius;
  float top, bottom, left, right;  // inner spacing
};

class Window;
// Called after every frame is drawn, before it is shown; tests read the screen and drive input
// through it.
using FrameHook = std::function<void(Window&)>;

class Window {
 public:
  // The window, fixed at width x height dp; an error when no display can be reached.
  [[nodiscard]] static base::Result<std::unique_ptr<Window>> Open(const std::string& title, int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Any thread: draws a frame soon.
  void RequestRedraw();
  // Ends the event loop after this frame.
  void Close();
  bool Closing() const;
  // Runs the event loop until the window is closed: each frame fills the background and lays
  // out content.
  void Run(const std::function<void()>& content, const FrameHook& hook = {});

  // Layout helpers, for use inside content. Sizes and positions in dp.
  ImFont* Font(Size s) const;
  ImVec2 Measure(Size s, const std::string& text, float wrap = 0) const;
  float Scale() const { return scale_; }
  bool HasIcon() const { return icon_ != 0; }
  // Text whose lines are each centred between x0 and x1, top at y; returns its height.
  float CenteredText(Size s, ImU32 color, const std::string& text, float x0, float x1, float y, float wrap = 0);
  void Text(Size s, ImU32 color, const std::string& text, ImVec2 at);
  void Icon(ImVec2 at, float size);
  ImVec2 ButtonSize(const std::string& text, const ButtonStyle& style) const;
  // A button at its top-left corner; true when it was clicked in this frame. Its area is kept
  // under id as a click target.
  bool Button(const std::string& id, const std::string& text, const ButtonStyle& style, ImVec2 at);
  void ProgressBar(float fraction, float x0, float x1, float y);
  void Line(float x0, float x1, float y, ImU32 color);

  // For tests: the click targets of the last frame, a click at a point (over the next frames)
  // and the frame as RGBA pixels, top row first.
  const std::map<std::string, ImVec4>& Targets() const { return targets_; }
  void ClickAt(ImVec2 dp);
  // Moves the display's pointer to a point of the window, as a user's mouse would.
  void MovePointer(ImVec2 dp);
  [[nodiscard]] base::Status SavePng(const std::string& path) const;
  ImVec2 SizeDp() const { return {static_cast<float>(width_), static_cast<float>(height_)}; }

 private:
  Window() = default;
  void Frame(const std::function<void()>& content, const FrameHook& hook);

  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  int width_ = 0, height_ = 0;
  float scale_ = 1;
  std::map<Size, ImFont*> fonts_;
  unsigned int icon_ = 0;
  std::map<std::string, ImVec4> targets_;
  // A queued click: frames left (move, press, release).
  int click_frames_ = 0;
  ImVec2 click_at_;
};

// Tests give the windows another icon image (for example a corrupt one); empty: the embedded.
void SetIconForTests(std::string png);

// Opens address in the desktop's browser (xdg-open, through the installer's platform) without
// waiting for it; never as root (as root the browser is opened as the user who ran sudo, or
// not at all); failures are ignored.
void openBrowser(const std::string& address);

}  // namespace movrit_setup::cmd
