// Collection key generation and the local key file.
#include "zelvane/server/engine/collection_key.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/safe_file.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

// The text must be exactly `length` characters of 0-9 or a-f. Uppercase digits fail, unlike the
// check applied to cloud items.
bool is_lower_hex(const std::string &text, size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Key material does not outlive its use in temporaries.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

// The key and IV are filled in local zeroed arrays first, so the description is touched only after
// generation succeeds. An empty generator falls back to generate_key_iv. Both paths wipe the
// locals.
void generate_collection_key(ZLCMetadata &collection, const KeyGenerator &generator) {
    CollectionKey key{};
    CollectionIV iv{};
    const bool generated = generator ? generator(key.data(), iv.data()) : generate_key_iv(key.data(), iv.data());
    if (!generated) {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
        throw std::runtime_error("Failed to generate the collection key");
    }
    collection.encryption_key = key;
    collection.encryption_iv = iv;
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
}

// The id is checked before any path is built. The message quotes at most the id's first 40
// characters.
std::string key_path(const std::string &directory, const std::string &id) {
    if (!is_collection_id(id)) {
        throw std::invalid_argument(fmt::format("Not a collection id: '{}'", id.substr(0, 40)));
    }
    return (fs::path(directory) / (id + ".key")).string();
}

void save_local_collection_key(const std::string &directory, const ZLCMetadata &collection) {
    const std::string path = key_path(directory, collection.basename);
    make_folders(directory);
    // The layout is 64 hex digits, a newline, 32 hex digits and a newline, 98 bytes in all. This
    // is exactly what load_local_collection_key checks.
    Wiped content{digest_to_hex(collection.encryption_key.data()) + "\n" +
                  bytes16_to_hex(collection.encryption_iv.data()) + "\n"};
    write_file_atomically(path, content.text, FileAccess::OWNER_ONLY);
}

bool load_local_collection_key(const std::string &directory, const std::string &collection_id, CollectionKey &key,
                               CollectionIV &iv) {
    const std::string path = key_path(directory, collection_id);
    // A missing file is a normal "no key" answer. Only a file that exists but cannot be opened or
    // parsed throws.
    if (!fs::exists(path)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fmt::format("Failed to open key file {}", path));
    }
    Wiped content{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    if (in.bad()) {
        throw std::runtime_error(fmt::format("Failed to read key file {}", path));
    }
    // If the file is shorter than 65 bytes, the IV text is empty. The size test below fails in
    // that case either way.
    const Wiped key_hex{content.text.substr(0, 64)};
    const Wiped iv_hex{content.text.size() >= 65 ? content.text.substr(65, 32) : std::string()};
    // The size test comes first, so indexes 64 and 97 are read only when the text is exactly 98
    // bytes.
    if (content.text.size() != 64 + 1 + 32 + 1 || content.text[64] != '\n' || content.text[97] != '\n' ||
        !is_lower_hex(key_hex.text, 64) || !is_lower_hex(iv_hex.text, 32)) {
        throw std::runtime_error(fmt::format("Key file {} does not hold a key and an IV", path));
    }
    // The argument orders differ: hex_to_digest takes the text first, while hex_to_iv takes the
    // output first.
    hex_to_digest(key_hex.text, key.data());
    hex_to_iv(iv.data(), iv_hex.text);
    return true;
}

} // namespace zelvane
