// Natural audio: the IQ as it is, for the audio sink's single-sideband shift into the audible band.
#include "zelvane/client/frontend/iq_proc_sinks/natural_audio_proc.h"

namespace zelvane {

NaturalAudioProc::NaturalAudioProc() : BuiltinIQProc("NaturalAudioProc", "Natural Audio Settings") {}

std::string NaturalAudioProc::process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::AudioOutput &out) {
    return copy_iq_channels(in, out.channels);
}

} // namespace zelvane
