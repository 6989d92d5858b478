// How the candidate window hands accepted candidates to the worker that saves them, and learns how it went.
// Threads: called on the GUI thread only.
#pragma once

#include "zelvane/client/frontend/tags/candidate_tag.h"

#include <cstdint>
#include <memory>

namespace zelvane {

// Implementations guard their lists themselves; every operation returns at once.
class AcceptTagHandlerIface {
public:
    virtual void accept(std::shared_ptr<CandidateTag> tag) = 0;
    // The oldest saved (resp. failed) candidate, removed from its list; empty when there is none.
    virtual std::shared_ptr<CandidateTag> pop_saved() = 0;
    virtual std::shared_ptr<CandidateTag> pop_failed() = 0;
    // Candidates not yet finished, the one in work included.
    virtual int64_t count_left() = 0;
    virtual int64_t count_saved() = 0;
    virtual int64_t count_failed() = 0;

protected:
    ~AcceptTagHandlerIface() = default;
};

} // namespace zelvane
