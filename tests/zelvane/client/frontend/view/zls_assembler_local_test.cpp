// The tile assembler over a published collection read through the local backend with digest checks: the view shows
// the collection's tones, and a tile damaged on disk is shown as missing with its error while the rest stays.
#include "zelvane/client/frontend/view/zls_assembler.h"

#include "zelvane/client/frontend/view/view_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/config/config_struct.h"

#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <fstream>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using zelvane_plugins::PortalBounds;

class ZLSAssemblerLocalTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_backend_loggers();
        test::ensure_view_loggers();
        hashes.stub->set(made.basename, made.zlc_hash);
        test::publish_copy(made, dir.path());
        backend = test::loaded_local_backend(dir.path(), made.basename);
        ASSERT_TRUE(backend);
    }

    PortalBounds whole() const {
        const auto &e = made.metadata->bounds;
        return PortalBounds(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max);
    }

    // The brightest frequency column of the display (time runs down, frequency across).
    static int brightest_column(const DisplayArea &area) {
        cv::Mat column_max;
        cv::reduce(area.spectrum, column_max, 0, cv::REDUCE_MAX);
        cv::Point at;
        cv::minMaxLoc(column_max, nullptr, nullptr, nullptr, &at);
        return at.x;
    }

    const test::PublishedCollection &made = test::published_collection(false);
    test::TempDir dir;
    test::ScopedEnv share{"ZELVANE_SHARE", (dir.path() / "share").string()};
    test::ScopedCentralHashes hashes;
    std::shared_ptr<LocalBackendClient> backend;
};

TEST_F(ZLSAssemblerLocalTest, TheViewShowsTheStrongerToneWhereItsFrequencySays) {
    auto assembler = std::make_unique<ZLSAssembler>(backend, made.basename, cv::Size(256, 64), "local",
                                                    std::make_shared<ConfigStruct>());
    DisplayArea area({256, 64}, {8, 8});
    ASSERT_TRUE(assembler->extract_when_available(whole(), area, 20s));
    const AssemblyStatus status = assembler->status();
    EXPECT_EQ("", status.error_text);
    EXPECT_EQ(0, status.tiles_failed);
    EXPECT_GT(status.tiles_placed, 0);
    // The fixture's stronger tone: 8 bins above the centre of channel 1 (1499.5 MHz), in the middle of its bin.
    const double tone_hz = 1499.5e6 + 8.5 * 15625.0;
    const auto &b = whole().freq;
    const int expected = static_cast<int>((tone_hz - b.min) / (b.max - b.min) * 256);
    EXPECT_NEAR(expected, brightest_column(area), 1);
}

TEST_F(ZLSAssemblerLocalTest, ATileDamagedOnDiskIsMissingWithItsErrorAndTheRestIsShown) {
    // Damage the first level-0 tile's bytes in its data file.
    std::shared_ptr<ZelMetadatum> damaged;
    for (const auto &record : *backend->get_zls_metadata(made.basename)) {
        if (record->tz == 0 && record->fz == 0) {
            damaged = record;
            break;
        }
    }
    ASSERT_NE(nullptr, damaged);
    {
        std::fstream file(get_zls_path((dir.path() / "public").string(), made.basename, damaged->file, false),
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(damaged->startByte + damaged->sizeBytes / 2));
        file.put('\x5a');
    }
    const auto &m = *made.metadata;
    const PortalBounds bounds(damaged->ti * m.gridSec, (damaged->ti + 2) * m.gridSec, damaged->fi * m.gridHz,
                              (damaged->fi + 2) * m.gridHz, 0, 50);
    auto assembler = std::make_unique<ZLSAssembler>(backend, made.basename, cv::Size(64, 64), "damaged",
                                                    std::make_shared<ConfigStruct>());
    DisplayArea area({64, 64}, {8, 8});
    ASSERT_TRUE(assembler->extract_when_available(bounds, area, 20s));
    const AssemblyStatus status = assembler->status();
    EXPECT_EQ(1, status.tiles_failed);
    EXPECT_EQ("Unable to obtain data for tile " + damaged->key_text(), status.error_text);
    // The damaged tile is the top-left quarter of the display; its neighbours are shown.
    EXPECT_EQ(0, cv::countNonZero(area.mask(cv::Rect(2, 2, 28, 28))));
    EXPECT_EQ(28 * 28, cv::countNonZero(area.mask(cv::Rect(34, 2, 28, 28))));
}

} // namespace
} // namespace zelvane
