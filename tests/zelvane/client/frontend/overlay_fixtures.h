// Shared helpers of the overlay tests: the loggers the overlays fetch, and a configuration in a share directory of
// the test's own (with the programs' fonts written there).
#pragma once

#include "support/log_capture.h"
#include "support/share_dir_fixture.h"
#include "zelvane/common/config.h"
#include "zelvane/common/loggers.h"

#include <algorithm>

namespace zelvane::test {

inline void ensure_overlay_loggers() {
    ensure_engine_loggers();
    const auto names = logger_names();
    for (const char *name : {"PluginFactories", "Heckbert", "MajorTick", "TickDimens", "AxesLayer", "ZoomInTool",
                             "ZoomOutTool", "PanTool", "ManualTag"}) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            append_logger_name(name);
        }
    }
    create_loggers();
}

// The configuration singleton over a fresh share directory, released when the test ends.
class ConfigFixture : public ShareDirFixture {
protected:
    void SetUp() override {
        ensure_overlay_loggers();
        Config::create_instance();
        Config::write_instance();
    }
    void TearDown() override { Config::release_instance(); }
};

} // namespace zelvane::test
