// Building and writing the collection description file.
#include "zelvane/server/engine/collection_description_writer.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/engine/safe_write_failure.h"
#include "zelvane/zlc_metadata_generated.h"

#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

// Range is a flatbuffers struct, so the result is stored inline in its parent table or vector
// rather than as a separate offset.
fb::Range to_fb(const Range &range) {
    return fb::Range(range.min, range.max);
}

// Both ends are stored as fixed-point numbers under "min" and "max", the shape every range takes
// in the attribute map.
AttributeValue range_map(const Range &range) {
    return AttributeValue::make_m(
        {{"min", AttributeValue::make_n_fixed(range.min)}, {"max", AttributeValue::make_n_fixed(range.max)}});
}

} // namespace

// FlatBufferBuilder builds from the back, so each string, table and vector must be finished before
// the table that points to it. That is why all Create calls come before CreateZLCMetadata. The
// 1024 is only the starting capacity; the builder grows as needed.
std::vector<uint8_t> build_zlc_flatbuffer(const ZLCMetadata &collection) {
    flatbuffers::FlatBufferBuilder builder(1024);

    // Each IQ file table is finished first, and only its offset is kept. The vector of offsets
    // keeps the order of collection.iqFiles.
    std::vector<flatbuffers::Offset<fb::IQFile>> iq_files;
    for (const IQFile &file : collection.iqFiles) {
        const auto filename = builder.CreateString(file.filename);
        const auto md5 = builder.CreateString(file.md5Sum);
        iq_files.push_back(fb::CreateIQFile(builder, filename, md5));
    }
    const auto iq_files_vector = builder.CreateVector(iq_files);

    std::vector<flatbuffers::Offset<fb::FrontEndSetting>> settings;
    for (const FrontEndSetting &setting : collection.frontEndSettings) {
        // The channel ranges are structs, so CreateVectorOfStructs copies them by value. The time
        // and freq structs are passed by address and copied inline into the setting table.
        std::vector<fb::Range> channels;
        channels.reserve(setting.channelsHz.size());
        for (const Range &channel : setting.channelsHz) {
            channels.push_back(to_fb(channel));
        }
        const auto channels_vector = builder.CreateVectorOfStructs(channels);
        const fb::Range time = to_fb(setting.timeSec);
        const fb::Range freq = to_fb(setting.freqHz);
        settings.push_back(fb::CreateFrontEndSetting(builder, &time, &freq, channels_vector));
    }
    const auto settings_vector = builder.CreateVector(settings);

    const auto basename = builder.CreateString(collection.basename);
    const auto description = builder.CreateString(collection.description);
    const auto status = builder.CreateString(collection.status);
    const auto zlm_hash = builder.CreateString(collection.zlmHash);
    const auto iqm_hash = builder.CreateString(collection.iqmHash);
    const auto version = builder.CreateString(ZELVANE_VERSION);
    const auto uuid = builder.CreateString(collection.uuid);

    // Bounds and TileSize are structs built on the stack and copied inline by CreateZLCMetadata,
    // so they only need to live until that call.
    const fb::Bounds bounds(to_fb(collection.bounds.time), to_fb(collection.bounds.freq),
                            to_fb(collection.bounds.power));
    const fb::TileSize tile_size(collection.tileSize.width, collection.tileSize.height);
    const fb::Range ui_freq = to_fb(collection.uiFreqSpanHz);
    const fb::Range ui_time = to_fb(collection.uiTimeSpanSec);

    // The Engine writes only collections of its own data directory, so the file always says LOCAL.
    builder.Finish(fb::CreateZLCMetadata(
        builder, fb::Provider::LOCAL, basename, description, 0, iq_files_vector, collection.enableIQ, collection.swapIQ,
        collection.invChanOrder, collection.nfft, collection.overlap, collection.timestamp, &bounds,
        collection.maxTimeZoom, collection.maxFreqZoom, settings_vector, &tile_size, collection.gridHz,
        collection.gridSec, &ui_freq, &ui_time, status, zlm_hash, iqm_hash, version, uuid, collection.limitNumFFTs));
    // The finished buffer occupies the builder's size bytes starting at GetBufferPointer. They are
    // copied out because the builder's storage is freed on return.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// The path is built before anything is encrypted or written. When encryption fails, false is
// returned and no file is touched.
bool write_collection_details(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                              const std::shared_ptr<spdlog::logger> &logger, bool encrypt) {
    const std::string path = zlc_path_with_dir(directory, collection->basename);
    std::vector<uint8_t> output = build_zlc_flatbuffer(*collection);
    if (encrypt) {
        std::vector<uint8_t> cipher;
        if (!encrypt_buffer(output, collection->encryption_key.data(), collection->encryption_iv.data(), cipher,
                            logger)) {
            return false;
        }
        // After the swap, output holds the cipher text. The clear bytes go out of scope with
        // cipher at the end of this block.
        output.swap(cipher);
    }
    logger->info("Writing collection details to {}", path);
    // tmp_path is used only to name the file in the error lines below.
    const std::string tmp_path = path + ".tmp";
    try {
        write_file_atomically(path, std::string_view(reinterpret_cast<const char *>(output.data()), output.size()));
    } catch (const std::exception &error) {
        // safe_write_failed_step maps the caught exception to the step that failed. Each case logs
        // exactly one line, and every case ends in the same return of false.
        switch (safe_write_failed_step(error)) {
        case SafeWriteStep::OPEN:
            logger->error("Failed to open {} for writing", tmp_path);
            break;
        case SafeWriteStep::RENAME:
            logger->error("Failed to rename {} to {}: {}", tmp_path, path, error.what());
            break;
        case SafeWriteStep::WRITE:
            // A short or failed write (a full disk) leaves the previous description in place.
            logger->error("Failed to write {}: {}", tmp_path, error.what());
            break;
        }
        return false;
    }
    return true;
}

// Keys are assigned one by one, so keys of out that are not listed here stay as they were.
void zlc_metadata_to_attribute_map(const ZLCMetadata &collection, AttributeMap &out) {
    using V = AttributeValue;
    out["provider"] = V::make_s(provider_to_string(collection.provider));
    out["basename"] = V::make_s(collection.basename);
    out["description"] = V::make_s(collection.description);
    out["descriptionImage"] =
        V::make_m({{"provider", V::make_s(provider_to_string(collection.descriptionImage.provider))},
                   {"bucket", V::make_s(collection.descriptionImage.bucket)},
                   {"key", V::make_s(collection.descriptionImage.key)}});
    // The list keeps the order of collection.iqFiles, each entry a map of filename and md5Sum.
    AttributeList iq_files;
    for (const IQFile &file : collection.iqFiles) {
        iq_files.push_back(V::make_m({{"filename", V::make_s(file.filename)}, {"md5Sum", V::make_s(file.md5Sum)}}));
    }
    out["iqFiles"] = V::make_l(std::move(iq_files));
    out["enableIQ"] = V::make_bool(collection.enableIQ);
    out["swapIQ"] = V::make_bool(collection.swapIQ);
    out["invChanOrder"] = V::make_bool(collection.invChanOrder);
    out["limitNumFFTs"] = V::make_n_uint(collection.limitNumFFTs);
    out["nfft"] = V::make_n_uint(collection.nfft);
    out["overlap"] = V::make_n_uint(collection.overlap);
    out["tileSize"] = V::make_m(
        {{"width", V::make_n_int(collection.tileSize.width)}, {"height", V::make_n_int(collection.tileSize.height)}});
    out["gridHz"] = V::make_n_fixed(collection.gridHz);
    out["gridSec"] = V::make_n_fixed(collection.gridSec);
    out["timestamp"] = V::make_n_int(collection.timestamp);
    out["bounds"] = V::make_m({{"time", range_map(collection.bounds.time)},
                               {"freq", range_map(collection.bounds.freq)},
                               {"power", range_map(collection.bounds.power)}});
    out["maxTimeZoom"] = V::make_n_int(collection.maxTimeZoom);
    out["maxFreqZoom"] = V::make_n_int(collection.maxFreqZoom);
    out["uiFreqSpanHz"] = range_map(collection.uiFreqSpanHz);
    out["uiTimeSpanSec"] = range_map(collection.uiTimeSpanSec);
    out["status"] = V::make_s(collection.status);
    out["zlmHash"] = V::make_s(collection.zlmHash);
    out["iqmHash"] = V::make_s(collection.iqmHash);
    out["version"] = V::make_s(collection.version);
    out["uuid"] = V::make_s(collection.uuid);
    // The 32 key bytes become 64 hex digits and the 16 IV bytes become 32. These are the lengths
    // take_key in collection_records.cpp requires when it reads them back.
    out["encryption_key"] = V::make_s(digest_to_hex(collection.encryption_key.data()));
    out["encryption_iv"] = V::make_s(bytes16_to_hex(collection.encryption_iv.data()));
    AttributeList settings;
    for (const FrontEndSetting &setting : collection.frontEndSettings) {
        AttributeList channels;
        for (const Range &channel : setting.channelsHz) {
            channels.push_back(range_map(channel));
        }
        // Each setting becomes a map whose "channelsHz" is a list of min/max maps, in the order of
        // setting.channelsHz.
        settings.push_back(V::make_m({{"timeSec", range_map(setting.timeSec)},
                                      {"freqHz", range_map(setting.freqHz)},
                                      {"channelsHz", V::make_l(std::move(channels))}}));
    }
    out["frontEndSettings"] = V::make_l(std::move(settings));
}

} // namespace zelvane
