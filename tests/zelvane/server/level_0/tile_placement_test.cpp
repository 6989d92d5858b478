// Placement checks of a batch against one tile: which code, in which order, and which columns the tile takes.
#include "zelvane/server/level_0/tile_placement.h"

#include "level0_fixtures.h"

#include <stdexcept>

namespace zelvane {
namespace {

class TilePlacementTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }
};

TEST_F(TilePlacementTest, CodesFollowTheBatchAgainstTheTileInAFixedOrder) {
    // The tile of time row 3 and frequencies [100, 200]; batches by grid positions and band.
    struct Case {
        const char *name;
        double start_index;
        double end_index;
        double low;
        double bandwidth;
        int code;
        const char *level;
        const char *line; // logged at that level, or empty
    };
    const Case cases[] = {
        {"inside", 3.1, 3.9, 120, 50, PLACED, "", ""},
        {"over the row's end", 3.5, 4.2, 120, 50, NEXT_TIME_ROW, "", ""},
        {"later row", 4.0, 4.5, 120, 50, TOO_LATE, "error", "spectrum too late"},
        {"earlier row", 1.0, 2.9, 120, 50, TOO_EARLY, "error", "spectrum too early"},
        {"below", 3.1, 3.9, 10, 50, TOO_FAR_LEFT, "warning", "spectrum too far left"},
        {"above", 3.1, 3.9, 250, 50, TOO_FAR_RIGHT, "warning", "spectrum too far right"},
        // Late and below at once: lateness is seen first; below and early at once: the band is.
        {"later row and below", 4.0, 4.5, 10, 50, TOO_LATE, "error", "spectrum too late"},
        {"earlier row and below", 1.0, 2.9, 10, 50, TOO_FAR_LEFT, "warning", "spectrum too far left"},
        // Touching the tile's edges still overlaps it.
        {"touching below", 3.1, 3.9, 50, 50, PLACED, "", ""},
        {"touching above", 3.1, 3.9, 200, 50, PLACED, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"Stage1Plane"});
        EXPECT_EQ(
            tile_placement(3, 100, 200, c.start_index, c.end_index, c.low, c.bandwidth, *get_logger("Stage1Plane")),
            c.code);
        if (*c.line != '\0') {
            EXPECT_EQ(log.count(c.level, c.line), 1) << log.text();
        } else {
            EXPECT_FALSE(log.contains("spectrum too")) << log.text();
        }
    }
}

TEST_F(TilePlacementTest, ColumnsRunFromTheLowerEdgeToJustAboveTheUpperOne) {
    struct Case {
        const char *name;
        double first_column;
        double end_column;
        bool none;
        int first;
        int last;
    };
    const Case cases[] = {
        {"inside the batch", 2.5, 7.5, false, 2, 8},  {"on whole columns", 2.0, 7.0, false, 2, 7},
        {"below the batch", -3.0, 4.2, false, 0, 5},  {"beyond the batch", 6.0, 14.0, false, 6, 9},
        {"from the last bin", 9.5, 12.0, true, 0, 0}, {"from the last column's edge", 9.0, 12.0, false, 9, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TileColumns span = tile_columns(c.first_column, c.end_column, 10, *get_logger("Stage1Plane"));
        EXPECT_EQ(span.none, c.none);
        if (!c.none) {
            EXPECT_EQ(span.first, c.first);
            EXPECT_EQ(span.last, c.last);
        }
    }
    EXPECT_THROW(tile_columns(-8.0, -1.0, 10, *get_logger("Stage1Plane")), std::runtime_error);
}

} // namespace
} // namespace zelvane
