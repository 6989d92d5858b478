// The local data directory backend: listing with hash checks, index loads, tile reads and tag files.
#include "zelvane/client/backends/local_backend_client.h"

#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/inside_folder.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/regular_file.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/metadatum_record.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/zls_tile_generated.h"

#include <pthread.h>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Data files are cut before 2^31 bytes, so a larger range can only come from a damaged index.
constexpr uint64_t MAX_TILE_BYTES = 0x7fffffffULL;

// Only the first word of a ".uuid" file counts; a file with more than this before it is not one.
constexpr size_t UUID_FILE_PREFIX = 4096;

// A tag being saved lies in "<uuid>.zlt.tmp" for a moment; one older than this was left by a save that never ended.
constexpr auto STALE_TAG_TEMPORARY = std::chrono::minutes(15);
// What the tags of one listing may hold in memory together (a thumbnail of 256 x 256 holds 256 KiB: about a thousand
// tags); a folder of tags from elsewhere cannot grow the program past it.
constexpr uint64_t MAX_LISTED_TAG_BYTES = 256ULL << 20;

// The first word of the ".uuid" file, at most 36 characters (a longer word is cut); empty when none can be read.
std::string read_uuid_word(const RegularFile &file) {
    std::vector<uint8_t> prefix(std::min<uint64_t>(file.size(), UUID_FILE_PREFIX));
    prefix.resize(read_at(file.fd(), prefix.data(), prefix.size(), 0));
    auto at = prefix.begin();
    while (at != prefix.end() && std::isspace(*at))
        ++at;
    std::string word;
    for (; at != prefix.end() && !std::isspace(*at) && word.size() < 36; ++at)
        word.push_back(static_cast<char>(*at));
    return word;
}

// "<uuid>.zlt.tmp": the temporary file of a tag save, and nothing else.
bool is_tag_temporary(const fs::path &name) {
    return name.extension() == ".tmp" && name.stem().extension() == ".zlt" && is_uuid_text(name.stem().stem().string());
}

// The first zoom level (tz, fz) that the description promises and the records lack: the levels are written one after
// the other, so an index cut short lacks the top ones, and a view of the collection would stay black.
std::optional<std::pair<int64_t, int64_t>> missing_level(const ZelMetadatumSet &records, const ZLCMetadata &d) {
    for (int64_t tz = 0; tz <= d.maxTimeZoom; ++tz) {
        for (int64_t fz = 0; fz <= d.maxFreqZoom; ++fz) {
            const auto key = std::make_shared<ZelMetadatum>(std::numeric_limits<int64_t>::min(),
                                                            std::numeric_limits<int64_t>::min(), tz, fz);
            const auto found = records.lower_bound(key);
            if (found == records.end() || (*found)->tz != tz || (*found)->fz != fz)
                return std::make_pair(tz, fz);
        }
    }
    return std::nullopt;
}

// The highest stop byte that the records give each data file number.
template <typename Set> std::map<uint64_t, uint64_t> needed_sizes(const Set &records) {
    std::map<uint64_t, uint64_t> sizes;
    for (const auto &record : records) {
        auto &size = sizes[record->file];
        size = std::max(size, record->startByte + record->sizeBytes);
    }
    return sizes;
}

const char *const WRONG_PROVIDER_TEXT =
    "There is a developer error in the code (wrong provider when loading collection). If alpha logging is enabled, "
    "logs have been sent to the developers to fix this. We still ask that you report this error to the developers "
    "tohelp us fix it and prioritize our work.";

} // namespace

LocalBackendClient::LocalBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_,
                                       const LocalBackendConfig &entry)
    : BaseBackendClient(std::move(authenticator_), 1, "LocalQueryZLCS"), root(entry.public_path()),
      check_data_hash(entry.check_data_hash), data_directory(entry.data_directory_path()) {
    logger = get_child_logger("Local", name);
    build_label();
}

LocalBackendClient::~LocalBackendClient() {
    logger->debug("LocalBackendClient destructor");
    stop_workers();
    logger->debug("LocalBackendClient destructor complete");
}

