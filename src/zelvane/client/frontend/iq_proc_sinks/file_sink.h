// The sink that writes extracted IQ to disk: one raw complex-float file, or a SigMF recording (samples and JSON
// metadata), named by the collection's description and the time or by a stem the user typed.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/sink_base.h"
#include "zelvane/common/gui/directory_picker.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class ZelCollection;
struct ConfigStruct;

// The settings of one write, copied under the sink's lock so that a choice made on the GUI thread while an ingest
// runs reaches the next ingest whole, never half of this one.
struct FileSinkSettings {
    size_t filetype_index = 0;
    std::string filetype = "sigmf";
    std::string output_dir;
    size_t pattern_index = 0;
    std::string pattern = "auto";
    size_t endian_index = 1;
    std::string endian = "little";
    int byte_order = 1; // 0 big, 1 little: the order actually written
    std::string output_stem;
    size_t layout_index = 0;
    std::string layout = "interleaved";
};

// Threads: `ingest` runs on the handler's processing worker; the panels, reload_config and save_config on the GUI
// thread. The settings live under one mutex (see FileSinkSettings); `state` is atomic. No file stays open between
// ingests, and every file is written whole or not at all (a temporary file renamed into place).
class FileSink : public SinkBase {
public:
    static constexpr int NATIVE_BYTE_ORDER = 1; // little
    static const std::array<const char *, 3> ENDIANS;
    static const std::array<const char *, 2> FILETYPES;
    static const std::array<const char *, 1> LAYOUTS;
    static const std::array<const char *, 2> PATTERNS;

    enum State : int { NOT_STARTED = 0, IN_PROGRESS = 1, COMPLETE = 2, FAILED = 3 };

    explicit FileSink(std::shared_ptr<ZelCollection> collection);

    const char *get_name() override { return "com.zelvane.iq_sink.file_sink"; }
    // Missing or broken file: the warning "Failed to reload config: {}" and the defaults of a failed load.
    void reload_config(const std::string &path) override;
    void show_settings() override;
    void show_output() override;
    void stop() override {}
    int get_popup_flags() override;
    void ingest(const Plot2DFloatOutput &) override {}
    void ingest(const Plot2DDoubleOutput &) override {}
    void ingest(const PlotMat32FC1Output &) override {}
    void ingest(const FileOutput &out, const zelvane_plugins::PortalBounds *bounds,
                const std::string &proc_name) override;
    void ingest(const AudioOutput &, const ExtractedIQ &) override {}
    // Throws std::runtime_error when the file cannot be written.
    void save_config(const std::string &path) override;
    // The reason of the last failed ingest ("Error occurred during generate: ..." for a write that failed).
    std::string get_ingest_error() override;

    // "Valid", or why the typed stem cannot name a file.
    std::string validate_output_stem() const;
    // True when the output was written; the file names come from the current settings.
    bool write_cf32(const std::vector<zelvane_plugins::IQSamples> &channels);
    bool write_sigmf(const std::vector<zelvane_plugins::IQSamples> &channels,
                     const zelvane_plugins::PortalBounds *bounds, const std::string &proc_name);
    // One row of n samples with 2 x nchans float channels (re, im of channel 0, re, im of channel 1, ...) in the
    // byte order of the settings.
    cv::Mat to_interleaved(const std::vector<zelvane_plugins::IQSamples> &channels) const;

    int get_state() const { return state.load(); }
    FileSinkSettings settings() const;
    // Choices by their text, as the settings panel makes them; false (and nothing changed) for a text not in the
    // list. They do not save the settings file.
    bool set_filetype(const std::string &value);
    bool set_pattern(const std::string &value);
    bool set_endian(const std::string &value);
    bool set_layout(const std::string &value);
    void set_output_dir(const std::string &value);
    void set_output_stem(const std::string &value);

    // The stem of the automatic pattern: "<description>_<local time %Y%m%d_%H%M%S>", made safe as one file name
    // inside the output directory (no path separators, control characters or "..") and short enough for the
    // longest suffix to fit a file name.
    static std::string auto_stem(const std::string &description, std::time_t now);
    // SigMF's date-time of Unix seconds: "YYYY-MM-DDTHH:MM:SS[.ffffff]Z", UTC, the fraction kept (to the
    // microsecond, trailing zeros dropped). Empty for a time the C library cannot convert.
    static std::string sigmf_datetime(double seconds);

private:
    void set_failed_load_defaults();
    bool write_cf32(const FileSinkSettings &s, const std::vector<zelvane_plugins::IQSamples> &channels);
    bool write_sigmf(const FileSinkSettings &s, const std::vector<zelvane_plugins::IQSamples> &channels,
                     const zelvane_plugins::PortalBounds *bounds, const std::string &proc_name);
    cv::Mat to_interleaved(const FileSinkSettings &s, const std::vector<zelvane_plugins::IQSamples> &channels) const;
    static std::string validate_output_stem(const FileSinkSettings &s);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> config;
    std::shared_ptr<ZelCollection> collection;
    std::atomic<int> state{NOT_STARTED};
    std::mutex error_mutex;
    std::string ingest_error; // under error_mutex
    std::string write_error;  // why the last write failed; the ingest's thread only
    mutable std::mutex settings_mutex;
    FileSinkSettings current;
    std::string config_path;
    DirectoryPicker directory_browser{"Select Directory##file_sink"};
    // The GUI's editing copies of the two text fields (ImGui writes into fixed buffers).
    std::array<char, 3840> output_dir_edit{};
    std::array<char, 256> output_stem_edit{};
};

// Reverses the four bytes of every float of a 32-bit float image (assertion "CV_MAT_DEPTH(mat->type()) == CV_32F"
// for any other depth).
void change_endianness(cv::Mat *mat);

} // namespace zelvane
