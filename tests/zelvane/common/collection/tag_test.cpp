/*
 * Exercises the Tag file format. tag_to_flatbuffer writes a size-prefixed buffer holding the tag's
 * fields, its comments and its pictures as PNG. parse_tag reads that buffer back, decoding the
 * large pictures only when asked, and when it refuses a buffer it logs the reason through the
 * given logger. The tests compare round trips member by member, bound the quantisation error of
 * the spectrum, and feed in truncated, altered and oversized-header buffers. read_tag_file adds
 * checks on the file itself before reading, and now_ms is checked against the system clock.
 */
#include "zelvane/common/collection/tag.h"

#include "zelvane/common/base/little_endian.h"

#include "support/named_pipe.h"
#include "support/png_restamp.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>

namespace zelvane {
namespace {

// A uuid and a 32-hex-digit collection id of the forms parse_tag accepts; path-like values are
// refused below.
const std::string TAG_UUID = "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
const std::string COLLECTION = "ea51b91d64957acc4209c2ebab63faf9";

// Logs "level message" lines into out, so tests can compare the exact text, for example "warning
// Could not verify Tag".
std::shared_ptr<spdlog::logger> capturing_logger(std::ostringstream &out) {
    auto logger = std::make_shared<spdlog::logger>("tag_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%l %v");
    return logger;
}

// Ordinary dB values: all negative, from -120 dB to -60 dB.
cv::Mat negative_db_spectrum() {
    // The value rises with the cell index r * 32 + c, which runs from 0 to 767. Cell (0, 0) is
    // -120, cell (23, 31) is -60, and cell (12, 0), at index 384, is about -89.96.
    cv::Mat spectrum(24, 32, CV_32FC1);
    for (int r = 0; r < spectrum.rows; ++r) {
        for (int c = 0; c < spectrum.cols; ++c)
            spectrum.at<float>(r, c) = -120.0f + 60.0f * (r * 32 + c) / 767.0f;
    }
    return spectrum;
}

// Every member differs from its default so that a lost field shows. The first four columns of the
// mask are cleared so the mask is not uniform.
Tag sample_tag() {
    Tag tag(TAG_UUID, "local", COLLECTION, zelvane_plugins::PortalBounds(10, 20, 1e9, 1.001e9, -90, -70), 4, 2, "ada",
            "narrow drifting line", 1700000000123);
    tag.view_bounds = zelvane_plugins::PortalBounds(0, 300, 0.99e9, 1.01e9, -120, -60);
    tag.time_direction = 5;
    tag.spectrum_image = negative_db_spectrum();
    tag.mask_image = cv::Mat(24, 32, CV_8UC1, cv::Scalar(255));
    tag.mask_image(cv::Rect(0, 0, 4, 24)).setTo(0);
    tag.candidate_image = cv::Mat::zeros(24, 32, CV_8UC1);
    tag.thumbnail_image = cv::Mat(16, 16, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    tag.updated_at_ms = 5;
    tag.deleted_at_ms = 6;
    tag.version = 9; // never stored
    tag.up_votes = 7;
    tag.down_votes = 9;
    // The comments are listed out of order, with the seventh field at 300, 100 and 300, and they
    // come back as early, late, tie. Net votes are the eleventh field minus the twelfth: 2 - 0 = 2
    // for late and 0 - 1 = -1 for early.
    TagComment late{"c1", TAG_UUID, 1, 1, "late", "bob", 300, 0, 0, 0, 2, 0, 0};
    TagComment early{"c2", TAG_UUID, 0, 0, "early", "eve", 100, 0, 0, 0, 0, 1, 0};
    TagComment tie{"c3", TAG_UUID, 0, 0, "tie", "joe", 300, 0, 0, 0, 0, 0, 0};
    tag.comments = {late, early, tie};
    return tag;
}

// NORM_INF gives the largest absolute difference between any two matching elements.
double max_abs_difference(const cv::Mat &a, const cv::Mat &b) {
    return cv::norm(a, b, cv::NORM_INF);
}

TEST(TagFile, RoundTripGivesBackEveryMember) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const Tag tag = sample_tag();
    const std::vector<uint8_t> bytes = tag.tag_to_flatbuffer();
    // The first four bytes hold the little-endian length of the rest of the buffer.
    EXPECT_EQ(load_le<uint32_t>(bytes.data()), bytes.size() - 4);

    // The second argument asks for the large pictures to be decoded. A null result means the
    // buffer was refused, and the log says why.
    const auto back = parse_tag(bytes, true, logger);
    ASSERT_TRUE(back) << log.str();
    EXPECT_EQ(back->uuid, TAG_UUID);
    EXPECT_EQ(back->backend_name, "local");
    EXPECT_EQ(back->collect_id, COLLECTION);
    EXPECT_TRUE(back->tag_bounds.identical(tag.tag_bounds));
    EXPECT_TRUE(back->view_bounds.identical(tag.view_bounds));
    EXPECT_EQ(back->primary_id, 4);
    EXPECT_EQ(back->secondary_id, 2);
    EXPECT_EQ(back->username, "ada");
    EXPECT_EQ(back->description, "narrow drifting line");
    EXPECT_EQ(back->time_direction, 5);
    EXPECT_EQ(back->created_at_ms, 1700000000123);
    EXPECT_EQ(back->updated_at_ms, 5);
    EXPECT_EQ(back->deleted_at_ms, 6);
    // The version reads back as 0, not as the 9 set before writing.
    EXPECT_EQ(back->version, 0);
    // Net votes come back as up minus down: 7 - 9 = -2.
    EXPECT_EQ(back->net_votes, -2);

    // Within one quantisation step of the value range (60 dB / 255), although every value is negative.
    ASSERT_EQ(back->spectrum_image.type(), CV_32FC1);
    // 60 / 255 is about 0.235 dB.
    EXPECT_LE(max_abs_difference(back->spectrum_image, tag.spectrum_image), 60.0 / 255.0);
    EXPECT_EQ(max_abs_difference(back->mask_image, tag.mask_image), 0);
    EXPECT_EQ(max_abs_difference(back->candidate_image, tag.candidate_image), 0);
    ASSERT_EQ(back->thumbnail_image.channels(), 4);
    EXPECT_EQ(max_abs_difference(back->thumbnail_image, tag.thumbnail_image), 0);

    std::vector<std::string> order;
    for (const auto &c : back->comments)
        order.push_back(c.comment);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late", "tie"}));
    EXPECT_EQ(back->comments[1].username, "bob");
    EXPECT_EQ(back->comments[1].net_votes, 2);
    EXPECT_EQ(back->comments[0].net_votes, -1);
    EXPECT_EQ(back->comments[0].tag_uuid, TAG_UUID);
    EXPECT_EQ(back->comments[1].version, 0);
}

// A constant spectrum has no range to spread over, so it must come back within 1e-4. The case with
// gaps keeps the 60 / 255 tolerance, so its -inf and NaN cells must not widen the range the finite
// values are quantised over.
TEST(TagFile, SpectraOfAnyRangeReadBack) {
    const auto logger = spdlog::default_logger();
    cv::Mat constant(4, 4, CV_32FC1, cv::Scalar(-75.25));
    cv::Mat positive = negative_db_spectrum() + 200.0;
    cv::Mat with_gaps = negative_db_spectrum();
    with_gaps.at<float>(0, 0) = -std::numeric_limits<float>::infinity(); // log of an empty bin
    with_gaps.at<float>(1, 1) = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        cv::Mat spectrum;
        double tolerance;
    };
    const Case cases[] = {
        {"constant", constant, 1e-4}, {"positive", positive, 60.0 / 255.0}, {"with gaps", with_gaps, 60.0 / 255.0}};
    for (const auto &c : cases) {
        Tag tag = sample_tag();
        tag.spectrum_image = c.spectrum;
        // The mask and the candidate get the spectrum's size.
        tag.mask_image = tag.candidate_image = cv::Mat::zeros(c.spectrum.size(), CV_8UC1);
        const auto back = parse_tag(tag.tag_to_flatbuffer(), true, logger);
        ASSERT_TRUE(back) << c.what;
        double worst = 0;
        for (int r = 0; r < c.spectrum.rows; ++r) {
            for (int col = 0; col < c.spectrum.cols; ++col) {
                const double wanted = c.spectrum.at<float>(r, col);
                // Non-finite inputs have no value to match; checkRange below requires whatever
                // they become to be finite.
                if (!std::isfinite(wanted))
                    continue;
                worst = std::max(worst, std::fabs(back->spectrum_image.at<float>(r, col) - wanted));
            }
        }
        EXPECT_LE(worst, c.tolerance) << c.what;
        EXPECT_TRUE(cv::checkRange(back->spectrum_image)) << c.what;
    }
}

TEST(TagFile, ImagesOnlyWhenAsked) {
    // Without images, the spectrum, mask and candidate stay empty, but the thumbnail is still
    // decoded.
    const auto back = parse_tag(sample_tag().tag_to_flatbuffer(), false, spdlog::default_logger());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->spectrum_image.empty());
    EXPECT_TRUE(back->mask_image.empty());
    EXPECT_TRUE(back->candidate_image.empty());
    EXPECT_EQ(back->thumbnail_image.size(), cv::Size(16, 16));
}

