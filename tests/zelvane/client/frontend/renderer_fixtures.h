// Shared helpers of the renderer and tag-accepting tests: the loggers they fetch, a backend that lists nothing, a
// display area filled with a known picture, and a view of a real collection with its renderer and tag handler.
#pragma once

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/view/folder_backend.h"

#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/frontend/accept_tag_handler.h"
#include "zelvane/client/frontend/overlay_renderer.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/zls_assembler.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane_plugins/mouse_state.h"

#include <opencv2/core.hpp>

#include "support/published_collection.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zelvane::test {

// The Explorer's loggers (which name every renderer part) beside the overlay tests' own.
inline void ensure_renderer_loggers() {
    ensure_backend_loggers();
    ensure_overlay_loggers();
}

// A collection description that no backend lists: enough for a renderer, which reads only its basename.
inline std::shared_ptr<ZelCollection> unlisted_collection(const std::string &basename) {
    auto metadata =
        std::make_shared<ZLCMetadata>(std::vector<IQFile>{}, false, false, false, 0, 0, 0, TileSize{}, 0.0, 0.0);
    metadata->basename = basename;
    return std::make_shared<ZelCollection>(metadata);
}

// A W x H display area showing `bounds`: power rising from left to right over the whole power range, all valid.
inline std::shared_ptr<DisplayArea> gradient_area(cv::Size size, const zelvane_plugins::PortalBounds &bounds,
                                                  int time_direction = 0) {
    auto area = std::make_shared<DisplayArea>(size, size);
    area->time_direction = time_direction;
    area->colormap = 2; // JET: every grey level has a distinct, non-zero colour
    area->bounds = bounds;
    for (int x = 0; x < size.width; ++x) {
        area->spectrum.col(x).setTo(bounds.power.min + (bounds.power.max - bounds.power.min) * x / (size.width - 1));
    }
    area->mask.setTo(255);
    area->make_colorbar(size);
    area->valid = true;
    area->content_dirty = true;
    area->color_dirty = true;
    return area;
}

// Waits (up to 30 s) until the handler has nothing left; returns whether it got there.
inline bool wait_until_done(AcceptTagHandler &handler) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handler.count_left() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A view of a real collection served by a local backend: what a portal holds, without its window.
class TaggedView {
public:
    // `local` replaces the local backend over the data directory when given (it must serve that directory).
    explicit TaggedView(const std::filesystem::path &data_directory, bool iq = false,
                        std::shared_ptr<LocalBackendClient> local = {})
        : made(published_collection(iq)) {
        ensure_renderer_loggers();
        hashes.stub->set(made.basename, made.zlc_hash);
        public_folder = publish_copy(made, data_directory);
        backend = local ? local : make_local_backend(data_directory, true);
        backend->query_zlcs();
        if (wait_for_query(*backend) != DONE ||
            !backend->load_collection(
                std::make_shared<CollectionROI>(made.basename, zelvane_plugins::PortalBounds())) ||
            wait_for_load(*backend) != DONE) {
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

    zelvane_plugins::PortalBounds whole() const {
        const auto &e = made.metadata->bounds;
        return zelvane_plugins::PortalBounds(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max);
    }

    // The whole collection assembled at `size`, as a portal shows it.
    std::shared_ptr<DisplayArea> whole_view(cv::Size size) {
        ZLSAssembler assembler(backend, made.basename, size, "view");
        auto area = std::make_shared<DisplayArea>(size, size);
        area->colormap = Config::config_struct()->client_portal_colormap;
        area->make_colorbar(size);
        if (!assembler.extract_when_available(whole(), *area, std::chrono::seconds(20))) {
            throw std::runtime_error("no view");
        }
        area->content_dirty = area->color_dirty = true;
        return area;
    }

    // Draws a box from `from` to `to` on `area` with the tagging tool (one frame of both panes); returns the newest
    // candidate.
    std::shared_ptr<CandidateTag> draw_box(const std::shared_ptr<DisplayArea> &area, cv::Point2f from, cv::Point2f to) {
        renderer->set_active_tool("com.zelvane.manual_tag");
        MouseState mouse;
        zelvane_plugins::PortalBounds out(area->bounds);
        const cv::Size size = area->spectrum.size();
        drag(mouse, from, to, true, {static_cast<float>(size.width), static_cast<float>(size.height)});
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

    std::filesystem::path png_of(const CandidateTag &c) const {
        return std::filesystem::path(Config::config_struct()->share_path) / "shareable_tags" / (c.uuid + ".png");
    }
    std::filesystem::path tag_file_of(const CandidateTag &c) const {
        Tag tag(c.uuid, "", made.basename, c.tag_bounds, 0, 0, "", "", 0);
        return get_zlt_path(public_folder.string(), made.basename, tag);
    }

    const PublishedCollection &made;
    ScopedCentralHashes hashes;
    std::filesystem::path public_folder;
    std::shared_ptr<LocalBackendClient> backend;
    std::shared_ptr<ZelCollection> collection;
    std::unique_ptr<AcceptTagHandler> handler;
    std::unique_ptr<OverlayRenderer> renderer;
};

} // namespace zelvane::test
