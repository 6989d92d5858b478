// Drawing the candidate of a tag picture and loading its colours.
#include "zelvane/client/frontend/overlays/single_candidate_tag_layer.h"

#include "zelvane/client/frontend/overlays/tag_box_drawing.h"
#include "zelvane/client/frontend/tags/candidate_tag.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include <spdlog/spdlog.h>

namespace zelvane {

SingleCandidateTagLayer::SingleCandidateTagLayer()
    : logger_(get_logger("SingleCandidateTagBbox")), config_(Config::config_struct()) {}

SingleCandidateTagLayer::~SingleCandidateTagLayer() = default;

// render_spec holds the same mutex for the whole frame, so a new candidate never takes over
// half-way through a draw.
void SingleCandidateTagLayer::set_candidate(std::shared_ptr<CandidateTag> candidate) {
    std::lock_guard lock(mutex_);
    candidate_ = std::move(candidate);
}

int SingleCandidateTagLayer::linewidth() {
    std::lock_guard lock(mutex_);
    return linewidth_;
}

TagLabelColors SingleCandidateTagLayer::colors() {
    std::lock_guard lock(mutex_);
    return colors_;
}

void SingleCandidateTagLayer::reload_config(const std::string &path) {
    std::lock_guard lock(mutex_);
    // The extra pointer also loads linewidth_ from the colour file, unlike the queue layer, which
    // keeps its own widths.
    load_shared_tag_colors(path, *config_->strings, *logger_, colors_, &linewidth_);
}

void SingleCandidateTagLayer::render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds,
                                          MouseState * /*mouse*/, cv::Mat *canvas,
                                          zelvane_plugins::PortalBounds * /*new_bounds*/) {
    // The lock spans the whole frame, so reload_config and set_candidate wait until the box is
    // drawn.
    std::lock_guard lock(mutex_);
    if (!candidate_ || time_direction == nullptr || bounds == nullptr || canvas == nullptr) {
        return;
    }
    // Unlike the other tag layers, a candidate outside the view logs a warning each time it is
    // rendered.
    if (!view_has_extent(*bounds) || !candidate_->tag_bounds.overlaps(*bounds)) {
        logger_->warn("Tag is not in the bounds");
        return;
    }
    const TagBoxCorners corners = bounds_to_rect(candidate_->tag_bounds, *bounds, *canvas, *time_direction);
    draw_tag_box(*canvas, corners, colors_.drawing_color(candidate_->primary_id), linewidth_);
}

} // namespace zelvane
