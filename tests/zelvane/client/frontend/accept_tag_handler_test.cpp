// Accepting candidate tags: a box drawn with the tagging tool on a real view becomes a labelled tag that lands in the
// cloud emulators and beside the collection, with its picture in "shareable_tags"; failures keep the candidate for
// another try; many candidates accepted at once all end in a list; closing the view never hangs.
#include "zelvane/client/frontend/accept_tag_handler.h"

#include "renderer_fixtures.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/frontend/mouse_state.h"
#include "zelvane/client/frontend/overlay_renderer.h"
#include "zelvane/client/frontend/zls_assembler.h"
#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/strings.h"
#include "zelvane/common/tag.h"

#include "support/cloud_test_environment.h"
#include "support/gui_harness.h"
#include "support/published_collection.h"

#include <gtest/gtest.h>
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

// Waits (up to 30 s) until the handler has nothing left; returns whether it got there.
bool wait_until_done(AcceptTagHandler &handler) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (handler.count_left() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A view of a real collection served by a local backend: what a portal holds, without its window.
class TaggedView {
public:
    explicit TaggedView(const fs::path &data_directory) {
        test::ensure_renderer_loggers();
        hashes.stub->set(made.basename, made.zlc_hash);
        public_folder = test::publish_copy(made, data_directory);
        backend = test::make_local_backend(data_directory, true);
        backend->query_zlcs();
        if (test::wait_for_query(*backend) != DONE ||
            !backend->load_collection(std::make_shared<CollectionROI>(made.basename, PortalBounds())) ||
            test::wait_for_load(*backend) != DONE) {
            throw std::runtime_error("the collection did not load");
        }
        backend->join_load_worker();
        collection = backend->get_loaded_collection(made.basename);
        handler = std::make_unique<AcceptTagHandler>(backend, collection);
        renderer = std::make_unique<OverlayRenderer>(backend, collection, handler.get());
        renderer->reload_config();
    }
    ~TaggedView() {
        renderer.reset();
        handler.reset();
    }

    PortalBounds whole() const {
        const auto &e = made.metadata->bounds;
        return PortalBounds(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max);
    }

    // Shows the whole collection at `size` and draws a box from `from` to `to` with the tagging tool.
    std::shared_ptr<CandidateTag> draw_box(cv::Size size, cv::Point2f from, cv::Point2f to) {
        ZLSAssembler assembler(backend, made.basename, size, "view");
        auto area = std::make_shared<DisplayArea>(size, size);
        area->colormap = Config::config_struct()->client_portal_colormap;
        area->make_colorbar(size);
        if (!assembler.extract_when_available(whole(), *area, 20s)) {
            throw std::runtime_error("no view");
        }
        area->content_dirty = area->color_dirty = true;
        renderer->set_active_tool("com.zelvane.manual_tag");
        MouseState mouse;
        PortalBounds out(area->bounds);
        test::drag(mouse, from, to, true, {static_cast<float>(size.width), static_cast<float>(size.height)});
        renderer->render(area, &mouse, &out);
        renderer->render_psd(area, &mouse, &out);
        auto &queue = renderer->get_candidate_tag_queue().candidates;
        return queue.empty() ? nullptr : queue.back();
    }

    // A candidate of the whole view without drawing (for tests of the handler alone).
    std::shared_ptr<CandidateTag> candidate(cv::Size size = {128, 64}) {
        auto c = std::make_shared<CandidateTag>();
        c->uuid = new_uuid_text();
        c->backend_name = backend->get_name();
        c->collect_id = made.basename;
        c->view_bounds = whole();
        c->tag_bounds = whole();
        c->image = cv::Mat::zeros(size, CV_8UC1);
        return c;
    }

    fs::path png_of(const CandidateTag &c) const {
        return fs::path(Config::config_struct()->share_path) / "shareable_tags" / (c.uuid + ".png");
    }
    fs::path tag_file_of(const CandidateTag &c) const {
        Tag tag(c.uuid, "", made.basename, c.tag_bounds, 0, 0, "", "", 0);
        return get_zlt_path(public_folder.string(), made.basename, tag);
    }

    const test::PublishedCollection &made = test::published_collection(false);
    test::ScopedCentralHashes hashes;
    fs::path public_folder;
    std::shared_ptr<LocalBackendClient> backend;
    std::shared_ptr<ZelCollection> collection;
    std::unique_ptr<AcceptTagHandler> handler;
    std::unique_ptr<OverlayRenderer> renderer;
};

class AcceptTagHandlerTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        test::ConfigFixture::SetUp();
        view = std::make_unique<TaggedView>(dir.path() / "data");
    }
    void TearDown() override {
        view.reset();
        test::ConfigFixture::TearDown();
    }
    std::unique_ptr<TaggedView> view;
};

TEST_F(AcceptTagHandlerTest, ThreeCandidatesAreHandledInOrderAndWithoutAPublicBackendKeptForRetry) {
    auto &handler = *view->handler;
    std::vector<std::shared_ptr<CandidateTag>> accepted;
    for (int i = 0; i < 3; ++i) {
        accepted.push_back(view->candidate());
        handler.accept(accepted.back());
    }
    EXPECT_GE(handler.count_left(), 1);
    ASSERT_TRUE(wait_until_done(handler));
    EXPECT_EQ(handler.count_saved(), 0);
    EXPECT_EQ(handler.count_failed(), 3) << "nothing was uploaded: every candidate is kept for another try";
    for (const auto &c : accepted) {
        EXPECT_EQ(handler.pop_failed(), c);
        // The user's work is not lost: the picture and the local tag are there.
        EXPECT_TRUE(fs::is_regular_file(view->png_of(*c))) << c->uuid;
        EXPECT_TRUE(fs::is_regular_file(view->tag_file_of(*c))) << c->uuid;
    }
    EXPECT_EQ(handler.pop_failed(), nullptr);
    EXPECT_EQ(view->backend->get_tags(view->made.basename)->size(), 3u);
}

