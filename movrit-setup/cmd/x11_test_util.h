// What the window tests ask the X server directly: the cursor it shows and the desktop's text
// scale. Kept apart from the tests because Xlib's macros clash with ordinary names.
#pragma once

#include <string>
#include <vector>

namespace movrit_setup::cmd::testing {

// A cursor image as the X server shows it.
struct CursorImage {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<unsigned long> pixels;
  bool operator==(const CursorImage&) const = default;
};

// The cursor the display shows now; empty when it cannot be read.
CursorImage ShownCursor();
// The cursor of the standard cursor font's shape (XC_hand2, XC_left_ptr) as the display shows
// it, taken from a small window of our own under the pointer.
CursorImage FontCursor(unsigned int shape);
inline constexpr unsigned int kHand2 = 60, kLeftPtr = 68;

// A top-level window as the X server knows it: its title, size, and the least and greatest size
// it asks the window manager for (0 when it asks nothing).
struct ShownWindow {
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};
// The mapped top-level windows of the display.
std::vector<ShownWindow> ShownWindows();

// Sets the display's Xft.dpi resource (read when a connection opens); 0 removes it.
void SetXftDpi(int dpi);

}  // namespace movrit_setup::cmd::testing
