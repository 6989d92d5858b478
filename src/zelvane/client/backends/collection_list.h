// The collections one backend lists and the names it rejected, replaced together by each refresh of the list.
#pragma once

#include "zelvane/client/backends/loaded_collections.h"
#include "zelvane/client/backends/rejected_names.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zelvane {

// Threads: any. One lock, taken before the loaded collections' lock (claim) and never while a caller's code runs;
// readers get copies, so the GUI never walks a list that a refresh is replacing.
class CollectionList {
public:
    // What claim did.
    enum class Claim { CLAIMED, NOT_LISTED, ALREADY_LOADED };

    CollectionMap all() const;
    // The kept rejected names (at most RejectedNames::MAX_KEPT) and the count of all rejected.
    std::set<std::string> rejected() const;
    std::size_t rejected_count() const;
    void clear_rejected();
    // The listed collection, or empty.
    std::shared_ptr<ZelCollection> find(const std::string &collect_id) const;
    // Replaces the list and the rejected names in one step.
    void replace(CollectionMap listed, RejectedNames rejected);
    // Enters the listed collection into `loaded` as being loaded, under this list's lock, so that a refresh cannot
    // drop it in between.
    Claim claim(const std::string &collect_id, LoadedCollections &loaded) const;

private:
    mutable std::mutex mutex;
    CollectionMap collections;
    RejectedNames invalid;
};

} // namespace zelvane
