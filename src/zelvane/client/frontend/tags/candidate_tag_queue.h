// The candidate tags of one view, in the order they were drawn.
#pragma once

#include "zelvane/client/frontend/tags/candidate_tag.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvane {

// Every operation takes the mutex; `candidates` itself is changed only on the GUI thread (the window and the
// renderer), which may also read it without the lock. The candidates' own fields are not guarded here.
class CandidateTagQueue {
public:
    bool empty();
    void push(std::shared_ptr<CandidateTag> tag);

    std::size_t size();
    // The candidate at `index`, or empty past the end.
    std::shared_ptr<CandidateTag> at(std::size_t index);
    // A copy of the list, to walk while the list may change.
    std::vector<std::shared_ptr<CandidateTag>> snapshot();
    // Candidates whose `selected` flag is set; clearing a flag lowers it.
    int64_t count_selected();
    // The first selected candidate in queue order, or empty.
    std::shared_ptr<CandidateTag> first_selected();
    // Clears `selected` on every selected candidate after the first.
    void keep_first_selected();
    // Removes every selected candidate.
    void remove_selected();
    // Removes the first candidate with this uuid; false when there is none.
    bool remove_uuid(const std::string &uuid);

    std::vector<std::shared_ptr<CandidateTag>> candidates;
    std::mutex mutex;
    // On while the user edits the bounds of a candidate; the active tool is then not drawn.
    bool edit_mode = false;
};

} // namespace zelvane