std::string LocalBackendClient::query_failure_text(const std::exception &error) const {
    return fmt::format("Listing {} failed: {}", root.string(), error.what());
}

void LocalBackendClient::run_query() {
    if (stop_is_requested()) {
        logger->debug("query_zlcs_worker: stop requested, not starting");
        return;
    }
    logger->debug("list contents of root directory and find the .zlc's");
    auto fail = [this](const std::string &text) {
        set_query_error(text);
        set_query_state(FAILED);
    };
    try {
        if (!fs::exists(root)) {
            const std::string text = fmt::format("Root directory {} does not exist", root.string());
            logger->warn(text);
            replace_collections({}, {});
            fail(text);
            return;
        }
        // The new list is built aside and swapped in at the end, so that hashing and central-hash requests never
        // keep the GUI waiting for the list's lock.
        CollectionMap listed;
        RejectedNames invalid;
        for (const auto &entry : fs::directory_iterator(root)) {
            // Each collection may cost a central-hash request: a closing backend stops between them.
            if (stop_is_requested())
                return;
            if (entry.is_directory() || entry.path().extension() != ".zlc")
                continue;
            const std::string stem = entry.path().stem().string();
            if (!is_collection_id(stem)) {
                // Only a 32-digit basename may become part of a path.
                logger->warn("Skipping {}: its name is not a collection basename", entry.path().string());
                continue;
            }
            bool rejected = false;
            bool fatal = false;
            auto collection = check_collection(entry.path(), stem, rejected, fatal);
            if (fatal) {
                replace_collections({}, {});
                fail(NO_PUBLIC_BACKEND);
                return;
            }
            if (collection)
                listed[collection->basename()] = collection;
            else if (rejected)
                invalid.add(stem);
        }
        const size_t valid_count = listed.size();
        const size_t invalid_count = invalid.count();
        std::vector<std::string> basenames;
        for (const auto &[basename, collection] : listed)
            basenames.push_back(basename);
        replace_collections(std::move(listed), std::move(invalid));
        logger->debug("Found {} valid and {} invalid collections in {}", valid_count, invalid_count, root.string());
        uint64_t tag_bytes_left = MAX_LISTED_TAG_BYTES;
        for (const auto &basename : basenames) {
            if (stop_is_requested())
                return;
            load_tags(basename, tag_bytes_left);
        }
        set_query_state(DONE);
    } catch (const fs::filesystem_error &error) {
        logger->error("Filesystem error: {}", error.what());
        fail(fmt::format("Filesystem error: {}", error.what()));
    }
}

