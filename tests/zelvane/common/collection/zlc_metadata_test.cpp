/*
 * Checks compute_basename against fixed expected names, and checks make_zlc_metadata, the provider
 * name conversions and update_derived_texts. The table shows which inputs feed the name, and that
 * their order and letter case change it. The constructor test shows that the last two grid
 * arguments do not affect the name.
 */
#include "zelvane/common/collection/zlc_metadata.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// One input set for compute_basename. tile lists width then height, as the constructor test below
// confirms.
struct BasenameCase {
    std::vector<IQFile> files;
    bool enableIQ, swapIQ, invChanOrder;
    uint64_t limit, nfft, overlap;
    TileSize tile;
    const char *expected; // MD5 of md5Sums, nfft, overlap, height, width, three flags, limit
};

TEST(ZLCMetadata, BasenameFollowsTheInputsThatMakeTheTiles) {
    const BasenameCase cases[] = {
        {{}, false, false, false, 0, 1024, 512, {512, 512}, "ea51b91d64957acc4209c2ebab63faf9"},
        // Width and height go in as height first: swapping them changes the name.
        {{}, false, false, false, 0, 1024, 512, {256, 512}, "43d908c4bd37d2e3aafbcfa908669d25"},
        {{}, false, false, false, 0, 1024, 512, {512, 256}, "73f1957c6022567a684c8ecc84248da2"},
        {{{"x.raw", "aa"}, {"y.raw", "bb"}},
         true,
         false,
         true,
         7,
         1024,
         512,
         {512, 512},
         "57fd559dd104121c0e781494cb2d64ff"},
        // File names do not count; the order of the files does.
        {{{"renamed.raw", "aa"}, {"other.raw", "bb"}},
         true,
         false,
         true,
         7,
         1024,
         512,
         {512, 512},
         "57fd559dd104121c0e781494cb2d64ff"},
        {{{"y.raw", "bb"}, {"x.raw", "aa"}},
         true,
         false,
         true,
         7,
         1024,
         512,
         {512, 512},
         "b86d7934a91e0263ba8acdc40abc5770"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compute_basename(c.files, c.enableIQ, c.swapIQ, c.invChanOrder, c.limit, c.nfft, c.overlap, c.tile),
                  c.expected);
    }
    // Letter case of an MD5 text counts.
    EXPECT_NE(compute_basename({{"x", "AA"}}, false, false, false, 0, 1, 1, {1, 1}),
              compute_basename({{"x", "aa"}}, false, false, false, 0, 1, 1, {1, 1}));
}

TEST(ZLCMetadata, ConstructorNamesTheCollectionAndLeavesTheRestEmpty) {
    // a and b differ only in their last two arguments, the first of which becomes gridHz.
    auto a = make_zlc_metadata({{"x.raw", "aa"}}, true, false, false, 0, 1024, 512, {512, 256}, 10.0, 2.0);
    auto b = make_zlc_metadata({{"x.raw", "aa"}}, true, false, false, 0, 1024, 512, {512, 256}, 99.0, 7.0);
    EXPECT_EQ(a->basename, compute_basename(a->iqFiles, true, false, false, 0, 1024, 512, {512, 256}));
    EXPECT_EQ(a->basename, b->basename); // the tile grid does not name the collection
    EXPECT_EQ(a->tileSize.width, 512);
    EXPECT_EQ(a->tileSize.height, 256);
    EXPECT_EQ(a->gridHz, 10.0);
    // A freshly made record has MOCK as provider, an empty uuid, a value-initialised key and empty
    // bounds. The name is the only value computed.
    EXPECT_EQ(a->provider, Provider::MOCK);
    EXPECT_TRUE(a->uuid.empty());
    EXPECT_EQ(a->encryption_key, CollectionKey{});
    EXPECT_TRUE(a->bounds.is_empty());
}

TEST(ZLCMetadata, ProviderNames) {
    const std::pair<const char *, Provider> names[] = {{"MOCK", Provider::MOCK},     {"LOCAL", Provider::LOCAL},
                                                       {"AWS", Provider::AWS},       {"HTTP", Provider::HTTP},
                                                       {"local", Provider::UNKNOWN}, {"", Provider::UNKNOWN}};
    for (const auto &[name, code] : names)
        EXPECT_EQ(provider_from_string(name), code) << name;
    EXPECT_EQ(provider_to_string(Provider::HTTP), "HTTP");
    EXPECT_EQ(provider_to_string(Provider::UNKNOWN), "UNKNOWN");
    // Any value outside the named enumerators, such as 7, is written as UNKNOWN. Reading is
    // case-sensitive, and an empty name also gives UNKNOWN.
    EXPECT_EQ(provider_to_string(static_cast<Provider>(7)), "UNKNOWN");
}

TEST(ZLCMetadata, DerivedTextsComeFromTheBounds) {
    auto d = make_zlc_metadata({}, false, false, false, 0, 8, 4, {8, 8}, 1.0, 1.0);
    d->bounds.time = {1700000000.9, 1700000100.0};
    d->bounds.freq = {1.0e9, 1.0025e9};
    // The texts are recomputed here from the bounds just assigned. The bounds change alone is not
    // what the checks below depend on.
    d->update_derived_texts();
    // The start texts drop the .9 fraction of 1700000000.9. The short time has the same hour as
    // the UTC text, with 22 shown as 10 PM. The span 1.0025e9 − 1.0e9 = 2500000 Hz is shown as
    // 2.500 MHz.
    EXPECT_EQ(d->startDateText, "11/14/23");
    EXPECT_EQ(d->startTimeText, "10:13:20 PM");
    EXPECT_EQ(d->startDateTimeText, "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(d->bandwidthText, "2.500 MHz");
}

} // namespace
} // namespace zelvane
