// The raw-data processing handler over a real collection with IQ: the states and messages of requests, cancels and
// re-runs, which sink becomes active, clean joins, and a request thread that sleeps while it waits.
#include "zelvane/client/frontend/iq_proc_handler.h"

#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"
#include "zelvane/client/frontend/iq_proc_sinks/builtin_iq_proc.h"
#include "zelvane/client/frontend/iq_proc_sinks/file_sink.h"
#include "zelvane/client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "zelvane/client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/scoped_env.h"

#include "support/gui_harness.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using zelvane_plugins::AudioOutput;
using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::FileOutput;
using zelvane_plugins::IQProcIface;
using zelvane_plugins::PortalBounds;

constexpr int64_t SETTLE_MS = 20000;

// A processor whose `process` can be held at a gate, that counts its calls and can fail with a given text.
class GatedProc : public IQProcIface {
public:
    GatedProc(std::string name, int sink_type) : name(std::move(name)), sink_type(sink_type) {}

    const char *get_name() override { return name.c_str(); }
    int get_sink_type() override { return sink_type; }
    const char *get_description() override { return "a gated test processor"; }
    bool has_settings() override { return false; }
    std::vector<std::string> get_extra_fields() override { return extra_fields; }
    void set_extra_field(const std::string &field, const std::string &value) override {
        received_fields.push_back(field + "=" + value);
    }
    void on_extra_fields_set() override { ++fields_set; }
    // Starts the capture of drawn texts into `text_log`, which the end of the popup's window finishes.
    void show_settings() override {
        if (!text_log.empty()) {
            ImGui::LogToFile(-1, text_log.c_str());
        }
        ImGui::Text("settings of %s", name.c_str());
    }
    void reload_config(const std::string &path) override { config_path = path; }
    void save_config() override {}
    std::string process(const ExtractedIQ &in, FileOutput &out) override { return body(in, &out.channels); }
    std::string process(const ExtractedIQ &in, zelvane_plugins::PlotMat32FC1Output &) override {
        return body(in, nullptr);
    }
    std::string process(const ExtractedIQ &in, zelvane_plugins::Plot2DDoubleOutput &) override {
        return body(in, nullptr);
    }
    std::string process(const ExtractedIQ &in, zelvane_plugins::Plot2DFloatOutput &) override {
        return body(in, nullptr);
    }
    std::string process(const ExtractedIQ &in, AudioOutput &out) override { return body(in, &out.channels); }
    std::string process(const ExtractedIQ &in) override { return body(in, nullptr); }

    void hold() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // Waits until `process` has been entered `count` times in all.
    bool wait_entered(int count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return calls >= count; });
    }
    int get_calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void fail_with(std::string text) {
        std::lock_guard lock(mutex);
        error = std::move(text);
    }

    std::vector<std::string> extra_fields;
    std::vector<std::string> received_fields;
    std::string text_log;
    int fields_set = 0;
    std::string config_path;

private:
    std::string body(const ExtractedIQ &in, std::vector<zelvane_plugins::IQSamples> *out) {
        std::unique_lock lock(mutex);
        ++calls;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        if (!error.empty()) {
            return error;
        }
        return out ? copy_iq_channels(in, *out) : std::string();
    }

    std::string name;
    int sink_type;
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    int calls = 0;
    std::string error;
};

// A sink that records what it was given.
class RecordingSink : public SinkBase {
public:
    explicit RecordingSink(std::string name) : name(std::move(name)) {}

