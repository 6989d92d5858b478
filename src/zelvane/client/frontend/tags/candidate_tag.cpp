// Making a candidate from a drawn box.
#include "zelvane/client/frontend/tags/candidate_tag.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/identifiers.h"

namespace zelvane {

std::shared_ptr<CandidateTag> make_candidate_tag(const zelvane_plugins::PortalBounds &tag_bounds,
                                                 const zelvane_plugins::PortalBounds &view_bounds, int time_direction,
                                                 const cv::Mat &image, int64_t primary_id, int64_t secondary_id,
                                                 const std::string &backend_name, const std::string &collect_id) {
    auto tag = std::make_shared<CandidateTag>();
    tag->uuid = new_uuid_text();
    tag->primary_id = primary_id;
    tag->secondary_id = secondary_id;
    tag->backend_name = backend_name;
    tag->collect_id = collect_id;
    tag->tag_bounds = tag_bounds;
    tag->view_bounds = view_bounds;
    tag->time_direction = time_direction;
    tag->image = image;
    // The pointer is copied under the public backend's mutex; the call itself runs without it.
    if (const auto backend = current_public_backend()) {
        tag->username = backend->get_username();
    }
    return tag;
}

} // namespace zelvane
