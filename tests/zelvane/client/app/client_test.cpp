// The Explorer's application object under Xvfb: start-up threads over real local backends, the wait for the public
// backend, teardown while waiting, replaced backends, the main window's tables and the error popup.
#include "zelvane/client/app/client.h"

#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/node_emulator.h"
#include "support/noted_click.h"
#include "support/published_collection.h"
#include "support/share_dir_fixture.h"
#include "support/xvfb_display.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/backends/rejected_names.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/eula.h"
#include "zelvane/common/gui/item_rects.h"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zelvane {
namespace {

// A backend that lists nothing and holds the tags a test gives it.
class TagOnlyBackend : public BaseBackendClient {
public:
    explicit TagOnlyBackend(const std::string &name)
        : BaseBackendClient(std::make_shared<LocalAuthenticator>(name), 1) {
        logger = get_logger("Local");
        build_label();
    }
    int get_provider() const override { return 1; }
    bool get_check_data_hash() const override { return false; }
    int get_ssl_mode() const override { return SSL_NONE; }
    void query_zlcs() override {
        ++queries;
        set_query_state(DONE);
    }
    void join_load_worker() override { ++joins; }
    bool save_tag(const std::shared_ptr<Tag> &tag) override {
        put_tag(tag);
        return true;
    }

    int queries = 0;
    int joins = 0;

protected:
    void start_load_worker(std::shared_ptr<CollectionROI>) override {}
    void load_collection_worker(std::shared_ptr<CollectionROI>) override {}
};

// A backend whose listing, listed names and loads fail when a test says so, to raise the main window's popups.
class PopupBackend : public TagOnlyBackend {
public:
    using TagOnlyBackend::TagOnlyBackend;
    void query_zlcs() override {
        ++queries;
        if (listing_fails) {
            set_query_error("the server refused the listing");
        }
        set_query_state(listing_fails ? FAILED : DONE);
    }
    void reject(const std::string &collect_id) { replace_collections({}, {collect_id}); }
    // `count` collections with names of their own rejected.
    void reject_many(size_t count) {
        RejectedNames names;
        for (size_t i = 0; i < count; ++i)
            names.add(fmt::format("{:032x}", i));
        replace_collections({}, std::move(names));
    }
    void fail_a_load(const std::string &collect_id) {
        fail_load(std::make_shared<CollectionROI>(collect_id, zelvane_plugins::PortalBounds(0, 1, 0, 1, 0, 1)),
                  "the index is damaged");
    }

    bool listing_fails = false;
};

class ClientTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        test::shared_xvfb();
        clear_item_rects();
        // No public backend or central hash source left by an earlier test of this process.
        release_public_backend();
    }
    void TearDown() override {
        harness.reset();
        client.reset();
        release_public_backend();
        zel_backend().start_public_backend = false;
        Config::release_instance();
    }

    // A configuration whose local backends are `locals` (name, data directory, check hashes), with the agreement
    // accepted unless told otherwise; then the Client and its window.
    void open(const std::vector<LocalBackendConfig> &locals, bool accepted = true,
              const std::vector<HttpBackendConfig> &servers = {}, CloudSettings cloud = {}) {
        fs::create_directories(share);
        {
            ConfigStruct defaults;
            defaults.server_local_backends = locals;
            defaults.server_http_backends = servers;
            if (locals.empty()) {
                // A configuration needs one local backend; this one lists nothing and is not registered.
                fs::create_directories(dir / "idle");
                defaults.server_local_backends = {LocalBackendConfig("idle", (dir / "idle").string(), false)};
            }
            std::ofstream(share / CONFIG_FILE_NAME) << YAML::Dump(defaults.to_yaml()) << "\n";
        }
        Config::create_instance();
        if (accepted) {
            Eula(Config::config_struct()->share_path).set_explorer_accepted(true);
        }
        client = std::make_unique<Client>(std::move(cloud));
        harness = std::make_unique<test::GuiHarness>(client->window(), &client->shell());
    }

    LocalBackendConfig demo_entry(const std::string &name = "demo", bool check = false) {
        test::publish_copy(test::published_collection(true), data);
        return LocalBackendConfig(name, data.string(), check);
    }

    void frame() { harness->shell_frame(client->hooks()); }
    // Frames until `done` holds (at most 20 s).
    bool frames_until(const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            frame();
        }
        return true;
    }
    void click(const std::string &name) {
        test::click_noted(
            *harness, name, [this] { frame(); }, 0);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            frame();
        }
    }
    // A backend registered under `name` whose first listing fails or not.
    std::shared_ptr<PopupBackend> add_popup_backend(const std::string &name, bool listing_fails = false) {
        auto backend = std::make_shared<PopupBackend>(name);
        backend->listing_fails = listing_fails;
        client->add_backend(backend);
        return backend;
    }
    cv::Mat shot(const std::string &name) {
        cv::Mat image = harness->capture_shell(client->hooks());
        test::GuiHarness::save_screenshot(image, "explorer_client_" + name);
        return image;
    }

    // Both programs' loggers, before the capture attaches to them.
    static bool ensure_loggers() {
        const auto names = logger_names();
        if (std::find(names.begin(), names.end(), "Client") == names.end()) {
            add_explorer_logger_names();
        }
        test::ensure_engine_loggers();
        return true;
    }

    // No sound card is needed for the test tones.
    test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    fs::path data = dir / "data";
    bool loggers_ready = ensure_loggers();
    test::LogCapture log{{"Client", "Local"}};
    std::unique_ptr<Client> client;
    std::unique_ptr<test::GuiHarness> harness;
};

