// Loaders of whole tile index files (".zlm", ".iqm"), from disk or from fetched bytes, with their digest checks.
// Functions of their arguments and the file system: any thread may call them (the backends' collection loaders and
// the Engine's job do); the named loggers handed in are safe to share.
#pragma once

#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_metadatum.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;

// From a file. A non-empty `expected_hash` must equal the lowercase blake3 hex of the whole file, whatever the limit
// (std::runtime_error "Hash mismatch for {} during loadZLM. {} vs {}"). Records are read while the position is below
// `byte_limit` (0 or less: no limit); a trailing partial record is ignored. A repeated key is dropped when
// `skip_duplicates` is set and throws "Duplicate metadatum in {}: {} vs {}" otherwise. Also throws "Unable to open {}"
// and "Failed to read {}" (also for a file that is no regular file, or a symbolic link: neither is ever opened). `log`
// is not used by this form.
std::shared_ptr<ZelMetadatumSet> loadZLM(const std::string &path, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                         const std::string &expected_hash);
// From bytes: a hash mismatch ("hash mismatch for bytes during loadZLM") or a refused duplicate ("Duplicate
// metadatum in bytes") is logged at error on `log` and gives an empty pointer; nothing is thrown.
std::shared_ptr<ZelMetadatumSet> loadZLM(const std::vector<uint8_t> &bytes, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                         const std::string &expected_hash);

// The same for IQ index files, with "loadIQM" in the hash texts and "Duplicate iq metadatum in {}" /
// "Duplicate iq metadatum in bytes".
std::shared_ptr<IQMetadatumSet> loadIQM(const std::string &path, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                        const std::string &expected_hash);
std::shared_ptr<IQMetadatumSet> loadIQM(const std::vector<uint8_t> &bytes, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger> &log, int64_t byte_limit,
                                        const std::string &expected_hash);

// The most bytes that the index files of a collection can hold, from what its description says: every zoom level's
// tile grid over the collection's bounds (the IQ index: the level-0 grid over each channel of each front-end
// setting), with room at the edges and for records written twice. Nothing when the description gives no usable grid
// (grid steps not positive, bounds not finite, absurd zoom levels): then no index of it can be trusted.
std::optional<uint64_t> max_zlm_bytes(const ZLCMetadata &description);
std::optional<uint64_t> max_iqm_bytes(const ZLCMetadata &description);

// The most bytes one tile record of a collection can have, from its tile size: its PNG images (a spectrogram tile's
// image, peak image and mask; an IQ tile's image and mask) stored without any compression at up to four channels of
// 16 bits, and the record around them. Nothing when the tile size is not positive or beyond any real one. An index
// record claiming more is damaged or hostile.
std::optional<uint64_t> max_zls_tile_bytes(const ZLCMetadata &description);
std::optional<uint64_t> max_iqs_tile_bytes(const ZLCMetadata &description);

} // namespace zelvane