std::shared_ptr<ZelCollection> LocalBackendClient::check_collection(const fs::path &zlc, const std::string &stem,
                                                                    bool &rejected, bool &fatal) {
    rejected = true;
    // Opened without blocking and only as a regular file of a description's size: a named pipe in its place would
    // hang the listing (and the program's exit, which waits for it), a huge file would exhaust the memory. Read once:
    // the bytes hashed are the bytes parsed, whatever takes the file's place meanwhile.
    std::vector<uint8_t> zlc_bytes;
    {
        const RegularFile zlc_file(zlc, MAX_ZLC_FILE_BYTES, Links::REFUSE);
        if (!zlc_file.is_open()) {
            logger->warn("{}", zlc_file.error());
        } else if (zlc_file.size() == 0 || !zlc_file.read_all(zlc_bytes)) {
            logger->warn("Failed to read entire file {}: {} vs {} bytes", zlc.string(), zlc_bytes.size(),
                         zlc_file.size());
            zlc_bytes.clear();
        }
    }
    if (check_data_hash) {
        const std::string hash = zlc_bytes.empty() ? std::string() : blake3_hex(zlc_bytes.data(), zlc_bytes.size());
        if (hash.empty()) {
            logger->warn("Failed to calculate hash for {}. Skipping it", zlc.string());
            return nullptr;
        }
        const std::string uuid_path = get_uuid_path(root.string(), stem);
        const RegularFile uuid_file(uuid_path, RegularFile::NO_LIMIT, Links::REFUSE);
        if (uuid_file.refusal() == RegularFile::Refusal::MISSING) {
            logger->warn("UUID file {} does not exist. Skipping it", uuid_path);
            return nullptr;
        }
        if (!uuid_file.is_open()) {
            logger->warn("{}", uuid_file.error());
            logger->warn("Failed to open UUID file {}. Skipping it", uuid_path);
            return nullptr;
        }
        const std::string uuid = read_uuid_word(uuid_file);
        // The uuid goes into a cloud request: only the proper form is sent.
        if (!is_uuid_text(uuid)) {
            logger->warn("Failed to read UUID from {}. Skipping it", uuid_path);
            return nullptr;
        }
        auto central_source = current_central_hashes();
        if (!central_source) {
            logger->error("zel_backend is nullptr");
            fatal = true;
            return nullptr;
        }
        const std::string central = central_source->get_plain_zlc_hash(uuid, stem);
        if (central.empty()) {
            logger->warn("Failed to query central hash for {} {}. Skip", uuid, stem);
            return nullptr;
        }
        if (hash != central) {
            logger->warn("Hash mismatch for {}.zlc. Skipping it. {} vs {}", uuid, hash, central);
            return nullptr;
        }
    }
    auto metadata = zlc_bytes.empty() ? nullptr : parse_zlc_metadata(zlc_bytes, logger);
    auto collection = metadata ? std::make_shared<ZelCollection>(metadata) : nullptr;
    if (!collection) {
        logger->warn("Failed to load collection {}. Skipping it", stem);
        return nullptr;
    }
    if (collection->basename() != stem) {
        logger->warn("Filename doesn't match id. Skipping it. {} vs {}", stem, collection->basename());
        rejected = false;
        return nullptr;
    }
    bool zlm_found = false;
    bool zls_found = false;
    for (const auto &entry : fs::directory_iterator(root)) {
        const auto &path = entry.path();
        const std::string entry_stem = path.stem().string();
        if (path.extension() == ".zlm" && entry_stem == stem)
            zlm_found = true;
        if (path.extension() == ".zls" && entry_stem.rfind(stem, 0) == 0)
            zls_found = true;
        if (zlm_found && zls_found)
            break;
    }
    if (!zlm_found) {
        logger->warn("Matching .zlm file not found for {}. Skipping", stem);
        return nullptr;
    }
    if (!zls_found) {
        logger->warn("Matching .zls file not found for {}. Skipping.", stem);
        return nullptr;
    }
    // Also without hash checks: an index that is no regular file (a pipe, a link to a device) or larger than the
    // description allows would hang or exhaust the load.
    const auto zlm_bound = max_zlm_bytes(*collection->metadata);
    if (!zlm_bound) {
        logger->warn("The description of {} gives no usable tile grid or bounds. Skipping it", stem);
        return nullptr;
    }
    const RegularFile zlm(get_zlm_path(root.string(), stem, false), *zlm_bound, Links::REFUSE);
    if (!zlm.is_open()) {
        logger->warn("{}. Skipping it", zlm.error());
        return nullptr;
    }
    if (check_data_hash) {
        const std::string hash = blake3_file_hex(zlm);
        if (hash.empty()) {
            logger->warn("Failed to calculate hash for {}.zlm. Skipping it", stem);
            return nullptr;
        }
        if (hash != collection->metadata->zlmHash) {
            logger->warn("hash mismatch for {}.zlm. Skipping it. {} vs {}", stem, hash, collection->metadata->zlmHash);
            return nullptr;
        }
    }
    rejected = false;
    return collection;
}