TEST_F(ClientTest, StartUpRegistersTheLocalBackendAndAClickLoadsTheCollection) {
    open({demo_entry()});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    EXPECT_EQ(client->get_status_text(), "Initializing backends complete");
    const auto backends = client->backends_snapshot();
    ASSERT_EQ(backends.size(), 1u);
    const auto backend = backends.begin()->second;
    EXPECT_EQ(backend->get_name(), "demo");

    const std::string id = test::published_collection(true).basename;
    ASSERT_TRUE(frames_until([&] { return noted_item_rect(id).has_value(); }));
    const cv::Mat image = shot("1_collections");
    EXPECT_GT(test::count_pixels_unlike(image, cv::Rect(0, 40, 400, 200), image.at<cv::Vec3b>(590, 5), 40), 200);

    click(id);
    EXPECT_TRUE(log.contains("Selected collect " + id));
    EXPECT_TRUE(log.contains("Creating new portal for collect " + id));
    ASSERT_TRUE(frames_until([&] { return client->portals().has_portal(id); }));
    std::shared_ptr<CollectionROI> left;
    EXPECT_FALSE(backend->peek_loaded_collection(left));
    for (int i = 0; i < 10; ++i) {
        frame();
    }
    shot("2_portal");

    // A second click on an open collection re-targets its portal instead of loading it again.
    log.clear();
    click(id);
    EXPECT_TRUE(log.contains("Requesting bounds for portal " + id)) << log.text();
    EXPECT_FALSE(log.contains("Creating new portal for collect"));
    EXPECT_EQ(client->portals().size(), 1u);
}

TEST_F(ClientTest, APortalsKnobsAreWideEnoughToReadInASmallAndTheDefaultWindow) {
    struct Size {
        int width, height;
        bool side_by_side;
    };
    open({demo_entry()});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    const std::string id = test::published_collection(true).basename;
    ASSERT_TRUE(frames_until([&] { return noted_item_rect(id).has_value(); }));
    click(id);
    ASSERT_TRUE(frames_until([&] { return client->portals().has_portal(id); }));
    for (const Size size : {Size{1200, 800, true}, Size{800, 600, false}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        glfwSetWindowSize(client->window(), size.width, size.height);
        frames(6);
        shot("10_portal_" + std::to_string(size.width));
        const auto bandwidth = noted_item_rect("knob bandwidth");
        const auto duration = noted_item_rect("knob duration");
        ASSERT_TRUE(bandwidth && duration);
        // Room for "Bandwidth: 4.000000 MHz" and the like: at least 15 characters of the 13-px font.
        EXPECT_GE(bandwidth->x1 - bandwidth->x0, 15 * 13.0f);
        EXPECT_GE(duration->x1 - duration->x0, 15 * 13.0f);
        EXPECT_EQ(duration->y0 < bandwidth->y1, size.side_by_side);
    }
}

TEST_F(ClientTest, SameNameTwiceIsInitializedOnceAndAFailedListingIsNotRegistered) {
    // "empty" has no public folder, so its first listing fails.
    fs::create_directories(dir / "empty");
    open({demo_entry(), demo_entry(), LocalBackendConfig("empty", (dir / "empty").string(), false)});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    EXPECT_EQ(client->backends_snapshot().size(), 1u);
    EXPECT_EQ(log.count("info", "Local backend demo already initialized"), 1);
    EXPECT_TRUE(log.contains("Logging in to empty"));
    EXPECT_EQ(client->get_status_text(), "Initializing backends complete");
    // Disabled in memory only.
    EXPECT_FALSE(Config::config_struct()->server_local_backends.at(2).enable);
    EXPECT_TRUE(Config::config_struct()->server_local_backends.at(0).enable);
}

TEST_F(ClientTest, HashChecksWaitForThePublicBackendAndClosingEndsTheWait) {
    open({demo_entry("checked", true)});
    // The start-up thread asks the GUI for the public backend and waits; nothing is registered meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log.contains("Initializing local backends") && std::chrono::steady_clock::now() < deadline) {
        frame();
    }
    // The start-up pane takes the request and opens the wizard at the public backend's login page.
    EXPECT_TRUE(frames_until([&] { return client->wizard().has_page(); }));
    EXPECT_FALSE(zel_backend().start_public_backend.load());
    for (int i = 0; i < 5; ++i) {
        frame();
    }
    EXPECT_TRUE(client->is_starting_up());
    EXPECT_TRUE(client->backends_snapshot().empty());
    const cv::Mat image = shot("3_waiting_for_public_backend");
    EXPECT_FALSE(image.empty());

    const auto start = std::chrono::steady_clock::now();
    harness.reset();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log.contains("Window closed, not waiting for zel backend init"));
    EXPECT_TRUE(log.contains("Window closed, not initializing backends"));
    EXPECT_TRUE(log.contains("Destructor for Client complete"));
    EXPECT_FALSE(log.contains("Logging in to checked"));
}