    const char *get_name() override { return name.c_str(); }
    void reload_config(const std::string &path) override { config_path = path; }
    void show_settings() override { ImGui::Text("settings of %s", name.c_str()); }
    void show_output() override { ImGui::Text("output of %s", name.c_str()); }
    void stop() override { ++stops; }
    int get_popup_flags() override { return 8; }
    void ingest(const zelvane_plugins::Plot2DFloatOutput &) override {}
    void ingest(const zelvane_plugins::Plot2DDoubleOutput &) override {}
    void ingest(const zelvane_plugins::PlotMat32FC1Output &) override {}
    void ingest(const FileOutput &out, const PortalBounds *bounds, const std::string &proc_name) override {
        ++ingests;
        sizes.clear();
        for (const auto &channel : out.channels) {
            sizes.push_back(channel.size());
        }
        last_bounds = bounds ? bounds->to_string() : "none";
        last_proc = proc_name;
    }
    void ingest(const AudioOutput &out, const ExtractedIQ &iq) override {
        ++ingests;
        sizes.clear();
        for (const auto &channel : out.channels) {
            sizes.push_back(channel.size());
        }
        last_rate = iq.sample_rate;
    }
    void save_config(const std::string &) override {}
    std::string get_ingest_error() override { return fail_text; }

    std::string name;
    std::string fail_text; // what every ingest fails with; empty: it succeeds
    std::string config_path;
    std::atomic<int> stops{0};
    std::atomic<int> ingests{0};
    std::vector<size_t> sizes;
    std::string last_bounds;
    std::string last_proc;
    double last_rate = 0.0;
};

const char *const AUDIO_PROC = "com.zelvane.iq_proc.natural_audio";
const char *const FILE_PROC = "com.zelvane.iq_proc.noop_file";

class IQProcHandlerTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        test::ConfigFixture::SetUp();
        test::ensure_backend_loggers();
        test::ensure_iq_loggers();
        test::ensure_loggers({"IQProcHandler", "NaturalAudioProc", "NoopFileProc"});
        const auto &published = test::published_collection(true);
        test::publish_copy(published, dir / "data");
        backend = test::open_local_backend(dir / "data", published, "iqh");
        collection = backend->get_loaded_collection(published.basename);
        // The handler's logger, made here so that its lines from the constructor on are captured.
        get_child_logger("IQProcHandler", published.basename);
        log = std::make_unique<test::LogCapture>(std::vector<std::string>{"IQProcHandler_" + published.basename});
    }

    bool wait_for_log(const std::string &fragment) const {
        for (int i = 0; i < 5000 && !log->contains(fragment); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        return log->contains(fragment);
    }

    // A 2 ms by 100 kHz region inside the collection's second channel: 200 samples a channel.
    PortalBounds region(double power_max = 0.0) const {
        const auto &setting = collection->metadata->frontEndSettings.at(0);
        const auto &channel = setting.channelsHz.at(1);
        const double centre = (channel.min + channel.max) / 2;
        const double start = setting.timeSec.min + 0.0005;
        return {start, start + 0.002, centre - 50e3, centre + 50e3, 0.0, power_max};
    }

    // The handler with the two built-in processors, a gated one and recording sinks.
    std::unique_ptr<IQProcHandler> make_handler(std::vector<std::shared_ptr<IQProcIface>> extra = {}) {
        std::vector<std::shared_ptr<IQProcIface>> procs = std::move(extra);
        procs.push_back(std::make_shared<NaturalAudioProc>());
        procs.push_back(std::make_shared<NoopFileProc>());
        auto audio = std::make_unique<RecordingSink>("test.audio_sink");
        auto file = std::make_unique<RecordingSink>("test.file_sink");
        audio_sink = audio.get();
        file_sink = file.get();
        return std::make_unique<IQProcHandler>(backend, collection, procs, std::move(audio), std::move(file));
    }

    static void expect_status(const IQProcHandler::Status &status, int state, const std::string &message) {
        EXPECT_EQ(state, status.state);
        EXPECT_EQ(message, status.message);
    }

    test::ScopedCentralHashes hashes;
    std::shared_ptr<LocalBackendClient> backend;
    std::shared_ptr<ZelCollection> collection;
    RecordingSink *audio_sink = nullptr;
    RecordingSink *file_sink = nullptr;
    std::unique_ptr<test::LogCapture> log;
};

