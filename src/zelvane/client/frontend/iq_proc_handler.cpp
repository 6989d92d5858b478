// The request thread, the processing worker and the GUI side of the raw-data processing of one view.
#include "zelvane/client/frontend/iq_proc_handler.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"
#include "zelvane/client/frontend/iq_proc_sinks/file_sink.h"
#include "zelvane/client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "zelvane/client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "zelvane/client/frontend/view/iq_assembler.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <utility>

namespace zelvane {

using namespace zelvane_plugins;

namespace {

// `dirty` is a plain bool of the plug-in layout, raised on the GUI thread and read and cleared here on the
// handler's threads; the handler's own accesses are atomic.
bool is_dirty(bool &flag) {
    return std::atomic_ref<bool>(flag).load();
}
void clear_dirty(bool &flag) {
    std::atomic_ref<bool>(flag).store(false);
}

std::vector<std::shared_ptr<IQProcIface>> builtin_procs() {
    return {std::make_shared<NaturalAudioProc>(), std::make_shared<NoopFileProc>()};
}

const char *const STOPPING_EARLY = "Stopping early as requested";

} // namespace

IQProcHandler::IQProcHandler(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection)
    : IQProcHandler(backend, collection, builtin_procs(), std::make_unique<AudioSink>(),
                    std::make_unique<FileSink>(collection)) {}

IQProcHandler::IQProcHandler(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection,
                             std::vector<std::shared_ptr<IQProcIface>> proc_list, std::unique_ptr<SinkBase> audio_out,
                             std::unique_ptr<SinkBase> file_out)
    : logger(get_child_logger("IQProcHandler", collection->basename())), backend_client(std::move(backend)),
      collect_id(collection->basename()), audio_sink(std::move(audio_out)), file_sink(std::move(file_out)) {
    assembler = std::make_shared<IQAssembler>(backend_client, collect_id, "proc", Config::config_struct());
    for (const auto &proc : proc_list) {
        procs[proc->get_name()] = proc;
    }
    for (const auto &[name, proc] : procs) {
        for (const auto &field : proc->get_extra_fields()) {
            if (field == "collect_id") {
                proc->set_extra_field("collect_id", collect_id);
            } else {
                logger->warn("Unknown extra field: {}", field);
            }
        }
        proc->on_extra_fields_set();
    }
    if (!proc_list.empty()) {
        active_proc = proc_list.back();
        const int type = active_proc->get_sink_type();
        if (!is_valid_sink_type(type)) {
            logger->critical("DEVELOPER ERROR");
        } else if (type == audio || type == file) {
            active_sink = sink_for_type(type);
        } else {
            logger->critical("IMPLEMENT ME");
        }
        last_name = requested_name = active_proc->get_name();
    }
    request_thread = std::thread([this] { request_handler(); });
}

IQProcHandler::~IQProcHandler() {
    logger->debug("~IQProcHandler");
    stop_requested = true;
    assembler->request_stop();
    assembler->join();
    join();
}

bool IQProcHandler::enough_memory(const PortalBounds &bounds) {
    return assembler->enough_memory(bounds);
}

bool IQProcHandler::short_enough(const PortalBounds &bounds) {
    return assembler->short_enough(bounds);
}

void IQProcHandler::request_proc(const PortalBounds &bounds, const std::string &proc_name) {
    logger->debug("request_proc {}", bounds.to_string());
    {
        std::lock_guard lock(state_mutex);
        // A stop that the request thread has not seen yet came before this request: it cancels the run before, here
        // and now, so that it neither cancels this request nor is lost, and this request finds the handler idle.
        if (stop_requested.exchange(false)) {
            logger->debug("request_proc: Stop requested before");
            cancel_run();
        }
        requested_bounds = std::make_shared<PortalBounds>(bounds);
        requested_name = proc_name;
        request_flag = true;
    }
    state_cv.notify_all();
}

size_t IQProcHandler::get_num_procs() const {
    return procs.size();
}

const char *IQProcHandler::get_proc_name(size_t index) const {
    return index < procs.size() ? std::next(procs.begin(), static_cast<std::ptrdiff_t>(index))->second->get_name() : "";
}

const char *IQProcHandler::get_proc_description(size_t index) const {
    return index < procs.size()
               ? std::next(procs.begin(), static_cast<std::ptrdiff_t>(index))->second->get_description()
               : "";
}

void IQProcHandler::show_proc_settings(size_t index) {
    bool open = true;
    if (!ImGui::BeginPopupModal("Settings##iq_proc_popup", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    if (index < procs.size()) {
        const auto &proc = std::next(procs.begin(), static_cast<std::ptrdiff_t>(index))->second;
        proc->show_settings();
        const int type = proc->get_sink_type();
        if (type == audio || type == file) {
            if (SinkBase *sink = sink_for_type(type)) {
                sink->show_settings();
            }
        } else if (type == plot_2D_float || type == plot_2D_double || type == plot_mat_32fc1) {
            logger->critical("IMPLEMENT ME");
        } else if (type != none) {
            logger->error("DEVELOPER ERROR: missing sink type in show_proc_settings");
        }
    }
    ImGui::EndPopup();
}

int IQProcHandler::get_popup_flags() {
    std::lock_guard lock(sink_mutex);
    return active_sink ? active_sink->get_popup_flags() : AUTO_RESIZE_FLAGS;
}

void IQProcHandler::show_status() {
    const Status status = get_status();
    if (status.state == PROCESSING) {
        ImGui::Text("preparing raw data %c", spinner_char());
        if (ImGui::Button("Cancel")) {
            request_stop();
            ImGui::CloseCurrentPopup();
        }
        return;
    }
    if (status.state == FAILED) {
        ImGui::Text("Raw data processing failed: %s", status.message.c_str());
        return;
    }
    if (status.state == DONE) {
        ImGui::TextUnformatted("Raw data processed successfully.");
    }
    // The sinks live as long as the handler, so the pointer stays valid after the lock.
    if (SinkBase *sink = get_active_sink()) {
        sink->show_output();
    } else {
        ImGui::TextUnformatted("No output active");
    }
}

void IQProcHandler::stop() {
    request_stop();
    std::lock_guard lock(sink_mutex);
    if (active_sink) {
        active_sink->stop();
    }
}

void IQProcHandler::request_stop() {
    {
        std::lock_guard lock(state_mutex);
        stop_requested = true;
        // The worker sees the cancel from now on, not only once the request thread has woken: a run cancelled before
        // it reaches its sink never feeds it.
        if (current_run) {
            current_run->cancelled = true;
        }
    }
    state_cv.notify_all();
}

void IQProcHandler::join() {
    {
        std::lock_guard lock(state_mutex);
        stop_requested = true;
        exit_requested = true;
    }
    state_cv.notify_all();
    assembler->wake_waiters();
    // The request thread owns the worker until it ends; only then is the worker ours to join.
    if (request_thread.joinable()) {
        request_thread.join();
    }
    if (worker.joinable()) {
        worker.join();
    }
}

void IQProcHandler::reload_config() {
    std::string share_path;
    {
        auto lock = Config::lock_record();
        share_path = Config::config_struct()->share_path;
    }
    const std::filesystem::path explorer = std::filesystem::path(share_path) / "plugins" / "explorer";
    const std::filesystem::path sinks_dir = explorer / "iq_sinks" / "config";
    std::filesystem::create_directories(sinks_dir);
    for (SinkBase *sink : {audio_sink.get(), file_sink.get()}) {
        if (sink) {
            sink->reload_config((sinks_dir / fmt::format("{}.yaml", sink->get_name())).string());
        }
    }
    const std::filesystem::path procs_dir = explorer / "iq_procs" / "config";
    std::filesystem::create_directories(procs_dir);
    for (const auto &[name, proc] : procs) {
        proc->reload_config((procs_dir / fmt::format("{}.yaml", name)).string());
    }
}

IQProcHandler::Status IQProcHandler::get_status() {
    std::lock_guard lock(state_mutex);
    return {state, message, state_changes};
}

IQProcHandler::Status IQProcHandler::wait_until_settled(int64_t timeout_ms) {
    std::unique_lock lock(state_mutex);
    state_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return state != PROCESSING && !request_flag && !stop_requested; });
    return {state, message, state_changes};
}

SinkBase *IQProcHandler::get_active_sink() {
    std::lock_guard lock(sink_mutex);
    return active_sink;
}

void IQProcHandler::request_handler() {
    logger->debug("request_handler");
    std::unique_lock lock(state_mutex);
    for (;;) {
        state_cv.wait(lock, [this] { return exit_requested || stop_requested || request_flag; });
        if (exit_requested) {
            logger->debug("request_handler: Exit requested");
            break;
        }
        // A request is looked at before a stop: request_proc takes in any stop that came before it, so a stop seen
        // together with a request came after it and cancels it.
        if (request_flag.exchange(false)) {
            try {
                accept_request(lock);
            } catch (const std::exception &e) {
                // Nothing but the exit may end this thread.
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                logger->error("request_handler: {}", e.what());
                set_state(FAILED, e.what());
            }
        }
        if (stop_requested.exchange(false)) {
            logger->debug("request_handler: Stop requested");
            cancel_run();
        }
        // Also a dropped or kept request has been dealt with; waiters on a settled handler look at the flags.
        state_cv.notify_all();
    }
    if (current_run) {
        current_run->cancelled = true;
    }
    lock.unlock();
    if (worker.joinable()) {
        worker.join();
    }
}

void IQProcHandler::accept_request(std::unique_lock<std::mutex> &lock) {
    if (state == PROCESSING) {
        logger->debug("request_handler: Process already in progress, cannot interrupt");
        return;
    }
    if (!requested_bounds) {
        set_state(FAILED, "Requested bounds empty");
        return;
    }
    if (procs.find(requested_name) == procs.end()) {
        logger->debug("request_handler: Failed to find proc {}", requested_name);
        set_state(FAILED, fmt::format("Failed to find proc {}", requested_name));
        return;
    }
    // Only a finished run is kept: after a failure or a cancel the same request runs again.
    if (last_run_done && last_bounds && requested_bounds->identical(*last_bounds) && requested_name == last_name &&
        !is_dirty_now()) {
        logger->debug("Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun");
        return;
    }
    last_bounds = requested_bounds;
    last_name = requested_name;
    last_run_done = false;
    auto run = std::make_shared<Run>();
    run->bounds = requested_bounds;
    run->proc_name = requested_name;
    current_run = run;
    set_state(PROCESSING, "");

    lock.unlock();
    if (worker.joinable()) {
        worker.join();
    }
    lock.lock();
    if (exit_requested || stop_requested || run->cancelled) {
        // The exit, or a cancel that came while the previous worker ended: nothing to start. The caller deals with
        // a flag next.
        return;
    }
    worker = std::thread([this, run] { proc_worker(run); });
}

void IQProcHandler::cancel_run() {
    if (current_run) {
        current_run->cancelled = true;
    }
    set_state(IDLE, "");
}

bool IQProcHandler::is_dirty_now() {
    if (active_proc && is_dirty(active_proc->dirty)) {
        return true;
    }
    std::lock_guard lock(sink_mutex);
    return active_sink && is_dirty(active_sink->dirty);
}

SinkBase *IQProcHandler::sink_for_type(int type) {
    if (type == audio) {
        return audio_sink.get();
    }
    if (type == file) {
        return file_sink.get();
    }
    return nullptr;
}

void IQProcHandler::set_active_sink(SinkBase *sink) {
    std::lock_guard lock(sink_mutex);
    active_sink = sink;
}

bool IQProcHandler::should_stop(const Run &run) const {
    return run.cancelled || exit_requested;
}

void IQProcHandler::set_state(int new_state, const std::string &new_message) {
    state = new_state;
    message = new_message;
    ++state_changes;
    state_cv.notify_all();
}

void IQProcHandler::publish(const Run &run, int new_state, const std::string &new_message) {
    std::lock_guard lock(state_mutex);
    if (run.cancelled) {
        // The handler went back to idle when the run was cancelled; its late outcome is not shown.
        logger->debug("proc_worker: Cancelled run ended: {} {}", new_state, new_message);
        return;
    }
    if (new_state == DONE) {
        last_run_done = true;
    }
    set_state(new_state, new_message);
}

void IQProcHandler::stop_outcome(Run &run) {
    logger->debug("proc_worker: Stop requested");
    publish(run, FAILED, STOPPING_EARLY);
}

void IQProcHandler::proc_worker(std::shared_ptr<Run> run) {
    logger->debug("proc_worker");
    try {
        run_proc(*run);
    } catch (const std::exception &e) {
        logger->error("proc_worker: {}", e.what());
        publish(*run, FAILED, e.what());
    }
}

void IQProcHandler::run_proc(Run &run) {
    assembler->request_assemble_bounds(*run.bounds);
    int assembly = IQAssembler::REQUESTED;
    for (;;) {
        // A cancelled run still waits for its assembly, which cannot be interrupted and would otherwise hold the
        // next run's assembly back; only the exit leaves at once.
        if (exit_requested) {
            return stop_outcome(run);
        }
        // Woken by the assembler when its state changes, and by join() for the exit.
        const auto waited_from = std::chrono::steady_clock::now();
        assembly = assembler->wait_for_assembly([this] { return exit_requested.load(); }, ASSEMBLY_WAIT_MS);
        if (std::chrono::steady_clock::now() - waited_from >= std::chrono::milliseconds(ASSEMBLY_WAIT_MS)) {
            // A long assembly, or a wake-up that never came: the log tells them apart from a prompt hand-over.
            logger->debug("proc_worker: Waited the whole {} ms for the assembly", ASSEMBLY_WAIT_MS);
        }
        if (assembly != IQAssembler::REQUESTED) {
            break;
        }
    }
    logger->debug("assembler not in progress");
    if (assembly == IQAssembler::FAILED || run.cancelled) {
        assembler->release_completed_plane();
    }
    if (run.cancelled) {
        return stop_outcome(run);
    }
    if (assembly == IQAssembler::FAILED) {
        logger->debug("assembler failed");
        return publish(run, FAILED, "Failed to assemble IQ data");
    }

    logger->debug("extract iq...");
    assembler->extract(*run.bounds, extracted, EXTRACT_TIMEOUT_MS);
    if (!extracted.valid) {
        logger->debug("extract iq failed");
        return publish(run, FAILED, "Failed to extract IQ data");
    }
    if (should_stop(run)) {
        return stop_outcome(run);
    }

    logger->debug("get processor name...");
    std::shared_ptr<IQProcIface> proc;
    {
        std::lock_guard lock(state_mutex);
        const auto found = procs.find(run.proc_name);
        active_proc = found == procs.end() ? nullptr : found->second;
        proc = active_proc;
    }
    if (!proc) {
        const std::string text = fmt::format("Failed to find proc {}", run.proc_name);
        logger->debug(text);
        return publish(run, FAILED, text);
    }
    logger->debug("Found processor {}", run.proc_name);
    if (should_stop(run)) {
        return stop_outcome(run);
    }

    logger->debug("Trying to execute processor...");
    active_sink_type = proc->get_sink_type();
    // Cleared before the processor runs, so that a setting changed meanwhile still makes the next request run.
    clear_dirty(proc->dirty);
    std::string error;
    switch (active_sink_type) {
    case none:
        logger->debug("none processor...");
        error = proc->process(extracted);
        break;
    case audio:
        logger->debug("audio processor...");
        error = proc->process(extracted, audio_output);
        break;
    case plot_2D_float:
        logger->debug("plot_2D float processor...");
        error = proc->process(extracted, plot_2d_float_output);
        break;
    case plot_2D_double:
        logger->debug("plot_2D double processor...");
        error = proc->process(extracted, plot_2d_double_output);
        break;
    case plot_mat_32fc1:
        logger->debug("plot_mat 32fc1 processor...");
        error = proc->process(extracted, plot_mat_output);
        break;
    case file:
        logger->debug("file processor...");
        error = proc->process(extracted, file_output);
        break;
    default:
        logger->debug("unsupported processor...");
        return publish(run, FAILED, "Active proc did not specify a valid sink_type: PROC");
    }
    logger->debug("processor error: |{}|", error);
    if (!error.empty()) {
        return publish(run, FAILED, error);
    }
    if (should_stop(run)) {
        return stop_outcome(run);
    }

    logger->debug("Trying to sink processor output...");
    SinkBase *sink = sink_for_type(active_sink_type);
    if (sink) {
        // Cleared before the ingest, so that a setting changed meanwhile still makes the next request run.
        clear_dirty(sink->dirty);
    }
    switch (active_sink_type) {
    case none:
        break;
    case audio:
        if (sink) {
            sink->ingest(audio_output, extracted);
        }
        break;
    case file:
        if (sink) {
            sink->ingest(file_output, run.bounds.get(), run.proc_name);
        }
        break;
    case plot_2D_float:
    case plot_2D_double:
    case plot_mat_32fc1:
        logger->critical("IMPLEMENT ME");
        break;
    default:
        set_active_sink(nullptr);
        return publish(run, FAILED, "Active proc did not specify a valid sink_type: SINK");
    }
    if ((active_sink_type == audio || active_sink_type == file) && !sink) {
        logger->warn("No sink for sink type {}", active_sink_type);
    }
    const std::string sink_error = sink ? sink->get_ingest_error() : std::string();
    {
        std::lock_guard lock(sink_mutex);
        active_sink = sink;
        if (sink) {
            // A run cancelled while the sink took its output leaves nothing playing.
            if (run.cancelled) {
                sink->stop();
            }
        }
    }
    if (!sink_error.empty()) {
        // The sink stays active, so that its panel shows its own state; a failed run is never kept.
        logger->debug("sink error: |{}|", sink_error);
        return publish(run, FAILED, sink_error);
    }
    publish(run, DONE, "");
}

} // namespace zelvane
