// The tile assembler over a real Engine collection: the zoom rule and bounds adjustment, tones landing where
// their time and frequency say in every time direction, views equal to the level-0 tiles pooled to their zoom,
// and bad or missing tiles shown as missing with a clear error, never as stale content or a crash.
#include "zelvane/client/frontend/view/zls_assembler.h"

#include "zelvane/client/frontend/view/folder_backend.h"
#include "zelvane/client/frontend/view/view_fixtures.h"

#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/config/config_struct.h"

#include "support/engine_collection.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zelvane_plugins::PortalBounds;
using zelvane_plugins::Range;

// The collection spans time 0 to 300, frequency 1000 to 2000 and power 0 to 50. A time window
// outside it is slid in with its width kept, so {-50, 50} becomes {0, 100}. One wider than the
// extent is cut to the extent, so {-10, 400} becomes {0, 300}. The power cases show a softer rule:
// a window may sit up to a tenth of the range (5) beyond either end, and one narrower than a tenth
// is moved only as far as the range's own end.
TEST(AdjustBoundsTest, ViewsMoveIntoTheCollectionKeepingTheirWidth) {
    auto metadata = make_zlc_metadata({}, false, false, false, 0, 64, 32, TileSize{32, 32}, 1000.0, 1.0);
    // Argument order is time min and max, frequency min and max, then power min and max, as the
    // cases below also use it.
    metadata->bounds = PortalBounds(0, 300, 1000, 2000, 0, 50);
    struct Case {
        Range time, power;
        Range want_time, want_power;
    };
    const Case cases[] = {
        {{-50, 50}, {0, 50}, {0, 100}, {0, 50}},
        {{250, 400}, {0, 50}, {150, 300}, {0, 50}},
        {{-10, 400}, {0, 50}, {0, 300}, {0, 50}},
        {{20, 40}, {-80, -70}, {20, 40}, {-5, 5}}, // a power window too low, at least a tenth wide
        {{20, 40}, {-10, 2}, {20, 40}, {-7, 5}},
        {{20, 40}, {-2, 1}, {20, 40}, {0, 3}},    // narrower than a tenth: only up to the range's bottom
        {{20, 40}, {60, 90}, {20, 40}, {45, 75}}, // too high
        {{20, 40}, {49, 52}, {20, 40}, {47, 50}},
        {{20, 40}, {-100, 200}, {20, 40}, {-100, 200}}, // power may be wider than the collection's
    };
    for (const auto &c : cases) {
        // Frequency is held at 1200 to 1300, inside the extent, so each case tests only the time
        // and power rules.
        const PortalBounds requested(c.time.min, c.time.max, 1200, 1300, c.power.min, c.power.max);
        const PortalBounds got = ZLSAssembler::adjust_bounds(requested, *metadata);
        // Streaming both bounds on failure shows which case broke without a separate trace.
        EXPECT_TRUE(got.identical(
            PortalBounds(c.want_time.min, c.want_time.max, 1200, 1300, c.want_power.min, c.want_power.max)))
            << requested.to_string() << " -> " << got.to_string();
    }
    // Frequency follows the same rule as time.
    const PortalBounds wide_freq = ZLSAssembler::adjust_bounds(PortalBounds(0, 10, 500, 1200, 0, 50), *metadata);
    // The window {500, 1200} is 700 wide, so it is slid up by 500 to start at the extent's
    // minimum: {1000, 1700}.
    EXPECT_EQ(1000, wide_freq.freq.min);
    EXPECT_EQ(1700, wide_freq.freq.max);
}

// The expected level is log2 of the span in grid units over n, the display's width in tiles
// rounded up, then rounded and clamped to the zoom limits. For example, 36 s over a 1.5 s grid is
// 24 grid units; 700 px of 256-pixel tiles is n = 3; 24 / 3 = 8, and log2(8) = 3. Small spans give
// negative logs, which clamp to min_zoom.
TEST(CalcZoomLevelTest, TheLevelWhoseTilesFillTheDisplayBest) {
    struct Case {
        double span;
        double grid;
        int display, tile;
        int64_t min_zoom, max_zoom;
        int zoom;
    };
    const Case cases[] = {
        {100, 1, 1000, 256, 0, 10, 5}, // n = 4, log2(25) = 4.64
        {100, 1, 1000, 256, 0, 3, 3},
        {100, 1, 0, 256, 0, 10, 7}, // no display: one tile across
        {1, 1, 1000, 256, 0, 10, 0},
        {1, 1, 1000, 256, 2, 10, 2},
        {5.656854, 1, 256, 256, 0, 10, 2}, // log2 = 2.4999996: rounds down
        {5.6569, 1, 256, 256, 0, 10, 3},   // 2.500008: up
        {11.4, 1, 200, 100, 0, 10, 3},     // n = 2: log2(5.7)
        {3 * 8 * 1.5, 1.5, 700, 256, 0, 62, 3},
    };
    for (const auto &c : cases) {
        // The span always starts at zero, so only its width matters here.
        EXPECT_EQ(c.zoom, ZLSAssembler::calc_zoom_level({0, c.span}, c.grid, c.display, c.tile, c.min_zoom, c.max_zoom))
            << c.span << " s on " << c.display << " px";
    }
    // Halves go away from zero: log2(sqrt(2) * 4) = 2.5.
    EXPECT_EQ(3, ZLSAssembler::calc_zoom_level({0, 4 * std::sqrt(2.0)}, 1, 256, 256, 0, 10));
}

// Every degenerate input must surface as one runtime_error with a fixed message. Any other
// exception type escapes the catch and fails the test, and returning a level at all is reported as
// a failure.
TEST(CalcZoomLevelTest, ImpossibleLevelsAreAnErrorNotACrash) {
    struct Case {
        Range range;
        double grid;
        int64_t max_zoom;
    };
    const Case cases[] = {
        {{5, 5}, 1, 10},          // a zero-width span
        {{5, 4}, 1, 10},          // reversed
        {{0, 10}, 0, 10},         // no grid
        {{0, 1e300}, 1e-300, 70}, // beyond 62
        {{0, 10}, 1, -1},         // a negative zoom limit
        {{0, NAN}, 1, 10},
    };
    for (const auto &c : cases) {
        try {
            ZLSAssembler::calc_zoom_level(c.range, c.grid, 100, 32, 0, c.max_zoom);
            // Reached only if calc_zoom_level returned instead of throwing.
            ADD_FAILURE() << "no error for " << c.range.min << "-" << c.range.max;
        } catch (const std::runtime_error &e) {
            // The message is compared exactly, because the assembler's error state later reports
            // this same text (see the description test below).
            EXPECT_STREQ("Zoom out of range", e.what());
        }
    }
}

