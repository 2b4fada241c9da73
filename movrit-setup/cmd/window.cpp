/*
 * Runs one fixed-size GLFW window whose content is drawn with Dear ImGui over OpenGL. Open sets up
 * GLFW, the GL context, ImGui, the fonts and the icon in that order; Run then repeats Frame, which
 * calls the caller's content to draw through Text, Button and the other helpers, until the close
 * flag is set. Callers give positions and sizes in unscaled units, and the helpers multiply them
 * by scale_. Between events the loop sleeps, so a change from outside has to wake it through
 * RequestRedraw. A frame hook can inspect or capture each finished frame.
 */
#include "movrit-setup/cmd/window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "movrit-setup/cmd/x11_pointer.h"
#include "movrit-setup/installer/platform.h"

// Each pair marks the first byte of embedded data and the position just past its last byte; Bytes
// subtracts the two to get the length.
extern "C" const unsigned char movrit_setup_icon_png[], movrit_setup_icon_png_end[];
extern "C" const unsigned char movrit_setup_font_regular[], movrit_setup_font_regular_end[];
extern "C" const unsigned char movrit_setup_font_bold[], movrit_setup_font_bold_end[];

namespace movrit_setup::cmd {

namespace {

namespace in = movrit_setup::installer;

// The glyphs the windows show: Latin text, punctuation (…, •) and the warning sign.
const ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2600, 0x26FF, 0};

// When not empty, these PNG bytes replace the embedded icon in the next Window::Open.
std::string g_icon_for_tests;

int Bytes(const unsigned char* b, const unsigned char* e) {
  return static_cast<int>(e - b);
}

}  // namespace

base::Result<std::unique_ptr<Window>> Window::Open(const std::string& title, int width, int height) {
  if (!glfwInit()) {
    const char* why = nullptr;
    glfwGetError(&why);
    return base::Fail(base::Errorf("cannot open a window: {} (a run as root needs the desktop session's DISPLAY "
                                   "and XAUTHORITY, for example through sudo -E; or use the console commands)",
                                   why ? why : "no display"));
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // GLFW enlarges the requested size by the monitor's scale, so width and height stay unscaled
  // here and the real size is worked out below.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  std::unique_ptr<Window> w(new Window());
  w->width_ = width;
  w->height_ = height;
  w->window_ = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (w->window_ == nullptr) {
    const char* why = nullptr;
    glfwGetError(&why);
    glfwTerminate();
    return base::Fail(base::Errorf("cannot open a window: {}", why ? why : "unknown error"));
  }
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(w->window_, &sx, &sy);
  // Pixels per unscaled unit. A scale that is not positive falls back to 1, since Measure and
  // CenteredText divide by it.
  w->scale_ = sx > 0 ? sx : 1;
  const int pw = static_cast<int>(width * w->scale_), ph = static_cast<int>(height * w->scale_);
  // Equal minimum and maximum pin the size: 600 wide at scale 1.5 stays at 900 pixels.
  glfwSetWindowSizeLimits(w->window_, pw, ph, pw, ph);
  // The context has to be current before the ImGui OpenGL backend starts and before the icon
  // texture is made.
  glfwMakeContextCurrent(w->window_);
  // Buffer swaps wait for the screen refresh, which paces the loop in Run while it is polling.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  w->imgui_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files to the current folder.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(colorBackground);
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(colorText);
  style.Colors[ImGuiCol_Button] = ImGui::ColorConvertU32ToFloat4(colorPrimary);
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  // Comes after the sizes are set, so that it scales the final values.
  style.ScaleAllSizes(w->scale_);

  ImFontConfig cfg;
  // The font bytes are part of the program image; the atlas would otherwise try to free them.
  cfg.FontDataOwnedByAtlas = false;
  auto add = [&](const unsigned char* b, const unsigned char* e, float sp) {
    // Glyphs are rasterised at the scaled size, so a 16-unit font at scale 1.5 is built at 24
    // pixels and stays sharp. ImGui keeps the pointer to kGlyphs, so that array has to outlive
    // this call.
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(b), Bytes(b, e), sp * w->scale_, &cfg, kGlyphs);
  };
  w->fonts_[Size::Body16] = add(movrit_setup_font_regular, movrit_setup_font_regular_end, 16);
  w->fonts_[Size::Title24] = add(movrit_setup_font_regular, movrit_setup_font_regular_end, 24);
  w->fonts_[Size::Small14] = add(movrit_setup_font_regular, movrit_setup_font_regular_end, 14);
  w->fonts_[Size::Warning20] = add(movrit_setup_font_bold, movrit_setup_font_bold_end, 20);
  io.FontDefault = w->fonts_[Size::Body16];

  ImGui_ImplGlfw_InitForOpenGL(w->window_, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  // The icon; the window does without it when it cannot be decoded.
  int iw = 0, ih = 0, channels = 0;
  const unsigned char* png = movrit_setup_icon_png;
  int png_size = Bytes(movrit_setup_icon_png, movrit_setup_icon_png_end);
  if (!g_icon_for_tests.empty()) {
    png = reinterpret_cast<const unsigned char*>(g_icon_for_tests.data());
    png_size = static_cast<int>(g_icon_for_tests.size());
  }
  // Asking for 4 channels converts whatever the PNG holds to RGBA, the layout glTexImage2D is told
  // to expect below.
  unsigned char* pixels = stbi_load_from_memory(png, png_size, &iw, &ih, &channels, 4);
  if (pixels != nullptr) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // The default minifying filter needs mipmaps, and none are uploaded; without this line the
    // texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The decoded rows lie back to back, so a row length left by an earlier upload has to be
    // cleared.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, iw, ih, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    stbi_image_free(pixels);
    w->icon_ = tex;
  }
  return w;
}

