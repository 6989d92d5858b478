// Accepting candidate tags: a box drawn with the tagging tool on a real view becomes a labelled tag that lands in the
// cloud emulators and beside the collection, with its picture in "shareable_tags"; failures keep the candidate for
// another try; many candidates accepted at once all end in a list; closing the view never hangs.
#include "zelvane/client/frontend/accept_tag_handler.h"

#include "zelvane/client/frontend/renderer_fixtures.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/frontend/overlay_renderer.h"
#include "zelvane/client/frontend/view/zls_assembler.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane_plugins/mouse_state.h"

#include "support/cloud_test_environment.h"
#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvane_plugins::PortalBounds;

// Before each test, a TaggedView is built over a "data" folder in the fixture's directory. No
// public backend is published here, so every upload fails.
class AcceptTagHandlerTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        // The base SetUp runs first, since the view is built on what it prepares.
        test::ConfigFixture::SetUp();
        view = std::make_unique<test::TaggedView>(dir.path() / "data");
    }
    void TearDown() override {
        // The view goes before the base teardown, while the config it uses is still in place.
        view.reset();
        test::ConfigFixture::TearDown();
    }
    std::unique_ptr<test::TaggedView> view;
};

TEST_F(AcceptTagHandlerTest, ThreeCandidatesAreHandledInOrderAndWithoutAPublicBackendKeptForRetry) {
    auto &handler = *view->handler;
    std::vector<std::shared_ptr<CandidateTag>> accepted;
    for (int i = 0; i < 3; ++i) {
        accepted.push_back(view->candidate());
        // Queued one after another; the pop_failed order below checks that they come out in the
        // same order.
        handler.accept(accepted.back());
    }
    // Waits until the handler has nothing left to do; false on time-out.
    ASSERT_TRUE(test::wait_until_done(handler));
    EXPECT_EQ(handler.count_saved(), 0);
    EXPECT_EQ(handler.count_failed(), 3) << "nothing was uploaded: every candidate is kept for another try";
    for (const auto &c : accepted) {
        EXPECT_EQ(handler.pop_failed(), c);
        EXPECT_EQ(c->save_error, AcceptTagHandler::NO_PUBLIC_BACKEND) << c->uuid;
        // saved_here marks a tag stored on the local backend although its upload failed.
        EXPECT_TRUE(c->saved_here) << c->uuid;
        // The user's work is not lost: the picture and the local tag are there.
        EXPECT_TRUE(fs::is_regular_file(view->png_of(*c))) << c->uuid;
        EXPECT_TRUE(fs::is_regular_file(view->tag_file_of(*c))) << c->uuid;
    }
    // Each candidate is popped once, so after the three the failed list is empty.
    EXPECT_EQ(handler.pop_failed(), nullptr);
    // The local backend holds three tags for the collection, one per candidate.
    EXPECT_EQ(view->backend->get_tags(view->made.basename)->size(), 3u);
}

TEST_F(AcceptTagHandlerTest, ACandidateWithoutAPictureSizeFailsAndWritesNoPicture) {
    auto &handler = *view->handler;
    auto c = view->candidate();
    // An empty image has no size, so the candidate fails before anything is written for it.
    c->image = cv::Mat();
    handler.accept(c);
    ASSERT_TRUE(test::wait_until_done(handler));
    EXPECT_EQ(handler.pop_failed(), c);
    EXPECT_FALSE(fs::exists(view->png_of(*c)));
    EXPECT_FALSE(fs::exists(view->tag_file_of(*c)));
}

TEST_F(AcceptTagHandlerTest, APictureThatCannotBeWrittenFailsTheCandidateAndStoresNoTag) {
    auto &handler = *view->handler;
    auto c = view->candidate();
    // A folder where the picture belongs: the write fails and must not count as done.
    fs::create_directories(view->png_of(*c));
    handler.accept(c);
    ASSERT_TRUE(test::wait_until_done(handler));
    EXPECT_EQ(handler.pop_failed(), c);
    EXPECT_EQ(handler.count_saved(), 0);
    // The failure leaves the folder as it was, without removing or replacing it.
    EXPECT_TRUE(fs::is_directory(view->png_of(*c)));
    EXPECT_FALSE(fs::exists(view->tag_file_of(*c)));
    // The failed picture also keeps the tag from reaching the backend.
    EXPECT_EQ(view->backend->get_tags(view->made.basename)->size(), 0u);
}