// A real collection, made once: file 0 holds tone A, file 1 tone B, each for the file's whole time.
class ZLSAssemblerTest : public ::testing::Test {
protected:
    // By tone_hz's arithmetic, tone A sits 12 bins above channel 1's centre and tone B 8 bins
    // below channel 2's. The differing channels and signs keep the two tones well apart in
    // frequency.
    static constexpr int A_CHANNEL = 1;
    static constexpr int A_BINS = 12;
    static constexpr int B_CHANNEL = 2;
    static constexpr int B_BINS = -8;

    // Runs once for the whole suite, so the collection is built a single time. The statics are raw
    // pointers, created here and deleted in TearDownTestSuite, so that every test reads the same
    // collection.
    static void SetUpTestSuite() {
        test::ensure_view_loggers();
        {
            // In memory where the system has it: the stages flush a checkpoint after every row of tiles.
            const char *tmpdir = std::getenv("TMPDIR");
            // Prefers /dev/shm when it is a directory, else keeps the current TMPDIR, else passes
            // nullopt. The setting is held only for this inner block, which covers the creation of
            // the TempDir.
            test::ScopedEnv tmp("TMPDIR", std::filesystem::is_directory("/dev/shm")
                                              ? std::optional<std::string>("/dev/shm")
                                          : tmpdir != nullptr ? std::optional<std::string>(tmpdir)
                                                              : std::nullopt);
            dir_ = new test::TempDir;
        }
        // This setting lasts to the end of SetUpTestSuite, so it covers building the collection
        // below, which then writes its shared files inside the temporary directory.
        test::ScopedEnv share("ZELVANE_SHARE", (dir_->path() / "share").string());
        // A shared_ptr is held on the heap so that a plain static pointer can own it. config()
        // copies the pointee for each assembler and never changes the original.
        config_ = new std::shared_ptr<ConfigStruct>(std::make_shared<ConfigStruct>());
        auto tone = [](int channel, int bins) {
            test::GuppiTone t;
            t.channel = channel;
            // The offset grows linearly with the bin count, so a negative count puts the tone
            // below the channel centre.
            t.offset_hz = bins * 15625.0;
            t.amplitude = 30.0;
            return t;
        };
        test::EngineCollectionSpec spec;
        // One tone list per file, in file order. This is what lets the tests expect tone A only in
        // file 0's time and tone B only in file 1's.
        spec.file_tones = {{tone(A_CHANNEL, A_BINS)}, {tone(B_CHANNEL, B_BINS)}};
        made_ = new test::EngineCollection(test::make_engine_collection(dir_->path(), spec));
    }
    static void TearDownTestSuite() {
        delete made_;
        delete config_;
        delete dir_;
    }

    // Each test gets a new backend loaded from the shared collection. Damage a test does to its
    // backend, such as making a tile unreadable, therefore never reaches the next test.
    void SetUp() override {
        test::ensure_view_loggers();
        backend = std::make_shared<test::FolderBackend>();
        backend->load(*made_);
    }

    const ZLCMetadata &meta() const { return *made_->metadata; }
    std::string id() const { return meta().basename; }

    // Copies the suite's config and sets only the time direction, so assemblers with different
    // directions never share one mutable config.
    std::shared_ptr<ConfigStruct> config(int time_direction) const {
        auto copy = std::make_shared<ConfigStruct>(**config_);
        copy->client_portal_time_direction = time_direction;
        return copy;
    }

    // Uses the fixture's backend unless the test passes another. The static counter gives every
    // assembler in the suite a distinct name, "test1", "test2" and so on.
    std::unique_ptr<ZLSAssembler> make(cv::Size display, int time_direction = 0,
                                       std::shared_ptr<BaseBackendClient> from = {}) {
        return std::make_unique<ZLSAssembler>(from ? from : backend, id(), display,
                                              "test" + std::to_string(++made_count_), config(time_direction));
    }

    // Built field by field from the collection's extent, so a test may change the result freely
    // without touching the metadata.
    PortalBounds whole() const {
        const auto &e = meta().bounds;
        return PortalBounds(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max);
    }

    // For bins = 12 this is the channel centre plus 12.5 bin widths: the middle of the 13th bin
    // above the centre.
    double tone_hz(int channel, int bins) const {
        // The middle of the tone's bin.
        return made_->channel_centre_hz[static_cast<size_t>(channel)] + (bins + 0.5) * made_->bin_hz;
    }
    // file_start_sec must hold one more entry than the file index asked for, since file i ends
    // where file i + 1 starts. file_middle(1) therefore reads entries 1 and 2.
    double file_middle(int file) const {
        return 0.5 * (made_->file_start_sec[static_cast<size_t>(file)] +
                      made_->file_start_sec[static_cast<size_t>(file) + 1]);
    }