TEST_F(ClientTest, AReplacedBackendIsStoppedAndJoined) {
    open({});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    auto first = std::make_shared<TagOnlyBackend>("twin");
    auto second = std::make_shared<TagOnlyBackend>("twin");
    client->add_backend(first);
    client->add_backend(second);
    EXPECT_TRUE(first->stop_is_requested());
    EXPECT_EQ(first->joins, 1);
    EXPECT_FALSE(second->stop_is_requested());
    EXPECT_EQ(second->queries, 1);
    const auto backends = client->backends_snapshot();
    ASSERT_EQ(backends.size(), 1u);
    EXPECT_EQ(backends.begin()->second, second);
}

TEST_F(ClientTest, EmptyBackendMapAsksForABackend) {
    open({});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    frame();
    const cv::Mat image = shot("4_no_backend");
    EXPECT_TRUE(client->backends_snapshot().empty());
    EXPECT_GT(test::count_pixels_unlike(image, cv::Rect(0, 20, 400, 60), image.at<cv::Vec3b>(590, 5), 40), 50);
}

TEST_F(ClientTest, AnExceptionWhileDrawingIsShownAndTheWindowGoesOn) {
    open({});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    auto backend = std::make_shared<TagOnlyBackend>("odd");
    auto tag = std::make_shared<Tag>("tag-1", "odd", "c0ffee", zelvane_plugins::PortalBounds(0, 1, 0, 1, 0, 1), 3, 0,
                                     "anonymous", "two-channel thumbnail", 0);
    // A picture the GUI cannot upload: the upload throws on the GUI thread.
    tag->thumbnail_image = cv::Mat(8, 8, CV_8UC2, cv::Scalar(1, 2));
    backend->save_tag(tag);
    client->add_backend(backend);
    ASSERT_TRUE(frames_until([&] { return !client->unexpected_error_text().empty(); }));
    EXPECT_NE(client->unexpected_error_text().find("image type must be CV_8UC4"), std::string::npos);
    frame();
    shot("5_unexpected_error");
    click("OK");
    EXPECT_TRUE(client->unexpected_error_text().empty());
    // Reported once: the row goes on without its picture.
    for (int i = 0; i < 3; ++i) {
        frame();
    }
    EXPECT_TRUE(client->unexpected_error_text().empty());
}