// Undoes Open in reverse: the texture and the ImGui backends go while the GL context still exists,
// then the ImGui context, the window and GLFW itself. The checks also let a window whose Open
// stopped early be destroyed.
Window::~Window() {
  if (icon_ != 0) glDeleteTextures(1, &icon_);
  if (imgui_ != nullptr) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(imgui_);
  }
  if (window_ != nullptr) glfwDestroyWindow(window_);
  glfwTerminate();
}

// Wakes the glfwWaitEvents call in Run. GLFW allows posting an empty event from any thread.
void Window::RequestRedraw() {
  glfwPostEmptyEvent();
}

// The flag alone would go unnoticed while Run sleeps, hence the empty event after it.
void Window::Close() {
  glfwSetWindowShouldClose(window_, GLFW_TRUE);
  glfwPostEmptyEvent();
}

bool Window::Closing() const {
  return glfwWindowShouldClose(window_);
}

void Window::Run(const std::function<void()>& content, const FrameHook& hook) {
  // ImGui settles hover and press feedback over a few frames after each event.
  int settle = 3;
  while (!glfwWindowShouldClose(window_)) {
    Frame(content, hook);
    // After an event, settle is 2, so three frames are drawn before the next wait: two that poll
    // and one that sleeps. A queued click keeps the loop polling until its frames are used up.
    if (settle > 0 || click_frames_ > 0) {
      --settle;
      glfwPollEvents();
    } else {
      glfwWaitEvents();
      settle = 2;
    }
  }
}

// Draws one frame. The backends' new-frame calls come first, then the simulated mouse state, then
// ImGui::NewFrame, which takes in that state.
void Window::Frame(const std::function<void()>& content, const FrameHook& hook) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  if (click_frames_ > 0) {
    // A queued click: the pointer moves there, presses, then releases.
    io.MousePos = ImVec2(click_at_.x * scale_, click_at_.y * scale_);
    // click_frames_ counts 3, 2, 1: the button is up while the pointer arrives, down on 2 and up
    // again on 1, which completes the click.
    io.MouseDown[0] = click_frames_ == 2;
    --click_frames_;
  }
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width_ * scale_, height_ * scale_));
  ImGui::Begin("content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  // Button fills this again during content, so it lists just the buttons of the current frame.
  targets_.clear();
  content();
  ImGui::End();
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  ImVec4 bg = ImGui::ColorConvertU32ToFloat4(colorBackground);
  glClearColor(bg.x, bg.y, bg.z, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // Runs before the swap because SavePng reads the back buffer, whose content is undefined once
  // the buffers are swapped.
  if (hook) hook(*this);
  glfwSwapBuffers(window_);
}

ImFont* Window::Font(Size s) const {
  return fonts_.at(s);
}

// Measures in pixels and converts back, so 300 pixels at scale 2 return 150. A wrap of 0 or less
// means no wrapping.
ImVec2 Window::Measure(Size s, const std::string& text, float wrap) const {
  ImFont* f = Font(s);
  ImVec2 px = f->CalcTextSizeA(f->FontSize, wrap > 0 ? wrap * scale_ : FLT_MAX, wrap > 0 ? wrap * scale_ : 0,
                               text.c_str());
  return ImVec2(px.x / scale_, px.y / scale_);
}

void Window::Text(Size s, ImU32 color, const std::string& text, ImVec2 at) {
  ImFont* f = Font(s);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(at.x * scale_, at.y * scale_), color, text.c_str());
}

