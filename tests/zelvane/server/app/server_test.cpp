// The Engine's real window under Xvfb: the agreement gate, the login choice, the configuration-error pane, the
// catalogue and job panels with a job that completes and one that is aborted, and the "Unexpected Error" popup.
#include "zelvane/server/app/server.h"

#include "support/catalogue_writer.h"
#include "support/gui_harness.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/xvfb_display.h"
#include "zelvane/common/config/eula.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/program_window.h"
#include "zelvane/server/app/catalogue/zel_central.h"
#include "zelvane/server/app/engine_settings.h"
#include "zelvane/server/app/job_status_text.h"
#include "zelvane/server/engine/job/engine_fixtures.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zelvane {
namespace {

// Each test builds a Server through open() and drives its real window frame by frame with a
// GuiHarness, clicking controls by the names noted in the item rects of recent frames; the Config
// singleton, the item rects and the share folder from ZELVANE_SHARE are shared state that SetUp
// and TearDown reset.
class ServerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::shared_xvfb();
        test::ensure_engine_loggers();
        // Rects noted by an earlier test would otherwise answer noted_item_rect lookups in this
        // one.
        clear_item_rects();
    }
    void TearDown() override {
        // The harness was built on the server's window and shell, so it goes first, then the
        // server, and last the Config instance so the next open() creates a fresh one.
        harness.reset();
        server.reset();
        Config::release_instance();
    }

    // Installs the configuration of the share folder (with `config_text` as its file when given) and opens the
    // window with stage pauses long enough to abort a job in one.
    void open(const std::string &local = "require", const std::string &config_text = "") {
        // The file is written before Config::create_instance so the new instance reads it from the
        // share folder.
        if (!config_text.empty()) {
            fs::create_directories(share());
            std::ofstream(share() / "zelvane_config.yml") << config_text;
        }
        Config::create_instance();
        // "require" leads to local work without a login in these tests and "prevent" to the login
        // page.
        Config::config_struct()->server_zelvane_public_local = local;
        ServerOptions options;
        options.engine = test::test_engine_options();
        // The fetcher member is passed in; the demo test resets it before open().
        options.engine.fetcher = fetcher;
        server = std::make_unique<Server>(options);
        harness = std::make_unique<test::GuiHarness>(server->window(), &server->shell());
    }

    fs::path share() const { return dir / "share"; }
    // Follows the first local backend of the current configuration, so it is only valid after
    // open().
    fs::path data_dir() const { return Config::snapshot()->server_local_backends.at(0).data_directory_path(); }

    void frame() { harness->shell_frame(server->hooks()); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            frame();
        }
    }
    // Move, press and release each get their own frame so ImGui sees hover, then button down, then
    // button up on the same item.
    void click_at(float x, float y) {
        harness->move_mouse(x, y);
        frame();
        harness->press();
        frame();
        harness->release();
        frame();
    }
    void click(const std::string &name) {
        const auto rect = noted_item_rect(name);
        // ASSERT in a void helper only returns from the helper; the calling test goes on.
        ASSERT_TRUE(rect.has_value()) << name << " was not drawn";
        click_at(rect->center_x(), rect->center_y());
    }
    cv::Mat shot(const std::string &name) {
        cv::Mat image = harness->capture_shell(server->hooks());
        test::GuiHarness::save_screenshot(image, "engine_" + name);
        return image;
    }
    // Pixels that are not the window background inside a control's rectangle (text drawn there).
    int ink(const cv::Mat &image, const std::string &name) {
        const auto rect = noted_item_rect(name);
        if (!rect) {
            return 0;
        }
        // The rect is truncated to whole pixels.
        const cv::Rect area(static_cast<int>(rect->x0), static_cast<int>(rect->y0),
                            static_cast<int>(rect->x1 - rect->x0), static_cast<int>(rect->y1 - rect->y0));
        // The pixel one in from the top-left corner is taken as the background, and pixels
        // differing from it by more than 40 are counted as ink.
        const cv::Vec3b corner = image.at<cv::Vec3b>(area.y + 1, area.x + 1);
        return test::count_pixels_unlike(image, area, corner, 40);
    }

    // Raw files in the downloads folder and the catalogue file listing them; with `second_rate` the catalogue gives
    // the second file a sample rate of its own.
    void write_catalogue(bool second_rate = false) {
        // The job files are written into the first backend's downloads folder, and each gets a
        // bandwidth of 4 and a duration of 0.04 before bounds() recomputes its extent.
        auto files = test::write_job_files(data_dir() / "downloads", test::standard_job_files());
        std::vector<std::shared_ptr<OpenDataArchiveFile>> list;
        for (const auto &f : files) {
            f->bandwidth = 4.0;
            f->duration = 0.04;
            f->bounds();
            if (second_rate && f->index == 1) {
                // Doubling tbin of file 1 alone gives it a different sample rate, which the
                // refused-start test expects to be named.
                f->tbin *= 2.0;
            }
            list.push_back(f);
        }
        // The catalogue is written in binary to the share folder so the catalogue view lists these
        // files.
        const auto bytes = test::catalogue_buffer(list);
        std::ofstream(share() / "oda_files_valid.fb", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    void accept_and_work_locally() {
        frame();
        click("Accept");
        frame();
        click("OK");
        // OK on the login choice creates central only for local work, so this is checked before
        // waiting.
        ASSERT_TRUE(server->central());
        ASSERT_TRUE(server->central()->wait_for_idle(10s));
        use_test_resolution();
        frames(2);
    }

    // The small test files need a coarse resolution (the field's 10 Hz would need more samples than they hold).
    void use_test_resolution() { server->central()->job_params().desired_bin_size = test::JOB_BIN_HZ; }

    // The child window that holds the job's status lines; none when it was not drawn.
    static const ImGuiWindow *job_status_panel() {
        // Only a window that is active in the current frame counts, so a panel left from an
        // earlier frame is not returned.
        for (const ImGuiWindow *window : ImGui::GetCurrentContext()->Windows) {
            if (std::strstr(window->Name, "##job_status") != nullptr && window->Active) {
                return window;
            }
        }
        return nullptr;
    }

    void click_file(uint64_t index) {
        // The controls come from the table's last frame, so a frame must have drawn the object's
        // files first; clicking a chosen file removes it again.
        for (const auto &control : server->panels().table().last_controls()) {
            if (control.index == index) {
                click_at((control.x0 + control.x1) * 0.5f, (control.y0 + control.y1) * 0.5f);
                return;
            }
        }
        FAIL() << "no Add control for file " << index;
    }

    // The test files lie in the downloads folder already.
    std::shared_ptr<RawFileFetcher> fetcher = std::make_shared<LocalRawFiles>();
    test::TempDir dir;
    // env calls share(), which reads dir, so it must stay declared after dir: members initialise
    // in declaration order.
    test::ScopedEnv env{"ZELVANE_SHARE", share().string()};
    // Captures these three loggers so tests can count messages and print the log on failure.
    test::LogCapture log{{"Server", "ZelCentral", "Engine"}};
    std::unique_ptr<Server> server;
    std::unique_ptr<test::GuiHarness> harness;
};

TEST_F(ServerWindowTest, AgreementLocalWorkJobCompletesAndAnotherIsAborted) {
    open();
    write_catalogue();
    frame();
    cv::Mat agreement = shot("1_agreement");
    // More than 20 ink pixels means the button's label was drawn.
    EXPECT_GT(ink(agreement, "Accept"), 20);
    EXPECT_GT(ink(agreement, "Decline"), 20);
    EXPECT_FALSE(noted_item_rect("OK")) << "the login choice waits for the agreement";

    click("Accept");
    EXPECT_TRUE(Eula(Config::snapshot()->share_path).is_accepted());
    // Rects from the agreement frame are dropped, so the check for a missing Accept below looks at
    // the new frame only.
    clear_item_rects();
    frame();
    cv::Mat choice = shot("2_login_choice");
    EXPECT_GT(ink(choice, "OK"), 20);
    EXPECT_FALSE(noted_item_rect("Accept"));

    click("OK");
    ASSERT_TRUE(server->central());
    // Choosing local work creates central and no login.
    EXPECT_FALSE(server->login()) << "local-only work needs no login";
    ASSERT_TRUE(server->central()->wait_for_idle(10s));
    use_test_resolution();
    frames(2);
    cv::Mat objects = shot("3_objects");
    EXPECT_GT(ink(objects, "object:SYNTH-1"), 20);

    click("object:SYNTH-1");
    frames(2);
    click_file(0);
    frames(2);
    { ASSERT_EQ(server->central()->next_collection().size(), 1u); }
    cv::Mat picked = shot("4_file_picked");
    EXPECT_GT(ink(picked, "Start Download & Process"), 20);

    // The job runs on its own threads while the window keeps drawing.
    click("Start Download & Process");
    Engine &engine = server->central()->engine();
    // Each frame is timed while the job runs, and the stage of the slowest one is kept for the
    // failure message.
    double slowest_ms = 0.0;
    std::string slowest_stage;
    int running_frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (engine.is_running() && std::chrono::steady_clock::now() < deadline) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms > slowest_ms) {
            slowest_ms = ms;
            slowest_stage = job_stage_name(engine.stage());
        }
        ++running_frames;
    }
    ASSERT_TRUE(engine.wait_until_idle(10s));
    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text() << log.text();
    // More than three frames drawn during the job shows the window kept drawing while the job
    // worked.
    EXPECT_GT(running_frames, 3);
    // No frame waits for the job's work (a frame that did would take as long as a stage); how fast a frame is
    // belongs to the benchmarks, so the bound is far above any drawing time on a loaded machine.
    EXPECT_LT(slowest_ms, 2000.0) << "a frame waited for the job, in stage " << slowest_stage;
    frames(2);
    const auto &texts = server->panels().stage_texts();
    // The stage lines are read after two more frames, so they show the finished job: the file
    // count, 100 % with checkpoints, and a file line.
    EXPECT_EQ(texts[0], "file 1 of 1");
    EXPECT_DOUBLE_EQ(std::stod(texts[1]), 100.0) << texts[1];
    EXPECT_NE(texts[1].find("checkpoints"), std::string::npos) << texts[1];
    EXPECT_NE(texts[4].find("file "), std::string::npos) << texts[4];
    ASSERT_EQ(server->panels().download_texts().size(), 2u);
    // The local fetcher leaves nothing to download, so the verify line reports the local files as
    // checked.
    EXPECT_NE(server->panels().download_texts()[1].find("Verify MD5: local files checked"), std::string::npos)
        << server->panels().download_texts()[1];
    shot("5_job_complete");
    // At 1200 x 800 the status lines are wider than their column: they scroll sideways to their last character.
    const ImGuiWindow *status = job_status_panel();
    ASSERT_NE(status, nullptr);
    // The prep line is wider than the panel, and the panel's maximum scroll plus its width
    // reaching the text's width means it can scroll to the last character.
    const float prep_line = ImGui::CalcTextSize(("Prep Directory: " + engine.status().prep_dir_text()).c_str()).x;
    EXPECT_GT(prep_line, status->Size.x);
    EXPECT_GE(status->ScrollMax.x + status->Size.x, prep_line);
    // Abort may still be noted from an earlier frame, so it fails only if the job is also running.
    EXPECT_FALSE(noted_item_rect("Abort").has_value() && engine.is_running());

    // A second job on the other band waits long before stage two; it is aborted there.
    click_file(0);
    click_file(2);
    frames(1);
    // The pause keeps the job in each stage for 30 s, long enough to abort it there.
    engine.set_stage_pause(30s);
    // Drops any Abort rect from earlier frames so the loop below waits for one drawn now.
    clear_item_rects();
    frames(1);
    click("Start Download & Process");
    const auto wait_for_two = std::chrono::steady_clock::now() + 30s;
    // Frames go on until the job reaches stage ONE, or 30 s have passed.
    while (engine.stage() < JobStage::ONE && std::chrono::steady_clock::now() < wait_for_two) {
        frame();
    }
    // This loop ends when Abort is drawn or the job stops; the assertion below tells which.
    while (!noted_item_rect("Abort") && engine.is_running()) {
        frame();
    }
    ASSERT_TRUE(engine.is_running());
    click("Abort");
    frames(1);
    cv::Mat abort_popup = shot("6_abort_popup");
    EXPECT_GT(ink(abort_popup, "Request Stop"), 20);
    click("Request Stop");
    ASSERT_TRUE(engine.wait_until_idle(10s));
    // A requested stop ends in STOPPED, not FAILED.
    EXPECT_EQ(engine.state(), JobState::STOPPED);
    frames(2);
    shot("7_job_stopped");
    EXPECT_FALSE(server->unexpected_error());
}

