// What the X server knows about a GLFW window, for tests.
#include "support/x11_window.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

namespace zelvane::test {

cv::Mat x11_window_icon(GLFWwindow *window) {
    Display *display = glfwGetX11Display();
    Window x_window = glfwGetX11Window(window);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char *data = nullptr;
    // Asks for up to 1 << 20 longs of the property, typed CARDINAL, without deleting it; a failed
    // request or no data gives an empty Mat.
    if (XGetWindowProperty(display, x_window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &count, &left, &data) != Success ||
        data == nullptr) {
        return {};
    }
    // Format 32 properties come as longs: width, height, then one 0xAARRGGBB value per pixel.
    const auto *values = reinterpret_cast<const unsigned long *>(data);
    cv::Mat icon;
    // Only a property holding exactly one icon is taken: a 16 by 16 icon needs count 258, and a
    // property with several sizes fails this test and yields an empty Mat.
    if (count >= 2 && count == 2 + values[0] * values[1]) {
        const int width = static_cast<int>(values[0]);
        const int height = static_cast<int>(values[1]);
        icon.create(height, width, CV_8UC4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                unsigned long argb = values[2 + y * width + x];
                // Bytes are reordered from 0xAARRGGBB into red, green, blue, alpha: 0x80FF0000
                // becomes (255, 0, 0, 128).
                icon.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uchar>(argb >> 16), static_cast<uchar>(argb >> 8),
                                                     static_cast<uchar>(argb), static_cast<uchar>(argb >> 24));
            }
        }
    }
    XFree(data);
    return icon;
}

} // namespace zelvane::test
