// Collection description: constructor, basename rule and provider names.
#include "zelvane/common/collection/zlc_metadata.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/text_formats.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace zelvane {
namespace {

// Writes the value as sizeof(T) bytes, least significant first, whatever the host byte order. The
// unsigned copy keeps the shifts defined for negative values: int32 -1 adds four 0xff bytes, and
// uint16 0x0102 adds 0x02 then 0x01.
template <typename T> void append_le(std::string &bytes, T value) {
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<char>(bits & 0xff));
        bits = static_cast<U>(bits >> 8);
    }
}

// ".min" or ".max" for the first limit of the range that is not finite, else null.
const char *non_finite_end(const Range &range) {
    // min is tested first, so a range with both ends non-finite reports ".min".
    if (!std::isfinite(range.min)) {
        return ".min";
    }
    if (!std::isfinite(range.max)) {
        return ".max";
    }
    return nullptr;
}

} // namespace

// The match is exact: "aws" or " AWS" gives UNKNOWN.
Provider provider_from_string(const std::string &name) {
    if (name == "MOCK")
        return Provider::MOCK;
    if (name == "LOCAL")
        return Provider::LOCAL;
    if (name == "AWS")
        return Provider::AWS;
    if (name == "HTTP")
        return Provider::HTTP;
    return Provider::UNKNOWN;
}

// UNKNOWN, and any value cast from outside the named ones, falls to the default branch.
std::string provider_to_string(Provider provider) {
    switch (provider) {
    case Provider::MOCK:
        return "MOCK";
    case Provider::LOCAL:
        return "LOCAL";
    case Provider::AWS:
        return "AWS";
    case Provider::HTTP:
        return "HTTP";
    default:
        return "UNKNOWN";
    }
}

std::string compute_basename(const std::vector<IQFile> &iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                             uint64_t limitNumFFTs, uint64_t nfft, uint64_t overlap, const TileSize &tileSize) {
    // Hashed bytes, in order: the md5Sum texts concatenated in file order, then nfft and overlap
    // (8 bytes each), height and width (4 each), the three flags (1 each) and limitNumFFTs (8).
    // Two files with 32-character sums give 64 + 16 + 8 + 3 + 8 = 99 bytes. Changing any order or
    // width changes every name.
    std::string bytes;
    for (const auto &file : iqFiles)
        bytes += file.md5Sum;
    append_le(bytes, nfft);
    append_le(bytes, overlap);
    // Height before width: the order fixed when the first collections were named.
    append_le(bytes, tileSize.height);
    append_le(bytes, tileSize.width);
    append_le(bytes, static_cast<uint8_t>(enableIQ));
    append_le(bytes, static_cast<uint8_t>(swapIQ));
    append_le(bytes, static_cast<uint8_t>(invChanOrder));
    append_le(bytes, limitNumFFTs);
    return md5_hex(bytes);
}

// basename is declared before iqFiles, so its initializer reads iqFiles_ before the move below
// takes it. Reordering those members would hash a moved-from list.
ZLCMetadata::ZLCMetadata(std::vector<IQFile> iqFiles_, bool enableIQ_, bool swapIQ_, bool invChanOrder_,
                         uint64_t limitNumFFTs_, uint64_t nfft_, uint64_t overlap_, TileSize tileSize_, double gridHz_,
                         double gridSec_)
    : basename(
          compute_basename(iqFiles_, enableIQ_, swapIQ_, invChanOrder_, limitNumFFTs_, nfft_, overlap_, tileSize_)),
      iqFiles(std::move(iqFiles_)), enableIQ(enableIQ_), swapIQ(swapIQ_), invChanOrder(invChanOrder_),
      limitNumFFTs(limitNumFFTs_), nfft(nfft_), overlap(overlap_), tileSize(tileSize_), gridHz(gridHz_),
      gridSec(gridSec_) {}

void ZLCMetadata::update_derived_texts() {
    startDateText = date_text(bounds.time.min);
    startTimeText = time_text(bounds.time.min);
    startDateTimeText = utc_datetime_text(bounds.time.min);
    bandwidthText = frequency_text(bounds.freq.max - bounds.freq.min);
}

std::string first_non_finite_field(const ZLCMetadata &m) {
    // The check order decides which field is named when several are bad: the five ranges, then
    // gridHz and gridSec, then each front-end setting in turn. An infinite bounds.time.min stops
    // the search at once.
    const std::pair<const Range *, const char *> ranges[] = {
        {&m.bounds.time, "bounds.time"},   {&m.bounds.freq, "bounds.freq"},     {&m.bounds.power, "bounds.power"},
        {&m.uiFreqSpanHz, "uiFreqSpanHz"}, {&m.uiTimeSpanSec, "uiTimeSpanSec"},
    };
    for (const auto &[range, name] : ranges) {
        if (const char *end = non_finite_end(*range)) {
            return std::string(name) + end;
        }
    }
    if (!std::isfinite(m.gridHz)) {
        return "gridHz";
    }
    if (!std::isfinite(m.gridSec)) {
        return "gridSec";
    }
    // The indexes in the returned name count from zero in vector order.
    for (size_t i = 0; i < m.frontEndSettings.size(); ++i) {
        const FrontEndSetting &setting = m.frontEndSettings[i];
        if (const char *end = non_finite_end(setting.timeSec)) {
            return fmt::format("frontEndSettings[{}].timeSec{}", i, end);
        }
        if (const char *end = non_finite_end(setting.freqHz)) {
            return fmt::format("frontEndSettings[{}].freqHz{}", i, end);
        }
        for (size_t k = 0; k < setting.channelsHz.size(); ++k) {
            if (const char *end = non_finite_end(setting.channelsHz[k])) {
                return fmt::format("frontEndSettings[{}].channelsHz[{}]{}", i, k, end);
            }
        }
    }
    return {};
}

std::shared_ptr<ZLCMetadata> make_zlc_metadata(std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ,
                                               bool invChanOrder, uint64_t limitNumFFTs, uint64_t nfft,
                                               uint64_t overlap, TileSize tileSize, double gridHz, double gridSec) {
    return std::make_shared<ZLCMetadata>(std::move(iqFiles), enableIQ, swapIQ, invChanOrder, limitNumFFTs, nfft,
                                         overlap, tileSize, gridHz, gridSec);
}

} // namespace zelvane