// Races accept against the worker emptying its list: a candidate added just then must still be
// handled.
TEST_F(AcceptTagHandlerTest, CandidatesAcceptedWhileTheWorkerEndsAreAllHandled) {
    auto &handler = *view->handler;
    int accepted = 0;
    // Accept one at a time, each just as the worker may be finding its list empty.
    for (int round = 0; round < 20; ++round) {
        auto c = view->candidate({16, 8});
        // Empty images fail at once, so the worker keeps reaching an empty list between accepts.
        c->image = cv::Mat(); // fails fast, without assembling
        handler.accept(c);
        ++accepted;
        // Spins until at most the new candidate is left, so the next accept comes as the worker
        // finishes.
        while (handler.count_left() > 1) {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(test::wait_until_done(handler));
    // Every candidate ends as failed or saved; a lost one would leave the sum short of the 20
    // accepted.
    EXPECT_EQ(handler.count_failed() + handler.count_saved(), accepted);
}

TEST_F(AcceptTagHandlerTest, ClosingTheViewWhileACandidateIsInWorkReturns) {
    for (int i = 0; i < 3; ++i) {
        // Larger candidates, so that work is still under way when the view closes.
        view->handler->accept(view->candidate({512, 256}));
    }
    view.reset(); // joins the worker; a hang here ends the test by its time-out
    SUCCEED();
}

// The whole road through the cloud emulators.
class AcceptTagCloudTest : public test::CloudSuite<AcceptTagCloudTest> {
protected:
    // Runs once for the suite. The two tables, each keyed by "uuid", are created only when an
    // environment came up.
    static void SetUpTestSuite() {
        start({true, true});
        if (environment != nullptr) {
            environment->create_table("Tag", "uuid");
            environment->create_table("ExternalTag", "uuid");
        }
    }
    void SetUp() override {
        test::CloudSuite<AcceptTagCloudTest>::SetUp();
        test::ensure_renderer_loggers();
        // The config instance is created and written before the view is built on it.
        Config::create_instance();
        Config::write_instance();
        view = std::make_unique<test::TaggedView>(dir.path() / "data");
    }
    void TearDown() override {
        view.reset();
        // Unpublished after each test, so that the next one starts with no public backend, as the
        // retry test needs.
        release_public_backend();
        Config::release_instance();
    }

    // Publishes a cloud client logged into the emulators; until then uploads end with
    // NO_PUBLIC_BACKEND.
    void publish() { publish_public_backend(std::make_shared<AwsBackendClient>(environment->logged_in())); }

    test::TempDir dir;
    // Points ZELVANE_SHARE at a folder under the test's directory for as long as the fixture
    // lives.
    test::ScopedEnv share{"ZELVANE_SHARE", (dir.path() / "share").string()};
    std::unique_ptr<test::TaggedView> view;
};

TEST_F(AcceptTagCloudTest, ADrawnBoxIsLabelledAcceptedUploadedSavedAndPictured) {
    publish();
    const cv::Size size(256, 128);
    // Drags a box from (64, 32) to (160, 96) over a 256x128 view with the tagging tool; the queued
    // candidate is returned.
    auto candidate = view->draw_box(view->whole_view(size), {64, 32}, {160, 96});
    ASSERT_NE(candidate, nullptr) << "the tool queued no candidate";
    EXPECT_EQ(candidate->username, "anonymous");

    // Label it from the taxonomy.
    const auto strings = Config::config_struct()->strings;
    // -2 marks "not found", since the scan below starts at -1.
    int64_t interference = -2;
    // Looks through ids -1 to 4 for the label named "Interference"; the assert then requires it to
    // be id 1.
    for (int64_t id = -1; id <= 4; ++id) {
        const PrimaryTagLabel *label = strings->primary_label(id);
        if (label != nullptr && label->name == "Interference") {
            interference = id;
        }
    }
    ASSERT_EQ(interference, 1);
    const auto &secondaries = strings->primary_label(interference)->secondary_labels;
    ASSERT_GT(secondaries.size(), 1u);
    candidate->primary_id = interference;
    // Takes the last secondary label in the map's order; with more than one, it differs from the
    // first.
    candidate->secondary_id = std::prev(secondaries.end())->first;
    candidate->description = "a tone";

    view->handler->accept(candidate);
    ASSERT_TRUE(test::wait_until_done(*view->handler));
    ASSERT_EQ(view->handler->count_failed(), 0);
    ASSERT_EQ(view->handler->pop_saved(), candidate);

    // The table item and the storage object in the emulators.
    GetItemRequest get;
    get.table = "ExternalTag";
    get.key = {{"uuid", AttributeValue::make_s(candidate->uuid)}};
    // The ExternalTag item is looked up by the candidate's uuid and must carry the collection's
    // basename and the description.
    const auto item = environment->dynamodb()->get_item(get);
    ASSERT_TRUE(item) << item.get_error().message;
    EXPECT_EQ(item.get_result().at("collect_id").as_string(), view->made.basename);
    EXPECT_EQ(item.get_result().at("description").as_string(), "a tone");
    // The uploaded tag lies in the tag bucket under "tags/<basename>/<uuid>.zlt".
    const auto object = environment->s3()->get_object(environment->settings().tag_bucket,
                                                      "tags/" + view->made.basename + "/" + candidate->uuid + ".zlt");
    ASSERT_TRUE(object) << object.get_error().message;

    // The tag file beside the collection, with the labels and the images.
    auto stored = read_tag_file(view->tag_file_of(*candidate).string(), true, nullptr, get_logger("Local"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->primary_id, interference);
    EXPECT_EQ(stored->secondary_id, candidate->secondary_id);
    EXPECT_EQ(stored->username, "anonymous");
    EXPECT_EQ(stored->spectrum_image.size(), size);
    // The thumbnail is 256x256 whatever the view's size, while the spectrum image keeps the view's
    // 256x128.
    EXPECT_EQ(stored->thumbnail_image.size(), cv::Size(256, 256));
    // The uploaded object and the local tag file must be the same size.
    EXPECT_EQ(std::string(object.get_result().body.begin(), object.get_result().body.end()).size(),
              fs::file_size(view->tag_file_of(*candidate)));

    // The picture: the spectrogram above the power profile, each of the drawn view's size.
    const fs::path png = view->png_of(*candidate);
    const cv::Mat picture = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty()) << png;
    test::GuiHarness::save_screenshot(picture, "accepted_tag");
    // Two panes stacked: 256 wide and 2 * 128 = 256 high, in three channels.
    EXPECT_EQ(picture.size(), cv::Size(size.width, 2 * size.height));
    EXPECT_EQ(picture.channels(), 3);
    const cv::Mat upper = picture(cv::Rect(0, 0, size.width, size.height));
    const cv::Mat lower = picture(cv::Rect(0, size.height, size.width, size.height));
    // The spectrogram is coloured almost everywhere; the profile pane is a band with black above it.
    cv::Mat grey;
    cv::cvtColor(upper, grey, cv::COLOR_BGR2GRAY);
    // More than 32768 * 8 / 10 = 26214 of the 32768 upper pixels must be non-black.
    EXPECT_GT(cv::countNonZero(grey), size.area() * 8 / 10);
    // The box, in the label's warm colour, around the drawn rectangle; nothing of it outside.
    std::vector<cv::Mat> bgr;
    cv::split(upper, bgr);
    // A per-pixel mask: red above green and above 150.
    const cv::Mat warm = (bgr[2] > bgr[1]) & (bgr[2] > 150);
    const cv::Rect box(64, 32, 96, 64);
    // The box spans 96x64 from (64, 32); widening it by 4 pixels on each side allows for the
    // thickness of the outline.
    const cv::Rect around(box.x - 4, box.y - 4, box.width + 8, box.height + 8);
    // At least 2 * (96 + 64) = 320 warm pixels, about one pass around the box.
    EXPECT_GT(cv::countNonZero(warm(around)), 2 * (box.width + box.height));
    // Every warm pixel lies inside the widened box.
    EXPECT_EQ(cv::countNonZero(warm) - cv::countNonZero(warm(around)), 0);
    cv::cvtColor(lower, grey, cv::COLOR_BGR2GRAY);
    const int lit = cv::countNonZero(grey);
    // Between 32768 / 20 = 1638 and 32768 * 9 / 10 = 29491 lit pixels, so the profile is drawn but
    // leaves black above it.
    EXPECT_GT(lit, size.area() / 20);
    EXPECT_LT(lit, size.area() * 9 / 10);
}

TEST_F(AcceptTagCloudTest, AFailedUploadIsCountedAndTheRetrySucceeds) {
    // First accepted with no backend published, then the same candidate is retried after
    // publishing.
    auto candidate = view->candidate();
    view->handler->accept(candidate);
    ASSERT_TRUE(test::wait_until_done(*view->handler));
    ASSERT_EQ(view->handler->pop_failed(), candidate);
    EXPECT_EQ(candidate->save_error, AcceptTagHandler::NO_PUBLIC_BACKEND);
    EXPECT_TRUE(candidate->saved_here) << "stored here, only the upload is missing";

    publish();
    view->handler->accept(candidate);
    ASSERT_TRUE(test::wait_until_done(*view->handler));
    EXPECT_EQ(view->handler->pop_saved(), candidate);
    EXPECT_EQ(candidate->save_error, "");
    // Once the upload succeeds, saved_here is cleared.
    EXPECT_FALSE(candidate->saved_here);
    EXPECT_EQ(view->handler->count_failed(), 0);
    GetItemRequest get;
    get.table = "ExternalTag";
    get.key = {{"uuid", AttributeValue::make_s(candidate->uuid)}};
    EXPECT_TRUE(environment->dynamodb()->get_item(get));
}

TEST_F(AcceptTagCloudTest, TheWindowsAcceptButtonSavesTheDrawnBoxAndItLeavesTheWindow) {
    publish();
    auto area = view->whole_view({320, 160});
    test::TempDir gui_share;
    test::GuiHarness harness("client", test::program_font_settings(gui_share.path()));
    // Each frame draws the spectrogram and its power profile in a window fixed at (10, 10),
    // 780x400, so a position read in one frame holds in the next.
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(780, 400));
        view->renderer->render(area, nullptr, nullptr);
        view->renderer->render_psd(area, nullptr, nullptr);
    };
    std::shared_ptr<CandidateTag> candidate;
    harness.frame([&] { candidate = view->draw_box(area, {40, 40}, {200, 120}); });
    ASSERT_NE(candidate, nullptr);
    candidate->primary_id = 3; // "Astrophysical"
    ASSERT_NE(Config::config_struct()->strings->primary_label(3), nullptr);

    // Where the window's first button lies.
    ImVec2 accept_at;
    // Lays out the "Candidate Tags" window with the same position and size, only to read the
    // centre of its accept button.
    harness.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(780, 400));
        ImGui::Begin("Candidate Tags");
        ImGui::Button("Accept Selected Tags");
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        accept_at = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        ImGui::End();
    });
    harness.frame(draw);
    // Captures the lines of the renderer's logger, whose name joins the backend name and the
    // collection's basename.
    test::LogCapture log({"OverlayRenderer_" + view->backend->get_name() + view->made.basename});
    harness.click(accept_at.x, accept_at.y, draw);
    // A frame taken while the save is in progress, kept as a screenshot.
    const cv::Mat saving = harness.capture(draw);
    test::GuiHarness::save_screenshot(saving, "accept_tag_saving");
    ASSERT_TRUE(test::wait_until_done(*view->handler));
    // A few frames let the renderer take in the saved result and drop the candidate from its
    // queue.
    for (int i = 0; i < 3; ++i) {
        harness.frame(draw);
    }
    EXPECT_TRUE(view->renderer->get_candidate_tag_queue().empty()) << "the saved candidate left the window";
    // The press logs at critical level once (that sends the recent log lines); frames never do.
    EXPECT_EQ(log.count("critical", ""), 1) << log.text();
    // With the queue empty, the window is no longer active.
    EXPECT_EQ(ImGui::FindWindowByName("Candidate Tags")->Active, false);
    GetItemRequest get;
    get.table = "ExternalTag";
    get.key = {{"uuid", AttributeValue::make_s(candidate->uuid)}};
    const auto item = environment->dynamodb()->get_item(get);
    ASSERT_TRUE(item) << item.get_error().message;
    // The number attribute comes back as the string "3".
    EXPECT_EQ(item.get_result().at("primary_id").as_number(), "3");
    EXPECT_TRUE(fs::is_regular_file(view->png_of(*candidate)));
}

