#include "zelvane/server/level_n/pile_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace zelvane {
namespace {

constexpr int SIDE = 2;

// Decodes a "stored" tile without any file: its power is its time index + 1 everywhere, fully covered. A record with
// a negative frequency index is damaged; one with frequency index 99 takes a while.
void fake_decode(const ZelMetadatum &record, InflatedZLS &out) {
    if (record.fi < 0)
        throw std::runtime_error("damaged " + record.key_text());
    if (record.fi == 99)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out.power = cv::Mat(SIDE, SIDE, CV_32F, cv::Scalar(static_cast<float>(record.ti + 1)));
    out.power.copyTo(out.max_power);
    out.mask = cv::Mat(SIDE, SIDE, CV_8U, cv::Scalar(255));
    out.scale = 1.0;
    out.offset = 100.0;
}

// One pile over `n` level-0 tiles of one frequency column (n a power of two): the decoding, then every time level up
// to the single top tile, each tile made from its two children.
std::vector<PileNode> pile(int64_t fi, int64_t n) {
    std::vector<PileNode> nodes;
    for (int64_t ti = 0; ti < n; ++ti)
        nodes.push_back({PileNode::DECODE, std::make_shared<ZelMetadatum>(ti, fi, 0, 0), {-1, -1}});
    int32_t level_start = 0;
    for (int64_t tz = 1, count = n / 2; count >= 1; ++tz, count /= 2) {
        const auto next_start = static_cast<int32_t>(nodes.size());
        for (int64_t ti = 0; ti < count; ++ti) {
            const auto child = level_start + static_cast<int32_t>(2 * ti);
            nodes.push_back({PileNode::BUILD, std::make_shared<ZelMetadatum>(ti, fi, tz, 0), {child, child + 1}});
        }
        level_start = next_start;
    }
    return nodes;
}

using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;

std::vector<Key> drain(PileRunner &runner) {
    std::vector<Key> keys;
    while (const EncodedTileN *tile = runner.next_tile())
        keys.emplace_back(tile->ti, tile->fi, tile->tz, tile->fz);
    return keys;
}

TEST(PileRunner, HandsOutEveryPileInOrderForEveryWorkerCountAndBudget) {
    std::vector<Key> expected;
    for (int64_t fi = 0; fi < 3; ++fi)
        for (const PileNode &node : pile(fi, 8))
            if (node.kind == PileNode::BUILD)
                expected.emplace_back(node.key->ti, node.key->fi, node.key->tz, node.key->fz);
    struct Case {
        size_t workers;
        uint64_t max_tiles;
    };
    // The smallest budget holds less than a pile: the head pile still runs, later ones wait for it.
    for (const Case c : {Case{0, 100}, Case{1, 100}, Case{8, 100}, Case{8, 2}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, budget " << c.max_tiles);
        std::atomic<bool> stop{false};
        PileRunner runner(c.workers, SIDE, SIDE, c.max_tiles, fake_decode, stop);
        for (int64_t fi = 0; fi < 3; ++fi)
            runner.submit(pile(fi, 8));
        std::vector<Key> keys;
        for (int p = 0; p < 3; ++p) {
            const auto some = drain(runner);
            keys.insert(keys.end(), some.begin(), some.end());
            runner.finish_pile();
        }
        EXPECT_EQ(expected, keys);
    }
}

// While the head pile waits for two slow tiles, the other workers decode later piles only up to the tiles a worker
// may hold ahead; all the piles still come out whole and in order.
TEST(PileRunner, LaterPilesDecodeAheadOnlyAsFarAsKeepsTheWorkersBusy) {
    constexpr size_t WORKERS = 4;
    constexpr int64_t LATER_PILES = 12;
    std::atomic<int64_t> later_decodes{0};
    const auto counting_decode = [&](const ZelMetadatum &record, InflatedZLS &out) {
        if (record.fi != 99)
            ++later_decodes;
        fake_decode(record, out);
    };
    std::atomic<bool> stop{false};
    PileRunner runner(WORKERS, SIDE, SIDE, 100000, counting_decode, stop);
    runner.submit(pile(99, 2));
    for (int64_t fi = 0; fi < LATER_PILES; ++fi)
        runner.submit(pile(fi, 64));
    ASSERT_NE(nullptr, runner.next_tile());
    // A later pile holds its tiles until it is appended, all but one once it is built (its top tile is held only
    // encoded), so what was decoded is what is held give or take a tile a pile; and a task a worker was starting.
    const int64_t decoded = later_decodes;
    EXPECT_LE(decoded, static_cast<int64_t>(PileRunner::TILES_AHEAD_PER_WORKER * WORKERS + LATER_PILES + WORKERS));
    EXPECT_EQ(nullptr, runner.next_tile());
    runner.finish_pile();
    for (int64_t fi = 0; fi < LATER_PILES; ++fi) {
        EXPECT_EQ(63u, drain(runner).size());
        runner.finish_pile();
    }
    EXPECT_EQ(64 * LATER_PILES, later_decodes);
}

TEST(PileRunner, ATopTileHoldsTheMeanOfItsPile) {
    // Powers 1..4 at the bottom, each tile's range [-100, 155] dB (scale 1, offset 100). Halving pairs rows within a
    // child: the tiles above hold rows [1, 2] and [3, 4], the top tile rows of 1.5 (1.76 dB, pixel 102) and 3.5
    // (5.44 dB, pixel 105).
    std::atomic<bool> stop{false};
    PileRunner runner(4, SIDE, SIDE, 100, fake_decode, stop);
    runner.submit(pile(0, 4));
    std::vector<uint8_t> image;
    int64_t tz = -1;
    while (const EncodedTileN *tile = runner.next_tile()) {
        image = tile->image_png;
        tz = tile->tz;
    }
    EXPECT_EQ(2, tz);
    const cv::Mat pixels = cv::imdecode(image, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(SIDE, pixels.rows);
    EXPECT_EQ(SIDE, cv::countNonZero(pixels.row(0) == 102));
    EXPECT_EQ(SIDE, cv::countNonZero(pixels.row(1) == 105));
}

TEST(PileRunner, AFailureEndsThePileThatHasItAfterTheEarlierPilesCameOut) {
    for (const size_t workers : {0u, 8u}) {
        SCOPED_TRACE(workers);
        std::atomic<bool> stop{false};
        PileRunner runner(workers, SIDE, SIDE, 100, fake_decode, stop);
        runner.submit(pile(0, 4));
        runner.submit(pile(-1, 4)); // every tile of it damaged
        runner.submit(pile(2, 4));
        EXPECT_EQ(3u, drain(runner).size());
        runner.finish_pile();
        try {
            drain(runner);
            FAIL() << "a damaged tile was not reported";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ("damaged ti(0) fi(-1) tz(0) fz(0)", error.what());
        }
    }
}

TEST(PileRunner, AStopEndsTheWaitAtOnce) {
    std::atomic<bool> stop{false};
    PileRunner runner(2, SIDE, SIDE, 100, fake_decode, stop);
    runner.submit(pile(99, 64)); // 50 ms a tile, 1.6 s for them all on two workers
    ASSERT_NE(nullptr, runner.next_tile());
    stop = true;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, runner.next_tile());
    runner.cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

} // namespace
} // namespace zelvane
