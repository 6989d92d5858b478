// The pyramid's work on every core: the tiles of the piles in flight are decoded and built on worker threads as soon
// as their children are ready, and the job thread takes the built tiles strictly in their order to append them.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/level_n/parent_tile_builder.h"
#include "zelvane/server/level_n/tile_n_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane {

// One tile of a pile's plan: a stored tile to decode, or a parent to build from up to two earlier nodes of the same
// pile.
struct PileNode {
    enum Kind { DECODE, BUILD };
    Kind kind = DECODE;
    std::shared_ptr<ZelMetadatum> key; // DECODE: the stored record; BUILD: the parent's key
    int32_t children[2] = {-1, -1};    // BUILD: node indices, earlier time or lower frequency first; -1 when absent
};

// Decodes a stored record into an object (any thread; throws on a damaged tile).
using PileDecoder = std::function<void(const ZelMetadatum &record, InflatedZLS &out)>;

// Threading: submit, next_tile, finish_pile and cancel are called by one thread (the job thread); the runner's own
// workers do the decoding, building and encoding. With no workers that thread does all the work itself, in order.
// Memory: the head pile (the oldest) always runs; a later pile decodes a tile only while the tiles alive (decoded or
// built, and built tiles waiting to be appended) and those the head pile has still to decode stay within `max_tiles`
// and within TILES_AHEAD_PER_WORKER for each worker. A tile's decoded form is dropped once every parent that needs it
// was built.
class PileRunner {
public:
    // Enough tiles decoded ahead to keep every worker busy while the head pile waits for its last tiles. More only
    // spreads the work over fresh memory, whose first touch costs more than the decoding.
    static constexpr uint64_t TILES_AHEAD_PER_WORKER = 128;

    PileRunner(size_t workers, int64_t rows, int64_t cols, uint64_t max_tiles, PileDecoder decoder,
               const std::atomic<bool> &stop);
    ~PileRunner();
    PileRunner(const PileRunner &) = delete;
    PileRunner &operator=(const PileRunner &) = delete;

    // Queues a pile: its DECODE nodes first, then its BUILD nodes in the order their tiles are appended. Returns the
    // number of piles queued and not yet finished.
    size_t submit(std::vector<PileNode> nodes);
    // Nodes not yet started in the queued piles: what keeps the workers busy.
    size_t waiting_tasks() const;

    // The head pile's next built tile in order (valid until the next call), or null when the pile has none left or a
    // stop was requested (the caller tells them apart). Rethrows the first failure of a worker, by node order, after
    // every task stopped running; nothing is handed out after a failure.
    const EncodedTileN *next_tile();
    // Drops the head pile (all its tiles handed out) and its decoded tiles.
    void finish_pile();
    // Drops every queued pile once no task of theirs runs any more.
    void cancel();

    size_t workers() const { return threads_.size(); }

private:
    struct Node;
    struct Pile;
    void worker_loop(size_t index);
    // Takes the first ready task that may start; false when none may.
    bool take(Pile *&pile, uint32_t &node);
    void execute(Pile &pile, uint32_t node, size_t worker, std::unique_lock<std::mutex> &lock);
    // After a task of `pile` ended: wakes the workers that can start a task now, and the job thread when it can go on.
    void wake_after(const Pile &pile, uint32_t index, bool failed, size_t made_ready, uint64_t freed);
    void release_object(std::unique_ptr<InflatedZLS> &object);
    void release_encoding(std::unique_ptr<EncodedTileN> &encoding);
    void release(Node &node);
    std::unique_ptr<InflatedZLS> new_object();
    std::unique_ptr<EncodedTileN> new_encoding();
    void drop(Pile &pile);
    void wait_idle(std::unique_lock<std::mutex> &lock);

    int64_t rows_;
    int64_t cols_;
    uint64_t max_tiles_;
    uint64_t ahead_limit_; // the tiles alive beyond which later piles decode nothing
    PileDecoder decoder_;
    const std::atomic<bool> &stop_;
    std::vector<std::unique_ptr<ParentTileBuilder>> builders_; // one per worker (one for the caller without workers)

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    bool quit_ = false;
    bool failed_ = false;
    size_t running_ = 0;
    uint64_t alive_ = 0; // decoded or built objects held, plus built tiles waiting to be appended
    std::deque<std::unique_ptr<Pile>> piles_;
    std::vector<std::unique_ptr<InflatedZLS>> spare_objects_;
    std::vector<std::unique_ptr<EncodedTileN>> spare_encodings_;
    std::unique_ptr<EncodedTileN> handed_out_;
    std::vector<std::thread> threads_;
};

} // namespace zelvane