void LocalBackendClient::load_tags(const std::string &basename, uint64_t &bytes_left) {
    logger->debug("Loading tags for {}", basename);
    const fs::path folder = root / basename;
    if (!fs::exists(folder)) {
        logger->warn("Tag directory {} does not exist", folder.string());
        return;
    }
    // Tag files are deleted and written here: a folder whose links lead out of the data directory is neither read
    // nor touched.
    if (!resolves_inside(folder, data_directory)) {
        logger->warn("Tag directory {} leads outside the data directory {}. Its tags are left alone", folder.string(),
                     data_directory.string());
        return;
    }
    const auto stale_before = fs::file_time_type::clock::now() - STALE_TAG_TEMPORARY;
    TagMap loaded;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        const bool regular = entry.is_regular_file() && !entry.is_symlink();
        // A tag being saved lies in "<uuid>.zlt.tmp" until its rename; only one that a save abandoned long ago (the
        // program was killed) is removed.
        if (regular && is_tag_temporary(entry.path().filename()) && entry.last_write_time() < stale_before) {
            // One that cannot be removed is only reported: the tags beside it are still listed.
            std::error_code removed;
            if (fs::remove(entry.path(), removed)) {
                logger->info("Removed {}, left by a tag save that never ended", path);
            } else {
                logger->warn("Could not remove {}, left by a tag save that never ended: {}", path, removed.message());
            }
            continue;
        }
        if (entry.path().extension() != ".zlt" || !regular) {
            logger->info("Skipping non .zlt file {}", path);
            continue;
        }
        auto tag = read_tag_file(path, logger);
        if (!tag) {
            logger->debug("Failed to load tag {}. Deleting it..", path);
            fs::remove(entry.path());
            logger->error("Failed to load tag {}. Deleted it.", path);
            continue;
        }
        if (tag->collect_id != basename) {
            logger->debug("Tag collect_id doesn't match basename. Deleting it. {} vs {}", tag->collect_id, basename);
            fs::remove(entry.path());
            logger->error("Tag collect_id doesn't match basename. Deleted it. {} vs {}", tag->collect_id, basename);
            continue;
        }
        const uint64_t held = tag->held_bytes();
        if (held > bytes_left) {
            logger->warn("The tags listed hold {} MiB, as much as a listing may: tag {} and the rest of {} are not "
                         "listed",
                         MAX_LISTED_TAG_BYTES >> 20, tag->uuid, folder.string());
            bytes_left = 0;
            break;
        }
        bytes_left -= held;
        logger->debug("Loaded tag {} for {}", tag->uuid, tag->collect_id);
        loaded[tag->uuid] = tag;
    }
    replace_tags(basename, std::move(loaded));
}

void LocalBackendClient::read_tile(const char *what, bool iq, const std::string &collect_id, uint64_t file,
                                   uint64_t start, uint64_t size, const std::string &key_text,
                                   std::vector<uint8_t> &out) {
    out.clear();
    auto collection = find_loaded(collect_id);
    if (!collection) {
        // A view may still ask for tiles of a collection that was just forgotten.
        logger->debug("{}: collection {} is not loaded", what, collect_id);
        return;
    }
    if (collection->metadata->provider != Provider::LOCAL) {
        logger->error("{}: provider is not local", what);
        return;
    }
    const std::string &basename = collection->metadata->basename;
    logger->trace("{}: {} {} {}", what, root.string(), basename, key_text);
    const std::string path =
        iq ? get_iqs_path(root.string(), basename, file, false) : get_zls_path(root.string(), basename, file, false);
    // One open per read (no handle is kept between calls); its failure tells a missing file from others.
    const RegularFile data(path, RegularFile::NO_LIMIT, Links::REFUSE);
    if (!data.is_open()) {
        if (data.refusal() == RegularFile::Refusal::MISSING) {
            logger->error("{}: {} does not exist", what, path);
        } else {
            logger->error("{}: {} could not be opened", what, path);
            logger->debug("{}: {}", what, data.error());
        }
        return;
    }
    if (size == 0 || size > MAX_TILE_BYTES) {
        logger->error("{}: {} has an impossible size {} in the index", what, key_text, size);
        return;
    }
    out.resize(size);
    if (read_at(data.fd(), out.data(), size, start) != size) {
        logger->error("{}: {} is shorter than the range {}-{} of {}", what, path, start, start + size, key_text);
        out.clear();
        return;
    }
}

void LocalBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> request) {
    name_this_thread("LocalLoadCollects");
    logger->debug("load_collection_worker");
    const std::string &collect_id = request->collect_id;
    auto collection = find_listed(collect_id);
    if (!collection) {
        logger->error("load_collection_worker: {} is no longer listed", collect_id);
        fail_load(request, "The collection is no longer in the list of this backend. Refresh the list and try again.");
        return;
    }
    const auto metadata = collection->metadata;
    if (metadata->provider != Provider::LOCAL) {
        logger->error("load_collection_worker: provider is {}, not LOCAL", provider_to_string(metadata->provider));
        fail_load(request, WRONG_PROVIDER_TEXT);
        return;
    }
    const std::string basename = metadata->basename;
    if (basename != collect_id)
        logger->warn("basename and collect_id differ: {} vs {}", basename, collect_id);

    const IndexFile zlm_kind{"zlm",
                             "Hash",
                             metadata->zlmHash,
                             "Failed to calculate hash for .zlm file. Please report this error to the developers.",
                             "hash mismatch for .zlm file. This could be due to a corrupted file or a bug in the code. "
                             "Please report this error to the developers.",
                             "The .zlm file of this collection could not be read. This could be due to a corrupt file "
                             "or a bug in the code. Please report this error to the developers."};
    const std::string zlm = get_zlm_path(root.string(), basename, false);
    auto zlm_bytes = read_index_file(request, zlm, max_zlm_bytes(*metadata), zlm_kind);
    if (!zlm_bytes)
        return;
    std::shared_ptr<const ZelMetadatumSet> zls;
    try {
        zls = loadZLM(*zlm_bytes, true, logger, -1, "");
    } catch (const std::exception &error) {
        logger->error("load_collection_worker: {}", error.what());
        fail_load(request, zlm_kind.unreadable_text);
        return;
    }
    if (!zls) {
        logger->error("load_collection_worker: the records of {} could not be read", zlm);
        fail_load(request, zlm_kind.unreadable_text);
        return;
    }
    if (const auto level = missing_level(*zls, *metadata)) {
        logger->error("load_collection_worker: {} holds no tile of zoom level tz {} fz {}, which the description "
                      "promises: the index is incomplete",
                      zlm, level->first, level->second);
        fail_load(request, "The .zlm file of this collection is incomplete: it lacks tiles that the collection's "
                           "description promises. This could be due to an interrupted copy or a corrupt file.");
        return;
    }
    std::shared_ptr<const IQMetadatumSet> iq;
    if (metadata->enableIQ) {
        const IndexFile iqm_kind{
            "iqm",
            "hash",
            metadata->iqmHash,
            "Failed to calculate hash for .iqm file. This could be due to a corrupt file or a bug in the code. Please "
            "report this error to the developers.",
            "hash mismatch for .iqm file. This could be due to a corrupt file or a bug in the code. Please report this "
            "error to the developers.",
            "The .iqm file of this collection could not be read. This could be due to a corrupt file or a bug in the "
            "code. Please report this error to the developers."};
        const std::string iqm = get_iqm_path(root.string(), basename, false);
        auto iqm_bytes = read_index_file(request, iqm, max_iqm_bytes(*metadata), iqm_kind);
        if (!iqm_bytes)
            return;
        try {
            iq = loadIQM(*iqm_bytes, false, logger, -1, "");
        } catch (const std::exception &error) {
            logger->error("load_collection_worker: {}", error.what());
            fail_load(request, iqm_kind.unreadable_text);
            return;
        }
        if (!iq) {
            logger->error("load_collection_worker: the records of {} could not be read (a key repeated)", iqm);
            fail_load(request, iqm_kind.unreadable_text);
            return;
        }
    }
    // A data file cut short (an interrupted copy) is refused here rather than tile by tile in the view.
    std::vector<std::pair<std::string, uint64_t>> needed;
    for (const auto &[file, size] : needed_sizes(*zls))
        needed.emplace_back(get_zls_path(root.string(), basename, file, false), size);
    if (iq) {
        for (const auto &[file, size] : needed_sizes(*iq))
            needed.emplace_back(get_iqs_path(root.string(), basename, file, false), size);
    }
    for (const auto &[path, size] : needed) {
        // Opened as the tile reads will open it: a data file that is a link or no regular file is as good as missing.
        const RegularFile data(path, RegularFile::NO_LIMIT, Links::REFUSE);
        if (data.size() < size) {
            if (!data.is_open())
                logger->error("load_collection_worker: {}", data.error());
            logger->error("load_collection_worker: data file {} holds {} bytes, the index needs {}", path, data.size(),
                          size);
            fail_load(request, "A data file of this collection is missing or shorter than its index says. This could "
                               "be due to an interrupted copy or a corrupt file.");
            return;
        }
    }
    store_loaded(collect_id, collection, std::move(zls), std::move(iq), request);
    set_load_state(DONE);
}

