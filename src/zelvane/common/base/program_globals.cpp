// Storage of the process-wide program values.
#include "zelvane/common/base/program_globals.h"

namespace zelvane {

std::string program_name = "zelvane";
std::atomic<bool> alpha_logging_flag{false};

} // namespace zelvane
