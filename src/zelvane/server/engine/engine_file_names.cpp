// File names of a job's prep folder and the fragmented index loaders.
#include "zelvane/server/engine/engine_file_names.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/collection_file_names.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

// Returns the path unchanged; only its parent folder is created, and only when it is missing. A
// bare file name has an empty parent, so nothing is made.
std::string with_parent_dir(const std::string &path) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::exists(parent)) {
        make_folders(parent);
    }
    return path;
}

// Multiset is the container that gets filled, and Record is the element type whose from_record
// builds one entry from a MetadatumRecord buffer. When a hash is given the file is read twice:
// once whole for the BLAKE3 check, then record by record.
template <typename Multiset, typename Record>
std::shared_ptr<Multiset> load_fragmented(const std::string &path, const std::string &expected_hash,
                                          const char *mismatch_format) {
    if (!expected_hash.empty()) {
        const std::string computed = blake3_file_hex(path);
        if (computed != expected_hash) {
            // The message format takes the path, the computed hash and the expected one, in that
            // order; fmt::runtime is needed because the format arrives as a runtime string.
            throw std::runtime_error(fmt::format(fmt::runtime(mismatch_format), path, computed, expected_hash));
        }
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw std::runtime_error(fmt::format("Unable to open {}", path));
    }
    auto records = std::make_shared<Multiset>();
    MetadatumRecord record;
    for (;;) {
        // Reads one fixed-size record per call. Example: a file holding 2.5 records gives two full
        // reads that are inserted, then a short read of half a record that ends the loop, so the
        // half is dropped.
        const size_t got = std::fread(record.data(), 1, record.size(), file);
        if (got == record.size()) {
            // A multiset inserts an equal key after the ones already there, so file order survives.
            records->insert(Record::from_record(record.data()));
            continue;
        }
        // A short read is a clean end only when EOF is set with no stream error; otherwise the
        // file is closed and the load throws, and the records already read are discarded.
        const bool at_end = std::feof(file) != 0 && std::ferror(file) == 0;
        std::fclose(file);
        if (!at_end) {
            throw std::runtime_error(fmt::format("Failed to read {}", path));
        }
        return records;
    }
}

} // namespace

std::string chk_path(const std::string &directory, const std::string &id) {
    // The same rule as every other collection file: an id that is not a basename never becomes a path.
    if (!is_collection_id(id)) {
        throw std::invalid_argument(fmt::format("Not a collection id: '{}'", id.substr(0, 40)));
    }
    return (fs::path(directory) / (id + ".chk")).string();
}

// The id is checked inside chk_path; replace_extension then swaps only the final ".chk" for
// ".leftout".
std::string leftout_path(const std::string &directory, const std::string &id) {
    return fs::path(chk_path(directory, id)).replace_extension(".leftout").string();
}

// Delegates wholly to get_zlc_path; no check of its own is made here.
std::string zlc_path(const std::string &directory, const std::string &id) {
    return get_zlc_path(directory, id);
}

std::string chk_path_with_dir(const std::string &directory, const std::string &id) {
    return with_parent_dir(chk_path(directory, id));
}

std::string zlc_path_with_dir(const std::string &directory, const std::string &id) {
    return with_parent_dir(zlc_path(directory, id));
}

std::string zlm_path_with_dir(const std::string &directory, const std::string &basename, bool fragmented) {
    return with_parent_dir(get_zlm_path(directory, basename, fragmented));
}

std::string zls_path_with_dir(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented) {
    return with_parent_dir(get_zls_path(directory, basename, n, fragmented));
}

std::string iqm_path_with_dir(const std::string &directory, const std::string &basename, bool fragmented) {
    return with_parent_dir(get_iqm_path(directory, basename, fragmented));
}

std::string iqs_path_with_dir(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented) {
    return with_parent_dir(get_iqs_path(directory, basename, n, fragmented));
}

// The two loaders differ only in the container, the record type and the mismatch message.
std::shared_ptr<ZelMetadatumMultiset> loadFragmentedZLM(const std::string &path, const std::string &expected_hash) {
    return load_fragmented<ZelMetadatumMultiset, ZelMetadatum>(
        path, expected_hash, "hash mismatch for {} during loadFragmentedZLM. {} vs {}");
}

std::shared_ptr<IQMetadatumMultiset> loadFragmentedIQM(const std::string &path, const std::string &expected_hash) {
    return load_fragmented<IQMetadatumMultiset, IQMetadatum>(path, expected_hash,
                                                             "Hash mismatch for {} during loadFragmentedIQM. {} vs {}");
}

} // namespace zelvane