TEST_F(IQProcHandlerTest, AFreshHandlerListsItsProcsByNameAndShowsTheFileSink) {
    auto handler = make_handler();
    ASSERT_EQ(2u, handler->get_num_procs());
    EXPECT_STREQ(AUDIO_PROC, handler->get_proc_name(0));
    EXPECT_STREQ(FILE_PROC, handler->get_proc_name(1));
    EXPECT_STREQ("Send IQ directly to file", handler->get_proc_description(1));
    EXPECT_STREQ("", handler->get_proc_name(2));
    EXPECT_EQ(file_sink, handler->get_active_sink());
    EXPECT_EQ(8, handler->get_popup_flags());
    expect_status(handler->get_status(), IQProcHandler::IDLE, "");
}

TEST_F(IQProcHandlerTest, ExtraFieldsAreHandedOutOnceAndUnknownOnesAreWarned) {
    auto proc = std::make_shared<GatedProc>("test.fields", zelvane_plugins::none);
    proc->extra_fields = {"collect_id", "colour"};
    auto handler = make_handler({proc});
    EXPECT_EQ(std::vector<std::string>{"collect_id=" + collection->metadata->basename}, proc->received_fields);
    EXPECT_EQ(1, proc->fields_set);
    EXPECT_EQ(1, log->count("warning", "Unknown extra field: colour"));
}

TEST_F(IQProcHandlerTest, EachBuiltinProcEndsWithItsSinkActive) {
    auto handler = make_handler();
    const PortalBounds bounds = region();

    handler->request_proc(bounds, AUDIO_PROC);
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(audio_sink, handler->get_active_sink());
    EXPECT_EQ(1, audio_sink->ingests);
    EXPECT_EQ((std::vector<size_t>{200, 200}), audio_sink->sizes);
    EXPECT_DOUBLE_EQ(100e3, audio_sink->last_rate);

    handler->request_proc(bounds, FILE_PROC);
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(file_sink, handler->get_active_sink());
    EXPECT_EQ(1, file_sink->ingests);
    EXPECT_EQ((std::vector<size_t>{200, 200}), file_sink->sizes);
    EXPECT_EQ(bounds.to_string(), file_sink->last_bounds);
    EXPECT_EQ(FILE_PROC, file_sink->last_proc);
}

// Request, Cancel while the processor runs, then the same request again. States, messages and the count of state
// changes: 1 "" (accepted), 0 "" (cancel: idle at once), nothing when the cancelled run ends later, then 1 "" and
// 2 "" for the re-run, which runs in full; the cancelled run feeds no sink.
TEST_F(IQProcHandlerTest, ACancelReturnsToIdleAndTheSameRequestRunsAgain) {
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::audio);
    auto handler = make_handler({gated});
    const PortalBounds bounds = region();
    const uint64_t start = handler->get_status().changes;
    const auto expect_step = [&](const IQProcHandler::Status &status, int state, uint64_t changes) {
        expect_status(status, state, "");
        EXPECT_EQ(start + changes, status.changes) << "state " << state;
    };

    gated->hold();
    handler->request_proc(bounds, "test.gated");
    ASSERT_TRUE(gated->wait_entered(1));
    expect_step(handler->get_status(), IQProcHandler::PROCESSING, 1);

    handler->request_stop();
    expect_step(handler->wait_until_settled(SETTLE_MS), IQProcHandler::IDLE, 2);
    gated->release();
    ASSERT_TRUE(wait_for_log("proc_worker: Stop requested"));
    ASSERT_TRUE(wait_for_log("Cancelled run ended: 3 Stopping early as requested"));
    expect_step(handler->get_status(), IQProcHandler::IDLE, 2);
    EXPECT_EQ(0, audio_sink->ingests);

    handler->request_proc(bounds, "test.gated");
    expect_step(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, 4);
    EXPECT_EQ(2, gated->get_calls());
    EXPECT_EQ(1, audio_sink->ingests);
    EXPECT_EQ(audio_sink, handler->get_active_sink());

    const std::string text = log->text();
    EXPECT_LT(text.find("request_handler: Stop requested"), text.find("proc_worker: Stop requested"));
    EXPECT_EQ(std::string::npos, text.find("Don't re-rerun"));
}