TEST_F(ServerWindowTest, DecliningClosesTheWindowAndStoresTheRefusal) {
    open();
    frame();
    click("Decline");
    EXPECT_TRUE(server->shell().should_close());
    const std::string stored = test::read_file_bytes(share() / Eula::ENGINE_FILE);
    // The stored record mentions "accepted", yet is_accepted() reads it as refused.
    EXPECT_NE(stored.find("accepted"), std::string::npos);
    EXPECT_FALSE(Eula(Config::snapshot()->share_path).is_accepted());
}

TEST_F(ServerWindowTest, BrokenConfigurationShowsOnlyTheErrorPane) {
    // The imgui key holds a list where a map is expected, so validation fails and only the error
    // pane is drawn.
    open("require", "loglevel: 2\nimgui: [not, a, map]\n");
    frames(2);
    cv::Mat image = shot("config_errors");
    EXPECT_FALSE(noted_item_rect("Accept")) << "no agreement over a broken configuration";
    EXPECT_FALSE(server->validation_errors().empty());
    EXPECT_EQ(server->validation_errors(), config_error_text());
    // The pane is drawn: plenty of text in the window's upper half.
    EXPECT_GT(test::count_pixels_unlike(image, cv::Rect(0, 40, image.cols, image.rows / 2), image.at<cv::Vec3b>(60, 5)),
              200);
}

