// The tags of one collection as a backend holds them: filled by its listing and its saves, drawn by the views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

struct Tag;

using TagMap = std::map<std::string, std::shared_ptr<Tag>>; // tag uuid -> tag
using AllTagsMap = std::map<std::string, TagMap>;           // collect id -> its tags

// The tags of one collection, shared between the backend that fills it and the views that draw it. Readers on any
// thread take a copy; the backend's query and save_tag change it under its own lock, so a reader never walks a map
// that is being changed. Every change raises a version, so that a reader that draws every frame copies the map only
// when it changed.
class CollectionTags {
public:
    TagMap snapshot() const;
    // When the tags changed since the reader's `version` (0 for a reader that has none yet): copies them into `out`,
    // sets `version` to the current one and returns true. Otherwise leaves both alone and returns false.
    bool snapshot_if_changed(std::uint64_t &version, TagMap &out) const;
    std::size_t size() const;
    // Enters or replaces the tag under its uuid.
    void put(const std::shared_ptr<Tag> &tag);
    void replace_all(TagMap tags);

private:
    mutable std::mutex mutex;
    TagMap tags;
    std::uint64_t version = 1; // under mutex
};

} // namespace zelvane