// A cancel and a request made in quick succession, before the request thread has looked at either, while a run
// waits in its processor: the cancel always ends the run before, and a request after the cancel always runs.
TEST_F(IQProcHandlerTest, ACancelAndAQuickRequestKeepTheirOrder) {
    struct Case {
        const char *what;
        bool cancel_first;
        int state;
        int file_ingests;
    } cases[] = {
        {"cancel, then request", true, IQProcHandler::DONE, 1},
        {"request, then cancel", false, IQProcHandler::IDLE, 0},
    };
    for (const auto &c : cases) {
        // Rounds, since the request thread may now and then look in between.
        for (int round = 0; round < 3; ++round) {
            auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::audio);
            auto handler = make_handler({gated});
            gated->hold();
            handler->request_proc(region(), "test.gated");
            ASSERT_TRUE(gated->wait_entered(1));
            if (c.cancel_first) {
                handler->request_stop();
                handler->request_proc(region(), FILE_PROC);
            } else {
                handler->request_proc(region(), FILE_PROC);
                handler->request_stop();
            }
            gated->release();
            expect_status(handler->wait_until_settled(SETTLE_MS), c.state, "");
            handler->join();
            EXPECT_EQ(c.file_ingests, file_sink->ingests) << c.what;
            EXPECT_EQ(0, audio_sink->ingests) << c.what;
        }
    }
}

// A run cancelled while its IQ assembles leaves the assembled plane behind; the next run with other bounds must
// still get an assembly of its own.
TEST_F(IQProcHandlerTest, ARunCancelledDuringItsAssemblyDoesNotHoldTheNextOneBack) {
    auto handler = make_handler();
    const auto &setting = collection->metadata->frontEndSettings.at(0);
    const PortalBounds whole(setting.timeSec.min, setting.timeSec.max, setting.channelsHz.at(0).min,
                             setting.channelsHz.at(0).max, 0, 0);
    for (int i = 0; i < 3; ++i) {
        handler->request_proc(whole, FILE_PROC);
        handler->request_stop();
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::IDLE, "");
        handler->request_proc(region(i), AUDIO_PROC);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    }
    EXPECT_EQ(0, file_sink->ingests);
    EXPECT_EQ(3, audio_sink->ingests);
}

// An extraction that fails on the request's own bounds (no duration, no width) still takes in the plane assembled for
// them: the next request gets an assembly of its own rather than waiting for a plane nobody releases.
TEST_F(IQProcHandlerTest, AFailedExtractionLeavesTheHandlerUsable) {
    auto handler = make_handler();
    const PortalBounds good = region();
    // Later than the good region, so that each is assembled anew.
    const double later = good.time.max + 0.001;
    const PortalBounds failing[] = {
        {later, later, good.freq.min, good.freq.max, 0, 0},
        {later, later + 0.002, good.freq.min, good.freq.min, 0, 0},
    };
    double power = 1.0;
    for (const auto &bounds : failing) {
        SCOPED_TRACE(bounds.to_string());
        handler->request_proc(bounds, AUDIO_PROC);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::FAILED, "Failed to extract IQ data");
        // Bounds of their own each time, so that the run is not skipped as a repeat.
        handler->request_proc(region(power++), AUDIO_PROC);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    }
    EXPECT_EQ(2, audio_sink->ingests);
}

TEST_F(IQProcHandlerTest, ARequestDuringARunIsDropped) {
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::file);
    auto handler = make_handler({gated});
    gated->hold();
    handler->request_proc(region(), "test.gated");
    ASSERT_TRUE(gated->wait_entered(1));
    handler->request_proc(region(1.0), FILE_PROC);
    ASSERT_TRUE(wait_for_log("request_handler: Process already in progress, cannot interrupt"));
    gated->release();
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(1, log->count("debug", "request_handler: Process already in progress, cannot interrupt"));
    EXPECT_EQ(1, file_sink->ingests);
    EXPECT_EQ("test.gated", file_sink->last_proc);
}

