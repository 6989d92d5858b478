// The object the user picked in the object table, the plot's one-frame request to fit its axes, and the count of
// changes to the files' flags that tells views when to redraw from their own copy.
#pragma once

#include "zelvane/server/app/catalogue/oda_object.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelvane {

// Threads: the GUI thread selects, takes the fit request and counts flag changes; selected and the counters may be
// read on any thread. The selected object is handed out as a shared pointer, so a view keeps drawing the object it
// took even when another is picked meanwhile.
class ObjectSelection {
public:
    // Value of axis_flags that makes the file-bounds plot fit its axes to the files on its next frame.
    static constexpr int32_t PLOT_AXIS_AUTO_FIT = 2048;

    std::shared_ptr<ODAObject> selected() const;
    // The object becomes the selection, every file of it with a safe download link becomes allowed, and the plot fits
    // its axes once.
    void select(const std::shared_ptr<ODAObject> &object);
    // The plot's flags for this frame, cleared for the next one.
    int32_t take_axis_flags();
    int32_t axis_flags() const { return plot_axis_flags.load(); }
    // Counts one change of the files' `allowed` or `in_next_collection` flags.
    void files_changed() { ++file_flags_generation; }
    uint64_t files_generation() const { return file_flags_generation.load(); }

private:
    mutable std::mutex mutex;
    std::shared_ptr<ODAObject> object; // under mutex
    std::atomic<int32_t> plot_axis_flags{0};
    std::atomic<uint64_t> file_flags_generation{0};
};

} // namespace zelvane