    // The decoded level-0 tiles: dB and mask by (ti, fi).
    std::map<std::pair<int64_t, int64_t>, std::pair<cv::Mat, cv::Mat>> level0() const {
        // Only level-0 tiles (tz and fz both 0) are kept, as the reference the pooled views are
        // checked against.
        std::map<std::pair<int64_t, int64_t>, std::pair<cv::Mat, cv::Mat>> tiles;
        for (const auto &record : *backend->get_zls_metadata(id())) {
            if (record->tz == 0 && record->fz == 0) {
                const auto bytes = backend->stored(*record);
                // The tile is read straight from bytes, which stays alive for this whole iteration
                // while the images are decoded.
                const ZLSTile &tile = *GetZLSTile(bytes.data());
                cv::Mat db;
                // The stored grey levels are dB * scale + offset. convertTo inverts this as level
                // / scale - offset / scale. For example, with scale 2 and offset 10, level 70
                // becomes 30 dB.
                cv::imdecode(cv::Mat(1, static_cast<int>(tile.max_image()->size()), CV_8UC1,
                                     const_cast<uint8_t *>(tile.max_image()->data())),
                             cv::IMREAD_GRAYSCALE)
                    .convertTo(db, CV_32F, 1.0 / tile.scale(), -tile.offset() / tile.scale());
                // The mask is decoded unchanged. The comparison below counts only 255 as a valid
                // pixel.
                const cv::Mat mask = cv::imdecode(cv::Mat(1, static_cast<int>(tile.mask()->size()), CV_8UC1,
                                                          const_cast<uint8_t *>(tile.mask()->data())),
                                                  cv::IMREAD_GRAYSCALE);
                // Keyed by (ti, fi), the tile's time and frequency indices, so a level-0 pixel (y,
                // x) is found at (y / tile, x / tile).
                tiles[{record->ti, record->fi}] = {db, mask};
            }
        }
        return tiles;
    }

    // Per test, set in SetUp. The statics below are shared by the whole suite.
    std::shared_ptr<test::FolderBackend> backend;
    static inline test::TempDir *dir_ = nullptr;
    static inline std::shared_ptr<ConfigStruct> *config_ = nullptr;
    static inline test::EngineCollection *made_ = nullptr;
    // Only ever incremented, so names stay distinct across tests as well.
    static inline int made_count_ = 0;
};

// The brightest unmasked value within a pixel of (row, col).
float peak_near(const DisplayArea &area, int row, int col) {
    // If every pixel in the 3 x 3 neighbourhood is masked, the result stays at -1e30. That is far
    // below any real level, so a masked spot can never pass a "brighter than" check.
    float best = -1e30f;
    // The window is clamped to the area. A pixel mapped exactly onto the far edge, one past the
    // last row or column, still reads in-range neighbours.
    for (int r = std::max(row - 1, 0); r <= std::min(row + 1, area.spectrum.rows - 1); ++r) {
        for (int c = std::max(col - 1, 0); c <= std::min(col + 1, area.spectrum.cols - 1); ++c) {
            if (area.mask.at<uint8_t>(r, c) != 0) {
                best = std::max(best, area.spectrum.at<float>(r, c));
            }
        }
    }
    return best;
}

// Covers all eight time directions against the whole extent, so any flip or transpose that lands a
// tone in the wrong place fails.
TEST_F(ZLSAssemblerTest, TonesLandAtTheirTimeAndFrequencyInEveryTimeDirection) {
    const PortalBounds bounds = whole();
    for (int direction = 0; direction < 8; ++direction) {
        SCOPED_TRACE(direction);
        const bool vertical = is_vertical(direction);
        // The sizes are swapped with the orientation, so time always spans 96 pixels and frequency
        // 128, whichever screen axis each lies along.
        const cv::Size display = vertical ? cv::Size(128, 96) : cv::Size(96, 128);
        auto assembler = make(display, direction);
        DisplayArea area(display, {8, 8});
        // Waits up to 20 s for an assembly that covers these bounds, then fills area. False means
        // it timed out.
        ASSERT_TRUE(assembler->extract_when_available(bounds, area, 20s));
        ASSERT_TRUE(area.valid);
        // The whole extent needs no adjustment, so the shown bounds must equal the requested ones
        // exactly.
        EXPECT_TRUE(area.bounds.identical(bounds));
        EXPECT_EQ(0, assembler->status().tiles_failed);

        // Maps a (time, frequency) point to a display pixel. The point is normalised to 0..1
        // within the bounds, flipped on any descending axis, and scaled by that axis's length in
        // pixels. The result is put in (x, y) order by orientation. For example, the time
        // midpoint, ascending on a horizontal display, gives x = 48.
        auto pixel = [&](double t, double f) {
            double tt = (t - bounds.time.min) / (bounds.time.max - bounds.time.min);
            double ff = (f - bounds.freq.min) / (bounds.freq.max - bounds.freq.min);
            tt = is_time_ascending(direction) ? tt : 1.0 - tt;
            ff = is_freq_ascending(direction) ? ff : 1.0 - ff;
            // The cast truncates, so a value of exactly 1.0 maps to one past the last pixel.
            // peak_near's clamping absorbs that.
            const int along_time = static_cast<int>(tt * (vertical ? display.height : display.width));
            const int along_freq = static_cast<int>(ff * (vertical ? display.width : display.height));
            return vertical ? cv::Point(along_freq, along_time) : cv::Point(along_time, along_freq);
        };
        auto level = [&](double t, double f) {
            const cv::Point p = pixel(t, f);
            return peak_near(area, p.y, p.x);
        };
        const double a_hz = tone_hz(A_CHANNEL, A_BINS);
        const double b_hz = tone_hz(B_CHANNEL, B_BINS);
        // Each tone is bright in its own file's time and far below that in the other's.
        EXPECT_GT(level(file_middle(0), a_hz), level(file_middle(1), a_hz) + 15.0);
        EXPECT_GT(level(file_middle(1), b_hz), level(file_middle(0), b_hz) + 15.0);
        // ... and at its own frequency, not a little beside it.
        EXPECT_GT(level(file_middle(0), a_hz), level(file_middle(0), a_hz + 0.3e6) + 15.0);
    }
}