// Only a request identical to the last successful run keeps its result; a failure, a settings change or another
// power range runs again.
TEST_F(IQProcHandlerTest, OnlyAnUnchangedRepeatOfASuccessfulRunIsSkipped) {
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::file);
    auto handler = make_handler({gated});
    const PortalBounds bounds = region();

    gated->fail_with("tone too quiet");
    handler->request_proc(bounds, "test.gated");
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::FAILED, "tone too quiet");
    EXPECT_EQ(0, file_sink->ingests);

    gated->fail_with("");
    handler->request_proc(bounds, "test.gated");
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(2, gated->get_calls());

    handler->request_proc(bounds, "test.gated");
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(2, gated->get_calls());
    EXPECT_EQ(1, log->count("debug", "Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun"));

    struct Case {
        const char *what;
        std::function<void()> change;
        PortalBounds bounds;
    } cases[] = {
        {"proc settings changed", [&] { gated->dirty = true; }, bounds},
        {"sink settings changed", [&] { file_sink->dirty = true; }, bounds},
        {"another power range", [] {}, region(40.0)},
    };
    int calls = gated->get_calls();
    for (auto &c : cases) {
        c.change();
        handler->request_proc(c.bounds, "test.gated");
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
        EXPECT_EQ(++calls, gated->get_calls()) << c.what;
        EXPECT_FALSE(gated->dirty) << c.what;
        EXPECT_FALSE(file_sink->dirty) << c.what;
    }

    // "Close" after a successful run stops the sink and goes idle; the unchanged request still keeps its result.
    handler->stop();
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::IDLE, "");
    EXPECT_EQ(1, file_sink->stops);
    handler->request_proc(region(40.0), "test.gated");
    handler->wait_until_settled(SETTLE_MS);
    EXPECT_EQ(calls, gated->get_calls());
}

TEST_F(IQProcHandlerTest, FailuresEndInStateFailedWithTheirText) {
    auto wrong_kind = std::make_shared<GatedProc>("test.wrong_kind", 9);
    wrong_kind->dirty = true;
    auto handler = make_handler({wrong_kind});
    const PortalBounds bounds = region();
    const auto &setting = collection->metadata->frontEndSettings.at(0);
    const PortalBounds outside(setting.timeSec.max + 10, setting.timeSec.max + 10.002, bounds.freq.min, bounds.freq.max,
                               0, 0);
    struct Case {
        PortalBounds bounds;
        std::string proc;
        std::string message;
    } cases[] = {
        {bounds, "com.zelvane.iq_proc.nope", "Failed to find proc com.zelvane.iq_proc.nope"},
        {outside, FILE_PROC, "Failed to assemble IQ data"},
        // Reaching before the recording: the assembled tiles do not cover the bounds.
        {PortalBounds(setting.timeSec.min - 1.0, bounds.time.max, bounds.freq.min, bounds.freq.max, 0, 0), FILE_PROC,
         "Failed to extract IQ data"},
        {bounds, "test.wrong_kind", "Active proc did not specify a valid sink_type: PROC"},
    };
    for (const auto &c : cases) {
        handler->request_proc(c.bounds, c.proc);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::FAILED, c.message);
    }
    EXPECT_FALSE(wrong_kind->dirty);
    EXPECT_EQ(0, wrong_kind->get_calls());
    // A failed run leaves the sink of the fresh handler active.
    EXPECT_EQ(file_sink, handler->get_active_sink());
    EXPECT_EQ(0, file_sink->ingests);
}

// A sink that could not take the output fails the run with its reason, stays active so that its panel shows its own
// state, and the same request runs again rather than keeping the failure.
TEST_F(IQProcHandlerTest, ASinkThatFailsFailsTheRun) {
    auto handler = make_handler();
    struct Case {
        const char *proc;
        RecordingSink *sink;
        const char *reason;
    } cases[] = {
        {AUDIO_PROC, audio_sink, "Input is empty"},
        {FILE_PROC, file_sink, "Error occurred during generate: disk full"},
    };
    for (const auto &c : cases) {
        c.sink->fail_text = c.reason;
        handler->request_proc(region(), c.proc);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::FAILED, c.reason);
        EXPECT_EQ(c.sink, handler->get_active_sink()) << c.proc;

        c.sink->fail_text.clear();
        handler->request_proc(region(), c.proc);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
        EXPECT_EQ(2, c.sink->ingests) << c.proc;
    }
    EXPECT_EQ(0, log->count("debug", "Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun"));
}

