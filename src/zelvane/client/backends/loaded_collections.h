// The collections one backend has loaded: their descriptions and tile indexes, and the queue of ended load requests
// that the GUI takes its portals from.
#pragma once

#include "zelvane/common/collection/collection_roi.h"
#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zel_metadatum.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

using CollectionMap = std::map<std::string, std::shared_ptr<ZelCollection>>;

// Threads: any; one lock guards everything, and it is never held while another lock is taken. The backend's load
// worker stores, the GUI thread claims, peeks, pops and forgets, the assembler threads look up. The index sets are
// never changed once stored, so a set handed out stays valid however the maps change afterwards.
class LoadedCollections {
public:
    // Enters the collection as being loaded; false when it is already loaded (or being loaded).
    bool claim(const std::string &collect_id, const std::shared_ptr<ZelCollection> &collection);
    // The loaded collection and its tile indexes; std::out_of_range "invalid map<K, T> key" for an id not loaded.
    std::shared_ptr<ZelCollection> collection(const std::string &collect_id) const;
    std::shared_ptr<const ZelMetadatumSet> zls(const std::string &collect_id) const;
    std::shared_ptr<const IQMetadatumSet> iq(const std::string &collect_id) const;
    // The description of a loaded collection, or empty when it was forgotten.
    std::shared_ptr<ZelCollection> find(const std::string &collect_id) const;

    // Stores the load's result (the IQ index only when there is one) and queues the request; logs the index sizes.
    void store(spdlog::logger &logger, const std::string &collect_id, const std::shared_ptr<ZelCollection> &collection,
               std::shared_ptr<const ZelMetadatumSet> zls, std::shared_ptr<const IQMetadatumSet> iq,
               const std::shared_ptr<CollectionROI> &request);
    void queue(const std::shared_ptr<CollectionROI> &request);
    // Drops the entry a failed load made; a collection that is loaded and shown (its index stored) keeps its entry.
    void drop_unfinished(const std::string &collect_id);
    // Drops the collection and both of its indexes.
    void forget(const std::string &collect_id);

    // The oldest request whose load has ended, without removing it.
    bool peek(std::shared_ptr<CollectionROI> &out) const;
    void pop();

private:
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<const ZelMetadatumSet>> zls_metadata;
    std::map<std::string, std::shared_ptr<const IQMetadatumSet>> iq_metadata;
    CollectionMap collections;
    std::deque<std::shared_ptr<CollectionROI>> ended;
};

} // namespace zelvane
