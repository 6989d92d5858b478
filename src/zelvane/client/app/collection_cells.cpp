// The texts of the Explorer's collections and tags tables.
#include "zelvane/client/app/collection_cells.h"

#include "zelvane/common/base/strings.h"
#include "zelvane/common/base/text_formats.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <fmt/format.h>

namespace zelvane {

namespace {

// Gives the text of the three yes/no cells (audio enabled, IQ swapped, channels inverted).
const char *yes_no(bool value) {
    return value ? "Yes" : "No";
}

} // namespace

// Fills the eleven cells in the header's column order. The centre frequency is the midpoint of the
// frequency bounds in MHz with three decimals: bounds 1400e6..1420e6 Hz give "1410.000 MHz", and
// the bandwidth cell formats the 20e6 Hz difference.
CollectionCells collection_cells(const ZLCMetadata &metadata) {
    const auto &bounds = metadata.bounds;
    // A description without tile size (never written by the Engine) must not divide by zero.
    const double tile_width = metadata.tileSize.width > 0 ? static_cast<double>(metadata.tileSize.width) : 1.0;
    // The resolution cells divide the grid step by the tile size. For example, gridHz 1024000 over
    // a width of 1024 gives 1000 Hz. A zero or negative size falls back to 1, so the cell then
    // shows the whole grid step.
    const double tile_height = metadata.tileSize.height > 0 ? static_cast<double>(metadata.tileSize.height) : 1.0;
    // The duration is time.max minus time.min in seconds, while the date and time cells both come
    // from the start time.
    return {
        metadata.description,
        fmt::format("{:1.3f} MHz", (bounds.freq.min + bounds.freq.max) / 2.0 / 1e6),
        frequency_text(bounds.freq.max - bounds.freq.min),
        date_text(bounds.time.min),
        time_text(bounds.time.min),
        fmt::format("{:1.3f} sec", bounds.time.max - bounds.time.min),
        yes_no(metadata.enableIQ),
        yes_no(metadata.swapIQ),
        yes_no(metadata.invChanOrder),
        frequency_text(metadata.gridHz / tile_width),
        fmt::format("{:1.3f} sec", metadata.gridSec / tile_height),
    };
}

std::string primary_label_text(const Strings &strings, std::int64_t primary_id) {
    if (const PrimaryTagLabel *label = strings.primary_label(primary_id)) {
        return label->name;
    }
    return fmt::format("Unknown ({})", primary_id);
}

std::string secondary_label_text(const Strings &strings, std::int64_t primary_id, std::int64_t secondary_id) {
    if (const TagLabel *label = strings.secondary_label(primary_id, secondary_id)) {
        return label->name;
    }
    return fmt::format("Unknown ({})", secondary_id);
}

} // namespace zelvane
