// Reading and checking the catalogue file buffer.
#include "zelvane/server/app/catalogue/catalogue_file.h"

#include "zelvane/oda_file_list_generated.h"

#include <fstream>

namespace zelvane {

std::optional<std::vector<uint8_t>> read_catalogue_bytes(const std::filesystem::path &path) {
    // Opened at the end so that tellg gives the size; a negative position means the size could not
    // be taken.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    // An empty file skips the read and comes back as an empty vector, which
    // verify_catalogue_buffer then rejects for being under 12 bytes.
    if (!bytes.empty() && !in.read(reinterpret_cast<char *>(bytes.data()), size)) {
        return std::nullopt;
    }
    return bytes;
}

bool verify_catalogue_buffer(const std::vector<uint8_t> &bytes) {
    constexpr size_t MIN_BYTES = 12;
    if (bytes.size() < MIN_BYTES) {
        return false;
    }
    // The nullptr identifier means no file identifier is checked, only the table structure.
    flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, 1000000);
    return verifier.VerifyBuffer<fb::OdaFileList>(nullptr);
}

std::shared_ptr<ODAFileSet> catalogue_files_from_buffer(const std::vector<uint8_t> &bytes) {
    auto files = std::make_shared<ODAFileSet>();
    // GetRoot does no checking of its own, which is why the buffer must already have passed
    // verify_catalogue_buffer.
    const auto *list = flatbuffers::GetRoot<fb::OdaFileList>(bytes.data());
    if (list->files() == nullptr) {
        return files;
    }
    uint64_t index = 0;
    for (const fb::OdaFileEntry *entry : *list->files()) {
        auto file = OpenDataArchiveFile::from_fb(*entry);
        file->index = index++;
        files->insert(std::move(file));
    }
    return files;
}

} // namespace zelvane
