// Collection description file reader.
#include "zelvane/common/collection/zlc_file.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/little_endian.h"
#include "zelvane/common/base/regular_file.h"
#include "zelvane/zlc_metadata_generated.h"

#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

// Smallest buffer accepted for the FlatBuffers check; anything shorter is refused before its first
// four bytes are read as the root offset.
constexpr size_t MIN_BUFFER_SIZE = 12;

Provider provider_of(fb::Provider stored) {
    // Through the stored name, so a byte the schema does not name becomes UNKNOWN.
    const uint8_t code = static_cast<uint8_t>(stored);
    // Only codes up to the schema's MAX are looked up by name; a byte above MAX gets the empty
    // name, which provider_from_string turns into UNKNOWN.
    const char *name = code <= static_cast<uint8_t>(fb::Provider::MAX) ? fb::EnumNameProvider(stored) : "";
    return provider_from_string(name);
}

Range range_of(const fb::Range &range) {
    return Range{range.min(), range.max()};
}

// The generated Verify only proves that the fields present are well formed. This adds presence
// checks for every field that parse_zlc_metadata dereferences without testing, so a missing one
// refuses the buffer instead of being followed as a null pointer.
bool has_needed_fields(const fb::ZLCMetadata &root) {
    if (!root.description() || !root.iqFiles() || !root.bounds() || !root.tileSize() || !root.uiFreqSpanHz() ||
        !root.uiTimeSpanSec() || !root.status()) {
        return false;
    }
    // descriptionImage itself is optional, but once it is present its bucket and key are copied
    // without further tests.
    if (const auto *image = root.descriptionImage(); image && (!image->bucket() || !image->key()))
        return false;
    for (const auto *file : *root.iqFiles()) {
        if (!file->filename() || !file->md5Sum())
            return false;
    }
    // Front-end settings are optional as a whole. Each setting that is given needs all three
    // fields, though an empty channel list passes.
    if (const auto *settings = root.frontEndSettings()) {
        for (const auto *setting : *settings) {
            if (!setting->timeSec() || !setting->freqHz() || !setting->channelsHz())
                return false;
        }
    }
    return true;
}

} // namespace

bool verify_zlc_metadata(const fb::ZLCMetadata *root, flatbuffers::Verifier &verifier) {
    // The order of the short-circuit matters: the generated Verify must succeed before
    // has_needed_fields touches any offset.
    return root != nullptr && root->Verify(verifier) && has_needed_fields(*root);
}