// Each case sets up bounds that the zoom rule should answer with exactly level (tz, fz). Every
// display pixel is then compared with the maximum of the level-0 pixels it pools. The error
// allowed is one quantisation step, since both sides come from 8-bit images.
TEST_F(ZLSAssemblerTest, ViewsAtEveryZoomEqualTheLevel0TilesPooledToThatZoom) {
    // A 64 x 64 display of exactly 64 pixels of zoom (tz, fz) along each axis, starting 5 pixels into a tile:
    // each display pixel is one mosaic pixel, the maximum of 2^tz x 2^fz level-0 pixels.
    const auto tiles = level0();
    // The tile width in pixels also serves as the height: the indexing below divides both level-0
    // rows and columns by it.
    const int tile = meta().tileSize.width;
    struct Case {
        int tz, fz;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{2, 1}, Case{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "zoom " << c.tz << "," << c.fz);
        // Seconds per mosaic pixel at zoom tz. A level-0 tile covers gridSec, and each level
        // doubles that. With 32-pixel tiles and tz = 1, one pixel covers gridSec / 16.
        const double time_px = meta().gridSec * (1 << c.tz) / tile;
        const double freq_px = meta().gridHz * (1 << c.fz) / tile;
        // The first whole mosaic pixel at or after the extent's start, plus 5. The view therefore
        // starts on a pixel boundary but not on a tile boundary.
        const auto first_time_px = static_cast<int64_t>(std::ceil(meta().bounds.time.min / time_px)) + 5;
        const auto first_freq_px = static_cast<int64_t>(std::ceil(meta().bounds.freq.min / freq_px)) + 5;
        const PortalBounds bounds(first_time_px * time_px, (first_time_px + 64) * time_px, first_freq_px * freq_px,
                                  (first_freq_px + 64) * freq_px, 0, 50);
        // The view must lie inside the collection. If adjust_bounds moved it, the pixel arithmetic
        // below would no longer match what is shown.
        ASSERT_TRUE(ZLSAssembler::adjust_bounds(bounds, meta()) == bounds) << bounds.to_string();

        auto assembler = make({64, 64});
        DisplayArea area({64, 64}, {8, 8});
        ASSERT_TRUE(assembler->extract_when_available(bounds, area, 20s));
        const AssemblyStatus status = assembler->status();
        // Asserted before comparing, because a different zoom would make every expected value
        // wrong.
        ASSERT_EQ(c.tz, status.slice.tz);
        ASSERT_EQ(c.fz, status.slice.fz);

        int compared = 0;
        double worst = 0.0;
        for (int r = 0; r < 64; ++r) {
            for (int col = 0; col < 64; ++col) {
                // Shifting by tz gives the first level-0 row this mosaic pixel pools. For example,
                // with tz = 2, mosaic row 10 pools level-0 rows 40 to 43.
                const int64_t y0 = (first_time_px + r) << c.tz; // level-0 pixel rows and columns
                const int64_t x0 = (first_freq_px + col) << c.fz;
                float expected = -1e30f;
                bool covered = true;
                // The break below leaves only the inner loop. The covered flag in this condition
                // is what ends the outer one.
                for (int64_t y = y0; y < y0 + (1 << c.tz) && covered; ++y) {
                    for (int64_t x = x0; x < x0 + (1 << c.fz); ++x) {
                        const auto found = tiles.find({y / tile, x / tile});
                        // A pixel counts only if its level-0 tile exists and its mask is exactly
                        // 255. Anything else makes the whole pooled pixel uncomparable.
                        if (found == tiles.end() ||
                            found->second.second.at<uint8_t>(static_cast<int>(y % tile), static_cast<int>(x % tile)) !=
                                255) {
                            covered = false;
                            break;
                        }
                        expected = std::max(expected, found->second.first.at<float>(static_cast<int>(y % tile),
                                                                                    static_cast<int>(x % tile)));
                    }
                }
                // Pixels the reference cannot cover, or that the display masks, are skipped. The
                // count check after the loop keeps this from passing with few comparisons.
                if (!covered || area.mask.at<uint8_t>(r, col) != 255) {
                    continue;
                }
                ++compared;
                worst = std::max(worst, static_cast<double>(std::fabs(area.spectrum.at<float>(r, col) - expected)));
            }
        }
        // More than half of the 4096 display pixels must have been compared, so a mostly masked
        // view cannot pass.
        EXPECT_GT(compared, 64 * 64 / 2);
        // One quantisation step: the widest tile range (power extent) over 255 levels.
        const double step = (meta().bounds.power.max - meta().bounds.power.min) / 255.0;
        EXPECT_LE(worst, step) << "step " << step;
    }
}

// For each display size, the assembler's own zoom must equal calc_zoom_level on the same inputs.
// The resulting count of time tiles must also stay within a factor of about two of the display's
// width in tiles.
TEST_F(ZLSAssemblerTest, TheZoomKeepsTheTilesAcrossTheDisplayNearItsWidthInTiles) {
    const int tile = meta().tileSize.width;
    for (const int size : {32, 64, 96, 200}) {
        SCOPED_TRACE(size);
        auto assembler = make({size, size});
        DisplayArea area({size, size}, {8, 8});
        ASSERT_TRUE(assembler->extract_when_available(whole(), area, 20s));
        const Slice slice = assembler->status().slice;
        // The display's width in tiles, rounded up. With 32-pixel tiles, 200 px gives n = 7, so
        // between 3 and 16 tiles are accepted.
        const int64_t n = (size + tile - 1) / tile;
        const int64_t time_tiles = slice.ti_max - slice.ti_min + 1;
        EXPECT_GE(time_tiles, n / 2) << slice.to_string();
        EXPECT_LE(time_tiles, 2 * n + 2) << slice.to_string();
        // This ties the worker's choice to the static rule, which the CalcZoomLevel tests check on
        // their own.
        EXPECT_EQ(slice.tz,
                  ZLSAssembler::calc_zoom_level(whole().time, meta().gridSec, size, tile, 0, meta().maxTimeZoom));
    }
}

// The level-0 tile under the middle of tone A's file, in frequency column of the tone.
test::TileKey tone_tile(const ZLCMetadata &m, double t, double f) {
    // Level-0 indices come from dividing by the grid and flooring, so t = 2.5 grid steps is tile
    // 2. Both zooms are 0.
    return {static_cast<int64_t>(std::floor(t / m.gridSec)), static_cast<int64_t>(std::floor(f / m.gridHz)), 0, 0};
}

