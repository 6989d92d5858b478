// The listed collections and the rejected names behind one lock.
#include "zelvane/client/backends/collection_list.h"

namespace zelvane {

// A copy made under the lock, so the caller can keep it while later refreshes replace the list.
CollectionMap CollectionList::all() const {
    std::lock_guard lock(mutex);
    return collections;
}

std::set<std::string> CollectionList::rejected() const {
    std::lock_guard lock(mutex);
    return invalid.kept();
}

std::size_t CollectionList::rejected_count() const {
    std::lock_guard lock(mutex);
    return invalid.count();
}

void CollectionList::clear_rejected() {
    std::lock_guard lock(mutex);
    // Clearing swaps in a default-constructed RejectedNames under the lock.
    invalid = RejectedNames();
}

std::shared_ptr<ZelCollection> CollectionList::find(const std::string &collect_id) const {
    std::lock_guard lock(mutex);
    auto found = collections.find(collect_id);
    return found == collections.end() ? nullptr : found->second;
}

// Both are swapped under one lock, so no reader sees the new list together with the old rejected
// names.
void CollectionList::replace(CollectionMap listed, RejectedNames rejected_names) {
    std::lock_guard lock(mutex);
    collections = std::move(listed);
    invalid = std::move(rejected_names);
}

CollectionList::Claim CollectionList::claim(const std::string &collect_id, LoadedCollections &loaded) const {
    std::lock_guard lock(mutex);
    auto listed = collections.find(collect_id);
    if (listed == collections.end())
        return Claim::NOT_LISTED;
    // The loaded collections' own lock is taken while this one is held, in the backend's lock
    // order; though this method is const, it still changes `loaded`.
    return loaded.claim(collect_id, listed->second) ? Claim::CLAIMED : Claim::ALREADY_LOADED;
}

} // namespace zelvane