TEST_F(ServerWindowTest, CloudWorkOpensTheLoginPage) {
    open("prevent");
    frame();
    click("Accept");
    frame();
    click("OK");
    // With cloud work there is no central until the login completes.
    EXPECT_FALSE(server->central());
    ASSERT_TRUE(server->login());
    frames(1);
    shot("login_popup");
    EXPECT_TRUE(noted_item_rect("OK"));
}

TEST_F(ServerWindowTest, ARefusedStartShowsItsReasonUntilDismissedAndTheWindowStaysUsable) {
    // The job controller refuses these starts by throwing; the error leaves the start button's frame.
    struct Case {
        const char *name;
        float bin_size;
        bool second_rate; // the second file of the object has another sample rate
        const char *reason;
    };
    // Two resolutions the controller rejects and one catalogue where the second file's sample rate
    // differs; each case must name its reason word for word.
    const Case cases[] = {
        {"resolution_0", 0.0f, false, "The frequency resolution must be a positive number of Hz, not 0"},
        {"resolution_negative", -1.0f, false, "The frequency resolution must be a positive number of Hz, not -1"},
        {"sample_rates", test::JOB_BIN_HZ, true, "Sample rate is inconsistent!"},
    };
    open();
    write_catalogue(/*second_rate=*/true);
    accept_and_work_locally();
    click("object:SYNTH-1");
    frames(2);
    ZelCentral &central = *server->central();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty collection, as checked at its end, so these clicks add
        // the files.
        click_file(0);
        if (c.second_rate) {
            click_file(1);
        }
        central.job_params().desired_bin_size = c.bin_size;
        click("Start Download & Process");
        // The refusal is caught within the click's own frames: the error flag, the logged
        // exception and the exact text are all set before any further frame.
        EXPECT_TRUE(server->unexpected_error());
        EXPECT_TRUE(log.contains("Exception in custom_main_loop: "));
        EXPECT_EQ(server->unexpected_error_text(), c.reason);
        EXPECT_FALSE(central.engine().is_running());
        frames(2);
        cv::Mat popup = shot(std::string("refused_start_") + c.name);
        EXPECT_GT(ink(popup, "unexpected_error_reason"), 50) << "the reason is drawn";
        EXPECT_GT(ink(popup, "OK##unexpected_error"), 10);

        // "OK" dismisses it, and the panels are drawn and answer again: with the cause removed the job starts.
        click("OK##unexpected_error");
        EXPECT_FALSE(server->unexpected_error());
        clear_item_rects();
        frames(2);
        shot(std::string("refused_start_dismissed_") + c.name);
        ASSERT_TRUE(noted_item_rect("Start Download & Process"));
        // File 1 is removed again, since its different sample rate is the cause of this case.
        if (c.second_rate) {
            click_file(1);
        }
        use_test_resolution();
        // The pause keeps the job running long enough to see that it started.
        central.engine().set_stage_pause(30s);
        click("Start Download & Process");
        EXPECT_FALSE(server->unexpected_error()) << server->unexpected_error_text();
        ASSERT_TRUE(central.engine().is_running());
        central.engine().request_stop(StopReason::USER_REQUEST);
        ASSERT_TRUE(central.engine().wait_until_idle(10s));
        // Removing file 0 empties the collection for the next case.
        click_file(0);
        frames(1);
        ASSERT_TRUE(central.next_collection().empty());
    }
}

