// The first rejected names of a listing and their count.
#include "zelvane/client/backends/rejected_names.h"

namespace zelvane {

RejectedNames::RejectedNames(std::initializer_list<std::string> names) {
    for (const auto &name : names)
        add(name);
}

void RejectedNames::add(const std::string &name) {
    if (names_.count(name) != 0)
        return;
    ++count_;
    if (names_.size() < MAX_KEPT)
        names_.insert(name);
}

} // namespace zelvane