TEST(TagFile, LabelPairsOutsideTheTaxonomyAreRefusedQuietly) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    struct Case {
        int64_t primary, secondary;
        bool accepted;
    };
    // (4, 2), (-1, 0) and (1, -1) are accepted pairs; (0, 1), (2, 4) and (5, 0) are refused.
    const Case cases[] = {{4, 2, true}, {-1, 0, true}, {1, -1, true}, {0, 1, false}, {2, 4, false}, {5, 0, false}};
    for (const auto &c : cases) {
        Tag tag = sample_tag();
        tag.primary_id = c.primary;
        tag.secondary_id = c.secondary;
        EXPECT_EQ(parse_tag(tag.tag_to_flatbuffer(), false, logger) != nullptr, c.accepted)
            << c.primary << "/" << c.secondary;
    }
    // Refusals of label pairs log nothing.
    EXPECT_EQ(log.str(), "");
}

TEST(TagFile, DamagedOrHostileBuffersAreRefused) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const std::vector<uint8_t> good = sample_tag().tag_to_flatbuffer();

    // Eleven bytes fail verification and log one warning.
    EXPECT_EQ(parse_tag(std::vector<uint8_t>(good.begin(), good.begin() + 11), false, logger), nullptr);
    EXPECT_EQ(log.str(), "warning Could not verify Tag\n");
    // Every prefix cut at a multiple of seven bytes, including the empty one, is refused.
    for (size_t size = 0; size < good.size(); size += 7) {
        EXPECT_EQ(parse_tag(std::vector<uint8_t>(good.begin(), good.begin() + size), true, logger), nullptr) << size;
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0); // the size prefix no longer matches
    EXPECT_EQ(parse_tag(longer, false, logger), nullptr);
    // One byte in every three is altered in turn. The result is not checked; the test only
    // requires that parsing returns.
    for (size_t i = 0; i < good.size(); i += 3) {
        std::vector<uint8_t> bent = good;
        bent[i] ^= 0x5a;
        parse_tag(bent, true, logger);
    }

    // The log is cleared so that it holds only the two lines checked below.
    log.str("");
    Tag walking = sample_tag();
    // A collection id that climbs out of its folder is refused with the same warning as a bad
    // uuid.
    walking.collect_id = "../../../../home";
    EXPECT_EQ(parse_tag(walking.tag_to_flatbuffer(), false, logger), nullptr);
    Tag bad_uuid = sample_tag();
    bad_uuid.uuid = "../../x";
    EXPECT_EQ(parse_tag(bad_uuid.tag_to_flatbuffer(), false, logger), nullptr);
    EXPECT_EQ(log.str(), "warning Tag has a malformed uuid or collection id\n"
                         "warning Tag has a malformed uuid or collection id\n");
}