// Breaks the text into lines, centres each between x0 and x1, and returns the height used, so
// callers can place what follows. Three lines of a 16-unit font return 48. Empty text still counts
// as one line, and a trailing line break adds an empty one.
float Window::CenteredText(Size s, ImU32 color, const std::string& text, float x0, float x1,
                           float y, float wrap) {
  // Lines: the text's own line breaks, and breaks at blanks where a line is wider than wrap.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line;
    size_t p = 0;
    while (p <= para.size()) {
      size_t sp = para.find(' ', p);
      std::string word = para.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
      std::string candidate = line.empty() ? word : line + " " + word;
      // The check for an empty line keeps a single word wider than wrap on a line of its own,
      // sticking out, instead of pushing an empty line before it.
      if (wrap > 0 && !line.empty() && Measure(s, candidate).x > wrap) {
        lines.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
      if (sp == std::string::npos) break;
      p = sp + 1;
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const float lh = Font(s)->FontSize / scale_;
  float at = y;
  for (const std::string& line : lines) {
    float w = Measure(s, line).x;
    Text(s, color, line, ImVec2(x0 + (x1 - x0 - w) / 2, at));
    at += lh;
  }
  return at - y;
}

void Window::Icon(ImVec2 at, float size) {
  // No icon was decoded, so nothing is drawn and the rest of the window is unaffected.
  if (icon_ == 0) return;
  ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(icon_)),
                                       ImVec2(at.x * scale_, at.y * scale_),
                                       ImVec2((at.x + size) * scale_, (at.y + size) * scale_));
}

ImVec2 Window::ButtonSize(const std::string& text, const ButtonStyle& style) const {
  ImVec2 t = Measure(Size::Small14, text);
  return ImVec2(t.x + style.left + style.right, t.y + style.top + style.bottom);
}

// An invisible ImGui button supplies the hit area and the click, while the look is drawn by hand
// on top. Returns true in the frame where the mouse is released over it. The id must be unique
// within a frame, for ImGui and for targets_ alike.
bool Window::Button(const std::string& id, const std::string& text, const ButtonStyle& style, ImVec2 at) {
  const ImVec2 size = ButtonSize(text, style);
  ImGui::SetCursorScreenPos(ImVec2(at.x * scale_, at.y * scale_));
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(size.x * scale_, size.y * scale_));
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p0(at.x * scale_, at.y * scale_), p1((at.x + size.x) * scale_, (at.y + size.y) * scale_);
  if (style.background != colorNone) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(style.background);
    if (ImGui::IsItemActive()) {
      c = ImVec4(c.x * 0.85f, c.y * 0.85f, c.z * 0.85f, 1);
    } else if (hovered) {
      // Hovering brightens each channel by a tenth, capped at 1: 0.95 would give 1.045 and becomes
      // 1.
      c = ImVec4(std::min(1.f, c.x * 1.1f), std::min(1.f, c.y * 1.1f), std::min(1.f, c.z * 1.1f), 1);
    }
    dl->AddRectFilled(p0, p1, ImGui::ColorConvertFloat4ToU32(c), style.radius * scale_);
  } else if (hovered) {
    dl->AddRectFilled(p0, p1, IM_COL32(255, 255, 255, 20), style.radius * scale_);
  }
  Text(Size::Small14, style.text, text, ImVec2(at.x + style.left, at.y + style.top));
  // Stored unscaled as left, top, right, bottom, the same units ClickAt takes.
  targets_[id] = ImVec4(at.x, at.y, at.x + size.x, at.y + size.y);
  return clicked;
}