std::shared_ptr<ZLCMetadata> parse_zlc_metadata(const std::vector<uint8_t> &bytes,
                                                const std::shared_ptr<spdlog::logger> &logger) {
    bool sound = bytes.size() >= MIN_BUFFER_SIZE;
    if (sound) {
        // The first four bytes hold the little-endian offset of the root table. It must point
        // strictly inside the buffer before GetZLCMetadata follows it; for example, a 12-byte
        // buffer whose offset reads 0 or 12 is refused.
        const auto root_offset = load_le<int32_t>(bytes.data());
        sound = root_offset > 0 && static_cast<size_t>(root_offset) < bytes.size();
    }
    if (sound) {
        // Verifier limits: at most 64 levels of nesting and a million tables, with alignment
        // checked. A deeper or larger buffer is refused rather than walked.
        flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, 1000000, true);
        sound = verify_zlc_metadata(fb::GetZLCMetadata(bytes.data()), verifier);
    }
    if (!sound) {
        logger->warn("Could not verify ZLCMetadata");
        return nullptr;
    }
    const fb::ZLCMetadata &root = *fb::GetZLCMetadata(bytes.data());
    // The uuid is optional. When present it must be well-formed text; when absent, a fresh one is
    // made below.
    if (root.uuid() && !is_uuid_text(root.uuid()->string_view())) {
        logger->warn("Could not verify ZLCMetadata: malformed uuid");
        return nullptr;
    }

    std::vector<IQFile> iqFiles;
    for (const auto *file : *root.iqFiles())
        iqFiles.push_back(IQFile{file->filename()->str(), file->md5Sum()->str()});
    const auto *tile = root.tileSize();
    // The constructor computes the basename from these values, so it is never taken from the
    // buffer.
    auto d = make_zlc_metadata(std::move(iqFiles), root.enableIQ(), root.swapIQ(), root.invChanOrder(),
                               root.limitNumFFTs(), root.nfft(), root.overlap(),
                               TileSize{tile->width(), tile->height()}, root.gridHz(), root.gridSec());
    d->provider = provider_of(root.provider());
    d->description = root.description()->str();
    if (const auto *image = root.descriptionImage()) {
        d->descriptionImage.provider = provider_of(image->provider());
        d->descriptionImage.bucket = image->bucket()->str();
        d->descriptionImage.key = image->key()->str();
    }
    d->timestamp = root.timestamp();
    const auto *bounds = root.bounds();
    d->bounds.time = range_of(bounds->time());
    d->bounds.freq = range_of(bounds->freq());
    d->bounds.power = range_of(bounds->power());
    // Must follow the three bounds assignments, because the texts are derived from bounds.time.min
    // and the frequency span.
    d->update_derived_texts();
    d->maxTimeZoom = root.maxTimeZoom();
    d->maxFreqZoom = root.maxFreqZoom();
    d->uiFreqSpanHz = range_of(*root.uiFreqSpanHz());
    d->uiTimeSpanSec = range_of(*root.uiTimeSpanSec());
    d->status = root.status()->str();
    // The hashes and the version stay empty when the buffer leaves them out.
    if (root.zlmHash())
        d->zlmHash = root.zlmHash()->str();
    if (root.iqmHash())
        d->iqmHash = root.iqmHash()->str();
    if (root.version())
        d->version = root.version()->str();
    d->uuid = root.uuid() ? root.uuid()->str() : new_uuid_text();
    if (const auto *settings = root.frontEndSettings()) {
        for (const auto *setting : *settings) {
            FrontEndSetting fes{range_of(*setting->timeSec()), range_of(*setting->freqHz()), {}};
            for (const auto *channel : *setting->channelsHz())
                fes.channelsHz.push_back(range_of(*channel));
            d->frontEndSettings.push_back(std::move(fes));
        }
    }
    // Checked on the built description rather than on the buffer, so one rule covers both this
    // reader and the catalogue reader.
    if (const std::string field = first_non_finite_field(*d); !field.empty()) {
        logger->warn("Could not verify ZLCMetadata: {} is not a finite number", field);
        return nullptr;
    }
    return d;
}

std::shared_ptr<ZelCollection> load_zlc_file(const std::string &path, const std::shared_ptr<spdlog::logger> &logger,
                                             const std::optional<CollectionKey> &key,
                                             const std::optional<CollectionIV> &iv) {
    logger->debug("This is loading a ZLCMetadata file and filling in the blanks");
    std::vector<uint8_t> buffer;
    {
        // The file lives in this inner block so it is closed before decryption and parsing. Links
        // are refused and the size cap applies before anything is read.
        const RegularFile file(path, MAX_ZLC_FILE_BYTES, Links::REFUSE);
        switch (file.refusal()) {
        case RegularFile::Refusal::NONE:
            break;
        case RegularFile::Refusal::NOT_REGULAR:
            // A folder, pipe or device has no size worth reading (and a pipe would block the reader).
            logger->warn("Failed to get size of {}", path);
            return nullptr;
        case RegularFile::Refusal::TOO_LARGE:
            logger->warn("{}", file.error());
            return nullptr;
        default:
            logger->warn("Failed to open {} for reading", path);
            return nullptr;
        }
        // An empty file is refused here with its own message rather than reaching the parser as a
        // short buffer.
        if (file.size() == 0) {
            logger->warn("File {} is empty", path);
            return nullptr;
        }
        if (!file.read_all(buffer)) {
            logger->warn("Failed to read entire file {}: {} vs {} bytes", path, buffer.size(), file.size());
            return nullptr;
        }
    }
    // Decryption needs both values; with only one of them given, the bytes are parsed as plain.
    if (key && iv) {
        std::vector<uint8_t> plain;
        // A wrong key nearly always breaks the padding; refusing here keeps garbage away from the parser.
        if (!aes256cbc_decrypt(buffer, key->data(), iv->data(), plain, logger)) {
            logger->warn("Failed to decrypt {}", path);
            return nullptr;
        }
        buffer = std::move(plain);
    }
    auto description = parse_zlc_metadata(buffer, logger);
    if (!description) {
        logger->warn("Failed to parse ZLCMetadata from {}", path);
        return nullptr;
    }
    // Key and IV are kept on the description only after a successful parse; a plain file leaves
    // both at their zero defaults.
    if (key && iv) {
        description->encryption_key = *key;
        description->encryption_iv = *iv;
    }
    return std::make_shared<ZelCollection>(description);
}

} // namespace zelvane