TEST_F(ServerWindowTest, StartRefusalsComeInTheirOrder) {
    open();
    write_catalogue();
    accept_and_work_locally();
    click("object:SYNTH-1");
    frames(2);
    ZelCentral &central = *server->central();

    // With no file chosen the start is refused and logged once.
    click("Start Download & Process");
    frames(1);
    shot("refusal_no_files");
    EXPECT_EQ(log.count("info", "No files selected"), 1);
    // OK dismisses the refusal before the next attempt.
    click("OK");

    // An unusable backend is named first, even with files chosen.
    click_file(0);
    // With the backend disabled and a file chosen, the backend refusal comes instead of the file
    // one, which stays at one count.
    central.storage().set_backend_enabled(false);
    click("Start Download & Process");
    frames(1);
    shot("refusal_backend_missing");
    EXPECT_EQ(log.count("info", "Local backend not enabled"), 1);
    EXPECT_EQ(log.count("info", "No files selected"), 1);
    click("OK");

    central.storage().set_backend_enabled(true);
    central.engine().set_stage_pause(30s);
    click("Start Download & Process");
    // The stage pause keeps the job running, so the second start below meets a running job.
    ASSERT_TRUE(central.engine().is_running());
    click("Start Download & Process");
    frames(1);
    shot("refusal_job_running");
    EXPECT_EQ(log.count("info", "Other job in progress"), 1);
    click("OK");
    central.engine().request_stop(StopReason::USER_REQUEST);
    ASSERT_TRUE(central.engine().wait_until_idle(10s));
    EXPECT_FALSE(server->unexpected_error());
}

