// The loaded collections' maps and the queue of ended loads, behind one lock.
#include "zelvane/client/backends/loaded_collections.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelvane {
namespace {

// The standard library's text for a missing key of map::at, which callers and logs know.
template <typename Map> typename Map::mapped_type lookup(const Map &map, const std::string &key) {
    // The mapped shared pointer is returned by value, copied while the caller holds the lock, so
    // the object it points to stays alive after the lock is released even if forget erases the
    // entry.
    auto found = map.find(key);
    if (found == map.end())
        throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

} // namespace

// try_emplace inserts only when the id is absent, so a second claim for the same id returns false
// and leaves the first claim's collection in place.
bool LoadedCollections::claim(const std::string &collect_id, const std::shared_ptr<ZelCollection> &collection) {
    std::lock_guard lock(mutex);
    return collections.try_emplace(collect_id, collection).second;
}

std::shared_ptr<ZelCollection> LoadedCollections::collection(const std::string &collect_id) const {
    std::lock_guard lock(mutex);
    return lookup(collections, collect_id);
}

std::shared_ptr<const ZelMetadatumSet> LoadedCollections::zls(const std::string &collect_id) const {
    std::lock_guard lock(mutex);
    return lookup(zls_metadata, collect_id);
}

std::shared_ptr<const IQMetadatumSet> LoadedCollections::iq(const std::string &collect_id) const {
    std::lock_guard lock(mutex);
    return lookup(iq_metadata, collect_id);
}

std::shared_ptr<ZelCollection> LoadedCollections::find(const std::string &collect_id) const {
    std::lock_guard lock(mutex);
    auto found = collections.find(collect_id);
    // Unlike the three lookups above, a missing id gives nullptr instead of an exception.
    return found == collections.end() ? nullptr : found->second;
}

void LoadedCollections::store(spdlog::logger &logger, const std::string &collect_id,
                              const std::shared_ptr<ZelCollection> &collection,
                              std::shared_ptr<const ZelMetadatumSet> zls, std::shared_ptr<const IQMetadatumSet> iq,
                              const std::shared_ptr<CollectionROI> &request) {
    std::lock_guard lock(mutex);
    // operator[] overwrites the entry that claim made earlier for this id.
    collections[collect_id] = collection;
    // zls is dereferenced without a check, so callers must pass a non-null index set; only iq may
    // be null.
    logger.debug("Read {} metadatum entries", zls->size());
    zls_metadata[collect_id] = std::move(zls);
    if (iq) {
        logger.debug("Read {} IQ metadatum entries", iq->size());
        iq_metadata[collect_id] = std::move(iq);
    }
    // The request is queued under the same lock that filled the maps, so a thread that peeks it
    // can already look up the collection and its index.
    ended.push_back(request);
}

// Queues an ended request without touching the maps.
void LoadedCollections::queue(const std::shared_ptr<CollectionROI> &request) {
    std::lock_guard lock(mutex);
    ended.push_back(request);
}

void LoadedCollections::drop_unfinished(const std::string &collect_id) {
    std::lock_guard lock(mutex);
    // Only store adds a zls entry, while claim adds only the collection. An id with a collection
    // but no zls entry is therefore a load that never finished.
    if (zls_metadata.count(collect_id) == 0)
        collections.erase(collect_id);
}

void LoadedCollections::forget(const std::string &collect_id) {
    std::lock_guard lock(mutex);
    zls_metadata.erase(collect_id);
    iq_metadata.erase(collect_id);
    collections.erase(collect_id);
}

// peek and pop take the lock separately. The front stays the same between them as long as only one
// thread pops, because store and queue only push at the back.
bool LoadedCollections::peek(std::shared_ptr<CollectionROI> &out) const {
    std::lock_guard lock(mutex);
    if (ended.empty())
        return false;
    out = ended.front();
    return true;
}

void LoadedCollections::pop() {
    std::lock_guard lock(mutex);
    // Popping an empty queue does nothing.
    if (!ended.empty())
        ended.pop_front();
}

} // namespace zelvane
