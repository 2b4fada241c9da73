/*
 * Each call opens its own connection to the default display and closes it before returning, so no
 * X state is held between calls; a display that cannot be opened gives an empty answer or no
 * change. ShownCursor and FontCursor both read the image through Shown, so their results can be
 * compared with ==.
 */
#include "movrit-setup/cmd/x11_test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <string>

namespace movrit_setup::cmd::testing {

// The header repeats these two numbers so that its users need no Xlib include; the build stops
// here if they differ from cursorfont.h.
static_assert(kHand2 == XC_hand2 && kLeftPtr == XC_left_ptr);

namespace {

CursorImage Shown(Display* d) {
  CursorImage c;
  XFixesCursorImage* img = XFixesGetCursorImage(d);
  if (img == nullptr) return c;
  c.width = img->width;
  c.height = img->height;
  c.xhot = img->xhot;
  c.yhot = img->yhot;
  // The cast widens the product before it is formed. The pixels lie in the same allocation as img,
  // so they are copied before XFree releases both.
  c.pixels.assign(img->pixels, img->pixels + static_cast<size_t>(img->width) * img->height);
  XFree(img);
  return c;
}

}  // namespace

CursorImage ShownCursor() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  CursorImage c = Shown(d);
  XCloseDisplay(d);
  return c;
}

CursorImage FontCursor(unsigned int shape) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  XSetWindowAttributes attrs{};
  // Override-redirect keeps a window manager from placing or framing the window, so it stays at
  // the root's corner, with (8, 8) as its middle.
  attrs.override_redirect = True;
  attrs.cursor = XCreateFontCursor(d, shape);
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWCursor, &attrs);
  XMapRaised(d, w);
  XSync(d, False);
  XWarpPointer(d, None, w, 0, 0, 0, 0, 8, 8);
  XSync(d, False);
  CursorImage c = Shown(d);
  XDestroyWindow(d, w);
  XFreeCursor(d, attrs.cursor);
  XSync(d, False);
  XCloseDisplay(d);
  return c;
}

std::vector<ShownWindow> ShownWindows() {
  std::vector<ShownWindow> shown;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return shown;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      ShownWindow w;
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
        w.title = name;
        XFree(name);
      }
      w.width = a.width;
      w.height = a.height;
      XSizeHints hints{};
      long supplied = 0;
      if (XGetWMNormalHints(d, children[i], &hints, &supplied) != 0) {
        // A size is taken only when its flag is set; otherwise the fields keep their 0.
        if (hints.flags & PMinSize) {
          w.min_width = hints.min_width;
          w.min_height = hints.min_height;
        }
        if (hints.flags & PMaxSize) {
          w.max_width = hints.max_width;
          w.max_height = hints.max_height;
        }
      }
      shown.push_back(w);
    }
    XFree(children);
  }
  XCloseDisplay(d);
  return shown;
}

void SetXftDpi(int dpi) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  if (dpi > 0) {
    // 144 gives "Xft.dpi:\t144\n". PropModeReplace drops whatever other resources the property
    // held.
    const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  } else {
    XDeleteProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace movrit_setup::cmd::testing
