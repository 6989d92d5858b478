// The audio sink's save path: until the WebM writer is part of the program, the dialog says so and closes.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"

#include <imgui.h>

namespace zelvane {

void AudioSink::show_save_dialog() {
    ImGui::TextUnformatted("Saving to .webm is not available in this build.");
    if (ImGui::Button("Close")) {
        stop_save();
        ImGui::CloseCurrentPopup();
    }
}

void AudioSink::stop_save() {
    if (save_thread && save_thread->joinable()) {
        save_thread->join();
    }
    save_thread.reset();
    export_progress = 0.0f;
    export_done = false;
}

} // namespace zelvane
