// The neighbour rule and the size estimate of the next collection.
#include "zelvane/server/app/catalogue/neighbor_rule.h"

#include "zelvane/server/app/catalogue/oda_object.h"

#include <spdlog/spdlog.h>

#include <vector>

namespace zelvane {
namespace {

struct Window {
    double freq_low, freq_high, time_low, time_high;
};

bool touches(double a_low, double a_high, double b_low, double b_high) {
    return a_low <= b_high && b_low <= a_high;
}

} // namespace

// First builds a window for each chosen file, then makes one pass that sets `allowed` on every
// file of the object, then lets the neighbours of each chosen file in through a second pass.
void apply_neighbor_rule(const ODAFileSet &object_files, const ODAFileSet &next_collection, spdlog::logger &logger) {
    std::vector<Window> windows;
    windows.reserve(next_collection.size());
    for (const auto &n : next_collection) {
        // Example: centre 100 MHz with bandwidth 1.8 gives 99..101. Start 0 with duration 100
        // gives the time window 10..90.
        const Window w{n->center_frequency - n->bandwidth / 1.8, n->center_frequency + n->bandwidth / 1.8,
                       n->start_utc + 0.1 * n->duration, n->start_utc + 0.9 * n->duration};
        logger.debug("item {} freq_range = ({}, {}) time_range = ({}, {})", n->index, w.freq_low, w.freq_high,
                     w.time_low, w.time_high);
        windows.push_back(w);
    }
    // One pass over the object (it may hold many thousand files): everything when nothing is chosen, else the
    // files that overlap a chosen file in band and time. The order test below only adds files.
    const bool nothing_chosen = next_collection.empty();
    for (const auto &f : object_files) {
        bool allowed = nothing_chosen;
        if (!allowed) {
            // The file's own band is widened the same way, but its time is its full span rather
            // than the middle 80 %.
            const double low = f->center_frequency - f->bandwidth / 1.8;
            const double high = f->center_frequency + f->bandwidth / 1.8;
            const double start = f->start_utc;
            const double end = f->start_utc + f->duration;
            for (const Window &w : windows) {
                if (touches(low, high, w.freq_low, w.freq_high) && touches(start, end, w.time_low, w.time_high)) {
                    allowed = true;
                    break;
                }
            }
        }
        f->allowed = allowed && has_safe_download_link(*f);
    }
    for (const auto &n : next_collection) {
        // find matches by the set's ordering, so the second test confirms that the element found
        // is this very file. A chosen file missing from the object is logged and skipped.
        const auto at = object_files.find(n);
        if (at == object_files.end() || *at != n) {
            logger.error("item not found in selected_object->files");
            continue;
        }
        // The files next to a chosen file in set order are allowed when their centre frequency is
        // exactly equal, whether or not they overlap in time; they still need a safe download
        // link.
        if (const auto next = std::next(at); next != object_files.end()) {
            if ((*next)->center_frequency == n->center_frequency) {
                (*next)->allowed = has_safe_download_link(**next);
            } else {
                logger.debug("next {} has different center frequencies", (*next)->index);
            }
        }
        if (at != object_files.begin()) {
            const auto &prev = *std::prev(at);
            if (prev->center_frequency == n->center_frequency) {
                prev->allowed = has_safe_download_link(*prev);
            } else {
                logger.debug("prev {} has different center frequencies", prev->index);
            }
        }
    }
}

// Example: a file of 1e9 bytes adds 1 GB to both figures. With duration 10 s and bandwidth 2 MHz,
// c = 10·4·2e6·1e-9 = 0.08, so processing adds 0.32 GB, plus 0.16 GB with enable_iq.
CollectionSizeEstimate estimate_next_collection(const ODAFileSet &next_collection, bool download_only, bool enable_iq) {
    CollectionSizeEstimate e;
    for (const auto &f : next_collection) {
        const double s = static_cast<double>(f->size_bytes) * 1e-9;
        e.download_gb += s;
        e.needed_gb += s;
        if (!download_only) {
            const double c = f->duration * 4.0 * f->bandwidth * 1e6 * 1e-9;
            e.needed_gb += 4.0 * c;
            if (enable_iq) {
                e.needed_gb += 2.0 * c;
            }
        }
    }
    return e;
}

} // namespace zelvane
