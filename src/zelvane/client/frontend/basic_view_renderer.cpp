// Colouring a view without overlays.
#include "zelvane/client/frontend/basic_view_renderer.h"

#include "zelvane/client/frontend/display_area.h"
#include "zelvane/client/frontend/display_area_rendering.h"
#include "zelvane/common/colors.h"

#include <utility>

namespace zelvane {

BasicViewRenderer::BasicViewRenderer(std::shared_ptr<BaseBackendClient> backend,
                                     std::shared_ptr<ZelCollection> collection)
    : backend(std::move(backend)), collection(std::move(collection)) {}

void BasicViewRenderer::render(const std::shared_ptr<DisplayArea> &area, MouseState *,
                               zelvane_plugins::PortalBounds *) {
    // The colour table is rebuilt when the area's colour is dirty or on the first render, when it
    // is still empty; the dirty flag is not cleared here.
    if (area->color_dirty || lut.empty()) {
        lut = colormap_lut(area->colormap);
    }
    render_display_area(area, lut, cache, 0, 0.0);
}

// No power profile is drawn, so the PSD image keeps whatever the cache already holds.
void BasicViewRenderer::render_psd(const std::shared_ptr<DisplayArea> &, MouseState *,
                                   zelvane_plugins::PortalBounds *) {}

cv::Mat *BasicViewRenderer::get_spec_image() {
    // This returns the address of the cache's image, which lives as long as the renderer.
    std::lock_guard lock(cache.spec_image_mutex);
    return &cache.spec_image;
}

cv::Mat *BasicViewRenderer::get_psd_image() {
    std::lock_guard lock(cache.psd_image_mutex);
    return &cache.psd_image;
}

} // namespace zelvane