TEST_F(ClientTest, AClickOnATagsThumbnailSelectsTheTag) {
    open({});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    auto backend = std::make_shared<TagOnlyBackend>("tagged");
    auto tag = std::make_shared<Tag>("tag-1", "tagged", "c0ffee", zelvane_plugins::PortalBounds(0, 1, 0, 1, 0, 1), 3, 0,
                                     "anonymous", "a tone", 0);
    tag->thumbnail_image = cv::Mat(256, 256, CV_8UC4, cv::Scalar(40, 200, 40, 255));
    backend->save_tag(tag);
    client->add_backend(backend);
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("tag tag-1").has_value(); }));
    frames(2);
    shot("9_tags_table");
    // Low in the picture, far below the row's first line of text.
    const ItemRect row = *noted_item_rect("tag tag-1");
    EXPECT_GE(row.y1 - row.y0, 256.0f);
    harness->move_mouse(row.x0 + 128.0f, row.y0 + 220.0f);
    frame();
    harness->press();
    frame();
    harness->release();
    frame();
    EXPECT_TRUE(log.contains("Selected collect c0ffee -> tag tag-1")) << log.text();
}

TEST_F(ClientTest, DecliningTheAgreementClosesTheWindow) {
    open({}, false);
    frame();
    frame();
    shot("0_agreement");
    click("Decline");
    EXPECT_TRUE(client->shell().should_close());
    EXPECT_FALSE(Eula(Config::config_struct()->share_path).explorer_accepted());
}

// Every main-window popup: how it comes to want to be open, the button that answers it and the answer's effect.
struct MainPopupCase {
    const char *title;
    std::function<void()> raise;
    const char *button;
    std::function<bool()> answered;
};

class MainPopupsTest : public ClientTest {
protected:
    std::vector<MainPopupCase> cases() {
        ShellMenus &menus = client->shell().menus();
        return {
            {"Configuration", [&menus] { menus.show_settings = true; }, "OK",
             [&menus] { return !menus.show_settings; }},
            {"How to use", [&menus] { menus.show_how_to = true; }, "OK", [&menus] { return !menus.show_how_to; }},
            {"About", [&menus] { menus.show_about = true; }, "OK", [&menus] { return !menus.show_about; }},
            {"Unexpected Error", [this] { client->report_unexpected_error("Test", "a fault"); }, "OK",
             [this] { return client->unexpected_error_text().empty(); }},
            {"Invalid .zlc files found", [this] { rejecting->reject("0123abcd"); }, "OK",
             [this] { return rejecting->get_invalid_zlcs().empty(); }},
            {"Error loading collection...", [this] { loading->fail_a_load("0123abcd"); }, "OK",
             [this] {
                 std::shared_ptr<CollectionROI> left;
                 return !loading->peek_loaded_collection(left);
             }},
            // A backend added while another popup is up (the settings window, say) whose listing fails.
            {"Error loading list of collections...", [this] { listing = add_popup_backend("listing", true); },
             "Disable", [this] { return !listing->is_enabled() && listing->get_query_state() == DONE; }},
        };
    }

    std::shared_ptr<PopupBackend> listing, rejecting, loading;
};

TEST_F(MainPopupsTest, EveryPairOfPopupsTakesTurnsTheFrontOneVisibleAndClickable) {
    open({});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    rejecting = add_popup_backend("rejecting");
    loading = add_popup_backend("loading");
    frames(2);
    const std::vector<MainPopupCase> table = cases();
    for (const MainPopupCase &first : table) {
        for (const MainPopupCase &second : table) {
            if (&first == &second) {
                continue;
            }
            SCOPED_TRACE(std::string(first.title) + " before " + second.title);
            first.raise();
            frames(2);
            second.raise();
            frames(3);
            EXPECT_TRUE(test::window_shown(first.title));
            EXPECT_FALSE(test::window_shown(second.title));
            click(first.button);
            EXPECT_TRUE(first.answered());
            frames(4);
            EXPECT_FALSE(test::window_shown(first.title));
            EXPECT_TRUE(test::window_shown(second.title));
            click(second.button);
            EXPECT_TRUE(second.answered());
            frames(3);
            EXPECT_FALSE(test::window_shown(second.title));
            EXPECT_TRUE(client->popups().queued().empty());
        }
    }
    // The window still answers: the menu's flags open the settings again.
    client->shell().menus().show_settings = true;
    frames(3);
    EXPECT_TRUE(test::window_shown("Configuration"));
    shot("6_popups_after_pairs");
}

// Offline, the public backend's login page is left without a login; the start-up then goes on without it.
struct OfflineStartCase {
    const char *name;
    const char *button;   // pressed on the login page
    bool login_attempted; // the login then fails, and its "OK" is pressed
};

class OfflineStartTest : public ClientTest, public ::testing::WithParamInterface<OfflineStartCase> {};

