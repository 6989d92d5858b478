// A one-entry cache of OpenCV DFT plans, and the call that applies a plan to a matrix.
#pragma once

#include <array>
#include <memory>

namespace cv {
class Mat;
namespace hal {
struct DFT2D;
}
} // namespace cv

namespace zelvane {

// Keeps the last plan made; a request with the same key returns it, any other key replaces it.
class DftPlanCache {
public:
    // width, height, depth, source channels, destination channels, flags, non-zero rows: the arguments of
    // cv::hal::DFT2D::create.
    using Key = std::array<int, 7>;

    std::shared_ptr<cv::hal::DFT2D> get_plan(const Key &key);

private:
    Key key_{};
    std::shared_ptr<cv::hal::DFT2D> plan_;
};

// Applies the plan from src to *dst. Both must be two-dimensional and of the same rows and columns, else OpenCV's
// assertion error (cv::Exception, StsAssert) is thrown from "zelvane::applyPlan".
void applyPlan(const std::shared_ptr<cv::hal::DFT2D> &plan, const cv::Mat &src, cv::Mat *dst);

} // namespace zelvane
