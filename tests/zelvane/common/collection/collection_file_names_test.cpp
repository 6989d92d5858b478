/*
 * Checks the paths built for a collection's files from a folder, a collection id and, for some
 * files, an index, a fragmented flag or a tag. The expected strings show the suffixes, the
 * fragmented/ subfolder and how folders are joined. Ids and tag uuids that could point outside the
 * folder are refused with invalid_argument. make_zlt_path also creates the collection's folder on
 * disk.
 */
#include "zelvane/common/collection/collection_file_names.h"

#include "zelvane/common/collection/tag.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvane {
namespace {

// The id is thirty-two lowercase hex digits; the same digits in upper case are refused below.
const std::string ID = "ea51b91d64957acc4209c2ebab63faf9";
const std::string TAG_UUID = "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f";

// Only the uuid takes part in the paths tested here.
Tag tag_with_uuid(const std::string &uuid) {
    return Tag(uuid, "local", ID, {}, 0, 0, "", "", 0);
}

TEST(CollectionFileNames, Patterns) {
    const Tag tag = tag_with_uuid(TAG_UUID);
    struct Case {
        std::string made;
        std::string expected;
    };
    // A trailing slash on the folder is not doubled, and an empty folder gives a relative name.
    // Fragmented files go under fragmented/, and the index prints in decimal across the full
    // uint64_t range.
    const Case cases[] = {
        {get_zlm_path("data", ID, false), "data/" + ID + ".zlm"},
        {get_zlm_path("data", ID, true), "data/fragmented/" + ID + ".zlm"},
        {get_zls_path("data", ID, 0, false), "data/" + ID + "-0.zls"},
        {get_zls_path("data/", ID, 12, true), "data/fragmented/" + ID + "-12.zls"},
        {get_iqm_path("/d", ID, false), "/d/" + ID + ".iqm"},
        {get_iqs_path("/d", ID, 18446744073709551615ull, true), "/d/fragmented/" + ID + "-18446744073709551615.iqs"},
        {get_uuid_path("/d/", ID), "/d/" + ID + ".uuid"},
        {get_zlc_path("/d", ID), "/d/" + ID + ".zlc"},
        {get_zlt_path("/d", ID, tag), "/d/" + ID + "/" + TAG_UUID + ".zlt"},
        {get_zlm_path("", ID, false), ID + ".zlm"},
        {get_zls_path("", ID, 3, true), "fragmented/" + ID + "-3.zls"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.made, c.expected);
}

TEST(CollectionFileNames, OutsideTextCannotLeaveTheFolder) {
    // Each of these is refused: a climbing path, an empty id, a valid id with /.. appended, and
    // the valid id in upper case.
    const std::string bad_ids[] = {"../../etc", "", ID + "/..", "EA51B91D64957ACC4209C2EBAB63FAF9"};
    for (const auto &bad : bad_ids) {
        EXPECT_THROW(get_zlm_path("d", bad, false), std::invalid_argument) << bad;
        EXPECT_THROW(get_zls_path("d", bad, 0, false), std::invalid_argument) << bad;
        EXPECT_THROW(get_uuid_path("d", bad), std::invalid_argument) << bad;
        EXPECT_THROW(get_zlt_path("d", bad, tag_with_uuid(TAG_UUID)), std::invalid_argument) << bad;
    }
    // The tag's uuid is checked as well as the collection id.
    EXPECT_THROW(get_zlt_path("d", ID, tag_with_uuid("../../x")), std::invalid_argument);
}

TEST(CollectionFileNames, MakeZltPathCreatesTheTagFolderOnly) {
    test::TempDir dir;
    const Tag tag = tag_with_uuid(TAG_UUID);
    const std::string root = (dir / "data").string();
    const std::string path = make_zlt_path(root, ID, tag);
    EXPECT_EQ(path, root + "/" + ID + "/" + TAG_UUID + ".zlt");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/" + ID));
    // Only the folder is made; the .zlt file itself is not created.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(make_zlt_path(root, ID, tag), path); // an existing folder is fine

    // A plain file where the folder should be.
    test::write_file_bytes(dir / "blocked", "x");
    // blocked is a plain file, so creating the id folder beneath it fails with filesystem_error
    // rather than invalid_argument.
    EXPECT_THROW(make_zlt_path((dir / "blocked").string(), ID, tag), std::filesystem::filesystem_error);
}

} // namespace
} // namespace zelvane
