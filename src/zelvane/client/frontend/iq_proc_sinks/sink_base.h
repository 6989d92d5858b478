// The interface of the sinks that play or write what an IQ processor produced.
#pragma once

#include "zelvane_plugins/iq_proc_iface.h"
#include "zelvane_plugins/portal_bounds.h"

#include <string>

namespace zelvane {

using zelvane_plugins::AudioOutput;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::FileOutput;
using zelvane_plugins::Plot2DDoubleOutput;
using zelvane_plugins::Plot2DFloatOutput;
using zelvane_plugins::PlotMat32FC1Output;

// `ingest` runs on the handler's processing worker; show_settings, show_output, get_popup_flags and stop on the GUI
// thread. A sink that shares data between the two guards it itself. Every sink implements every `ingest`; those for
// kinds it does not consume do nothing. `dirty` is raised by the sink's settings and cleared by the handler before
// each ingest. The order of the virtual functions is the interface's layout and must not change; new ones go last.
class SinkBase {
public:
    bool dirty = false;

    virtual ~SinkBase() = default;
    virtual const char *get_name() = 0;
    virtual void reload_config(const std::string &path) = 0;
    virtual void show_settings() = 0;
    virtual void show_output() = 0;
    virtual void stop() = 0;
    virtual int get_popup_flags() = 0;
    virtual void ingest(const Plot2DFloatOutput &out) = 0;
    virtual void ingest(const Plot2DDoubleOutput &out) = 0;
    virtual void ingest(const PlotMat32FC1Output &out) = 0;
    // `bounds` is the request's extent and may be null.
    virtual void ingest(const FileOutput &out, const zelvane_plugins::PortalBounds *bounds,
                        const std::string &proc_name) = 0;
    virtual void ingest(const AudioOutput &out, const ExtractedIQ &iq) = 0;
    virtual void save_config(const std::string &path) = 0;
    // Why the last `ingest` could not take its output, or the empty text after a success. Asked by the handler on
    // the processing worker right after each ingest, so that a sink's failure never reads as a finished run.
    virtual std::string get_ingest_error() { return {}; }
};

} // namespace zelvane
