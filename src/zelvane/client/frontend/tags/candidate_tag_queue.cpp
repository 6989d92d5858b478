// The candidate list under its mutex: appending, looking up, thinning the selection and removing.
#include "zelvane/client/frontend/tags/candidate_tag_queue.h"

#include <algorithm>

namespace zelvane {

// Keeps one view's candidate tags in the order they were pushed. Each call holds the mutex for its
// whole body, so the list is never seen half-changed by another locked call. The lookups return
// shared pointers, and snapshot returns a copy of the list, so a caller can keep a candidate after
// it leaves the queue. The selection helpers read and write each candidate's `selected` flag while
// holding the list's mutex.
bool CandidateTagQueue::empty() {
    std::lock_guard lock(mutex);
    return candidates.empty();
}

void CandidateTagQueue::push(std::shared_ptr<CandidateTag> tag) {
    std::lock_guard lock(mutex);
    candidates.push_back(std::move(tag));
}

std::size_t CandidateTagQueue::size() {
    std::lock_guard lock(mutex);
    return candidates.size();
}

std::shared_ptr<CandidateTag> CandidateTagQueue::at(std::size_t index) {
    std::lock_guard lock(mutex);
    // Past the end this returns nullptr rather than throwing.
    return index < candidates.size() ? candidates[index] : nullptr;
}

std::vector<std::shared_ptr<CandidateTag>> CandidateTagQueue::snapshot() {
    std::lock_guard lock(mutex);
    return candidates;
}

int64_t CandidateTagQueue::count_selected() {
    std::lock_guard lock(mutex);
    return std::count_if(candidates.begin(), candidates.end(), [](const auto &tag) { return tag->selected; });
}

std::shared_ptr<CandidateTag> CandidateTagQueue::first_selected() {
    std::lock_guard lock(mutex);
    const auto found =
        std::find_if(candidates.begin(), candidates.end(), [](const auto &tag) { return tag->selected; });
    return found == candidates.end() ? nullptr : *found;
}

void CandidateTagQueue::keep_first_selected() {
    std::lock_guard lock(mutex);
    bool seen = false;
    for (const auto &tag : candidates) {
        if (tag->selected) {
            // Only the first selected candidate keeps its flag. For example, flags [off, on, on,
            // off, on] become [off, on, off, off, off].
            tag->selected = !seen;
            seen = true;
        }
    }
}

void CandidateTagQueue::remove_selected() {
    std::lock_guard lock(mutex);
    std::erase_if(candidates, [](const auto &tag) { return tag->selected; });
}

bool CandidateTagQueue::remove_uuid(const std::string &uuid) {
    std::lock_guard lock(mutex);
    // Only the first match is erased; a duplicate uuid stays in the queue.
    const auto found =
        std::find_if(candidates.begin(), candidates.end(), [&uuid](const auto &tag) { return tag->uuid == uuid; });
    if (found == candidates.end()) {
        return false;
    }
    candidates.erase(found);
    return true;
}

} // namespace zelvane
