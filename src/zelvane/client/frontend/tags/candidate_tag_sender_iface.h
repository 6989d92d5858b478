// How a tool hands a drawn box to whoever queues candidate tags (the overlay renderer).
// Threads: called on the GUI thread only, by the tool that drew the box.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <cstdint>

namespace cv {
class Mat;
}

namespace zelvane {

class CandidateTagSenderIface {
public:
    virtual ~CandidateTagSenderIface() = default;
    // `image` is shared, not copied; its size is the size of the tag picture made on acceptance.
    virtual void send_candidate_tag(zelvane_plugins::PortalBounds &tag_bounds,
                                    zelvane_plugins::PortalBounds view_bounds, int time_direction, cv::Mat image,
                                    int64_t primary_id, int64_t secondary_id) = 0;
};

} // namespace zelvane
