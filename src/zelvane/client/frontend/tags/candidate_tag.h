// A box drawn on a view that waits, with its labels, to be accepted as a tag or rejected.
// Threads: a plain record; the queue that holds it says who may change it (see candidate_tag_queue.h).
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace zelvane {

// Shared by pointer between the queue, the layers and the accepting handler.
struct CandidateTag {
    std::string uuid; // also the uuid of the tag made from it
    int64_t primary_id = 0;
    int64_t secondary_id = 0;
    std::string backend_name;
    std::string collect_id;
    zelvane_plugins::PortalBounds tag_bounds;
    zelvane_plugins::PortalBounds view_bounds; // the view when the box was drawn
    int time_direction = 0;
    cv::Mat image; // its size is the size of the picture made on acceptance
    std::string description;
    std::string username;
    bool selected = true;
    // Why its last acceptance did not save it, empty otherwise. The tag-saving worker writes it while the candidate is
    // in work; the window reads it only while nothing is left to save.
    std::string save_error;
    // Its last acceptance stored the tag in the view's backend and only the upload failed: save_error then says why
    // it was not uploaded. Written and read as save_error is.
    bool saved_here = false;
};

// A new candidate for a box drawn on a view: a fresh random uuid, the labels, a copy of both bounds' limits, the image
// shared (not copied), an empty description, and the user name of the public cloud backend (empty while there is
// none, so that a box drawn before logging in still becomes a candidate).
std::shared_ptr<CandidateTag> make_candidate_tag(const zelvane_plugins::PortalBounds &tag_bounds,
                                                 const zelvane_plugins::PortalBounds &view_bounds, int time_direction,
                                                 const cv::Mat &image, int64_t primary_id, int64_t secondary_id,
                                                 const std::string &backend_name, const std::string &collect_id);

} // namespace zelvane
