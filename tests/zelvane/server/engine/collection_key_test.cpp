// Key generation that cannot go on with bad bytes, and the owner-only local key file.
#include "zelvane/server/engine/collection_key.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Each call builds a new description, so tests that give keys to two of them compare independent
// objects.
std::shared_ptr<ZLCMetadata> collection() {
    return make_zlc_metadata({{"a.raw", "00112233445566778899aabbccddeeff"}}, false, false, false, 0, 1024, 512,
                             TileSize{256, 128}, 3000.0, 1.5);
}

// Two descriptions keyed one after the other must each get a key unlike a default-constructed one,
// and their keys and IVs must differ.
TEST(CollectionKeyTest, FreshKeysDifferAndFillTheDescription) {
    auto a = collection();
    auto b = collection();
    generate_collection_key(*a);
    generate_collection_key(*b);
    EXPECT_NE(a->encryption_key, CollectionKey{});
    EXPECT_NE(a->encryption_key, b->encryption_key);
    EXPECT_NE(a->encryption_iv, b->encryption_iv);
}

TEST(CollectionKeyTest, FailingGeneratorEndsWithAnErrorAndKeepsThePreviousKey) {
    auto c = collection();
    generate_collection_key(*c);
    const CollectionKey key = c->encryption_key;
    const CollectionIV iv = c->encryption_iv;
    // A generator that fills part of the key before it fails, as a half-done random read would.
    const KeyGenerator failing = [](uint8_t *k, uint8_t *) {
        // Zeroes the first 16 bytes of the buffer it is handed before it reports failure.
        std::memset(k, 0, 16);
        return false;
    };
    // The key and IV checked after the error must equal the earlier ones even though the failing
    // generator wrote zeros, so the buffer handed to it cannot be the description's own key.
    try {
        generate_collection_key(*c, failing);
        // Reached only if no exception is thrown; FAIL ends the test here, and it is not caught as
        // a runtime_error.
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Failed to generate the collection key");
    }
    EXPECT_EQ(c->encryption_key, key);
    EXPECT_EQ(c->encryption_iv, iv);
}

// A load before any save returns false and writes nothing to its outputs; after a save the file
// has only owner read and write, and no .tmp file is left beside it.
TEST(CollectionKeyTest, LocalKeyFileRoundTripsAndIsOwnerOnly) {
    test::TempDir tmp;
    const std::string prep = (tmp / "prep").string();
    auto c = collection();
    generate_collection_key(*c);
    CollectionKey key{};
    CollectionIV iv{};
    EXPECT_FALSE(load_local_collection_key(prep, c->basename, key, iv));
    EXPECT_EQ(key, CollectionKey{}) << "untouched when there is no file";

    save_local_collection_key(prep, *c);
    const fs::path path = key_path(prep, c->basename);
    // Masking with perms::all keeps the nine permission bits and drops the set-id and sticky bits.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(load_local_collection_key(prep, c->basename, key, iv));
    EXPECT_EQ(key, c->encryption_key);
    EXPECT_EQ(iv, c->encryption_iv);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(CollectionKeyTest, DamagedKeyFilesAreRefusedWithoutShowingThem) {
    test::TempDir tmp;
    auto c = collection();
    generate_collection_key(*c);
    save_local_collection_key(tmp.path().string(), *c);
    const std::string path = key_path(tmp.path().string(), c->basename);
    const std::string good = test::read_file_bytes(path);
    // The five damaged contents: cut to 50 bytes, one byte added, a 'G' at offset 3, a space at
    // offset 64, and empty; each must raise a message naming the path but not the bytes.
    for (const std::string &bad : {good.substr(0, 50), good + "x", std::string(good).replace(3, 1, "G"),
                                   std::string(good).replace(64, 1, " "), std::string()}) {
        test::write_file_bytes(path, bad);
        CollectionKey key{};
        CollectionIV iv{};
        try {
            load_local_collection_key(tmp.path().string(), c->basename, key, iv);
            ADD_FAILURE() << "accepted " << bad.size() << " bytes";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "Key file " + path + " does not hold a key and an IV");
        }
        EXPECT_EQ(key, CollectionKey{});
    }
}

TEST(CollectionKeyTest, KeyFileThatCannotBeWrittenKeepsThePreviousOne) {
    test::TempDir tmp;
    auto c = collection();
    generate_collection_key(*c);
    save_local_collection_key(tmp.path().string(), *c);
    const CollectionKey first = c->encryption_key;
    generate_collection_key(*c);
    {
        // While this scope lasts, files are capped at 40 bytes, so the save is expected to throw.
        test::FileSizeLimit full(40);
        EXPECT_THROW(save_local_collection_key(tmp.path().string(), *c), std::runtime_error);
    }
    CollectionKey key{};
    CollectionIV iv{};
    // After the failed save the file still gives the first key, so a failed write must not replace
    // a saved file.
    ASSERT_TRUE(load_local_collection_key(tmp.path().string(), c->basename, key, iv));
    EXPECT_EQ(key, first);
}

} // namespace
} // namespace zelvane
