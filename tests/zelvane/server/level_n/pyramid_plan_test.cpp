/*
 * Tests the helpers that plan the level pyramid above level 0: the zoom limits, the level-0 range,
 * the parent tiles to generate, the size of a pile of levels, the batch of levels to build next
 * and its top tiles. Tiles are keyed (ti, fi, tz, fz) as in Key. tiles() turns keys into a
 * ZelMetadatumSet, and keys_of() turns a set back into a std::set, so comparisons ignore order and
 * pointer identity. Each call takes the "Stage3" logger from stage3(), which first makes sure the
 * engine loggers exist.
 */
#include "zelvane/server/level_n/pyramid_plan.h"

#include "zelvane/server/level_0/level0_fixtures.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <tuple>

namespace zelvane {
namespace {

using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>; // ti, fi, tz, fz

std::shared_ptr<spdlog::logger> stage3() {
    test::ensure_engine_loggers();
    return get_logger("Stage3");
}

ZelMetadatumSet tiles(const std::vector<Key> &keys) {
    ZelMetadatumSet set;
    for (const auto &[ti, fi, tz, fz] : keys)
        set.insert(std::make_shared<ZelMetadatum>(ti, fi, tz, fz));
    return set;
}

std::set<Key> keys_of(const ZelMetadatumSet &set) {
    std::set<Key> keys;
    for (const auto &tile : set)
        keys.insert({tile->ti, tile->fi, tile->tz, tile->fz});
    return keys;
}

// Every tile of every level up to the limits, as a remaining set holds it before any batch.
ZelMetadatumSet all_levels(int64_t max_tz, int64_t max_fz) {
    // Level (0, 0) is left out, so the set starts at the first level above level 0, with one tile
    // per level at ti = fi = 0.
    ZelMetadatumSet set;
    for (int64_t tz = 0; tz <= max_tz; ++tz)
        for (int64_t fz = 0; fz <= max_fz; ++fz)
            if (tz != 0 || fz != 0)
                set.insert(std::make_shared<ZelMetadatum>(0, 0, tz, fz));
    return set;
}

// Each expected zoom is the highest at which halving the range that many times still leaves three
// or four tiles. For example, 0..8 halved twice is 0..2, three tiles, while a third halving would
// give 0..1. Ranges of one or two tiles, and the inverted max..min range, stay at 0.
TEST(PyramidPlan, ZoomLimitKeepsThreeOrFourTilesAtTheTop) {
    const struct {
        int64_t a, b, zoom;
    } cases[] = {{0, 1, 0},  {0, 2, 0},  {0, 3, 0},  {0, 4, 1},   {0, 7, 1}, {0, 8, 2},  {0, 15, 2},
                 {0, 16, 3}, {4, 20, 3}, {0, 99, 5}, {0, 999, 8}, {5, 6, 0}, {-8, 7, 2}, {3, 3, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.zoom, max_zoom(c.a, c.b, stage3())) << c.a << ".." << c.b;
    EXPECT_EQ(0, max_zoom(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), stage3()));
}

TEST(PyramidPlan, Level0RangeComesFromLevel0TilesOnly) {
    // The tile at level (1, 0) has ti = fi = 100, so the expected bounds of 3..7 and 2..9 show
    // that only level-0 tiles count. An empty set yields a minimum above its maximum.
    const auto set = tiles({{3, 9, 0, 0}, {7, 2, 0, 0}, {100, 100, 1, 0}});
    const Level0Range range = find_level0_range(set, stage3());
    EXPECT_EQ(3, range.time_min);
    EXPECT_EQ(7, range.time_max);
    EXPECT_EQ(2, range.freq_min);
    EXPECT_EQ(9, range.freq_max);
    const Level0Range none = find_level0_range(ZelMetadatumSet{}, stage3());
    EXPECT_GT(none.time_min, none.time_max);
}

TEST(PyramidPlan, ParentsExistExactlyWhereAChildHasContent) {
    // Level-0 tiles (ti, fi): (0,0) (1,0) (5,1) (4,3); zoom limits 2 in time and 1 in frequency.
    const auto existing = tiles({{0, 0, 0, 0}, {1, 0, 0, 0}, {5, 1, 0, 0}, {4, 3, 0, 0}});
    // A parent halves the child index along the axis that zooms. For example, (4, 3) at level (0,
    // 0) gives (4, 1) at (0, 1). (0, 0) and (1, 0) both give (0, 0) at level (1, 0), which is
    // expected once.
    const auto made = build_to_generate(existing, 2, 1, stage3());
    const std::set<Key> expected = {// (0, 1) from frequency pairs
                                    {0, 0, 0, 1},
                                    {1, 0, 0, 1},
                                    {5, 0, 0, 1},
                                    {4, 1, 0, 1},
                                    // (1, 0) and (2, 0) from time pairs of level 0
                                    {0, 0, 1, 0},
                                    {2, 1, 1, 0},
                                    {2, 3, 1, 0},
                                    {0, 0, 2, 0},
                                    {1, 1, 2, 0},
                                    {1, 3, 2, 0},
                                    // (1, 1) and (2, 1) from time pairs of (0, 1)
                                    {0, 0, 1, 1},
                                    {2, 0, 1, 1},
                                    {2, 1, 1, 1},
                                    {0, 0, 2, 1},
                                    {1, 0, 2, 1},
                                    {1, 1, 2, 1}};
    EXPECT_EQ(expected, keys_of(*made));
}

TEST(PyramidPlan, ExistingParentsAreNotMadeAgain) {
    const auto existing = tiles({{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}});
    // The only parent, (0, 0) at level (1, 0), already exists, and the limits 1 and 0 allow no
    // other level.
    const auto made = build_to_generate(existing, 1, 0, stage3());
    EXPECT_TRUE(made->empty());
}

TEST(PyramidPlan, PileSizeCountsEveryLevelOfAPile) {
    // The expected counts equal (2^span_t − 1) × (2^span_f − 1), where span = hi − lo + 1. For
    // example, {1, 3, 0, 2} gives 7 × 7 = 49.
    EXPECT_EQ(1u, pile_size({0, 0, 0, 0}));
    EXPECT_EQ(3u, pile_size({0, 1, 0, 0}));
    EXPECT_EQ(9u, pile_size({0, 1, 0, 1}));
    EXPECT_EQ(49u, pile_size({1, 3, 0, 2}));
    EXPECT_EQ(0u, pile_size({0, 63, 0, 0})); // 2^64 - 1 overflows to 0 with the shift count taken modulo 64
}

TEST(PyramidPlan, BatchShrinksTheLargerSpanUntilAPileFits) {
    struct Case {
        const char *name;
        ZelMetadatumSet remaining;
        uint64_t max_tiles;
        ZoomBounds batch;
        uint64_t pile;
    };
    // Only levels with tz ≥ 2 are kept, so the first remaining level is (2, 0).
    ZelMetadatumSet from_tz2 = all_levels(5, 5);
    for (auto it = from_tz2.begin(); it != from_tz2.end();)
        it = (*it)->tz < 2 ? from_tz2.erase(it) : std::next(it);
    // For the second case, the span to shrink starts at tz 1..5 and fz 0..5. fz goes to 0..4, then
    // (spans equal) to 0..3; tz goes to 1..4; fz goes to 0..2, giving 15 × 7 = 105; then tz goes
    // to 1..3, where 7 × 7 = 49 fits the budget of 50.
    const Case cases[] = {
        {"first (0, 1), highest 2 and 2, budget 9", all_levels(2, 2), 9, {0, 1, 0, 1}, 9},
        {"first (2, 0), highest 5 and 5, budget 50", from_tz2, 50, {1, 3, 0, 2}, 49},
        {"equal spans shrink the frequency span first", all_levels(1, 1), 7, {0, 1, 0, 0}, 3},
        {"a large budget takes every level", all_levels(3, 2), 1000, {0, 3, 0, 2}, 105},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZoomBounds batch;
        EXPECT_EQ(c.pile, choose_batch(batch, c.remaining, c.max_tiles, stage3()));
        EXPECT_EQ(c.batch, batch) << batch.to_string();
    }
}

TEST(PyramidPlan, BatchAlwaysHasATileToMakeInItsTopLevel) {
    // With room for 3 tiles a pile, the shrinking alone would end at (0..1, 0..0) again and again once level (1, 0)
    // is made, while (0, 1) still waits.
    ZelMetadatumSet remaining = all_levels(3, 3);
    remaining.erase(std::make_shared<ZelMetadatum>(0, 0, 1, 0));
    ZoomBounds batch;
    const uint64_t pile = choose_batch(batch, remaining, 3, stage3());
    EXPECT_EQ((ZoomBounds{0, 0, 0, 1}), batch) << batch.to_string();
    EXPECT_EQ(3u, pile);

    // A budget of 2, below any pile that makes a tile, still gives the smallest such batch.
    remaining = all_levels(2, 2);
    EXPECT_EQ(3u, choose_batch(batch, remaining, 2, stage3()));
    EXPECT_EQ((ZoomBounds{0, 0, 0, 1}), batch) << batch.to_string();

    // The first remaining level above level 0 in time builds from the level below it in time.
    remaining = tiles({{0, 0, 2, 1}, {0, 0, 2, 2}, {0, 0, 3, 1}, {0, 0, 3, 2}});
    // The expected batch puts the first remaining level, (2, 1), on top and level (1, 1) below it,
    // giving 3 × 1 = 3 tiles a pile.
    EXPECT_EQ(3u, choose_batch(batch, remaining, 4, stage3()));
    EXPECT_EQ((ZoomBounds{1, 2, 1, 1}), batch) << batch.to_string();
}

TEST(PyramidPlan, TopTilesAreTheRemainingTilesOfTheTopLevel) {
    const auto remaining = tiles({{0, 0, 1, 0}, {1, 0, 1, 1}, {4, 2, 1, 1}, {0, 0, 1, 2}, {0, 0, 2, 0}});
    // Only tiles at the top level (1, 1) are expected. Bounds whose top level (3, 3) holds no tile
    // give an empty set.
    const auto top = find_top_tiles({0, 1, 0, 1}, remaining, stage3());
    EXPECT_EQ((std::set<Key>{{1, 0, 1, 1}, {4, 2, 1, 1}}), keys_of(*top));
    EXPECT_TRUE(find_top_tiles({0, 3, 0, 3}, remaining, stage3())->empty());
}

TEST(PyramidPlan, ZoomBoundsText) {
    EXPECT_EQ("tz=[1, 3] fz=[0, 2]", (ZoomBounds{1, 3, 0, 2}).to_string());
}

} // namespace
} // namespace zelvane
