// The tag-accepting worker: from a candidate to a tag record with its pictures, uploaded and saved.
#include "zelvane/client/frontend/accept_tag_handler.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/overlay_renderer.h"
#include "zelvane/client/frontend/overlays/single_candidate_tag_layer.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/zls_assembler.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace zelvane {

using zelvane_plugins::PortalBounds;

AcceptTagHandler::AcceptTagHandler(std::shared_ptr<BaseBackendClient> backend_,
                                   std::shared_ptr<ZelCollection> collection)
    : backend(std::move(backend_)), collect_id(collection->basename()), assembler_name(new_uuid_text()) {
    logger = get_child_logger("OverlayRenderer", "tagger" + collect_id);
    assembler = std::make_unique<ZLSAssembler>(backend, collect_id, cv::Size(0, 0), assembler_name + "tagger");
    renderer = std::make_unique<OverlayRenderer>(backend, collection, nullptr, false);
    picture_area = std::make_shared<DisplayArea>(picture_size, picture_size);
    thumbnail_area = std::make_shared<DisplayArea>(thumbnail_size, thumbnail_size);
    single_candidate_layer = std::make_shared<SingleCandidateTagLayer>();
    renderer->add_overlay(single_candidate_layer);
    renderer->reload_config();
    for (const auto &[id, overlay] : renderer->get_overlays()) {
        renderer->set_layer_visible(id, false);
    }
    renderer->set_layer_visible("com.zelvane.axes", true);
    renderer->set_layer_visible("com.zelvane.single_candidate_tag", true);
}

AcceptTagHandler::~AcceptTagHandler() {
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    // An upload to a server that does not answer is given up: closing a view never waits on the network.
    closing = true;
    // Wakes a worker that waits for a view, so that closing a view never waits for an assembly.
    assembler->request_stop();
    if (worker && worker->joinable()) {
        worker->join();
    }
    worker.reset();
    single_candidate_layer.reset();
    renderer.reset();
    assembler->join();
    assembler.reset();
}