TEST_P(OfflineStartTest, ListsTheLocalBackendsAndTheServerSaysWhyItHasNoCollections) {
    const auto &made = test::published_collection(true);
    const fs::path served = test::publish_copy(made, dir / "served");
    test::NginxServer server(served);
    CloudSettings unreachable;
    for (std::string *endpoint : {&unreachable.cognito_endpoint, &unreachable.s3_endpoint,
                                  &unreachable.dynamodb_endpoint, &unreachable.lambda_endpoint}) {
        *endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    }
    const HttpBackendConfig entry(false, "127.0.0.1", server.port(), "", false, 5000);
    open({demo_entry()}, true, {entry}, unreachable);

    // The enabled server needs the public backend: the start-up pane opens its login page.
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("Next").has_value() && client->wizard().has_page(); }));
    frames(3); // a popup's first frame is hidden while it takes its size
    click(GetParam().button);
    if (GetParam().login_attempted) {
        clear_item_rects();
        ASSERT_TRUE(frames_until([] { return noted_item_rect("OK").has_value(); }));
        frames(3);
        shot(std::string("7_offline_login_failed"));
        click("OK");
    }
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); })) << client->get_status_text();
    EXPECT_TRUE(log.contains("No login to the Zelvane backend: the backends come up without it")) << log.text();

    // The local collection is listed; the server is registered with the reason it lists nothing.
    const auto backends = client->backends_snapshot();
    ASSERT_EQ(backends.size(), 2u);
    const auto local = backends.at(md5_hex("demo"));
    EXPECT_EQ(local->get_collections().count(made.basename), 1u);
    const auto http = backends.at(md5_hex(entry.name));
    EXPECT_EQ(http->get_query_state(), FAILED);
    EXPECT_NE(http->get_query_error().find("Zelvane Backend not available"), std::string::npos)
        << http->get_query_error();
    frames(3);
    EXPECT_TRUE(test::window_shown("Error loading list of collections..."));
    shot(std::string("7_offline_") + GetParam().name);
    click("Disable");
    frames(2);
    EXPECT_FALSE(test::window_shown("Error loading list of collections..."));
    EXPECT_FALSE(http->is_enabled());
    EXPECT_EQ(http->get_query_state(), DONE);
    // The entry stays enabled in the configuration: "Disable" holds for this session only.
    EXPECT_TRUE(Config::snapshot()->server_http_backends.at(0).enable);
    // The collection the server could not check was rejected: that list follows, in its turn.
    frames(2);
    EXPECT_TRUE(test::window_shown("Invalid .zlc files found"));
    click("OK");
    frames(2);
    EXPECT_TRUE(client->popups().queued().empty());

    // The window answers: the local backend's tab shows its collection, which opens in a portal.
    click("tab demo");
    ASSERT_TRUE(frames_until([&] { return noted_item_rect(made.basename).has_value(); }));
    click(made.basename);
    ASSERT_TRUE(frames_until([&] { return client->portals().has_portal(made.basename); }));
}

// A backend that rejected a million collections: the popup lists the first names and how many more there are, its
// button is in view without scrolling, and one click empties the list.
TEST_F(ClientTest, TheInvalidCollectionsPopupShowsABoundedListWithItsButtonInView) {
    open({});
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); }));
    auto rejecting = add_popup_backend("rejecting");
    constexpr size_t rejected = 1000000;
    rejecting->reject_many(rejected);
    ASSERT_TRUE(frames_until([&] { return test::window_shown("Invalid .zlc files found"); }));
    frames(3); // a popup's first frame is hidden while it takes its size
    const cv::Mat image = shot("invalid_zlc_many");
    EXPECT_TRUE(noted_item_rect(fmt::format("... and {} more", rejected - 20)).has_value());
    const auto ok = noted_item_rect("OK");
    ASSERT_TRUE(ok);
    EXPECT_GE(ok->y0, 0.0f);
    EXPECT_LE(ok->y1, static_cast<float>(image.rows));
    click("OK");
    frames(2);
    EXPECT_EQ(rejecting->get_invalid_zlc_count(), 0u);
    EXPECT_FALSE(test::window_shown("Invalid .zlc files found"));
}