// Tags come from other users: a few hundred bytes whose PNG claims 32768 x 32768 at 16 bits would cost 8 GiB.
TEST(TagFile, PicturesLargerThanATagHoldsAreRefusedBeforeDecoding) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const std::vector<uint8_t> good = sample_tag().tag_to_flatbuffer();
    struct Case {
        uint32_t width, height;
        uint8_t depth, color;
        bool refused;
    } cases[] = {
        {32768, 32768, 16, 6, true}, {8193, 16, 8, 0, true}, {16, 8193, 8, 2, true},
        {16, 16, 16, 0, true},       {2, 2, 8, 0, false}, // small, it only lies about its size
    };
    for (const auto &c : cases) {
        // Each of the first four PNGs in the buffer is restamped in turn.
        for (size_t nth = 0; nth < 4; ++nth) {
            SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << int(c.depth) << " #" << nth);
            std::vector<uint8_t> bytes = good;
            test::restamp_png(bytes, nth, c.width, c.height, c.depth, c.color);
            log.str("");
            const auto tag = parse_tag(bytes, true, logger);
            EXPECT_EQ(log.str().find("is larger than") != std::string::npos, c.refused) << log.str();
            // A picture that is only smaller than its header claims may still fail to decode, so
            // only the refused cases must give null.
            if (c.refused) {
                EXPECT_EQ(tag, nullptr);
            }
        }
    }
    // The thumbnail is decoded even without the other pictures, and is held to its own, smaller limit.
    std::vector<uint8_t> bytes = good;
    // Every picture is restamped, and with images off only the thumbnail is decoded, so the
    // refusal can come only from the thumbnail.
    for (size_t nth = 0; nth < 4; ++nth)
        test::restamp_png(bytes, nth, 2048, 2048, 8, 6);
    log.str("");
    EXPECT_EQ(parse_tag(bytes, false, logger), nullptr);
    EXPECT_NE(log.str().find("2048 x 2048 pixels at 8 bits is larger than 1024 x 1024"), std::string::npos)
        << log.str();
    // Other image formats are not tried at all.
    bytes = good;
    // These are the first four bytes of the PNG signature; changing 'P' to 'Q' in the first match
    // spoils that picture's signature.
    const uint8_t signature[] = {0x89, 'P', 'N', 'G'};
    const auto png = std::search(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(png, bytes.end());
    png[1] = 'Q';
    log.str("");
    EXPECT_EQ(parse_tag(bytes, true, logger), nullptr);
    EXPECT_NE(log.str().find("is not a PNG"), std::string::npos) << log.str();
}