void AcceptTagHandler::accept(std::shared_ptr<CandidateTag> tag) {
    std::shared_ptr<std::thread> previous;
    {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(tag));
        if (running || stop) {
            return;
        }
        running = true;
        previous = std::move(worker);
    }
    // The previous worker has already cleared running, so it ends without touching the lists again.
    if (previous && previous->joinable()) {
        previous->join();
    }
    worker = std::make_shared<std::thread>([this] { accept_worker(); });
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_oldest(std::deque<std::shared_ptr<CandidateTag>> &list) {
    std::lock_guard lock(mutex);
    if (list.empty()) {
        return {};
    }
    auto tag = list.front();
    list.pop_front();
    return tag;
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_saved() {
    return pop_oldest(saved);
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_failed() {
    return pop_oldest(failed);
}

int64_t AcceptTagHandler::count_left() {
    std::lock_guard lock(mutex);
    return static_cast<int64_t>(pending.size()) + (running ? 1 : 0);
}

int64_t AcceptTagHandler::count_saved() {
    std::lock_guard lock(mutex);
    return static_cast<int64_t>(saved.size());
}

int64_t AcceptTagHandler::count_failed() {
    std::lock_guard lock(mutex);
    return static_cast<int64_t>(failed.size());
}

cv::Size AcceptTagHandler::get_picture_size() {
    std::lock_guard lock(mutex);
    return picture_size;
}

void AcceptTagHandler::accept_worker() {
    const CancelScope cancel(closing);
    for (;;) {
        std::shared_ptr<CandidateTag> candidate;
        {
            std::lock_guard lock(mutex);
            if (stop || pending.empty()) {
                running = false;
                return;
            }
            candidate = pending.front();
            pending.pop_front();
        }
        std::string reason;
        try {
            reason = save_candidate(candidate);
        } catch (const std::exception &e) {
            logger->error("Saving tag {} failed: {}", candidate->uuid, e.what());
            reason = e.what();
            if (reason.empty()) {
                reason = "Saving the tag failed";
            }
        }
        finish(candidate, reason);
    }
}

void AcceptTagHandler::finish(const std::shared_ptr<CandidateTag> &candidate, const std::string &reason) {
    // Written while the worker runs; the window reads it only once no candidate is left in work.
    candidate->save_error = reason;
    std::lock_guard lock(mutex);
    (reason.empty() ? saved : failed).push_back(candidate);
}

bool AcceptTagHandler::extract(const std::shared_ptr<CandidateTag> &candidate, const ConfigStruct &settings,
                               DisplayArea &area, cv::Size size, int time_direction) {
    // The assembler warps in the direction its configuration names: the one the box was drawn in, not the one the
    // view may have switched to since.
    auto directed = std::make_shared<ConfigStruct>(settings);
    directed->client_portal_time_direction = time_direction;
    assembler->reload_config(directed);
    assembler->set_display_size(size.width, size.height);
    // Extraction needs bounds inside the collection; the box was drawn on such bounds, so this only guards
    // against rounding.
    PortalBounds bounds = assembler->request_portal_bounds(candidate->view_bounds);
    bounds.power = candidate->view_bounds.power;
    const bool ok = assembler->extract_when_available(bounds, area);
    area.bounds = bounds;
    return ok && area.valid;
}

std::string AcceptTagHandler::save_candidate(const std::shared_ptr<CandidateTag> &candidate) {
    candidate->saved_here = false;
    const int64_t created = now_ms();
    // A private copy: the GUI thread may change the live record meanwhile.
    const auto settings = Config::snapshot();
    auto public_backend = current_public_backend();
    std::string username = candidate->username;
    if (username.empty() && public_backend) {
        username = public_backend->get_username();
    }
    auto tag = std::make_shared<Tag>(candidate->uuid, backend->get_name(), collect_id, candidate->tag_bounds,
                                     candidate->primary_id, candidate->secondary_id, username, candidate->description,
                                     created);
    tag->view_bounds = candidate->view_bounds;
    tag->time_direction = candidate->time_direction;
    tag->candidate_image = candidate->image;

    const cv::Size size(candidate->image.cols, candidate->image.rows);
    if (size.width <= 0 || size.height <= 0) {
        logger->error("Tag {} has no picture size", candidate->uuid);
        return "The tag has no picture size";
    }
    {
        std::lock_guard lock(mutex);
        picture_size = size;
    }
    picture_area->time_direction = candidate->time_direction;
    picture_area->colormap = settings->client_portal_colormap;
    picture_area->resize(size);
    picture_area->make_colorbar(size);
    if (!extract(candidate, *settings, *picture_area, size, candidate->time_direction)) {
        return "No data for the tag's view";
    }
    tag->spectrum_image = picture_area->spectrum.clone();
    tag->mask_image = picture_area->mask.clone();

    {
        std::lock_guard lock(picture_area->flags_mutex);
        picture_area->refresh = true;
        picture_area->content_dirty = true;
        picture_area->color_dirty = true;
    }
    single_candidate_layer->set_candidate(candidate);
    renderer->render(picture_area, nullptr, nullptr);
    renderer->render_psd(picture_area, nullptr, nullptr);
    cv::Mat stacked;
    cv::vconcat(*renderer->get_spec_image(), *renderer->get_psd_image(), stacked);
    cv::Mat picture;
    cv::cvtColor(stacked, picture, cv::COLOR_RGBA2BGR);
    const auto png_path = settings->shareable_tag_path(tag->uuid);
    // Through the safe writer, so that an interrupted save never leaves a truncated picture to be shared.
    std::vector<uint8_t> png;
    try {
        if (!cv::imencode(".png", picture, png)) {
            throw std::runtime_error("the picture could not be encoded");
        }
        write_file_atomically(png_path, std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
    } catch (const std::exception &e) {
        logger->error("Failed to write the tag picture {}", png_path.string());
        logger->debug("save_candidate: {}", e.what());
        return "Failed to write the tag picture";
    }

    thumbnail_area->time_direction = 0;
    thumbnail_area->colormap = settings->client_portal_colormap;
    thumbnail_area->make_colorbar(thumbnail_size);
    {
        std::lock_guard lock(thumbnail_area->flags_mutex);
        thumbnail_area->refresh = true;
        thumbnail_area->content_dirty = true;
        thumbnail_area->color_dirty = true;
    }
    if (!extract(candidate, *settings, *thumbnail_area, thumbnail_size, 0)) {
        return "No data for the tag's thumbnail";
    }
    renderer->render(thumbnail_area, nullptr, nullptr);
    tag->thumbnail_image = renderer->get_spec_image()->clone();

    std::string upload_failure;
    if (!public_backend) {
        logger->warn("No public backend: tag {} was not uploaded", tag->uuid);
        upload_failure = NO_PUBLIC_BACKEND;
    } else if (!public_backend->save_external_tag(tag)) {
        upload_failure = UPLOAD_FAILED;
    }
    // Saved even when the upload failed, so the user's work is kept; the candidate still counts as failed then, and
    // says that it is saved here and only the upload is missing. An HTTP server refuses: the tag is not in the view's
    // backend, so the candidate is not reported as saved.
    if (backend->save_tag(tag)) {
        candidate->saved_here = !upload_failure.empty();
        return upload_failure;
    }
    std::vector<std::string> reasons;
    if (!upload_failure.empty()) {
        reasons.push_back("Not uploaded: " + upload_failure);
    }
    reasons.emplace_back(backend->get_provider() == static_cast<int>(Provider::HTTP)
                             ? HttpBackendClient::TAGS_READ_ONLY
                             : "The backend did not store the tag");
    return fmt::format("{}", fmt::join(reasons, "; "));
}

} // namespace zelvane