TEST_F(ServerWindowTest, HelpWindowsOpenFromTheMenuFlags) {
    open();
    frame();
    // The help windows are opened by setting the menu flags directly; OK closes each and clears
    // its flag.
    server->shell().menus().show_how_to = true;
    frames(2);
    cv::Mat how_to = shot("how_to");
    ASSERT_TRUE(noted_item_rect("OK"));
    click("OK");
    EXPECT_FALSE(server->shell().menus().show_how_to);
    clear_item_rects();
    server->shell().menus().show_about = true;
    frames(2);
    shot("about");
    ASSERT_TRUE(noted_item_rect("OK"));
    click("OK");
    EXPECT_FALSE(server->shell().menus().show_about);
    EXPECT_GT(ink(how_to, "OK"), 10);
}

TEST_F(ServerWindowTest, SettingsAddAndRemoveALocalBackend) {
    open();
    frame();
    click("Accept");
    fs::create_directories(dir / "second");
    server->shell().menus().show_settings = true;
    frames(2);
    shot("settings");
    // Opens the form for a new backend whose fields are clicked and typed into below.
    click("Add Local Backend");
    frames(1);
    const auto type_into = [&](const std::string &field, const std::string &text) {
        click(field);
        // The characters go to the field that the click focused, and two frames let the field take
        // them.
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frames(2);
    };
    type_into("Name", "second");
    click("Add");
    frames(1);
    shot("settings_add_refused");
    // A name alone is refused: the configuration still holds one backend.
    EXPECT_EQ(Config::snapshot()->server_local_backends.size(), 1u) << "no directory given yet";
    type_into("Data Directory", (dir / "second").string());
    click("Add");
    frames(2);
    ASSERT_EQ(Config::snapshot()->server_local_backends.size(), 2u);
    EXPECT_EQ(Config::snapshot()->server_local_backends[1].name, "second");
    // The added backend is written to the configuration file in the share folder.
    EXPECT_NE(test::read_file_bytes(share() / "zelvane_config.yml").find("second"), std::string::npos);
    shot("settings_added");

    // The current backend cannot go; the other one can.
    click(std::string(GLYPH_TRASH) + "##0");
    frames(1);
    shot("settings_refusal");
    click("OK##refusal");
    EXPECT_EQ(Config::snapshot()->server_local_backends.size(), 2u);
    click(std::string(GLYPH_TRASH) + "##1");
    frames(1);
    shot("settings_remove");
    click("Remove");
    frames(1);
    EXPECT_EQ(Config::snapshot()->server_local_backends.size(), 1u);
    // After the removal the first backend stays current.
    EXPECT_EQ(Config::snapshot()->server_current_local_backend, 0);
    EXPECT_TRUE(fs::is_directory(dir / "second")) << "folders stay";
    EXPECT_FALSE(server->unexpected_error());
}