// Pixels of the display that show the tile's area.
double masked_fraction_in(const DisplayArea &area, const PortalBounds &bounds, const ZLCMetadata &m,
                          const test::TileKey &key) {
    // Display pixel centres are mapped linearly, rows to time and columns to frequency, with no
    // flip. The tests calling this therefore use the default time direction.
    const auto [ti, fi, tz, fz] = key;
    int inside = 0;
    int masked = 0;
    for (int r = 0; r < area.mask.rows; ++r) {
        for (int c = 0; c < area.mask.cols; ++c) {
            const double t = bounds.time.min + (r + 0.5) / area.mask.rows * (bounds.time.max - bounds.time.min);
            const double f = bounds.freq.min + (c + 0.5) / area.mask.cols * (bounds.freq.max - bounds.freq.min);
            // Well inside the tile only.
            const double tt = t / m.gridSec - static_cast<double>(ti);
            const double ff = f / m.gridHz - static_cast<double>(fi);
            // Only the middle 80% of the tile on each axis is counted, so pixels straddling a tile
            // border never count for either tile.
            if (tt > 0.1 && tt < 0.9 && ff > 0.1 && ff < 0.9) {
                ++inside;
                masked += area.mask.at<uint8_t>(r, c) == 0;
            }
        }
    }
    // Returns -1 when no pixel falls well inside the tile. An expectation of 0.0 or 1.0 then fails
    // instead of passing on an empty count.
    return inside == 0 ? -1.0 : static_cast<double>(masked) / inside;
}

