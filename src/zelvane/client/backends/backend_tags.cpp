// The map from collection to its tags object.
#include "zelvane/client/backends/backend_tags.h"

namespace zelvane {

std::shared_ptr<CollectionTags> BackendTags::of(const std::string &collect_id) {
    std::lock_guard lock(mutex);
    // operator[] enters an empty pointer for a new id, and it is filled only once here, so every
    // later call for that id returns the same object.
    auto &entry = tags[collect_id];
    if (!entry)
        entry = std::make_shared<CollectionTags>();
    return entry;
}

AllTagsMap BackendTags::copy_all() const {
    std::lock_guard lock(mutex);
    AllTagsMap copy;
    for (const auto &[collect_id, collection_tags] : tags)
        copy.emplace(collect_id, collection_tags->snapshot());
    return copy;
}

} // namespace zelvane