TEST_F(IQProcHandlerTest, AProcOfKindNoneEndsDoneWithoutASink) {
    auto consumer = std::make_shared<GatedProc>("test.consumer", zelvane_plugins::none);
    auto handler = make_handler({consumer});
    handler->request_proc(region(), "test.consumer");
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(nullptr, handler->get_active_sink());
    EXPECT_EQ(IQProcHandler::AUTO_RESIZE_FLAGS, handler->get_popup_flags());
}

TEST_F(IQProcHandlerTest, ReloadConfigCreatesTheFoldersAndNamesEachSettingsFile) {
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::audio);
    auto handler = make_handler({gated});
    handler->reload_config();
    const auto explorer = std::filesystem::path(Config::config_struct()->share_path) / "plugins" / "explorer";
    EXPECT_TRUE(std::filesystem::is_directory(explorer / "iq_sinks" / "config"));
    EXPECT_TRUE(std::filesystem::is_directory(explorer / "iq_procs" / "config"));
    EXPECT_EQ((explorer / "iq_sinks" / "config" / "test.audio_sink.yaml").string(), audio_sink->config_path);
    EXPECT_EQ((explorer / "iq_sinks" / "config" / "test.file_sink.yaml").string(), file_sink->config_path);
    EXPECT_EQ((explorer / "iq_procs" / "config" / "test.gated.yaml").string(), gated->config_path);
}

// The handler as a view makes it: the built-in processors feed the real sinks.
TEST_F(IQProcHandlerTest, TheBuiltinProcsFeedTheRealSinks) {
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "dummy"};
    test::ensure_loggers({"AudioSink", "FileSink", "TickDimens", "MajorTick"});
    IQProcHandler handler(backend, collection);
    ASSERT_EQ(2u, handler.get_num_procs());
    EXPECT_STREQ(AUDIO_PROC, handler.get_proc_name(0));
    EXPECT_STREQ(FILE_PROC, handler.get_proc_name(1));
    handler.reload_config();
    auto *file = dynamic_cast<FileSink *>(handler.get_active_sink());
    ASSERT_NE(nullptr, file);
    const auto out_dir = dir / "out";
    std::filesystem::create_directories(out_dir);
    file->set_output_dir(out_dir.string());

    handler.request_proc(region(), FILE_PROC);
    expect_status(handler.wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(FileSink::COMPLETE, file->get_state());
    std::vector<std::string> written;
    for (const auto &entry : std::filesystem::directory_iterator(out_dir)) {
        written.push_back(entry.path().extension().string());
        if (entry.path().extension() == ".sigmf-data") {
            // 200 complex-float samples in each of two channels.
            EXPECT_EQ(200u * 2 * 8, std::filesystem::file_size(entry.path()));
        }
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ((std::vector<std::string>{".sigmf-data", ".sigmf-meta"}), written);

    handler.request_proc(region(), AUDIO_PROC);
    expect_status(handler.wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    auto *audio = dynamic_cast<AudioSink *>(handler.get_active_sink());
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(AudioSink::DONE, audio->get_state());
    // 200 samples played at the audible width of 9980 Hz as sample rate, at 48000 frames a second.
    EXPECT_EQ(961u, audio->get_total_frames());
    handler.stop();
    EXPECT_FALSE(audio->is_playing());
}

// A write that failed is not a result to keep: once the folder exists, the same request writes the recording.
TEST_F(IQProcHandlerTest, TheSameRequestWritesAgainAfterAFailedWrite) {
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "dummy"};
    test::ensure_loggers({"AudioSink", "FileSink", "TickDimens", "MajorTick"});
    IQProcHandler handler(backend, collection);
    handler.reload_config();
    auto *file = dynamic_cast<FileSink *>(handler.get_active_sink());
    ASSERT_NE(nullptr, file);
    const auto out_dir = dir / "not_yet";
    file->set_output_dir(out_dir.string());

    handler.request_proc(region(), FILE_PROC);
    const IQProcHandler::Status failed = handler.wait_until_settled(SETTLE_MS);
    EXPECT_EQ(IQProcHandler::FAILED, failed.state);
    EXPECT_EQ(0u, failed.message.find("Error occurred during generate: ")) << failed.message;
    ASSERT_EQ(FileSink::FAILED, file->get_state());
    EXPECT_FALSE(std::filesystem::exists(out_dir));

    std::filesystem::create_directories(out_dir);
    handler.request_proc(region(), FILE_PROC);
    expect_status(handler.wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    EXPECT_EQ(FileSink::COMPLETE, file->get_state());
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(out_dir), {}));
    EXPECT_EQ(0, log->count("debug", "Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun"));
}