TEST_F(ServerWindowTest, AFailedRemoveShowsItsReasonAndKeepsTheBackend) {
    open();
    frame();
    click("Accept");
    // A second backend whose inventoried raw file has since become a folder, which removal leaves alone.
    const fs::path raw = dir / "second" / "downloads" / "blc00_guppi_59000_A.raw";
    // The raw file exists while the backend is added, so its inventory lists it, and is then
    // replaced by a folder holding a subfolder, which removal leaves alone.
    fs::create_directories(raw.parent_path());
    test::write_file_bytes(raw, "raw");
    {
        // The braces release the record lock before the snapshot read and the frames that follow.
        auto lock = Config::lock_record();
        add_local_backend(*Config::config_struct(), "second", (dir / "second").string());
    }
    ASSERT_EQ(Config::snapshot()->server_local_backends.at(1).download_files.size(), 1u);
    fs::remove(raw);
    fs::create_directories(raw / "inside");

    server->shell().menus().show_settings = true;
    frames(3); // the popup settles on its size and place
    click(std::string(GLYPH_TRASH) + "##1");
    frames(2);
    // Ticking delete_downloads makes the removal try to delete the inventoried files, which fails
    // on the folder.
    click("delete_downloads");
    click("Remove");
    EXPECT_TRUE(server->unexpected_error());
    // The error text names the path that could not be removed.
    EXPECT_NE(server->unexpected_error_text().find(raw.string()), std::string::npos) << server->unexpected_error_text();
    frames(2);
    cv::Mat popup = shot("remove_failed");
    EXPECT_GT(ink(popup, "unexpected_error_reason"), 50);
    // The backend stays in the configuration because its files were not all removed.
    ASSERT_EQ(Config::snapshot()->server_local_backends.size(), 2u) << "its files are not all gone";
    EXPECT_TRUE(fs::is_directory(raw));

    // Dismissed, the settings come back with the dialog, which can be cancelled.
    click("OK##unexpected_error");
    EXPECT_FALSE(server->unexpected_error());
    clear_item_rects();
    frames(2);
    shot("remove_failed_dismissed");
    // After the error is dismissed the delete dialog is still open and can be cancelled, which
    // returns to the settings.
    click("Cancel##delete");
    frames(1);
    EXPECT_TRUE(noted_item_rect("Add Local Backend"));
    EXPECT_EQ(Config::snapshot()->server_local_backends.size(), 2u);
    EXPECT_FALSE(server->unexpected_error());
}

// What scripts/demo gives a newcomer: the demo archive served by nginx on loopback, downloaded with MD5 checks and
// processed at the default resolution into a published collection.
TEST_F(ServerWindowTest, TheDemoArchiveIsDownloadedAndBecomesACollection) {
    fs::create_directories(dir / "archive");
    test::NginxServer nginx(dir / "archive");
    // The demo program writes the share folder and the archive files served by nginx on the
    // loopback address, and must exit with 0 before the window opens.
    const test::ProgramRun made = test::run_program(
        ZELVANE_DEMO_ARCHIVE_PROGRAM, {share().string(), (dir / "archive").string(), nginx.url("127.0.0.1")});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    fetcher.reset(); // the archive downloader
    open();
    frame();
    click("Accept");
    frame();
    click("OK");
    ASSERT_TRUE(server->central()->wait_for_idle(10s));
    frames(2);
    click("object:DEMO-SYNTH");
    frames(2);
    click_file(0);
    frames(1);
    click("Start Download & Process");
    Engine &engine = server->central()->engine();
    bool saw_verified = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The verify lines are checked in every frame while the job runs and any check mark seen is
    // kept, as well as in the final lines.
    while (engine.is_running() && std::chrono::steady_clock::now() < deadline) {
        frame();
        for (const std::string &line : server->panels().download_texts()) {
            saw_verified = saw_verified || line.find(std::string("Verify MD5: ") + GLYPH_CHECK) != std::string::npos;
        }
    }
    ASSERT_TRUE(engine.wait_until_idle(10s));
    frames(2);
    EXPECT_EQ(engine.state(), JobState::COMPLETED) << engine.status().error_text() << log.text();
    const auto &lines = server->panels().download_texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Download: 1 of 1 files downloaded"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(std::string("Verify MD5: ") + GLYPH_CHECK), std::string::npos) << lines[1];
    EXPECT_TRUE(saw_verified);
    // The downloaded raw file is in the first backend's downloads folder, and processing left
    // output in its public folder.
    EXPECT_TRUE(fs::exists(data_dir() / "downloads" / "demo_guppi_59000.0000.raw"));
    EXPECT_FALSE(fs::is_empty(data_dir() / "public"));
    shot("demo_job_complete");
}

} // namespace
} // namespace zelvane
