// Shared helpers of the level-0 tests: reading tile records and their images back.
#pragma once

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/engine_file_names.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zelvane::test {

inline const std::string COLLECTION_ID = "0123456789abcdef0123456789abcdef";

// The records of an index file as written.
template <typename Metadatum> std::vector<std::shared_ptr<Metadatum>> read_index(const std::string &path) {
    const std::string bytes = read_file_bytes(path);
    std::vector<std::shared_ptr<Metadatum>> records;
    for (size_t at = 0; at + METADATUM_RECORD_SIZE <= bytes.size(); at += METADATUM_RECORD_SIZE)
        records.push_back(Metadatum::from_record(reinterpret_cast<const uint8_t *>(bytes.data() + at)));
    return records;
}

// The bytes an index record points at, checked against its digest.
template <typename Metadatum>
std::string record_bytes(const Metadatum &record, const std::function<std::string(uint64_t)> &data_path) {
    const std::string data = read_file_bytes(data_path(record.file));
    EXPECT_LE(record.startByte + record.sizeBytes, data.size());
    if (record.startByte + record.sizeBytes > data.size())
        return {};
    std::string bytes = data.substr(record.startByte, record.sizeBytes);
    uint8_t digest[DIGEST_SIZE];
    blake3_digest(bytes.data(), bytes.size(), digest);
    EXPECT_EQ(0, std::memcmp(digest, record.digest.data(), DIGEST_SIZE)) << record.to_string();
    return bytes;
}

// Whether a flatbuffer table stores the field of this vtable offset (generated tables hide their Table base).
inline bool stores_field(const void *table, flatbuffers::voffset_t field) {
    return static_cast<const flatbuffers::Table *>(table)->CheckField(field);
}

inline cv::Mat decode_png(const uint8_t *data, size_t size) {
    const cv::Mat raw(1, static_cast<int>(size), CV_8U, const_cast<uint8_t *>(data));
    return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
}

inline bool same_mat(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Runs `stage` in a child process that dies at its `nth` checkpoint write, as a killed Engine would: after the
// stage replaced its description, before the checkpoint, with nothing cleaned up. Fails when the stage finishes
// before it writes that many checkpoints.
inline void kill_between_description_and_checkpoint(int nth, const std::function<void()> &stage) {
    constexpr int KILLED = 86;
    EXPECT_EXIT(
        {
            int writes = 0;
            set_checkpoint_write_hook([&writes, nth] {
                if (++writes == nth)
                    std::_Exit(KILLED);
            });
            stage();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(KILLED), "");
}

// The description a restarted job reads back from its prep folder, with the key and IV that it keeps elsewhere.
inline std::shared_ptr<ZLCMetadata> stored_description(const std::string &prep, const ZLCMetadata &collection) {
    const auto stored = load_zlc_file(zlc_path(prep, collection.basename), get_logger("Stage1"),
                                      collection.encryption_key, collection.encryption_iv);
    EXPECT_TRUE(stored && stored->metadata);
    if (!stored || !stored->metadata)
        return std::make_shared<ZLCMetadata>(collection);
    stored->metadata->encryption_key = collection.encryption_key;
    stored->metadata->encryption_iv = collection.encryption_iv;
    return stored->metadata;
}

} // namespace zelvane::test
