// The cloud form of a job's progress.
#include "zelvane/server/engine/job_progress_item.h"

namespace zelvane {

// Each file becomes a map of only its link and MD5 sum, in the set's order (object, centre
// frequency, start time, index). The other catalogue fields stay out of the item.
AttributeValue job_params_to_item(const JobParams &params) {
    using V = AttributeValue;
    AttributeList files;
    for (const auto &file : params.files) {
        files.push_back(
            V::make_m({{"download_link", V::make_s(file->download_link)}, {"md5_sum", V::make_s(file->md5_sum)}}));
    }
    // collection_id and metadata are not written. A later reader of the item therefore cannot
    // recover them from it.
    return V::make_m({{"swap_iq", V::make_bool(params.swap_iq)},
                      {"inv_chan_order", V::make_bool(params.inv_chan_order)},
                      {"enable_iq", V::make_bool(params.enable_iq)},
                      {"download_only", V::make_bool(params.download_only)},
                      {"desired_bin_size", V::make_n_fixed(params.desired_bin_size)},
                      {"force_clean", V::make_bool(params.force_clean)},
                      {"limit_num_ffts", V::make_n_uint(params.limit_num_ffts)},
                      {"uuid", V::make_s(params.uuid)},
                      {"files", V::make_l(std::move(files))}});
}

AttributeMap job_progress_item(const JobParams &params, JobState state, JobStage stage, const std::string &error_msg,
                               int64_t start_time, int64_t duration) {
    using V = AttributeValue;
    // The uuid appears both at the top and inside job_params, so the item is keyed by it. State
    // and stage go as names, not numbers, so a value outside the enumerations shows as
    // "UNKNOWN-n".
    return {{"uuid", V::make_s(params.uuid)},
            {"job_params", job_params_to_item(params)},
            {"state", V::make_s(job_state_name(state))},
            {"stage", V::make_s(job_stage_name(stage))},
            {"error_msg", V::make_s(error_msg)},
            {"start_time", V::make_n_int(start_time)},
            {"duration", V::make_n_int(duration)}};
}

} // namespace zelvane
