// Shared helpers of the renderer and tag-accepting tests: the loggers they fetch, a backend that lists nothing, and a
// display area filled with a known picture.
#pragma once

#include "folder_backend.h"
#include "overlay_fixtures.h"
#include "zelvane/client/backends/backend_fixtures.h"

#include "zelvane/client/frontend/display_area.h"
#include "zelvane/common/identifiers.h"
#include "zelvane/common/zel_collection.h"

#include <opencv2/core.hpp>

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

} // namespace zelvane::test
