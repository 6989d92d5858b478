// The texts of the collections and tags tables.
#include "zelvane/client/app/collection_cells.h"

#include "zelvane/common/base/strings.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// Builds one collection description from which every cell text below is traced; the tests vary
// only its description, bounds and tile size.
ZLCMetadata sample() {
    ZLCMetadata metadata({}, true, false, true, 0, 64, 0, TileSize{1024, 256}, 1000.0, 2.0);
    metadata.description = "DEMO-SYNTH";
    metadata.bounds = zelvane_plugins::PortalBounds(1700000000.0, 1700000012.5, 1419.5e6, 1420.5e6, -10.0, 40.0);
    return metadata;
}

// Frequency bounds of 1419.5 to 1420.5 MHz give a 1420.000 MHz centre and a 1.000 MHz width, and
// the two times 12.5 seconds apart give 12.500 sec.
TEST(CollectionCells, RowTextsComeFromTheDescription) {
    const CollectionCells cells = collection_cells(sample());
    EXPECT_EQ(cells[0], "DEMO-SYNTH");
    EXPECT_EQ(cells[1], "1420.000 MHz");
    EXPECT_EQ(cells[2], "1.000 MHz");
    EXPECT_EQ(cells[3], "11/14/23");
    EXPECT_EQ(cells[4], "10:13:20 PM");
    EXPECT_EQ(cells[5], "12.500 sec");
    EXPECT_EQ(cells[6], "Yes");
    EXPECT_EQ(cells[7], "No");
    EXPECT_EQ(cells[8], "Yes");
    // gridHz 1000 over a 1024-pixel tile.
    EXPECT_EQ(cells[9], "0.977 Hz");
    // The 2.0 second grid over the tile's 256-pixel height gives 0.0078, shown to three places.
    EXPECT_EQ(cells[10], "0.008 sec");
}

// With a zero tile the grid values are shown undivided: 1000 Hz as 1.000 kHz and 2.0 as 2.000 sec.
TEST(CollectionCells, ADescriptionWithoutTileSizeDoesNotDivideByZero) {
    ZLCMetadata metadata = sample();
    metadata.tileSize = TileSize{0, 0};
    const CollectionCells cells = collection_cells(metadata);
    EXPECT_EQ(cells[9], "1.000 kHz");
    EXPECT_EQ(cells[10], "2.000 sec");
}

TEST(CollectionCells, LabelIdsOutsideTheTaxonomyShowAsUnknown) {
    const auto strings = make_strings();
    struct Case {
        std::int64_t primary, secondary;
        std::string primary_text, secondary_text;
    };
    // An id the taxonomy lacks shows as Unknown with the id in brackets; for -1 the expected
    // secondary text depends on whether the taxonomy has that pair.
    const Case cases[] = {
        {1, 99, strings->tag_labels.at(1).name, "Unknown (99)"},
        {42, 0, "Unknown (42)", "Unknown (0)"},
        {-1, -1, "Other", strings->secondary_label(-1, -1) ? strings->secondary_label(-1, -1)->name : "Unknown (-1)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(primary_label_text(*strings, c.primary), c.primary_text);
        EXPECT_EQ(secondary_label_text(*strings, c.primary, c.secondary), c.secondary_text);
    }
}

} // namespace
} // namespace zelvane
