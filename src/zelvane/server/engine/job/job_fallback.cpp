// Choosing the point a job with damaged files goes back to.
#include "zelvane/server/engine/job/job_fallback.h"

#include <fmt/format.h>

#include <stdexcept>

namespace zelvane {

int8_t JobFallback::restart_point(const DamagedStageInput &damage, const StageInputDigests &recorded, bool with_iq) {
    int8_t restart = damage.restart();
    // The pyramid starts from the merged index as the merge left it; the merge from stage one's finished indexes.
    if (restart >= CHECKPOINT_LEVELN && (recorded.merged_zlm_size <= 0 || recorded.merged_zlm.empty()))
        restart = CHECKPOINT_STAGE2;
    if (restart >= CHECKPOINT_STAGE2 &&
        (recorded.fragmented_zlm.empty() || (with_iq && recorded.fragmented_iqm.empty())))
        restart = CHECKPOINT_LEVEL0;
    if (restart < CHECKPOINT_LEVEL0 || restart >= earliest_)
        throw std::runtime_error(no_earlier_point_text(damage));
    earliest_ = restart;
    return restart;
}

std::string JobFallback::no_earlier_point_text(const DamagedStageInput &damage) {
    const std::string file = damage.file().empty() ? std::string("A file of this job") : damage.file();
    return fmt::format("{} is damaged ({}), and no earlier stage of this job is left to make it again. Run the job "
                       "again with Force Clean to build the collection afresh.",
                       file, damage.what());
}

} // namespace zelvane