// Joining or destroying the handler ends its threads while a run waits in the processor and while idle.
TEST_F(IQProcHandlerTest, JoinEndsTheThreadsInEveryState) {
    { auto handler = make_handler(); }
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::audio);
    auto handler = make_handler({gated});
    gated->hold();
    handler->request_proc(region(), "test.gated");
    ASSERT_TRUE(gated->wait_entered(1));
    handler->request_stop();
    std::thread releaser([&] {
        // The worker can only end once the processor returns; join, under way once the request thread has seen the
        // exit, must wait for it, not hang or crash.
        EXPECT_TRUE(wait_for_log("request_handler: Exit requested"));
        gated->release();
    });
    handler->join();
    releaser.join();
    EXPECT_TRUE(log->contains("request_handler: Exit requested"));
    EXPECT_TRUE(log->contains("proc_worker: Stop requested"));
    EXPECT_EQ(0, audio_sink->ingests);
    handler.reset();
}

// The worker sleeps on its assembly and goes on the moment it ends: runs whose IQ is already assembled, which the
// assembler answers at once, never wait out the worker's whole wait (as a worker that missed the assembler's
// wake-up would, and say so).
TEST_F(IQProcHandlerTest, TheWorkerGoesOnWhenItsAssemblyEnds) {
    auto handler = make_handler();
    handler->request_proc(region(), FILE_PROC);
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    const int waited_out = log->count("debug", "Waited the whole");
    for (int i = 1; i <= 20; ++i) {
        // Another power range of the same region: a new run over the assembled plane.
        handler->request_proc(region(i), FILE_PROC);
        expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
    }
    EXPECT_EQ(waited_out, log->count("debug", "Waited the whole"));
    EXPECT_EQ(21, file_sink->ingests);
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// While idle and while a run is held in its processor, the handler's threads sleep: a thread that went round its
// loop without blocking would burn a whole core over this window.
TEST_F(IQProcHandlerTest, TheRequestThreadSleepsWhileItWaits) {
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::audio);
    auto handler = make_handler({gated});
    gated->hold();
    handler->request_proc(region(), "test.gated");
    ASSERT_TRUE(gated->wait_entered(1));
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(400ms);
    const double used = process_cpu_seconds() - before;
    gated->release();
    EXPECT_LT(used, 0.1);
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::DONE, "");
}

// The popups drawn in real frames: the texts of each state, the sink's panel, and "Cancel" that returns the handler
// to idle and closes the popup.
class IQProcHandlerGuiTest : public IQProcHandlerTest {
protected:
    void SetUp() override {
        IQProcHandlerTest::SetUp();
        harness_ptr = std::make_unique<test::GuiHarness>("client", test::program_font_settings(share));
    }

    // One frame of the modal popup `name` (opened when asked), with the texts it drew.
    void popup_frame(const char *name, const std::function<void()> &body, bool open = false) {
        harness().frame([&] { draw_popup(name, body, open); });
    }

    void draw_popup(const char *name, const std::function<void()> &body, bool open) {
        if (open) {
            ImGui::OpenPopup(name);
        }
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        popup_open = false;
        if (ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            popup_open = true;
            GImGui->LogBuffer.clear();
            ImGui::LogToBuffer();
            body();
            last_item = ImGui::GetItemRectMin();
            last_item.x += 4;
            last_item.y += 4;
            shown = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
            ImGui::EndPopup();
        }
    }

