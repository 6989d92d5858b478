// What the X server knows about a GLFW window, for tests.
#pragma once

#include <opencv2/core.hpp>

struct GLFWwindow;

namespace zelvane::test {

// The window's icon as the X server holds it (_NET_WM_ICON), as 8-bit red, green, blue, alpha; empty when none.
cv::Mat x11_window_icon(GLFWwindow *window);

} // namespace zelvane::test
