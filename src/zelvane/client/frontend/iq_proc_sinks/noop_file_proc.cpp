// No-operation processing: the IQ goes to the file sink as it is.
#include "zelvane/client/frontend/iq_proc_sinks/noop_file_proc.h"

namespace zelvane {

NoopFileProc::NoopFileProc() : BuiltinIQProc("NoopFileProc", "Noop (No-operation)") {}

std::string NoopFileProc::process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::FileOutput &out) {
    return copy_iq_channels(in, out.channels);
}

} // namespace zelvane
