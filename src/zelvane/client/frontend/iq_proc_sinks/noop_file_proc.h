// The processor that sends the IQ unchanged to the file sink.
// Threads: as every processor, see the plug-in interface.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/builtin_iq_proc.h"

namespace zelvane {

class NoopFileProc : public BuiltinIQProc {
public:
    NoopFileProc();

    const char *get_name() override { return "com.zelvane.iq_proc.noop_file"; }
    int get_sink_type() override { return zelvane_plugins::file; }
    const char *get_description() override { return "Send IQ directly to file"; }

    using BuiltinIQProc::process;
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::FileOutput &out) override;
};

} // namespace zelvane