TEST_F(ClientTest, DisablingTheServerWhileTheLoginWaitsEndsTheStartUp) {
    CloudSettings unreachable;
    unreachable.cognito_endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    const HttpBackendConfig entry(false, "127.0.0.1", test::free_loopback_port(), "", false, 5000);
    open({demo_entry()}, true, {entry}, unreachable);
    // The settings window is open before the login page: the page waits behind it.
    client->shell().menus().show_settings = true;
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("http status 0").has_value(); }));
    ASSERT_TRUE(frames_until([&] { return client->is_awaiting_public_backend(); }));
    frames(3); // a popup's first frame is hidden while it takes its size
    shot("8_settings_before_login");
    click("http status 0");
    EXPECT_FALSE(Config::snapshot()->server_http_backends.at(0).enable);
    // The waiting start-up sees it within its next slice and withdraws its request for the login page.
    ASSERT_TRUE(frames_until([&] { return log.contains("No enabled backend needs the Zelvane backend any more"); }))
        << log.text();
    click("OK");
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); })) << client->get_status_text();
    frames(3);
    // No login page is left to answer, and only the local backend came up.
    EXPECT_FALSE(client->wizard().has_page());
    EXPECT_TRUE(client->popups().queued().empty());
    const auto backends = client->backends_snapshot();
    ASSERT_EQ(backends.size(), 1u);
    EXPECT_EQ(backends.begin()->second->get_name(), "demo");
}

// Offline, a local backend that checks hashes cannot be listed. It is registered all the same: its tab and popup say
// why and what to do, its entry stays enabled, "Disable" in its popup is shown and undone in the settings, and turning
// its hash checks off there lists its collection.
TEST_F(ClientTest, OfflineAHashCheckingLocalBackendSaysWhyAndCanBeListedWithoutHashChecks) {
    const auto &made = test::published_collection(true);
    CloudSettings unreachable;
    for (std::string *endpoint : {&unreachable.cognito_endpoint, &unreachable.s3_endpoint,
                                  &unreachable.dynamodb_endpoint, &unreachable.lambda_endpoint}) {
        *endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    }
    open({demo_entry("checked", true)}, true, {}, unreachable);
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("Next").has_value() && client->wizard().has_page(); }));
    frames(3); // a popup's first frame is hidden while it takes its size
    click("Cancel");
    ASSERT_TRUE(frames_until([&] { return !client->is_starting_up(); })) << client->get_status_text();

    const std::string key = md5_hex("checked");
    const auto local = client->backends_snapshot().at(key);
    EXPECT_EQ(local->get_query_state(), FAILED);
    EXPECT_EQ(local->get_query_error(), LocalBackendClient::NO_PUBLIC_BACKEND);
    EXPECT_TRUE(Config::snapshot()->server_local_backends.at(0).enable);
    ASSERT_TRUE(frames_until([] { return test::window_shown("Error loading list of collections..."); }));
    frames(2);
    shot("9_offline_hash_checks");
    click("Disable");
    frames(2);
    EXPECT_FALSE(local->is_enabled()) << "its tab says \"Disabled\"";
    EXPECT_EQ(local->get_query_state(), DONE);

    // The settings show the row as its tab does, and undo the "Disable" there.
    client->shell().menus().show_settings = true;
    ASSERT_TRUE(frames_until([&] { return noted_item_rect("local status 0").has_value(); }));
    frames(3);
    shot("9_offline_settings_disabled");
    click("local status 0");
    EXPECT_TRUE(local->is_enabled());
    ASSERT_TRUE(frames_until([&] { return local->get_query_state() == FAILED; })) << "listed again, still offline";

    // Without hash checks the directory lists without the public backend.
    click("local hash checks 0");
    EXPECT_FALSE(Config::snapshot()->server_local_backends.at(0).check_data_hash);
    ASSERT_TRUE(frames_until([&] {
        const auto backends = client->backends_snapshot();
        const auto found = backends.find(key);
        return found != backends.end() && found->second != local && found->second->get_query_state() == DONE;
    }));
    EXPECT_EQ(client->backends_snapshot().at(key)->get_collections().count(made.basename), 1u);
    EXPECT_TRUE(local->stop_is_requested());
    const YAML::Node written = YAML::LoadFile((share / CONFIG_FILE_NAME).string());
    EXPECT_EQ(written["server"]["local_backends"][0]["enable"].as<std::string>(), "true");
    EXPECT_EQ(written["server"]["local_backends"][0]["check_data_hash"].as<std::string>(), "false");
    click("OK");
    frames(3);
    EXPECT_FALSE(test::window_shown("Error loading list of collections..."));
}

const OfflineStartCase OFFLINE_CASES[] = {
    {"failed_login", "Next", true},
    {"cancelled_login", "Cancel", false},
};

INSTANTIATE_TEST_SUITE_P(Offline, OfflineStartTest, ::testing::ValuesIn(OFFLINE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvane
