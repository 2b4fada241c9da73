#include "movrit-setup/cmd/x11_pointer.h"

#include <X11/Xlib.h>

// GLFW's native X11 access, declared as glfw3native.h declares it (that header also wants the
// XRandR headers, which nothing else here needs).
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace movrit_setup::cmd {

void WarpPointer(GLFWwindow* window, int x, int y) {
  Display* display = glfwGetX11Display();
  if (display == nullptr) return;
  XWarpPointer(display, None, glfwGetX11Window(window), 0, 0, 0, 0, x, y);
  XFlush(display);
}

}  // namespace movrit_setup::cmd