TEST_F(AcceptTagHandlerTest, ACandidateWithoutAPictureSizeFailsAndWritesNoPicture) {
    auto &handler = *view->handler;
    auto c = view->candidate();
    c->image = cv::Mat();
    handler.accept(c);
    ASSERT_TRUE(wait_until_done(handler));
    EXPECT_EQ(handler.pop_failed(), c);
    EXPECT_FALSE(fs::exists(view->png_of(*c)));
    EXPECT_FALSE(fs::exists(view->tag_file_of(*c)));
}

TEST_F(AcceptTagHandlerTest, CandidatesAcceptedWhileTheWorkerEndsAreAllHandled) {
    auto &handler = *view->handler;
    int accepted = 0;
    // Accept one at a time, each just as the worker may be finding its list empty.
    for (int round = 0; round < 20; ++round) {
        auto c = view->candidate({16, 8});
        c->image = cv::Mat(); // fails fast, without assembling
        handler.accept(c);
        ++accepted;
        while (handler.count_left() > 1) {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(wait_until_done(handler));
    EXPECT_EQ(handler.count_failed() + handler.count_saved(), accepted);
}

TEST_F(AcceptTagHandlerTest, ClosingTheViewWhileACandidateIsInWorkReturns) {
    for (int i = 0; i < 3; ++i) {
        view->handler->accept(view->candidate({512, 256}));
    }
    view.reset(); // joins the worker; a hang here ends the test by its time-out
    SUCCEED();
}

// The whole road through the cloud emulators.
class AcceptTagCloudTest : public test::CloudSuite<AcceptTagCloudTest> {
protected:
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
        Config::create_instance();
        Config::write_instance();
        view = std::make_unique<TaggedView>(dir.path() / "data");
    }
    void TearDown() override {
        view.reset();
        release_public_backend();
        Config::release_instance();
    }

    void publish() { publish_public_backend(std::make_shared<AwsBackendClient>(environment->logged_in())); }

    test::TempDir dir;
    test::ScopedEnv share{"ZELVANE_SHARE", (dir.path() / "share").string()};
    std::unique_ptr<TaggedView> view;
};

TEST_F(AcceptTagCloudTest, ADrawnBoxIsLabelledAcceptedUploadedSavedAndPictured) {
    publish();
    const cv::Size size(256, 128);
    auto candidate = view->draw_box(size, {64, 32}, {160, 96});
    ASSERT_NE(candidate, nullptr) << "the tool queued no candidate";
    EXPECT_EQ(candidate->username, "anonymous");

    // Label it from the taxonomy.
    const auto strings = Config::config_struct()->strings;
    int64_t interference = -2;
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
    candidate->secondary_id = std::prev(secondaries.end())->first;
    candidate->description = "a tone";

    view->handler->accept(candidate);
    ASSERT_TRUE(wait_until_done(*view->handler));
    ASSERT_EQ(view->handler->count_failed(), 0);
    ASSERT_EQ(view->handler->pop_saved(), candidate);

    // The table item and the storage object in the emulators.
    GetItemRequest get;
    get.table = "ExternalTag";
    get.key = {{"uuid", AttributeValue::make_s(candidate->uuid)}};
    const auto item = environment->dynamodb()->get_item(get);
    ASSERT_TRUE(item) << item.get_error().message;
    EXPECT_EQ(item.get_result().at("collect_id").as_string(), view->made.basename);
    EXPECT_EQ(item.get_result().at("description").as_string(), "a tone");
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
    EXPECT_EQ(stored->thumbnail_image.size(), cv::Size(256, 256));
    EXPECT_EQ(std::string(object.get_result().body.begin(), object.get_result().body.end()).size(),
              fs::file_size(view->tag_file_of(*candidate)));

    // The picture: the spectrogram above the power profile, each of the drawn view's size.
    const fs::path png = view->png_of(*candidate);
    const cv::Mat picture = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty()) << png;
    test::GuiHarness::save_screenshot(picture, "accepted_tag");
    EXPECT_EQ(picture.size(), cv::Size(size.width, 2 * size.height));
    EXPECT_EQ(picture.channels(), 3);
    const cv::Mat upper = picture(cv::Rect(0, 0, size.width, size.height));
    const cv::Mat lower = picture(cv::Rect(0, size.height, size.width, size.height));
    // The spectrogram is coloured almost everywhere; the profile pane is a band with black above it.
    cv::Mat grey;
    cv::cvtColor(upper, grey, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::countNonZero(grey), size.area() * 8 / 10);
    cv::cvtColor(lower, grey, cv::COLOR_BGR2GRAY);
    const int lit = cv::countNonZero(grey);
    EXPECT_GT(lit, size.area() / 20);
    EXPECT_LT(lit, size.area() * 9 / 10);
}

TEST_F(AcceptTagCloudTest, AFailedUploadIsCountedAndTheRetrySucceeds) {
    auto candidate = view->candidate();
    view->handler->accept(candidate);
    ASSERT_TRUE(wait_until_done(*view->handler));
    ASSERT_EQ(view->handler->pop_failed(), candidate);

    publish();
    view->handler->accept(candidate);
    ASSERT_TRUE(wait_until_done(*view->handler));
    EXPECT_EQ(view->handler->pop_saved(), candidate);
    EXPECT_EQ(view->handler->count_failed(), 0);
    GetItemRequest get;
    get.table = "ExternalTag";
    get.key = {{"uuid", AttributeValue::make_s(candidate->uuid)}};
    EXPECT_TRUE(environment->dynamodb()->get_item(get));
}

} // namespace
} // namespace zelvane
