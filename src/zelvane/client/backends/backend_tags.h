// Every collection's tags in one backend: one CollectionTags per collection, kept for the backend's life.
#pragma once

#include "zelvane/client/backends/collection_tags.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

// Threads: any. The lock guards only the map of collections; each collection's tags have their own lock, and this
// lock is never held while another is taken but that one.
class BackendTags {
public:
    // The tags of one collection, made empty on first request; the same object for the backend's life, so tags
    // saved later appear in it.
    std::shared_ptr<CollectionTags> of(const std::string &collect_id);
    // A copy of every collection's tags.
    AllTagsMap copy_all() const;

private:
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<CollectionTags>> tags;
};

} // namespace zelvane
