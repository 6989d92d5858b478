// Named loggers: the per-program name lists and the shared console sink.
#include "zelvane/common/base/loggers.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace zelvane {
namespace {

// Guards `names`. Where both are held, it is taken before `sinks_lock`, as in
// append_sink_to_listed_loggers.
std::mutex names_mutex;
// Logger names in the order they were appended. The list may hold a name twice, for example when
// the common names are added twice, or a name with no logger (append_logger_name).
std::vector<std::string> names;

// spdlog walks a logger's sink list without a lock, so a sink appended while another thread logs could be met
// half-made. Our loggers walk it under a shared lock instead, and appends take it exclusively. A waiting append
// holds back new walks, so busy logging threads cannot starve it. The depth count lets a sink that logs through
// another of our loggers on the same thread go on without locking twice.
class SinkListLock {
public:
    // New readers also wait while a writer is only waiting, not just while one writes. This is
    // what keeps appends from starving.
    void lock_shared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
        ++readers_;
    }
    // Only a waiting writer cares when the reader count reaches zero, so there is nothing to wake
    // before that.
    void unlock_shared() {
        std::lock_guard lock(mutex_);
        if (--readers_ == 0) {
            changed_.notify_all();
        }
    }
    // writers_waiting_ counts this call from before it waits until it takes the lock, so readers
    // that arrive meanwhile queue behind it.
    void lock() {
        std::unique_lock lock(mutex_);
        ++writers_waiting_;
        changed_.wait(lock, [this] { return !writing_ && readers_ == 0; });
        --writers_waiting_;
        writing_ = true;
    }
    // Wakes both the held-back readers and any other waiting writer; whichever one reacquires
    // mutex_ first goes next.
    void unlock() {
        std::lock_guard lock(mutex_);
        writing_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writing_ = false;
};

SinkListLock sinks_lock;
// This thread's nesting depth of SinkListReader. Without it, a nested read while a writer waits
// would wait on that writer, which in turn waits on this thread's outer read.
thread_local int sinks_lock_depth = 0;

// Scoped shared hold on the sink list. Only the outermost reader on a thread takes and releases
// sinks_lock, and it cannot be copied, so each construction is matched by one destruction.
class SinkListReader {
public:
    SinkListReader() {
        if (sinks_lock_depth++ == 0) {
            sinks_lock.lock_shared();
        }
    }
    ~SinkListReader() {
        if (--sinks_lock_depth == 0) {
            sinks_lock.unlock_shared();
        }
    }
    SinkListReader(const SinkListReader &) = delete;
    SinkListReader &operator=(const SinkListReader &) = delete;
};

// A spdlog logger whose walks of its sink list (writing a message, flushing, cloning) run under
// the shared lock, so they never overlap append_sink_to_listed_loggers.
class GuardedLogger : public spdlog::logger {
public:
    using spdlog::logger::logger;

    // The sink list is read while copying the logger, so the copy is made under the reader lock.
    // The clone is itself a GuardedLogger under the new name, and this method does not register
    // it.
    std::shared_ptr<spdlog::logger> clone(std::string logger_name) override {
        SinkListReader reader;
        auto cloned = std::make_shared<GuardedLogger>(*this);
        cloned->name_ = std::move(logger_name);
        return cloned;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        SinkListReader reader;
        spdlog::logger::sink_it_(msg);
    }
    void flush_() override {
        SinkListReader reader;
        spdlog::logger::flush_();
    }
};

// Appends in the given order and does not check for duplicates.
void append_names(std::initializer_list<const char *> more) {
    std::lock_guard lock(names_mutex);
    for (const char *name : more) {
        names.emplace_back(name);
    }
}

} // namespace

void add_common_logger_names() {
    append_names({"AnonAwsAuth", "AwsLogin", "Config", "Eula", "PluginFactories"});
}

