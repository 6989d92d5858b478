// What the processors built into the program share: the channel copy, and "not implemented" for every other kind.
#pragma once

#include "zelvane_plugins/iq_proc_iface.h"

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

// Copies the channels of `in` unchanged into `out` (resized to as many channels). Errors: "No channels in input",
// "Too many channels in input" (more than 2), "No samples in input", "Channels have different number of samples"
// (channels before the odd one stay copied). Nothing is changed for the first three.
std::string copy_iq_channels(const zelvane_plugins::ExtractedIQ &in, std::vector<zelvane_plugins::IQSamples> &out);

class BuiltinIQProc : public zelvane_plugins::IQProcIface {
public:
    bool has_settings() override { return false; }
    std::vector<std::string> get_extra_fields() override { return {}; }
    void set_extra_field(const std::string &, const std::string &) override {}
    void on_extra_fields_set() override {}
    // Draws the heading (and a separator) inside the settings popup; GUI thread.
    void show_settings() override;
    void reload_config(const std::string &) override {}
    void save_config() override {}
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::FileOutput &out) override;
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::PlotMat32FC1Output &out) override;
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::Plot2DDoubleOutput &out) override;
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::Plot2DFloatOutput &out) override;
    std::string process(const zelvane_plugins::ExtractedIQ &in, zelvane_plugins::AudioOutput &out) override;
    std::string process(const zelvane_plugins::ExtractedIQ &in) override;

protected:
    BuiltinIQProc(const char *logger_name, const char *settings_heading);

    std::shared_ptr<spdlog::logger> logger;

private:
    const char *settings_heading;
};

} // namespace zelvane