// A local backend that refuses every save, under the provider code it is told.
class RefusingBackend : public LocalBackendClient {
public:
    // Uses a LocalAuthenticator and a config entry over the given folder; the provider code is
    // kept only for get_provider.
    RefusingBackend(const fs::path &data_directory, int provider)
        : LocalBackendClient(std::make_shared<LocalAuthenticator>("refusing"), entry(data_directory)),
          provider(provider) {}
    int get_provider() const override { return provider; }
    // Every save reports failure, so no tag is stored here.
    bool save_tag(const std::shared_ptr<Tag> &) override { return false; }

private:
    static LocalBackendConfig entry(const fs::path &data_directory) {
        LocalBackendConfig config;
        config.name = "refusing";
        config.data_directory = data_directory.string();
        config.check_data_hash = true;
        return config;
    }
    int provider;
};

// A backend that does not store the tag fails the candidate with its reason; an HTTP server, which keeps no tags,
// says so. The upload happens all the same.
TEST_F(AcceptTagCloudTest, ACandidateTheBackendDoesNotStoreFailsWithTheReason) {
    publish();
    struct Case {
        const char *name;
        int provider;
        const char *reason;
    };
    // The cases show provider 1 getting the general reason and provider 3 the read-only message.
    const Case cases[] = {
        {"a local directory that cannot store the tag", 1, "The backend did not store the tag"},
        {"an HTTP server, which keeps no tags", 3, "HTTP backends are read-only: tags cannot be saved on them"}};
    for (const Case &c : cases) {
        // The old view is destroyed first; each case gets its own folder named from its provider
        // code, such as "data3".
        view.reset();
        const fs::path data = dir.path() / (std::string("data") + std::to_string(c.provider));
        // The view is built over the refusing backend instead of its default one.
        view = std::make_unique<test::TaggedView>(data, false, std::make_shared<RefusingBackend>(data, c.provider));
        auto candidate = view->candidate();
        view->handler->accept(candidate);
        ASSERT_TRUE(test::wait_until_done(*view->handler)) << c.name;
        EXPECT_EQ(view->handler->count_saved(), 0) << c.name;
        EXPECT_EQ(view->handler->count_failed(), 1) << c.name;
        EXPECT_EQ(candidate->save_error, c.reason) << c.name;
        // saved_here stays false, since the backend stored nothing.
        EXPECT_FALSE(candidate->saved_here) << c.name;
        GetItemRequest get;
        get.table = "ExternalTag";
        get.key = {{"uuid", AttributeValue::make_s(candidate->uuid)}};
        EXPECT_TRUE(environment->dynamodb()->get_item(get)) << c.name << ": uploaded all the same";
    }
}

} // namespace
} // namespace zelvane
