// The processor that hands the IQ on unchanged for playback; the audio sink turns it into sound.
// Threads: as every processor, see the plug-in interface.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/builtin_iq_proc.h"

namespace zelvane {

class NaturalAudioProc : public BuiltinIQProc {
public:
    NaturalAudioProc();

    const char *get_name() override { return "com.zelvane.iq_proc.natural_audio"; }
    int get_sink_type() override { return zelvane_plugins::audio; }
    const char *get_description() override {
        return "Natural Audio.\nEquivalent to Single Sideband Amplitude Modulation (SSB AM).";
    }
    bool has_settings() override { return true; }

    using BuiltinIQProc::process;
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::AudioOutput &out) override;
};

} // namespace zelvane
