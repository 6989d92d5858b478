// The IQ processor interface and the records a processor reads and writes; built into the program today, kept in
// the plug-in headers so that a processor library could be built against it. The plot image record is an OpenCV
// matrix, so a processor that fills it links OpenCV's core; nothing else here needs a library.
//
// Threads: the IQ processing handler of a view constructs a processor and calls its naming, extra-field and
// settings operations on the GUI thread, and `get_sink_type` and `process` on its processing worker, one request at
// a time; a processor whose `process` reads settings that the GUI thread changes guards them itself. The records
// belong to the handler: a processor reads and writes them only inside `process`.
#pragma once

#include "zelvane_plugins/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane_plugins {

// The kind of output a processor produces, and so the sink that consumes it. Values outside 0..5 are invalid.
enum SinkType : int { none = 0, audio = 1, plot_2D_float = 2, plot_2D_double = 3, plot_mat_32fc1 = 4, file = 5 };

inline bool is_valid_sink_type(int type) {
    return type >= none && type <= file;
}

using IQSamples = std::vector<std::complex<float>>;

// Complex baseband IQ of a requested band: frequency 0 is `centre_freq`, and `freq_min`..`freq_max` spans the whole
// sample rate. The extraction always fills two channels (polarisations X, Y) of equal length.
struct ExtractedIQ {
    double time_min = 0.0;
    double time_max = 0.0;
    double freq_min = 0.0;
    double freq_max = 0.0;
    std::vector<IQSamples> channels;
    double sample_rate = 0.0; // freq_max - freq_min
    double centre_freq = 0.0;
    zelvane::PrecTime start_time; // time_min
    bool valid = false;           // true only after a complete, successful extraction
};

struct AudioOutput {
    std::vector<IQSamples> channels;
};

struct FileOutput {
    std::vector<IQSamples> channels;
};

// No built-in processor fills the plot records and no built-in sink reads them.
struct Plot2DFloatOutput {
    int64_t id = 0;
    int64_t flags = 0;
    std::string title;
    std::string x_label;
    std::string y_label;
    int64_t count = 0;
    std::vector<float> x;
    std::vector<float> y;
};

struct Plot2DDoubleOutput {
    int64_t id = 0;
    int64_t flags = 0;
    std::string title;
    std::string x_label;
    std::string y_label;
    int64_t count = 0;
    std::vector<double> x;
    std::vector<double> y;
};

struct PlotMat32FC1Output : Plot2DFloatOutput {
    cv::Mat image; // CV_32FC1
};

// A processor turns extracted IQ into one output record of the kind get_sink_type names. The handler calls only
// the `process` overload that matches it; every `process` returns an error text, empty on success. `dirty` is set by
// the processor when its settings change and cleared by the handler after each call of `process`. The order of the
// virtual functions is the interface's layout and must not change.
class IQProcIface {
public:
    bool dirty = false;

    virtual const char *get_name() = 0;
    virtual int get_sink_type() = 0;
    virtual const char *get_description() = 0;
    virtual bool has_settings() = 0;
    virtual std::vector<std::string> get_extra_fields() = 0;
    virtual void set_extra_field(const std::string &name, const std::string &value) = 0;
    virtual ~IQProcIface() = default;
    virtual void on_extra_fields_set() = 0;
    virtual void show_settings() = 0;
    virtual void reload_config(const std::string &path) = 0;
    virtual void save_config() = 0;
    virtual std::string process(const ExtractedIQ &in, FileOutput &out) = 0;
    virtual std::string process(const ExtractedIQ &in, PlotMat32FC1Output &out) = 0;
    virtual std::string process(const ExtractedIQ &in, Plot2DDoubleOutput &out) = 0;
    virtual std::string process(const ExtractedIQ &in, Plot2DFloatOutput &out) = 0;
    virtual std::string process(const ExtractedIQ &in, AudioOutput &out) = 0;
    virtual std::string process(const ExtractedIQ &in) = 0;
};

} // namespace zelvane_plugins
