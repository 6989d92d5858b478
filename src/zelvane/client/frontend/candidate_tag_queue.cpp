// Appending to and testing the candidate list under its mutex.
#include "zelvane/client/frontend/candidate_tag_queue.h"

namespace zelvane {

bool CandidateTagQueue::empty() {
    std::lock_guard lock(mutex);
    return candidates.empty();
}

void CandidateTagQueue::push(std::shared_ptr<CandidateTag> tag) {
    std::lock_guard lock(mutex);
    candidates.push_back(std::move(tag));
}

} // namespace zelvane
