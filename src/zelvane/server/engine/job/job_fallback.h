// Where a job goes on from when a stage finds the files it continues from damaged: the start of the latest stage
// whose own input the last checkpoint vouches for. Each point is taken at most once a run and only ever an earlier
// one, so that damage a stage made again afresh ends the job instead of looping.
#pragma once

#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/damaged_stage_input.h"

#include <cstdint>
#include <string>

namespace zelvane {

// One per run of a job, used on the job thread.
class JobFallback {
public:
    // The checkpoint stage to begin again after `damage` (CHECKPOINT_LEVEL0, CHECKPOINT_STAGE2 or CHECKPOINT_LEVELN):
    // the damage's own, or an earlier one when the digests `recorded` by the last checkpoint do not vouch for that
    // stage's input (`with_iq`: the job makes IQ tiles, whose index digest the merge needs too). Throws
    // std::runtime_error (no_earlier_point_text) when the job went back that far already.
    int8_t restart_point(const DamagedStageInput &damage, const StageInputDigests &recorded, bool with_iq);

    // What the user reads when no earlier point is left: the damaged file, what is wrong, and Force Clean.
    static std::string no_earlier_point_text(const DamagedStageInput &damage);

private:
    int8_t earliest_ = CHECKPOINT_FINALIZE;
};

} // namespace zelvane
