// The description of one tiled collection: its inputs, processing parameters, tiling, extent and bookkeeping.
// A value type: any thread, one writer at a time (a job's stages fill its description in turn on the job thread); a
// description that views and lists share is only read.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvane {

using Range = zelvane_plugins::Range;

// Kind of backend a collection belongs to.
enum class Provider : int32_t { UNKNOWN = -1, MOCK = 0, LOCAL = 1, AWS = 2, HTTP = 3 };

// Exact, case-sensitive names; any other text is UNKNOWN.
Provider provider_from_string(const std::string &name);
// "MOCK", "LOCAL", "AWS", "HTTP"; "UNKNOWN" for any other value.
std::string provider_to_string(Provider provider);

struct DescriptionImage {
    Provider provider = Provider::MOCK;
    std::string bucket;
    std::string key;
};

// One raw recording of the collection; only md5Sum enters the basename.
struct IQFile {
    std::string filename;
    std::string md5Sum;
};

struct TileSize {
    int32_t width = 0;  // columns along frequency
    int32_t height = 0; // rows along time
};

// One receiver tuning; IQ index records refer to a setting and a channel by position.
struct FrontEndSetting {
    Range timeSec;
    Range freqHz;
    std::vector<Range> channelsHz;
};

inline constexpr size_t COLLECTION_KEY_SIZE = 32;
inline constexpr size_t COLLECTION_IV_SIZE = 16;
using CollectionKey = std::array<uint8_t, COLLECTION_KEY_SIZE>; // AES-256-CBC key
using CollectionIV = std::array<uint8_t, COLLECTION_IV_SIZE>;

// 32 lowercase hex digits: MD5 of exactly the inputs that determine the tiles, so the same raw files processed with
// the same parameters always land in the same files.
std::string compute_basename(const std::vector<IQFile> &iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                             uint64_t limitNumFFTs, uint64_t nfft, uint64_t overlap, const TileSize &tileSize);

struct ZLCMetadata {
    Provider provider = Provider::MOCK;
    std::string basename;
    std::string description;
    DescriptionImage descriptionImage;
    std::vector<IQFile> iqFiles;
    bool enableIQ = false;
    bool swapIQ = false;
    bool invChanOrder = false;
    uint64_t limitNumFFTs = 0; // 0: no limit
    uint64_t nfft = 0;
    uint64_t overlap = 0;
    int64_t timestamp = 0; // seconds since 1970
    zelvane_plugins::PortalBounds bounds;
    std::string startDateText;
    std::string startTimeText;
    std::string startDateTimeText;
    std::string bandwidthText;
    int64_t maxTimeZoom = 0;
    std::vector<FrontEndSetting> frontEndSettings;
    int64_t maxFreqZoom = 0;
    TileSize tileSize;
    double gridHz = 0.0;  // frequency extent of one level-0 tile
    double gridSec = 0.0; // time extent of one level-0 tile
    Range uiFreqSpanHz;
    Range uiTimeSpanSec;
    std::string status;
    std::string zlmHash; // 64 lowercase hex digits or empty
    std::string iqmHash;
    std::string version;
    std::string uuid;
    CollectionKey encryption_key{}; // all zero when none
    CollectionIV encryption_iv{};

    // Sets basename from the first eight values; everything not given is empty or zero.
    ZLCMetadata(std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder, uint64_t limitNumFFTs,
                uint64_t nfft, uint64_t overlap, TileSize tileSize, double gridHz, double gridSec);

    // startDateText, startTimeText and startDateTimeText from the time minimum, bandwidthText from the frequency span.
    void update_derived_texts();
};

// The name of the first extent, grid span, UI span or front-end range of the description that is not a finite number
// ("bounds.time.min", "gridHz", "frontEndSettings[1].channelsHz[0].max", ...), or empty when all are. Views are
// requested and compared in these numbers, and a NaN never equals itself: readers refuse such descriptions.
std::string first_non_finite_field(const ZLCMetadata &metadata);

std::shared_ptr<ZLCMetadata> make_zlc_metadata(std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ,
                                               bool invChanOrder, uint64_t limitNumFFTs, uint64_t nfft,
                                               uint64_t overlap, TileSize tileSize, double gridHz, double gridSec);

} // namespace zelvane
