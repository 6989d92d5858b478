// The channel copy of the built-in processors.
#include "zelvane/client/frontend/iq_proc_sinks/builtin_iq_proc.h"

#include "zelvane/common/base/loggers.h"

#include <imgui.h>

namespace zelvane {

using namespace zelvane_plugins;

namespace {
// The answer of every processing kind that a subclass does not override.
const char *const NOT_IMPLEMENTED = "not implemented";
}

std::string copy_iq_channels(const ExtractedIQ &in, std::vector<IQSamples> &out) {
    const size_t n = in.channels.size();
    if (n == 0) {
        return "No channels in input";
    }
    if (n > 2) {
        return "Too many channels in input";
    }
    // The first channel's length is the length every channel must match.
    const size_t m = in.channels[0].size();
    if (m == 0) {
        return "No samples in input";
    }
    // Channels that are resized are then overwritten by assign, so nothing left over from earlier
    // contents survives the copy.
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (in.channels[i].size() != m) {
            return "Channels have different number of samples";
        }
        out[i].assign(in.channels[i].begin(), in.channels[i].end());
    }
    return {};
}

// Only the pointer to the heading is kept, so its text must outlive the processor.
BuiltinIQProc::BuiltinIQProc(const char *logger_name, const char *settings_heading)
    : logger(get_logger(logger_name)), settings_heading(settings_heading) {}

void BuiltinIQProc::show_settings() {
    ImGui::TextUnformatted(settings_heading);
    ImGui::Separator();
}

// A subclass overrides the kinds it supports; every other kind returns the not-implemented
// message.
std::string BuiltinIQProc::process(const ExtractedIQ &, FileOutput &) {
    return NOT_IMPLEMENTED;
}
std::string BuiltinIQProc::process(const ExtractedIQ &, PlotMat32FC1Output &) {
    return NOT_IMPLEMENTED;
}
std::string BuiltinIQProc::process(const ExtractedIQ &, Plot2DDoubleOutput &) {
    return NOT_IMPLEMENTED;
}
std::string BuiltinIQProc::process(const ExtractedIQ &, Plot2DFloatOutput &) {
    return NOT_IMPLEMENTED;
}
std::string BuiltinIQProc::process(const ExtractedIQ &, AudioOutput &) {
    return NOT_IMPLEMENTED;
}
std::string BuiltinIQProc::process(const ExtractedIQ &) {
    return NOT_IMPLEMENTED;
}

} // namespace zelvane