// Each case damages one level-0 tile in its own backend. It then checks that the tile is counted
// as failed or missing, that its area is fully masked, that its neighbour is fully shown, and that
// the error and refusal text reach the log.
TEST_F(ZLSAssemblerTest, BadOrMissingTilesShowAsMissingWithAClearErrorAndTheRestStays) {
    // A level-0 view of 4 x 4 tiles around tone A.
    const double t0 = file_middle(0) - 2 * meta().gridSec;
    // Starting 1.5 grid steps below tone A puts the tone in the middle of the view's second
    // frequency column of tiles.
    const double f0 = tone_hz(A_CHANNEL, A_BINS) - 1.5 * meta().gridHz;
    const PortalBounds bounds(t0, t0 + 4 * meta().gridSec, f0, f0 + 4 * meta().gridHz, 0, 50);
    const auto key = tone_tile(meta(), file_middle(0), tone_hz(A_CHANNEL, A_BINS));
    // The tile one grid step earlier in time, in the same frequency column: an intact tile whose
    // stored record one case copies over the damaged one.
    const auto neighbour = tone_tile(meta(), file_middle(0) - meta().gridSec, tone_hz(A_CHANNEL, A_BINS));

    auto garbage = std::vector<uint8_t>(300, 0x5a);
    auto record_of = [&](const test::TileKey &k) {
        const auto [ti, fi, tz, fz] = k;
        // Finds the index record by a new ZelMetadatum with the same four indices. The key is
        // expected to be present: the fixture's collection holds it.
        return *backend->get_zls_metadata(id())->find(std::make_shared<ZelMetadatum>(ti, fi, tz, fz));
    };
    const std::string key_text = record_of(key)->key_text();
    // Every damaged tile is refused by the backend's one check, with its reason, and shows as missing.
    const std::string missing = "Unable to obtain data for tile " + key_text;
    struct Case {
        const char *name;
        bool check_hash;
        std::function<void(test::FolderBackend &)> damage;
        std::string error;
        std::string refusal; // the backend's line
        // False means the tile is left out of the index at load, so it is missing rather than
        // failed.
        bool in_index;
    };
    const Case cases[] = {
        {"bad digest", true, [&](test::FolderBackend &b) { b.replace(key, garbage); }, missing,
         "get_zls: hash mismatch for " + id(), true},
        {"unreadable", true, [&](test::FolderBackend &b) { b.make_unreadable(key); }, missing, "", true},
        {"not a tile record, digests off", false, [&](test::FolderBackend &b) { b.replace(key, garbage); }, missing,
         "get_zls: " + key_text + " of " + id() + " is not a valid tile record", true},
        {"another tile's record", false,
         [&](test::FolderBackend &b) { b.replace(key, b.stored(*record_of(neighbour))); }, missing,
         "get_zls: the tile at " + key_text + " of " + id() + " is not the indexed tile", true},
        {"undecodable image", false,
         [&](test::FolderBackend &b) {
             // A tile record with the right indices whose images do not decode. The failure comes
             // from decoding, not from the backend's checks, so no refusal line is expected.
             b.replace(key, test::tile_record_bytes({std::get<0>(key), std::get<1>(key), 0, 0, 1.0f, 0.0f,
                                                     std::vector<uint8_t>(40, 1), std::vector<uint8_t>(40, 1)}));
         },
         "PlaneContent::set_zls_data: Decoded spectrum has wrong height: 0 != 32", "", true},
        {"no index record", true, [](test::FolderBackend &) {}, "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor argument chooses whether the backend checks digests. The "digests off"
        // cases need it false to reach the later checks.
        auto damaged = std::make_shared<test::FolderBackend>(c.check_hash);
        // Passing the key leaves it out of the loaded index; an empty list keeps every tile.
        damaged->load(*made_, c.in_index ? std::vector<test::TileKey>{} : std::vector<test::TileKey>{key});
        c.damage(*damaged);
        // Captured before the assembler is made, so every line it logs for this case is seen.
        test::LogCapture log({"ZLSAssembler"});
        auto assembler = make({128, 128}, 0, damaged);
        DisplayArea area({128, 128}, {8, 8});
        ASSERT_TRUE(assembler->extract_when_available(bounds, area, 20s));
        const AssemblyStatus status = assembler->status();
        EXPECT_EQ(c.error, status.error_text);
        // A tile that is indexed but cannot be used counts as failed; an unindexed one counts as
        // missing. Exactly one of the two is 1.
        EXPECT_EQ(c.in_index ? 1 : 0, status.tiles_failed);
        EXPECT_EQ(c.in_index ? 0 : 1, status.tiles_missing);
        const int64_t slice_tiles =
            (status.slice.ti_max - status.slice.ti_min + 1) * (status.slice.fi_max - status.slice.fi_min + 1);
        // Every other tile in the slice is still placed: one bad tile must not spoil the rest.
        EXPECT_EQ(slice_tiles - 1, status.tiles_placed);
        if (!c.error.empty()) {
            EXPECT_THAT(log.text(), HasSubstr(c.error));
        }
        if (!c.refusal.empty()) {
            EXPECT_THAT(log.text(), HasSubstr(c.refusal));
        }
        // The damaged tile's interior is wholly masked, and its neighbour's is wholly shown.
        EXPECT_EQ(1.0, masked_fraction_in(area, bounds, meta(), key));
        EXPECT_EQ(0.0, masked_fraction_in(area, bounds, meta(), neighbour));
    }
}

// After a reused mosaic plane once held the tile, a later failed read of that tile must leave its
// area masked, not showing the earlier content.
TEST_F(ZLSAssemblerTest, ATileThatFailsLaterIsMissingNotLeftFromAnEarlierView) {
    const double t0 = file_middle(0) - 2 * meta().gridSec;
    const double f0 = tone_hz(A_CHANNEL, A_BINS) - 1.5 * meta().gridHz;
    const PortalBounds first(t0, t0 + 4 * meta().gridSec, f0, f0 + 4 * meta().gridHz, 0, 50);
    // Elsewhere in time, without the tile, and of the same size, so that the mosaic buffers are reused.
    const double t1 = file_middle(1) - 2 * meta().gridSec;
    const PortalBounds second(t1, t1 + 4 * meta().gridSec, f0, f0 + 4 * meta().gridHz, 0, 50);
    const auto key = tone_tile(meta(), file_middle(0), tone_hz(A_CHANNEL, A_BINS));
    auto assembler = make({128, 128});
    DisplayArea area({128, 128}, {8, 8});
    // Fills both planes with the tile present, then asks for the first view again with the tile gone: the plane
    // reused is the one that held it.
    ASSERT_TRUE(assembler->extract_when_available(first, area, 20s));
    EXPECT_EQ(0.0, masked_fraction_in(area, first, meta(), key));
    ASSERT_TRUE(assembler->extract_when_available(second, area, 20s));
    // Damaged only after both views have been assembled with the tile present, so the plane reused
    // for the first view still holds its old pixels.
    backend->make_unreadable(key);
    ASSERT_TRUE(assembler->extract_when_available(first, area, 20s));
    EXPECT_EQ(1.0, masked_fraction_in(area, first, meta(), key));
    // The stale content is not shown, and the read is counted as failed.
    EXPECT_EQ(1, assembler->status().tiles_failed);
}

// A one-tile pan must read only the new row of tiles and reuse the rest exactly. A pan within the
// same tiles must read nothing.
TEST_F(ZLSAssemblerTest, APanFetchesOnlyTheTilesItDidNotShowBefore) {
    const double t0 = file_middle(0) - 2 * meta().gridSec;
    // Half a tile into the extent, so the view's edges are not on tile boundaries in frequency.
    const double f0 = meta().bounds.freq.min + 0.5 * meta().gridHz;
    const PortalBounds first(t0, t0 + 4 * meta().gridSec, f0, f0 + 4 * meta().gridHz, 0, 50);
    PortalBounds panned = first;
    panned.time.min += meta().gridSec;
    panned.time.max += meta().gridSec;
    auto assembler = make({128, 128});
    DisplayArea area({128, 128}, {8, 8});
    ASSERT_TRUE(assembler->extract_when_available(first, area, 20s));
    const Slice before = assembler->status().slice;
    const int64_t reads = backend->reads;
    const cv::Mat shown = area.spectrum.clone();
    ASSERT_TRUE(assembler->extract_when_available(panned, area, 20s));
    const AssemblyStatus status = assembler->status();
    // A pan of exactly one grid step moves the slice by one time tile.
    ASSERT_EQ(before.ti_min + 1, status.slice.ti_min);
    // One new row of tiles, the rest from the last view.
    EXPECT_EQ(status.slice.fi_max - status.slice.fi_min + 1, backend->reads - reads);
    EXPECT_EQ((status.slice.ti_max - status.slice.ti_min + 1) * (status.slice.fi_max - status.slice.fi_min + 1),
              status.tiles_placed);
    // What moved is the same picture: the display rows of the later view are the earlier view's rows a tile on.
    const int rows_per_tile = 128 / 4;
    // The infinity norm of the difference must be 0: the reused rows are bit for bit the earlier
    // rows, shifted up one tile.
    EXPECT_EQ(
        0, cv::norm(shown.rowRange(rows_per_tile, 128), area.spectrum.rowRange(0, 128 - rows_per_tile), cv::NORM_INF));

    // A pan that stays within the same tiles reads nothing and only moves the picture.
    PortalBounds nudged = panned;
    // An eighth of a tile, or 4 display rows.
    nudged.time.min += meta().gridSec / 8;
    nudged.time.max += meta().gridSec / 8;
    const int64_t reads_before_nudge = backend->reads;
    const cv::Mat before_nudge = area.spectrum.clone();
    // The completion counter before the request. wait_for_completion waits for an assembly after
    // this count.
    const uint64_t done = assembler->status().completed;
    assembler->request_portal_bounds(nudged);
    ASSERT_TRUE(assembler->wait_for_completion(done, 20s));
    EXPECT_TRUE(assembler->has_new_content());
    // Fills the area at once from what has already been assembled, without waiting.
    assembler->request_display_area(nudged, area);
    ASSERT_TRUE(area.valid);
    EXPECT_EQ(reads_before_nudge, backend->reads);
    EXPECT_TRUE(area.bounds.identical(nudged));
    // The picture moves up by exactly 4 rows, with no read and no change in value.
    EXPECT_EQ(0, cv::norm(before_nudge.rowRange(rows_per_tile / 8, 128),
                          area.spectrum.rowRange(0, 128 - rows_per_tile / 8), cv::NORM_INF));
}

// A single assembler is shown a sequence of views whose mosaics shrink and grow, with one
// unreadable tile. After each view, its output must equal that of a new assembler given the same
// bounds.
TEST_F(ZLSAssemblerTest, ViewsOfChangingMosaicSizesEqualTheSameViewsAssembledFresh) {
    // Mosaics shrink and grow in both planes, and tiles come decoded from the view before: each view must show what
    // a new assembler shows for it, with nothing left from an earlier, larger or smaller, mosaic.
    const double t0 = file_middle(0) - 2 * meta().gridSec;
    const double t1 = file_middle(1) - 2 * meta().gridSec;
    const double f0 = tone_hz(A_CHANNEL, A_BINS) - 1.5 * meta().gridHz;
    const PortalBounds small_first(t0, t0 + 4 * meta().gridSec, f0, f0 + 4 * meta().gridHz, 0, 50);
    const PortalBounds small_later(t1, t1 + 4 * meta().gridSec, f0, f0 + 4 * meta().gridHz, 0, 50);
    const PortalBounds wider(t0, t0 + 4 * meta().gridSec, f0 - 6 * meta().gridHz, f0 + 10 * meta().gridHz, 0, 50);
    const PortalBounds views[] = {whole(), small_first, wider, small_later, whole(), small_first, wider};
    const cv::Size display(128, 96);
    // Assembled for exactly these bounds (an earlier plane that merely covers them is not taken), then shown.
    const auto show = [](ZLSAssembler &assembler, const PortalBounds &bounds, DisplayArea &area) {
        const uint64_t seen = assembler.status().completed;
        const PortalBounds adjusted = assembler.request_portal_bounds(bounds);
        ASSERT_TRUE(assembler.wait_for_completion(seen, 20s));
        assembler.request_display_area(adjusted, area);
        ASSERT_TRUE(area.valid);
    };
    // A tile that does not read: its rectangle must show no data, not what the mosaic held there before.
    backend->make_unreadable(tone_tile(meta(), file_middle(0), tone_hz(A_CHANNEL, A_BINS)));
    auto assembler = make(display);
    Slice last;
    int n = 0;
    for (const PortalBounds &bounds : views) {
        SCOPED_TRACE(n++);
        DisplayArea shown(display, {8, 8});
        show(*assembler, bounds, shown);
        DisplayArea fresh(display, {8, 8});
        // A new assembler per view, so its output cannot depend on any earlier mosaic.
        show(*make(display), bounds, fresh);
        // Consecutive entries of views always differ, so each step must build a new slice. A
        // matching slice would mean the earlier mosaic was taken.
        EXPECT_FALSE(assembler->status().slice == last) << "every view is a new mosaic";
        last = assembler->status().slice;
        // Mask and spectrum are compared exactly; any leftover pixel shows as a difference.
        EXPECT_EQ(0, cv::countNonZero(shown.mask != fresh.mask));
        EXPECT_EQ(0, cv::countNonZero(shown.spectrum != fresh.spectrum));
        // The view is not all masked, so the equality above is not that of two empty pictures.
        EXPECT_GT(cv::countNonZero(shown.mask), 0);
    }
}

// A change of power alone must not start an assembly or read any tile. A later time change must
// start one.
TEST_F(ZLSAssemblerTest, APowerChangeAloneStartsNoAssembly) {
    auto assembler = make({64, 64});
    DisplayArea area({64, 64}, {8, 8});
    PortalBounds bounds = whole();
    ASSERT_TRUE(assembler->extract_when_available(bounds, area, 20s));
    const uint64_t done = assembler->status().completed;
    const int64_t reads = backend->reads;
    bounds.power = {bounds.power.min + 3, bounds.power.max - 3};
    const PortalBounds returned = assembler->request_portal_bounds(bounds);
    // Power is not adjusted here, since the narrowed window stays inside the collection's range.
    EXPECT_TRUE(returned.identical(bounds));
    // No completion within 400 ms is taken as no assembly started.
    EXPECT_FALSE(assembler->wait_for_completion(done, 400ms));
    EXPECT_EQ(reads, backend->reads);
    // A time change does assemble.
    bounds.time.max -= meta().gridSec;
    assembler->request_portal_bounds(bounds);
    EXPECT_TRUE(assembler->wait_for_completion(done, 20s));
}

// Without a display size, reading the area gives nothing valid and one warning, and extraction
// fails. Once a size is set, the normal path works.
TEST_F(ZLSAssemblerTest, RequestDisplayAreaNeverBlocksAndNeedsADisplaySize) {
    test::LogCapture log({"ZLSAssembler"});
    auto assembler = make({0, 0});
    DisplayArea area({8, 8}, {8, 8});
    assembler->request_display_area(whole(), area);
    EXPECT_FALSE(area.valid);
    // Exactly one warning, so the call neither repeats its warning nor logs nothing.
    EXPECT_EQ(1, log.count("warning", "request_display_area: Display size is not set"));
    EXPECT_FALSE(assembler->extract_when_available(whole(), area, 1s));

    assembler->set_display_size(64, 48);
    // Setting the size alone is reported as new content.
    EXPECT_TRUE(assembler->has_new_content());
    const uint64_t done = assembler->status().completed;
    assembler->request_portal_bounds(whole());
    ASSERT_TRUE(assembler->wait_for_completion(done, 20s));
    assembler->request_display_area(whole(), area);
    EXPECT_TRUE(area.valid);
    EXPECT_EQ(cv::Size(64, 48), area.spectrum.size());
    // Reading the area consumes the new-content flag.
    EXPECT_FALSE(assembler->has_new_content());
    // More than half the pixels valid, showing that a real assembly, not an empty plane, was read.
    EXPECT_GT(cv::countNonZero(area.mask), 64 * 48 / 2);
}

// Metadata that gives no valid zoom, or a view too large, must leave the worker in an error state
// before any tile is read. The worker must still answer readers with an invalid area.
TEST_F(ZLSAssemblerTest, DescriptionsThatGiveNoZoomOrTooManyTilesEndInAnErrorState) {
    struct Case {
        const char *name;
        std::function<void(ZLCMetadata &)> damage;
        std::string error;
    };
    const Case cases[] = {
        {"zero-width time extent", [](ZLCMetadata &m) { m.bounds.time.max = m.bounds.time.min; }, "Zoom out of range"},
        {"zoom limit beyond 62", [](ZLCMetadata &m) { m.maxFreqZoom = 80, m.gridHz = 1e-30; }, "Zoom out of range"},
        {"a view of millions of tiles", [](ZLCMetadata &m) { m.maxTimeZoom = 0, m.bounds.time.max += 1e4; },
         "pixels one view may hold"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto metadata = std::make_shared<ZLCMetadata>(meta());
        c.damage(*metadata);
        auto damaged = std::make_shared<test::FolderBackend>();
        // Loads the same tiles but with the damaged description in place of the collection's own.
        damaged->load(*made_, {}, metadata);
        auto assembler = make({64, 64}, 0, damaged);
        assembler->request_portal_bounds(PortalBounds(metadata->bounds.time.min, metadata->bounds.time.max,
                                                      metadata->bounds.freq.min, metadata->bounds.freq.max, 0, 50));
        // Waiting for the first completion counts the error as a completed assembly.
        ASSERT_TRUE(assembler->wait_for_completion(0, 20s));
        EXPECT_THAT(assembler->status().error_text, HasSubstr(c.error));
        // No tile was read, so the error arose before any fetching.
        EXPECT_EQ(0, damaged->reads);
        // The worker lives on and still serves readers.
        DisplayArea area({64, 64}, {8, 8});
        // The worker still answers the request, with an invalid area.
        assembler->request_display_area(whole(), area);
        EXPECT_FALSE(area.valid);
    }
}

// A NaN never equals itself: a worker that took such bounds saw them as new on every turn and assembled them over
// and over (tens of thousands of error lines a second), and the tag worker re-requested them until its time-out.
TEST_F(ZLSAssemblerTest, BoundsThatAreNotFiniteAreRefusedAndNeverAssembled) {
    // Captured before the assembler exists, so the error and warning counts below include every
    // line it logs.
    test::LogCapture log({"ZLSAssembler"});
    auto assembler = make({64, 64});
    DisplayArea area({64, 64}, {8, 8});
    // The adjusted whole extent. Every refused request must return these bounds.
    const PortalBounds shown = assembler->request_portal_bounds(whole());
    ASSERT_TRUE(assembler->extract_when_available(shown, area, 20s));
    // Builds a copy of the whole extent with one field changed by bend.
    const auto bent = [&](std::function<void(PortalBounds &)> bend) {
        PortalBounds b = whole();
        bend(b);
        return b;
    };
    const PortalBounds refused[] = {
        bent([](PortalBounds &b) { b.time.min = NAN; }),
        bent([](PortalBounds &b) { b.time.max = INFINITY; }),
        bent([](PortalBounds &b) { b.freq.min = -INFINITY; }),
        bent([](PortalBounds &b) { b.freq.max = NAN; }),
        bent([](PortalBounds &b) { b.power.min = NAN; }),
        bent([](PortalBounds &b) { b.power.max = NAN; }),
        PortalBounds(NAN, NAN, NAN, NAN, NAN, NAN),
    };
    for (const PortalBounds &b : refused) {
        // Each request returns the last bounds shown, never the non-finite ones.
        EXPECT_TRUE(assembler->request_portal_bounds(b).identical(shown)) << b.to_string();
        // Extraction refuses every entry, including the infinite ones that request_portal_bounds
        // can adjust.
        EXPECT_FALSE(assembler->extract_when_available(b, area, 20s));
        EXPECT_FALSE(area.valid);
    }
    // An infinite width is wider than the collection and so becomes its extent (what is shown); a NaN is refused.
    EXPECT_EQ(5, log.count("error", "are not finite, keeping " + shown.to_string()));
    // All seven extractions warn, the infinite ones included.
    EXPECT_EQ(7, log.count("warning", "extract_when_available: Bounds"));

    // The next sound request is the second assembly: none was started for the refused ones.
    PortalBounds half = whole();
    half.time.max = half.time.min + (half.time.max - half.time.min) / 2;
    assembler->request_portal_bounds(half);
    // One completion so far, from the first view; waiting past 1 confirms the half view made the
    // second.
    ASSERT_TRUE(assembler->wait_for_completion(1, 20s));
    EXPECT_EQ(2u, assembler->status().completed);
    EXPECT_EQ(0, log.count("error", "assemble_plane"));
}

// Extraction of bounds that are never covered must give up at its time-out, or promptly at a stop
// from another thread, and report failure.
TEST_F(ZLSAssemblerTest, ExtractionGivesUpAtItsTimeOutOrAtAStop) {
    auto assembler = make({64, 64});
    DisplayArea area({64, 64}, {8, 8});
    // Bounds beyond the collection are moved inside it and so never covered.
    PortalBounds outside = whole();
    // 100 s before the extent, so the request is moved inside it and the requested bounds are
    // never the ones assembled.
    outside.time.min -= 100;
    outside.time.max -= 100;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(assembler->extract_when_available(outside, area, 500ms));
    // Checks that the 500 ms time-out is honoured and nothing waits far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(area.valid);

    auto waiting =
        std::async(std::launch::async, [&] { return assembler->extract_when_available(outside, area, 60s); });
    std::this_thread::sleep_for(100ms); // let it wait; the outcome is the same if it has not started yet
    assembler->request_stop();
    // Ready within 5 s, far short of 60, so the stop woke the waiter.
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
    EXPECT_FALSE(waiting.get());
    // The worker thread is joined before the assembler is destroyed.
    assembler->join();
}

// The assembler reads the collection's index when constructed. It can still assemble after the
// backend drops the collection, since tiles are fetched by their records.
TEST_F(ZLSAssemblerTest, TheAssemblerKeepsItsIndexWhenTheBackendForgetsTheCollection) {
    auto assembler = make({64, 64});
    backend->forget_collection(id());
    // The backend itself no longer knows the collection.
    EXPECT_THROW(backend->get_zls_metadata(id()), std::out_of_range);
    DisplayArea area({64, 64}, {8, 8});
    ASSERT_TRUE(assembler->extract_when_available(whole(), area, 20s));
    // Tiles were still placed, through the index the assembler already held.
    EXPECT_GT(assembler->status().tiles_placed, 0);
}

TEST_F(ZLSAssemblerTest, ACollectionThatIsNotLoadedMakesNoAssembler) {
    auto empty = std::make_shared<test::FolderBackend>();
    // The constructor throws std::out_of_range for a collection the backend has not loaded, so no
    // assembler exists to run without an index.
    EXPECT_THROW(ZLSAssembler(empty, id(), {64, 64}, "unloaded", config(0)), std::out_of_range);
}

} // namespace
} // namespace zelvane
