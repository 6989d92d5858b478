// A private virtual X server for tests that open windows.
#pragma once

#include <string>
#include <sys/types.h>

namespace zelvane::test {

// Starts Xvfb on a display number it picks itself and points DISPLAY at it; stops it and restores DISPLAY when
// destroyed. Throws std::runtime_error when the server does not come up.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // ":N"
    const std::string &name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    bool had_display_ = false;
    std::string previous_display_;
};

// One server for the whole test program, started on first use and stopped at exit.
XvfbDisplay &shared_xvfb();

} // namespace zelvane::test