void Window::ProgressBar(float fraction, float x0, float x1, float y) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Values outside 0 to 1 are pulled in, so the fill cannot leave the track. From 20 to 220, a
  // fraction of 0.25 ends at 70.
  fraction = std::clamp(fraction, 0.f, 1.f);
  dl->AddRectFilled(ImVec2(x0 * scale_, y * scale_), ImVec2(x1 * scale_, (y + 4) * scale_), colorSurface, 2 * scale_);
  if (fraction > 0)
    dl->AddRectFilled(ImVec2(x0 * scale_, y * scale_), ImVec2((x0 + (x1 - x0) * fraction) * scale_, (y + 4) * scale_),
                      colorAccent, 2 * scale_);
}

void Window::Line(float x0, float x1, float y, ImU32 color) {
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x0 * scale_, y * scale_), ImVec2(x1 * scale_, (y + 1) * scale_),
                                            color);
}

// Only queues the click; Frame plays it over the next three frames through ImGui's mouse state,
// without moving the real pointer.
void Window::ClickAt(ImVec2 dp) {
  click_at_ = dp;
  click_frames_ = 3;
  RequestRedraw();
}

// Pixel positions are cut to whole numbers: 10.5 at scale 1.5 is 15.75 and becomes 15.
void Window::MovePointer(ImVec2 dp) {
  WarpPointer(window_, static_cast<int>(dp.x * scale_), static_cast<int>(dp.y * scale_));
  RequestRedraw();
}

// Saves the frame just drawn, at framebuffer resolution. Call it from a frame hook, while the back
// buffer still holds that frame.
base::Status Window::SavePng(const std::string& path) const {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  std::vector<unsigned char> pixels(static_cast<size_t>(fw) * fh * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> flipped(pixels.size());
  const size_t row = static_cast<size_t>(fw) * 4;
  // OpenGL returns the bottom row first and PNG wants the top one first, so row 0 of the output
  // comes from row fh - 1.
  for (int y = 0; y < fh; ++y)
    std::copy_n(pixels.data() + (fh - 1 - y) * row, row, flipped.data() + y * row);
  if (!stbi_write_png(path.c_str(), fw, fh, 4, flipped.data(), static_cast<int>(row)))
    return base::Fail(base::Errorf("cannot write {}", path));
  return base::Ok();
}

// Has to be called before Window::Open, which reads the bytes once. Bytes that do not decode give
// a window without an icon.
void SetIconForTests(std::string png) {
  g_icon_for_tests = std::move(png);
}

// Hands the address to xdg-open and reports nothing back; without that program, or without a
// usable sudo user when root, it returns quietly.
void openBrowser(const std::string& address) {
  in::Platform& platform = in::CurrentPlatform();
  const std::string program = platform.FindProgram("xdg-open");
  if (program.empty()) return;
  std::optional<in::Platform::User> as;
  // A failed root check counts as root, so the stricter path is taken in doubt.
  if (auto root = platform.IsRoot(); !root || *root) {
    // Never a browser as root: as the user who ran sudo, or not at all (the address is shown).
    const char* su = std::getenv("SUDO_UID");
    const char* sg = std::getenv("SUDO_GID");
    // The user id must be above 0, which rules out root and text that is not a number, since atoi
    // gives 0 for both. Group 0 is accepted.
    if (su == nullptr || sg == nullptr || std::atoi(su) <= 0 || std::atoi(sg) < 0) return;
    as = in::Platform::User{static_cast<uid_t>(std::atoi(su)), static_cast<gid_t>(std::atoi(sg))};
  }
  // In the process's current folder, or "/" when it cannot be found.
  std::string folder = "/";
  // With a null buffer getcwd allocates the string itself, so it is released with free.
  if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
    folder = cwd;
    std::free(cwd);
  }
  platform.StartDetached(program, {address}, folder, as);
}

}  // namespace movrit_setup::cmd
