// One collection's tags behind one lock, with a version that tells a reader whether to copy again.
#include "zelvane/client/backends/collection_tags.h"

#include "zelvane/common/collection/tag.h"

namespace zelvane {

TagMap CollectionTags::snapshot() const {
    std::lock_guard lock(mutex);
    return tags;
}

std::size_t CollectionTags::size() const {
    std::lock_guard lock(mutex);
    return tags.size();
}

bool CollectionTags::snapshot_if_changed(std::uint64_t &seen, TagMap &out) const {
    std::lock_guard lock(mutex);
    if (seen == version) {
        return false;
    }
    out = tags;
    seen = version;
    return true;
}

void CollectionTags::put(const std::shared_ptr<Tag> &tag) {
    std::lock_guard lock(mutex);
    tags[tag->uuid] = tag;
    ++version;
}

void CollectionTags::replace_all(TagMap replacement) {
    std::lock_guard lock(mutex);
    tags = std::move(replacement);
    ++version;
}

} // namespace zelvane