void add_explorer_logger_names() {
    add_common_logger_names();
    append_names({"AwsBackend",
                  "LocalAuth",
                  "HttpAuth",
                  "MockAuth",
                  "ZLSAssembler",
                  "IQAssembler",
                  "PfbResampler",
                  "Mock",
                  "Local",
                  "Http",
                  "Client",
                  "OverlayRenderer",
                  "MockLogin",
                  "LocalLogin",
                  "HttpLogin",
                  "PlaneContent",
                  "Plane",
                  "PlaneBuffer",
                  "IQPlaneContent",
                  "IQPlane",
                  "IQPlaneBuffer",
                  "main",
                  "Portal",
                  "Heckbert",
                  "MajorTick",
                  "TickDimens",
                  "IQProcHandler",
                  "CandidateTagQueue",
                  "SingleCandidateTagBbox",
                  "CandidateTagBbox",
                  "ZoomInTool",
                  "AxesLayer",
                  "ManualTag",
                  "ZoomOutTool",
                  "PanTool",
                  "TagBbox",
                  "NaturalAudioProc",
                  "DebugNoneIQProc",
                  "NoopFileProc",
                  "AudioSink",
                  "FileSink"});
}

void engine_logger_names() {
    add_common_logger_names();
    append_names({"Engine", "EngineProgress", "Stage1Plane", "Stage1", "Stage1Writer", "IQPlane", "IQWriter", "GupHead",
                  "GupRead", "main", "ZelCentral", "Server", "Stage2", "Stage3", "Stage3Writer"});
}

// Every logger made here shares one sink. Loggers pass everything (trace), so the sink's info
// level does the filtering, and set_sink_level(0, ...) can change it later. A name that already
// has a registered logger, including a repeated name in the list, keeps that logger.
void create_loggers() {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    std::lock_guard lock(names_mutex);
    for (const auto &name : names) {
        if (spdlog::get(name)) {
            continue;
        }
        auto logger = std::make_shared<GuardedLogger>(name, console);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
}

// Only sink indexes 0 and 1 are acted on; any other index, or one past a logger's sinks, changes
// nothing. It throws at the first listed name without a logger, after the loggers before it have
// been changed.
void set_sink_level(int sink_index, int level) {
    std::lock_guard lock(names_mutex);
    for (const auto &name : names) {
        auto logger = spdlog::get(name);
        if (!logger) {
            throw std::runtime_error(fmt::format("Logger {} not found", name));
        }
        if (sink_index == 0 || sink_index == 1) {
            auto &sinks = logger->sinks();
            if (static_cast<size_t>(sink_index) < sinks.size()) {
                sinks[static_cast<size_t>(sink_index)]->set_level(static_cast<spdlog::level::level_enum>(level));
            }
        }
    }
}

std::shared_ptr<spdlog::logger> get_logger(const std::string &name) {
    auto logger = spdlog::get(name);
    if (!logger) {
        throw std::runtime_error(fmt::format("Logger {} not found", name));
    }
    return logger;
}

// Example: parent "Plane" with suffix "3" gives "Plane_3". The child lookup, listing and
// registration all run under names_mutex, so two threads asking for the same child get one logger.
// Listing the child lets later sink appends, level changes and clear_loggers reach it.
std::shared_ptr<spdlog::logger> get_child_logger(const std::string &parent_name, const std::string &suffix) {
    auto parent = spdlog::get(parent_name);
    if (!parent) {
        throw std::runtime_error(fmt::format("Parent logger {} not found", parent_name));
    }
    if (suffix.empty()) {
        return parent;
    }
    const std::string child_name = fmt::format("{}_{}", parent_name, suffix);
    std::lock_guard lock(names_mutex);
    if (auto existing = spdlog::get(child_name)) {
        return existing;
    }
    names.push_back(child_name);
    auto child = parent->clone(child_name);
    spdlog::register_logger(child);
    return child;
}

std::vector<std::string> logger_names() {
    std::lock_guard lock(names_mutex);
    return names;
}

void append_logger_name(const std::string &name) {
    std::lock_guard lock(names_mutex);
    names.push_back(name);
}

void append_sink_to_listed_loggers(const std::shared_ptr<spdlog::sinks::sink> &sink) {
    std::lock_guard lock(names_mutex);
    // The writer lock is held for the whole loop, so no GuardedLogger walks its sink list while
    // any list grows.
    std::unique_lock writer(sinks_lock);
    for (const auto &name : names) {
        auto logger = spdlog::get(name);
        if (!logger) {
            throw std::runtime_error(fmt::format("Logger {} not found", name));
        }
        logger->sinks().push_back(sink);
    }
}

void clear_loggers() {
    std::lock_guard lock(names_mutex);
    // Drop only the named loggers: spdlog's default logger must survive for code that logs before set-up.
    for (const auto &name : names) {
        spdlog::drop(name);
    }
    // After this, create_loggers makes fresh loggers for whatever names are listed next.
    names.clear();
}

} // namespace zelvane