    std::unique_ptr<test::GuiHarness> harness_ptr;
    test::GuiHarness &harness() { return *harness_ptr; }
    std::string shown;
    ImVec2 last_item;
    bool popup_open = false;
};

TEST_F(IQProcHandlerGuiTest, TheStatusPopupShowsEachStateAndCancelGoesIdle) {
    auto gated = std::make_shared<GatedProc>("test.gated", zelvane_plugins::audio);
    auto handler = make_handler({gated});
    const char *const popup = "Processing Raw Data";
    const auto status = [&] { handler->show_status(); };

    popup_frame(popup, status, true);
    EXPECT_NE(std::string::npos, shown.find("output of test.file_sink")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Raw data processed")) << shown;

    gated->hold();
    handler->request_proc(region(), "test.gated");
    ASSERT_TRUE(gated->wait_entered(1));
    popup_frame(popup, status);
    EXPECT_NE(std::string::npos, shown.find("preparing raw data")) << shown;
    EXPECT_NE(std::string::npos, shown.find("Cancel")) << shown;
    const cv::Mat processing = harness().capture([&] { draw_popup(popup, status, false); });
    const auto path = test::GuiHarness::save_screenshot(processing, "iq_proc_handler_processing");
    EXPECT_GT(test::count_pixels_unlike(processing, cv::Rect(20, 20, 200, 60), processing.at<cv::Vec3b>(590, 790)), 500)
        << path;
    harness().click(last_item.x, last_item.y, [&] { draw_popup(popup, status, false); });
    expect_status(handler->wait_until_settled(SETTLE_MS), IQProcHandler::IDLE, "");
    popup_frame(popup, status);
    EXPECT_FALSE(popup_open);
    gated->release();

    gated->fail_with("tone too quiet");
    handler->request_proc(region(), "test.gated");
    handler->wait_until_settled(SETTLE_MS);
    popup_frame(popup, status, true);
    EXPECT_NE(std::string::npos, shown.find("Raw data processing failed: tone too quiet")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("output of")) << shown;

    gated->fail_with("");
    handler->request_proc(region(), "test.gated");
    handler->wait_until_settled(SETTLE_MS);
    popup_frame(popup, status);
    EXPECT_NE(std::string::npos, shown.find("Raw data processed successfully.")) << shown;
    EXPECT_NE(std::string::npos, shown.find("output of test.audio_sink")) << shown;
    EXPECT_EQ(8, handler->get_popup_flags());
    const cv::Mat done = harness().capture([&] { draw_popup(popup, status, false); });
    test::GuiHarness::save_screenshot(done, "iq_proc_handler_done");
}

TEST_F(IQProcHandlerGuiTest, TheSettingsPopupShowsTheProcAndItsSinkSettings) {
    const std::string text_log = (dir / "settings.txt").string();
    auto audio_kind = std::make_shared<GatedProc>("test.gated_audio", zelvane_plugins::audio);
    auto none_kind = std::make_shared<GatedProc>("test.gated_none", zelvane_plugins::none);
    audio_kind->text_log = none_kind->text_log = text_log;
    auto handler = make_handler({audio_kind, none_kind});
    ASSERT_STREQ("test.gated_audio", handler->get_proc_name(2));
    ASSERT_STREQ("test.gated_none", handler->get_proc_name(3));
    const auto settings = [&](size_t index) {
        std::filesystem::remove(text_log);
        harness().frame([&] {
            ImGui::OpenPopup("Settings##iq_proc_popup");
            handler->show_proc_settings(index);
        });
        std::ifstream in(text_log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    settings(2);
    shown = settings(2);
    EXPECT_NE(std::string::npos, shown.find("settings of test.gated_audio")) << shown;
    EXPECT_NE(std::string::npos, shown.find("settings of test.audio_sink")) << shown;
    shown = settings(3);
    EXPECT_NE(std::string::npos, shown.find("settings of test.gated_none")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("sink")) << shown;
    // An index past the list draws an empty popup rather than failing.
    EXPECT_EQ("", settings(7));
}

} // namespace
} // namespace zelvane
