// Defaults of the job parameters.
#include "zelvane/server/engine/job_params.h"

#include "zelvane/common/config/config.h"

namespace zelvane {

JobParams::JobParams() : JobParams(Config::snapshot()->server_engine_iq_default) {}

JobParams::JobParams(bool iq_default) : enable_iq(iq_default) {}

} // namespace zelvane
