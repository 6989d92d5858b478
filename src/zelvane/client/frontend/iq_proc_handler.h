// The raw-data processing of one open view: a request thread accepts requests from the GUI and starts one
// processing worker per accepted request, which assembles and extracts the IQ of the request's bounds, runs the
// chosen processor and hands its output to the sink of the processor's kind.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/sink_base.h"
#include "zelvane_plugins/iq_proc_iface.h"
#include "zelvane_plugins/portal_bounds.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class IQAssembler;
class ZelCollection;

// Threads and who may call what:
// - The GUI thread (the view's overlay renderer) constructs, calls every public operation and destroys.
// - The request thread lives from the constructor to join(). It sleeps on `state_cv` until a request, a stop or
//   the exit arrives; it never polls.
// - At most one processing worker exists at a time. The request thread joins the previous one before it starts the
//   next; join() joins the request thread and then the last worker.
// Cancel: stop() (or "Cancel" in the status panel) returns the handler to idle at once. The worker of the cancelled
// run ends at its next check (when its IQ assembly has ended, which cannot be interrupted, after the extraction,
// before the processor and before the sink) and never publishes its outcome over the idle state. A cancel always
// ends the run before it, and a request after it always runs, however quickly the two follow each other; so does any
// request after a failed run (a sink that could not take the output fails the run too). Only a request identical to
// the last successful run (same six limits, same processor, neither the processor's nor the sink's settings changed)
// keeps that run's result instead of running again.
class IQProcHandler {
public:
    // Handler states.
    static constexpr int IDLE = 0, PROCESSING = 1, DONE = 2, FAILED = 3;
    // How long an extraction waits for an assembled plane.
    static constexpr int64_t EXTRACT_TIMEOUT_MS = 10000;
    // The longest sleep of the worker between two looks at its assembly; a change of the assembly wakes it at once.
    static constexpr int64_t ASSEMBLY_WAIT_MS = 1000;
    // ImGui's always-auto-resize window flag, the popup flags when no sink is active.
    static constexpr int AUTO_RESIZE_FLAGS = 64;

    struct Status {
        int state = IDLE;
        std::string message;
        uint64_t changes = 0; // how often the state was set so far
    };

    // The built-in processors and both sinks. The collection must be loaded in the backend (the assembler's lookup
    // throws std::out_of_range otherwise).
    IQProcHandler(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection);
    // The given processors (in place of the built-in ones) and sinks; a null sink leaves its kind without one.
    IQProcHandler(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection,
                  std::vector<std::shared_ptr<zelvane_plugins::IQProcIface>> proc_list,
                  std::unique_ptr<SinkBase> audio_out, std::unique_ptr<SinkBase> file_out);
    ~IQProcHandler();
    IQProcHandler(const IQProcHandler &) = delete;
    IQProcHandler &operator=(const IQProcHandler &) = delete;

    // Asked before a request; a false answer shows "Not Enough Memory" or "Too Much Data" instead.
    bool enough_memory(const zelvane_plugins::PortalBounds &bounds);
    bool short_enough(const zelvane_plugins::PortalBounds &bounds);

    // Hands a request to the request thread. One that arrives while a run is in progress is dropped; a cancel made
    // before it (even one the request thread has not seen yet) ends that run first, so the request runs.
    void request_proc(const zelvane_plugins::PortalBounds &bounds, const std::string &proc_name);

    // The processors in name order; an index past the list gives the empty text.
    size_t get_num_procs() const;
    const char *get_proc_name(size_t index) const;
    const char *get_proc_description(size_t index) const;

    // The body of the modal popup "Settings##iq_proc_popup": the processor's settings, then those of its sink.
    void show_proc_settings(size_t index);
    // Window flags of the popup "Processing Raw Data": the active sink's, else always auto-resize.
    int get_popup_flags();
    // The body of the popup "Processing Raw Data".
    void show_status();

    // "Close": request_stop, and the active sink's output stops.
    void stop();
    // Cancels a run in progress; the handler goes idle (also after a finished run).
    void request_stop();
    // Ends the request thread and the worker and joins them; the handler takes no requests afterwards.
    void join();

    // Creates the settings folders of the sinks and processors under the configured share path and reloads each
    // one's "<id>.yaml" (a missing file gives the defaults). Throws the file-system error of a folder that cannot be
    // created.
    void reload_config();

    Status get_status();
    // Waits up to `timeout_ms` until no request or stop is pending and `state` is not PROCESSING; returns the
    // status then.
    Status wait_until_settled(int64_t timeout_ms);
    SinkBase *get_active_sink();

private:
    // One accepted request; the worker reads only its own run.
    struct Run {
        std::shared_ptr<zelvane_plugins::PortalBounds> bounds;
        std::string proc_name;
        std::atomic<bool> cancelled{false};
    };

    void request_handler();
    // Run with `state_mutex` held: accept_request on the request thread, which releases the lock while it joins the
    // previous worker; cancel_run there and in request_proc.
    void accept_request(std::unique_lock<std::mutex> &lock);
    void cancel_run();
    void proc_worker(std::shared_ptr<Run> run);
    void run_proc(Run &run);
    bool should_stop(const Run &run) const;
    void stop_outcome(Run &run);
    // With `state_mutex` held: the new state and message, counted and notified.
    void set_state(int new_state, const std::string &new_message);
    // Publishes a run's outcome unless the run was cancelled meanwhile.
    void publish(const Run &run, int new_state, const std::string &new_message);
    bool is_dirty_now();
    SinkBase *sink_for_type(int type);
    void set_active_sink(SinkBase *sink);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<BaseBackendClient> backend_client;
    std::string collect_id;
    std::shared_ptr<IQAssembler> assembler;
    zelvane_plugins::ExtractedIQ extracted;
    std::mutex state_mutex;
    std::condition_variable state_cv;
    int state = IDLE;
    std::string message;
    uint64_t state_changes = 0;
    std::thread worker;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> exit_requested{false};
    std::thread request_thread;
    std::shared_ptr<zelvane_plugins::PortalBounds> requested_bounds;
    std::string requested_name;
    std::shared_ptr<zelvane_plugins::PortalBounds> last_bounds;
    std::string last_name;
    bool last_run_done = false; // the run of last_bounds and last_name ended DONE
    std::shared_ptr<Run> current_run;
    std::atomic<bool> request_flag{false};
    std::map<std::string, std::shared_ptr<zelvane_plugins::IQProcIface>> procs;
    std::shared_ptr<zelvane_plugins::IQProcIface> active_proc;
    int active_sink_type = zelvane_plugins::none;
    zelvane_plugins::AudioOutput audio_output;
    std::mutex sink_mutex;
    SinkBase *active_sink = nullptr;
    std::unique_ptr<SinkBase> audio_sink;
    std::unique_ptr<SinkBase> file_sink;
    zelvane_plugins::Plot2DFloatOutput plot_2d_float_output;
    zelvane_plugins::Plot2DDoubleOutput plot_2d_double_output;
    zelvane_plugins::PlotMat32FC1Output plot_mat_output;
    zelvane_plugins::FileOutput file_output;
};

} // namespace zelvane