std::optional<std::vector<uint8_t>> LocalBackendClient::read_index_file(const std::shared_ptr<CollectionROI> &request,
                                                                        const std::string &path,
                                                                        std::optional<uint64_t> bound,
                                                                        const IndexFile &kind) {
    const std::string basename = fs::path(path).stem().string();
    if (!bound) {
        logger->error("load_collection_worker: the description of {} gives no usable tile grid or bounds", basename);
        fail_load(request, kind.unreadable_text);
        return std::nullopt;
    }
    // Read once from the checked descriptor: the records loaded are the bytes hashed, whatever takes the file's place
    // meanwhile (a pipe, a larger file).
    std::vector<uint8_t> bytes;
    bool read = false;
    uint64_t size = 0;
    {
        const RegularFile file(path, *bound, Links::REFUSE);
        if (!file.is_open()) {
            logger->error("load_collection_worker: {}", file.error());
        } else {
            size = file.size();
            read = file.read_all(bytes);
            if (!read)
                logger->error("load_collection_worker: {} shrank while it was read: {} of {} bytes", path, bytes.size(),
                              size);
        }
    }
    if (check_data_hash) {
        const std::string hash = read ? blake3_hex(bytes.data(), bytes.size()) : std::string();
        if (hash.empty()) {
            logger->error("Failed to calculate hash for {}.{} during load_collection_worker", basename, kind.suffix);
            fail_load(request, kind.hash_failed_text);
            return std::nullopt;
        }
        if (hash != kind.expected_hash) {
            logger->error("{} mismatch for {}.{} during load_collection_worker. {} vs {}", kind.mismatch_word, basename,
                          kind.suffix, hash, kind.expected_hash);
            fail_load(request, kind.mismatch_text);
            return std::nullopt;
        }
    }
    if (!read) {
        fail_load(request, kind.unreadable_text);
        return std::nullopt;
    }
    // Hash checks off: the records would load as far as they go, and the view would show the lost ones as black.
    if (size % METADATUM_RECORD_SIZE != 0) {
        logger->error(
            "load_collection_worker: {} ends inside a record: {} bytes are no whole number of {}-byte records", path,
            size, METADATUM_RECORD_SIZE);
        fail_load(request, fmt::format("The .{} file of this collection is cut short. This could be due to an "
                                       "interrupted copy or a corrupt file.",
                                       kind.suffix));
        return std::nullopt;
    }
    return bytes;
}

bool LocalBackendClient::save_tag(const std::shared_ptr<Tag> &tag) {
    std::string path;
    try {
        // Checked before make_zlt_path creates the folder: a link in its place must not lead the write elsewhere.
        const fs::path folder = root / tag->collect_id;
        if (!resolves_inside(folder, data_directory)) {
            logger->error("Tag directory {} leads outside the data directory {}", folder.string(),
                          data_directory.string());
            throw std::runtime_error("the tag folder leads outside the data directory");
        }
        path = make_zlt_path(root.string(), tag->collect_id, *tag);
        const std::vector<uint8_t> bytes = tag->tag_to_flatbuffer();
        // Through a temporary file and a rename: a listing running meanwhile never meets a half-written tag.
        write_file_atomically(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    } catch (const std::exception &error) {
        logger->error("Failed to open {} for writing", path.empty() ? tag->collect_id + "/" + tag->uuid : path);
        logger->debug("save_tag: {}", error.what());
        return false;
    }
    put_tag(tag);
    return true;
}

} // namespace zelvane