// Every listed tag keeps its thumbnail, drawn at 256 x 256: a larger one (another tool's) is kept at that size, so the
// tag is listed and holds no more than it shows.
TEST(TagFile, AThumbnailLargerThanItIsDrawnIsKeptAtTheDrawnSize) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const struct {
        int width, height, kept_width, kept_height;
    } cases[] = {{16, 16, 16, 16}, {256, 256, 256, 256}, {1024, 512, 256, 128}, {300, 1000, 76, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        Tag tag = sample_tag();
        tag.thumbnail_image = cv::Mat(c.height, c.width, CV_8UC4, cv::Scalar(10, 20, 30, 255));
        const auto back = parse_tag(tag.tag_to_flatbuffer(), false, logger);
        ASSERT_TRUE(back) << log.str();
        EXPECT_EQ(back->thumbnail_image.cols, c.kept_width);
        EXPECT_EQ(back->thumbnail_image.rows, c.kept_height);
        EXPECT_EQ(back->thumbnail_image.type(), CV_8UC4);
        // The picture is a single color, so any one pixel shows whether the channel values and
        // their order survived.
        EXPECT_EQ(back->thumbnail_image.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 255));
    }
}

TEST(TagFile, ReadFromDisk) {
    test::TempDir dir;
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const std::vector<uint8_t> bytes = sample_tag().tag_to_flatbuffer();
    const auto path = (dir / (TAG_UUID + ".zlt")).string();
    test::write_file_bytes(path, std::string(bytes.begin(), bytes.end()));

    std::vector<uint8_t> kept;
    // The third argument receives the file's bytes as read, which must equal what was written.
    const auto tag = read_tag_file(path, true, &kept, logger);
    ASSERT_TRUE(tag);
    EXPECT_EQ(kept, bytes);
    EXPECT_FALSE(tag->spectrum_image.empty());
    // The two-argument form leaves the large pictures undecoded.
    EXPECT_TRUE(read_tag_file(path, logger)->spectrum_image.empty());

    const auto missing = (dir / "missing.zlt").string();
    EXPECT_EQ(read_tag_file(missing, logger), nullptr);
    // A missing file is an open failure, logged at error level.
    EXPECT_EQ(log.str(), "error Failed to open tag file " + missing + "\n");
}

// A tag file larger than any tag could be is refused before a byte is read; a pipe or a link is never opened.
TEST(TagFile, HostileFilesAreRefusedBeforeReading) {
    test::TempDir dir;
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const std::string huge = (dir / "huge.zlt").string();
    test::write_file_bytes(huge, "");
    // This makes a sparse file of 1900 MiB, 1900 * 1048576 = 1992294400 bytes, which is refused by
    // its size as the message below states.
    std::filesystem::resize_file(huge, 1900ULL << 20);
    test::NamedPipe pipe(dir / "pipe.zlt");
    // A link to a device whose data never ends fails at open, like the pipe.
    std::filesystem::create_symlink("/dev/zero", dir / "device.zlt");
    const struct {
        const char *name;
        std::string line;
    } cases[] = {
        {"huge.zlt", "error Failed to read tag file " + huge + ": " + huge + " holds 1992294400 bytes, more than the " +
                         std::to_string(MAX_TAG_FILE_BYTES) + " bytes that such a file can hold\n"},
        {"pipe.zlt", "error Failed to open tag file " + (dir / "pipe.zlt").string() + "\n"},
        {"device.zlt", "error Failed to open tag file " + (dir / "device.zlt").string() + "\n"},
    };
    for (const auto &c : cases) {
        log.str("");
        const std::string path = (dir / c.name).string();
        EXPECT_EQ(pipe.finish([&] { return read_tag_file(path, logger); }), nullptr) << c.name;
        EXPECT_EQ(log.str(), c.line);
    }
}

TEST(TagFile, EmptyImagesCannotBeWritten) {
    Tag tag = sample_tag();
    tag.thumbnail_image = cv::Mat();
    // An empty thumbnail makes the write throw OpenCV's exception rather than store an empty
    // picture.
    EXPECT_THROW(tag.tag_to_flatbuffer(), cv::Exception);
}

TEST(TagFile, NowIsMillisecondsSince1970) {
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t now = now_ms();
    // now_ms must not be earlier than a clock reading taken just before it, and must be within 5
    // seconds of that reading.
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000);
}

} // namespace
} // namespace zelvane
