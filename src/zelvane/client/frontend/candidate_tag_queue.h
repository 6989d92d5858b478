// The candidate tags of one view, in the order they were drawn.
#pragma once

#include "zelvane/client/frontend/candidate_tag.h"

#include <memory>
#include <mutex>
#include <vector>

namespace zelvane {

// `empty` and `push` take the mutex; the candidate window walks and edits `candidates` on the GUI thread without it,
// as it is the only thread that changes the list.
class CandidateTagQueue {
public:
    bool empty();
    void push(std::shared_ptr<CandidateTag> tag);

    std::vector<std::shared_ptr<CandidateTag>> candidates;
    std::mutex mutex;
    // On while the user edits the bounds of a candidate; the active tool is then not drawn.
    bool edit_mode = false;
};

} // namespace zelvane
