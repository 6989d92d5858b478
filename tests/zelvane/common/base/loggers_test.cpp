/*
 * Checks the process-wide list of logger names and the loggers built from it. Each program fills
 * the list in a fixed order: five common names, then its own. create_loggers registers a
 * trace-level logger for each name over one shared sink that starts at info. get_logger,
 * get_child_logger and set_sink_level then look the loggers up, throwing runtime_error for a name
 * with no logger. The list is shared state, so the fixture clears it before and after each test.
 */
#include "zelvane/common/base/loggers.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelvane {
namespace {

class Loggers : public ::testing::Test {
protected:
    void SetUp() override { clear_loggers(); }
    void TearDown() override { clear_loggers(); }
};

TEST_F(Loggers, ExplorerAndEngineLists) {
    add_explorer_logger_names();
    auto names = logger_names();
    // Explorer lists 5 common and 41 own names, 46 in all, and index 5 holds its first own name.
    ASSERT_EQ(names.size(), 46u);
    EXPECT_EQ(names.front(), "AnonAwsAuth");
    EXPECT_EQ(names[5], "AwsBackend");
    EXPECT_EQ(names.back(), "FileSink");
    clear_loggers();
    // Engine lists 5 common and 15 own names, 20 in all, and Engine sits at index 5.
    engine_logger_names();
    names = logger_names();
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[5], "Engine");
    EXPECT_EQ(names.back(), "Stage3Writer");
}

TEST_F(Loggers, EachProgramsListHoldsExactlyItsNamesInOrder) {
    const std::vector<std::string> common = {"AnonAwsAuth", "AwsLogin", "Config", "Eula", "PluginFactories"};
    std::vector<std::string> explorer = common;
    for (const char *name : {"AwsBackend",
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
                             "FileSink"}) {
        explorer.push_back(name);
    }
    std::vector<std::string> engine = common;
    for (const char *name :
         {"Engine", "EngineProgress", "Stage1Plane", "Stage1", "Stage1Writer", "IQPlane", "IQWriter", "GupHead",
          "GupRead", "main", "ZelCentral", "Server", "Stage2", "Stage3", "Stage3Writer"}) {
        engine.push_back(name);
    }
    const struct {
        const char *program;
        void (*fill)();
        const std::vector<std::string> &expected;
    } cases[] = {
        {"common", add_common_logger_names, common},
        {"Explorer", add_explorer_logger_names, explorer},
        {"Engine", engine_logger_names, engine},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        // Clearing first leaves only the names of the program under test in the list.
        clear_loggers();
        c.fill();
        EXPECT_EQ(logger_names(), c.expected);
    }
    EXPECT_EQ(explorer.size(), 46u);
    EXPECT_EQ(engine.size(), 20u);
}

TEST_F(Loggers, CreateRegistersEveryNameAtTraceOverOneInfoSink) {
    engine_logger_names();
    create_loggers();
    auto main_logger = get_logger("main");
    auto engine = get_logger("Engine");
    EXPECT_EQ(main_logger->level(), spdlog::level::trace);
    ASSERT_EQ(main_logger->sinks().size(), 1u);
    // Both loggers hold the same sink object, so a level set on it applies to all of them.
    EXPECT_EQ(main_logger->sinks()[0], engine->sinks()[0]);
    EXPECT_EQ(main_logger->sinks()[0]->level(), spdlog::level::info);
    // Loggers pass every level, but the sink drops trace until its own level is lowered.
    EXPECT_FALSE(main_logger->sinks()[0]->should_log(spdlog::level::trace));
    set_sink_level(0, spdlog::level::debug);
    EXPECT_EQ(engine->sinks()[0]->level(), spdlog::level::debug);
    // There is no sink at index 7: the call raises nothing and sink 0 keeps debug.
    set_sink_level(7, spdlog::level::err);
    EXPECT_EQ(engine->sinks()[0]->level(), spdlog::level::debug);
}

TEST_F(Loggers, MissingNamesAreReported) {
    add_common_logger_names();
    create_loggers();
    // Names appended after create_loggers have no logger. set_sink_level reports the first of
    // them, NeverRegistered.
    append_logger_name("NeverRegistered");
    append_logger_name("AlsoMissing");
    try {
        set_sink_level(0, spdlog::level::info);
        FAIL() << "expected an error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Logger NeverRegistered not found");
    }
    EXPECT_THROW(get_logger("Nope"), std::runtime_error);
    try {
        get_child_logger("Nope", "x");
        FAIL() << "expected an error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Parent logger Nope not found");
    }
}

TEST_F(Loggers, ChildLoggersAreMadeOnce) {
    add_explorer_logger_names();
    create_loggers();
    const auto before = logger_names().size();
    // An empty suffix gives the parent itself and adds no name.
    EXPECT_EQ(get_child_logger("Portal", ""), get_logger("Portal"));
    EXPECT_EQ(logger_names().size(), before);
    auto first = get_child_logger("HttpAuth", "server1");
    auto second = get_child_logger("HttpAuth", "server1");
    EXPECT_EQ(first, second);
    // A child is named parent, underscore, suffix. A second request returns the same logger, and
    // its name is listed once.
    EXPECT_EQ(first->name(), "HttpAuth_server1");
    auto names = logger_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "HttpAuth_server1"), 1);
    // The child holds the parent's sinks, so a sink level set through set_sink_level applies to it
    // as well.
    EXPECT_EQ(first->sinks(), get_logger("HttpAuth")->sinks());
}

} // namespace
} // namespace zelvane
