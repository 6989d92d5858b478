// The body of the "Candidate Tags" window: accept, reject and edit the queued candidates and label them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class AcceptTagHandlerIface;
class CandidateTagQueue;
struct CandidateTag;
struct Strings;

// GUI thread, inside the open window. Accepting hands every selected candidate to `handler` (none: nothing is
// accepted) and shows a modal "Saving tags..." popup until the handler has none left; saved candidates then leave
// the queue and failed ones stay, selected, for another try. `raw_data_controls`, when given, is drawn under the
// buttons. Labels come from `strings`' taxonomy; an id outside it is shown as "Unknown (id)".
void show_candidate_tags_window(CandidateTagQueue &queue, AcceptTagHandlerIface *handler, const Strings &strings,
                                spdlog::logger &logger, const std::function<void()> &raw_data_controls = {});

// A primary label chosen on `row`: it goes to `row` and to every selected candidate of `candidates`; each candidate
// whose primary label changes gets secondary label 0, which every primary label has.
void choose_primary_label(const std::vector<std::shared_ptr<CandidateTag>> &candidates, CandidateTag &row,
                          int64_t primary_id);
// A secondary label chosen on `row`: it goes to `row` and to every selected candidate with the same primary label.
void choose_secondary_label(const std::vector<std::shared_ptr<CandidateTag>> &candidates, CandidateTag &row,
                            int64_t secondary_id);

} // namespace zelvane
