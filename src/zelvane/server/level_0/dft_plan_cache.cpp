// DFT plans over OpenCV's low-level interface: made once, applied to every row batch.
#include "zelvane/server/level_0/dft_plan_cache.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

namespace zelvane {

// Returns the held plan only when one exists and all seven key values match; any other key creates
// a new plan that replaces it, and callers still holding the old shared pointer keep it alive.
std::shared_ptr<cv::hal::DFT2D> DftPlanCache::get_plan(const Key &key) {
    // Testing plan_ first makes the first request always create a plan, whatever key_ holds before
    // any plan has been made.
    if (plan_ && key == key_) {
        return plan_;
    }
    plan_ = cv::hal::DFT2D::create(key[0], key[1], key[2], key[3], key[4], key[5], key[6]);
    key_ = key;
    return plan_;
}

void applyPlan(const std::shared_ptr<cv::hal::DFT2D> &plan, const cv::Mat &src, cv::Mat *dst) {
    if (src.dims != 2 || dst->dims != 2) {
        cv::error(cv::Error::StsAssert, "src.dims == 2 && dst->dims == 2", "zelvane::applyPlan", __FILE__, __LINE__);
    }
    if (src.rows != dst->rows || src.cols != dst->cols) {
        cv::error(cv::Error::StsAssert, "src.rows == dst->rows && src.cols == dst->cols", "zelvane::applyPlan",
                  __FILE__, __LINE__);
    }
    // Only dimensions and sizes are checked here; depth and channel counts must already match the
    // key the plan was made with. Each matrix passes its own row step.
    plan->apply(src.data, src.step, dst->data, dst->step);
}

} // namespace zelvane
