// The one call the windows make to X directly, kept apart because Xlib's macros clash with
// ordinary names.
#pragma once

struct GLFWwindow;

namespace movrit_setup::cmd {

// Moves the X pointer to pixel (x, y) of window, through the X server rather than
// glfwSetCursorPos, whose own moves GLFW does not report to the window.
void WarpPointer(GLFWwindow* window, int x, int y);

}  // namespace movrit_setup::cmd
