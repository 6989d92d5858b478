// The job's item in the cloud progress table "EngineProgress": one item per job, replaced at every change of the
// job's state or stage.
#pragma once

#include "zelvane/common/collection/attribute_value.h"
#include "zelvane/server/engine/job_params.h"
#include "zelvane/server/engine/job_state.h"

#include <cstdint>
#include <string>

namespace zelvane {

inline constexpr const char *PROGRESS_TABLE = "EngineProgress";

// The "job_params" map: the flags as BOOL, "desired_bin_size" with six decimals, "limit_num_ffts", "uuid" and the
// files in set order as {"download_link", "md5_sum"}.
AttributeValue job_params_to_item(const JobParams &params);

// The whole item, keyed by the job's uuid.
AttributeMap job_progress_item(const JobParams &params, JobState state, JobStage stage, const std::string &error_msg,
                               int64_t start_time, int64_t duration);

} // namespace zelvane
