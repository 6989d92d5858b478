// Collections as the backends list them.
#include "zelvane/common/collection/zel_collection.h"

#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/collection/zlc_item.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace zelvane {
namespace {

// Clamps to plus or minus INT32_MAX and maps NaN to 0, because casting an out-of-range double to
// int32_t is undefined; values inside the range are truncated toward zero, so 7384.9 gives 7384
// and 1e12 gives 2147483647.
int32_t truncated_int32(double value) {
    constexpr double LIMIT = static_cast<double>(std::numeric_limits<int32_t>::max());
    if (!(std::fabs(value) < LIMIT))
        return std::isnan(value) ? 0 : (value < 0 ? -static_cast<int32_t>(LIMIT) : static_cast<int32_t>(LIMIT));
    return static_cast<int32_t>(value);
}

// ctime_r needs at least 26 bytes, so 64 is ample; its text ends in a newline, and the fallback
// ends in one too so that summary lines keep the same shape.
std::string ctime_text(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    char text[64];
    if (ctime_r(&time, text) == nullptr)
        return fmt::format("(time {} out of range)\n", seconds);
    return text;
}

} // namespace

ZelCollection::ZelCollection(std::shared_ptr<ZLCMetadata> metadata_)
    : uuid(metadata_->uuid), version(2), metadata(std::move(metadata_)) {}

ZelCollection::ZelCollection(const AttributeMap &item) {
    uuid = item.at("uuid").as_string();
    if (!is_uuid_text(uuid))
        throw std::invalid_argument("Catalogue item has a malformed uuid");
    version = std::stoi(item.at("version").as_number());
    metadata = zlc_metadata_from_item(item.at("metadata").as_map());
}

std::string ZelCollection::basename() const {
    return metadata->basename;
}

std::string ZelCollection::summary() const {
    const auto &bounds = metadata->bounds;
    // Splits the duration into hours, minutes and seconds. For example, 3725.5 s gives 1 h with
    // 125.5 s left, then 2 min with 5.5 s left, printed as "01:02:5.500". The seconds have no
    // width, so they are not zero-padded.
    const double d = bounds.time.max - bounds.time.min;
    const int32_t hours = truncated_int32(d / 3600);
    const double r = d - hours * 3600.0;
    const int32_t minutes = truncated_int32(r / 60);
    const double seconds = r - minutes * 60.0;
    const std::string duration = fmt::format("{:02d}:{:02d}:{:0.3f}", hours, minutes, seconds);
    return fmt::format("{}({}) - {}: {}-{} MHz @ {} for {}", uuid, version, metadata->basename, bounds.freq.min * 1e-6,
                       bounds.freq.max * 1e-6, ctime_text(metadata->timestamp), duration);
}

std::shared_ptr<ZelCollection> zlc_item_from_json(const AttributeMap &item) {
    return std::make_shared<ZelCollection>(item);
}

} // namespace zelvane
