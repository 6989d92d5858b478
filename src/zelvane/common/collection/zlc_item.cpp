// Catalogue item reader.
#include "zelvane/common/collection/zlc_item.h"

#include "zelvane/common/base/identifiers.h"

#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

// A missing name throws std::out_of_range from the map's at, and every caller lets it propagate,
// so nothing partial is returned.
const AttributeValue &at(const AttributeMap &map, const std::string &name) {
    return map.at(name);
}

double number_double(const AttributeMap &map, const std::string &name) {
    return std::stod(at(map, name).as_number());
}

int64_t number_int64(const AttributeMap &map, const std::string &name) {
    return std::stoll(at(map, name).as_number());
}

// std::stoi throws std::out_of_range for text beyond int's range, e.g. "3000000000" for a tile
// dimension on a 32-bit int.
int32_t number_int32(const AttributeMap &map, const std::string &name) {
    return std::stoi(at(map, name).as_number());
}

// std::stoull quietly wraps "-1" round to the largest value; a negative count or size is refused instead.
uint64_t number_uint64(const AttributeMap &map, const std::string &name) {
    const std::string &text = at(map, name).as_number();
    // Only the first non-blank character is inspected, matching the blanks std::stoull itself
    // skips. For example, "  -1" throws, while "1-" reaches stoull and yields 1.
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-') {
        throw std::out_of_range("stoull: negative number for an unsigned attribute " + name);
    }
    return std::stoull(text);
}

// "max" is read before "min", so when both are missing or broken the exception concerns max.
Range range_of(const AttributeMap &map) {
    const double max = number_double(map, "max");
    const double min = number_double(map, "min");
    return Range{min, max};
}

Range range_at(const AttributeMap &map, const std::string &name) {
    return range_of(at(map, name).as_map());
}

} // namespace

std::shared_ptr<ZLCMetadata> zlc_metadata_from_item(const AttributeMap &m) {
    std::vector<IQFile> iqFiles;
    for (const auto &element : at(m, "iqFiles").as_list()) {
        const AttributeMap &file = element.as_map();
        iqFiles.push_back(IQFile{at(file, "filename").as_string(), at(file, "md5Sum").as_string()});
    }
    // limitNumFFTs is the only optional number; when it is absent it becomes 0, meaning no limit.
    const uint64_t limitNumFFTs = m.count("limitNumFFTs") != 0 ? number_uint64(m, "limitNumFFTs") : 0;
    const double gridSec = number_double(m, "gridSec");
    const double gridHz = number_double(m, "gridHz");
    TileSize tileSize;
    tileSize.height = number_int32(m, "tileHeight");
    tileSize.width = number_int32(m, "tileWidth");
    const uint64_t overlap = number_uint64(m, "overlap");
    const uint64_t nfft = number_uint64(m, "nfft");
    const bool invChanOrder = at(m, "invChanOrder").as_bool();
    const bool swapIQ = at(m, "swapIQ").as_bool();
    const bool enableIQ = at(m, "enableIQ").as_bool();

    // The constructor fills basename from the parameters; the item's own basename replaces it just
    // below.
    auto d = make_zlc_metadata(std::move(iqFiles), enableIQ, swapIQ, invChanOrder, limitNumFFTs, nfft, overlap,
                               tileSize, gridHz, gridSec);
    d->provider = provider_from_string(at(m, "provider").as_string());
    d->basename = at(m, "basename").as_string();
    // The item's basename is checked only for form; it is not compared with the one computed from
    // the parameters.
    if (!is_collection_id(d->basename))
        throw std::invalid_argument("Catalogue item has a malformed basename");
    d->description = at(m, "description").as_string();

    // Unlike the file reader, which treats the image as optional, the catalogue reader requires a
    // description image on every item.
    const AttributeMap &image = at(m, "descriptionImage").as_map();
    d->descriptionImage.provider = provider_from_string(at(image, "provider").as_string());
    d->descriptionImage.bucket = at(image, "bucket").as_string();
    d->descriptionImage.key = at(image, "key").as_string();

    d->timestamp = number_int64(m, "timestamp");

    const AttributeMap &bounds = at(m, "bounds").as_map();
    const Range time = range_at(bounds, "time");
    const Range freq = range_at(bounds, "freq");
    const Range power = range_at(bounds, "power");
    d->bounds.time = time;
    d->bounds.freq = freq;
    d->bounds.power = power;
    // Placed after the bounds, because the derived texts read bounds.time.min and the frequency
    // span.
    d->update_derived_texts();

    d->maxTimeZoom = number_int64(m, "maxTimeZoom");
    d->maxFreqZoom = number_int64(m, "maxFreqZoom");
    d->uiFreqSpanHz = range_at(m, "uiFreqSpanHz");
    d->uiTimeSpanSec = range_at(m, "uiTimeSpanSec");
    d->status = at(m, "status").as_string();

    // frontEndSettings is required here, although it may be an empty list.
    for (const auto &element : at(m, "frontEndSettings").as_list()) {
        const AttributeMap &setting = element.as_map();
        FrontEndSetting fes;
        fes.timeSec = range_at(setting, "timeSec");
        fes.freqHz = range_at(setting, "freqHz");
        for (const auto &channel : at(setting, "channelsHz").as_list())
            fes.channelsHz.push_back(range_of(channel.as_map()));
        d->frontEndSettings.push_back(std::move(fes));
    }

    const auto version = m.find("version");
    // An absent version and the literal text "undefined" are handled alike.
    d->version = version == m.end() ? "undefined" : version->second.as_string();
    // For such an item, any uuid or hashes it carries are ignored: it gets a fresh uuid and empty
    // hashes.
    if (d->version == "undefined") {
        d->uuid = new_uuid_text();
        d->zlmHash.clear();
        d->iqmHash.clear();
    } else {
        d->uuid = at(m, "uuid").as_string();
        if (!is_uuid_text(d->uuid))
            throw std::invalid_argument("Catalogue item has a malformed uuid");
        d->zlmHash = at(m, "zlmHash").as_string();
        d->iqmHash = at(m, "iqmHash").as_string();
    }
    // A non-finite value fails the whole item; d is handed out only at the end, so no partial
    // description escapes.
    if (const std::string field = first_non_finite_field(*d); !field.empty()) {
        throw std::invalid_argument("Catalogue item has a " + field + " that is not a finite number");
    }
    // The catalogue supplies no key material, so both arrays are left all zero.
    d->encryption_key.fill(0);
    d->encryption_iv.fill(0);
    return d;
}

} // namespace zelvane
