// Shared helpers of the tag and candidate layer tests: their loggers, tags and candidates with given bounds, and
// colour checks on a canvas.
#pragma once

#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/tags/candidate_tag.h"
#include "zelvane/client/frontend/view/folder_backend.h"
#include "zelvane/common/base/text_formats.h"
#include "zelvane/common/collection/tag.h"

#include <opencv2/core.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace zelvane::test {

inline void ensure_tag_loggers() {
    ensure_overlay_loggers();
    ensure_loggers({"ZLSAssembler", "TagBbox", "CandidateTagBbox", "SingleCandidateTagBbox", "CandidateTagQueue"});
}

// A configuration in a share directory of the test's own, with the tag layers' loggers.
class TagConfigFixture : public ConfigFixture {
protected:
    void SetUp() override {
        ensure_tag_loggers();
        ConfigFixture::SetUp();
    }
};

inline std::shared_ptr<Tag> make_test_tag(const std::string &uuid, const zelvane_plugins::PortalBounds &bounds,
                                          int64_t primary_id, int64_t secondary_id = 0) {
    return std::make_shared<Tag>(uuid, "folder", "collection", bounds, primary_id, secondary_id, "tester", "a test tag",
                                 int64_t{1710504000000});
}

inline std::shared_ptr<CandidateTag> make_test_candidate(const zelvane_plugins::PortalBounds &bounds,
                                                         int64_t primary_id = 0, bool selected = true) {
    auto candidate = std::make_shared<CandidateTag>();
    candidate->uuid = "candidate-" + std::to_string(primary_id) + "-" + bounds.to_string();
    candidate->tag_bounds = bounds;
    candidate->primary_id = primary_id;
    candidate->selected = selected;
    return candidate;
}

// The canvas pixel (x = column, y = row) as red, green, blue, alpha.
inline cv::Vec4b pixel(const cv::Mat &canvas, int x, int y) {
    return canvas.at<cv::Vec4b>(y, x);
}

inline cv::Vec4b as_pixel(const cv::Scalar &color) {
    return {cv::saturate_cast<uint8_t>(color[0]), cv::saturate_cast<uint8_t>(color[1]),
            cv::saturate_cast<uint8_t>(color[2]), cv::saturate_cast<uint8_t>(color[3])};
}

// Within `tolerance` of the colour in every channel: a one-pixel anti-aliased line is a little fainter than its colour.
inline ::testing::AssertionResult close_to(const cv::Vec4b &actual, const cv::Scalar &color, int tolerance = 40) {
    const cv::Vec4b expected = as_pixel(color);
    for (int i = 0; i < 4; ++i) {
        if (std::abs(actual[i] - expected[i]) > tolerance) {
            return ::testing::AssertionFailure() << actual << " is not near " << expected;
        }
    }
    return ::testing::AssertionSuccess();
}

// Non-zero channel values inside `area`.
inline int drawn_in(const cv::Mat &canvas, const cv::Rect &area) {
    return cv::countNonZero(canvas(area & cv::Rect(0, 0, canvas.cols, canvas.rows)).clone().reshape(1));
}

} // namespace zelvane::test
