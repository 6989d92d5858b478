// The pyramid's task graph: decoding and building on workers in node order, tiles handed out in order.
#include "zelvane/server/level_n/pile_runner.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <queue>
#include <stdexcept>

namespace zelvane {
namespace {

template <typename T> std::unique_ptr<T> take_spare(std::vector<std::unique_ptr<T>> &spares) {
    if (spares.empty())
        return std::make_unique<T>();
    auto object = std::move(spares.back());
    spares.pop_back();
    return object;
}

// Kept for reuse only as far as the budget would hold them anyway.
template <typename T>
void keep_spare(std::vector<std::unique_ptr<T>> &spares, std::unique_ptr<T> &object, size_t most) {
    if (spares.size() < most)
        spares.push_back(std::move(object));
    object.reset();
}

} // namespace

struct PileRunner::Node {
    PileNode plan;
    std::unique_ptr<InflatedZLS> object;
    std::unique_ptr<EncodedTileN> encoded;
    std::vector<uint32_t> parents; // the BUILD nodes that need this one
    uint32_t children_waiting = 0;
    uint32_t parents_waiting = 0; // parents not yet built: the object is kept until none is left
    bool done = false;
    std::exception_ptr failure;
};

struct PileRunner::Pile {
    std::vector<Node> nodes;
    // Ready nodes, the lowest index first. A parent that can be built goes before any decoding: its tile is appended
    // sooner and its children's memory is freed sooner.
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready_builds;
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready_decodes;

    size_t next_out = 0; // the next BUILD node to hand out
    size_t unstarted = 0;
    size_t undecoded = 0; // DECODE nodes not yet started
    size_t done = 0;
    bool failed = false;

    void make_ready(uint32_t index) {
        (nodes[index].plan.kind == PileNode::BUILD ? ready_builds : ready_decodes).push(index);
    }
};

PileRunner::PileRunner(size_t workers, int64_t rows, int64_t cols, uint64_t max_tiles, PileDecoder decoder,
                       const std::atomic<bool> &stop)
    : rows_(rows), cols_(cols), max_tiles_(max_tiles),
      ahead_limit_(std::min<uint64_t>(max_tiles, TILES_AHEAD_PER_WORKER * std::max<size_t>(workers, 1))),
      decoder_(std::move(decoder)), stop_(stop) {
    const size_t builders = std::max<size_t>(workers, 1);
    for (size_t b = 0; b < builders; ++b)
        builders_.push_back(std::make_unique<ParentTileBuilder>(rows_, cols_));
    threads_.reserve(workers);
    for (size_t t = 0; t < workers; ++t)
        threads_.emplace_back([this, t] { worker_loop(t); });
}

PileRunner::~PileRunner() {
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_ready_.notify_all();
    for (auto &thread : threads_)
        thread.join();
}

size_t PileRunner::submit(std::vector<PileNode> plan) {
    auto pile = std::make_unique<Pile>();
    pile->nodes.resize(plan.size());
    for (size_t i = 0; i < plan.size(); ++i)
        pile->nodes[i].plan = std::move(plan[i]);
    for (uint32_t i = 0; i < pile->nodes.size(); ++i) {
        Node &node = pile->nodes[i];
        if (node.plan.kind != PileNode::BUILD)
            continue;
        for (const int32_t child : node.plan.children) {
            if (child < 0)
                continue;
            if (static_cast<uint32_t>(child) >= i)
                throw std::logic_error("DEVELOPER ERROR: a pile's parent comes before its child");
            pile->nodes[static_cast<size_t>(child)].parents.push_back(i);
            pile->nodes[static_cast<size_t>(child)].parents_waiting += 1;
            node.children_waiting += 1;
        }
        if (node.children_waiting == 0)
            throw std::logic_error("DEVELOPER ERROR: a pile's parent without children");
    }
    for (uint32_t i = 0; i < pile->nodes.size(); ++i) {
        if (pile->nodes[i].children_waiting == 0)
            pile->make_ready(i);
    }
    pile->unstarted = pile->nodes.size();
    for (const Node &node : pile->nodes)
        pile->undecoded += node.plan.kind == PileNode::DECODE ? 1 : 0;
    pile->next_out = 0;
    while (pile->next_out < pile->nodes.size() && pile->nodes[pile->next_out].plan.kind != PileNode::BUILD)
        ++pile->next_out;
    size_t queued = 0;
    {
        const std::lock_guard lock(mutex_);
        piles_.push_back(std::move(pile));
        queued = piles_.size();
    }
    work_ready_.notify_all();
    return queued;
}

size_t PileRunner::waiting_tasks() const {
    const std::lock_guard lock(mutex_);
    size_t waiting = 0;
    for (const auto &pile : piles_)
        waiting += pile->unstarted;
    return waiting;
}

bool PileRunner::take(Pile *&pile, uint32_t &node) {
    if (stop_ || piles_.empty())
        return false;
    // Later piles decode only into what the head pile's own decoding leaves of the budget, and only as far ahead as
    // keeps the workers busy; their parents are built from tiles already admitted, and free them.
    const uint64_t head_decodes = piles_.front()->undecoded;
    for (size_t p = 0; p < piles_.size(); ++p) {
        Pile &candidate = *piles_[p];
        // Nothing after a failure starts; the head pile reports it when its turn comes.
        if (candidate.failed)
            return false;
        auto &queue = candidate.ready_builds.empty() ? candidate.ready_decodes : candidate.ready_builds;
        if (queue.empty())
            continue;
        if (p > 0 && &queue == &candidate.ready_decodes && alive_ + head_decodes >= ahead_limit_)
            continue;
        pile = &candidate;
        node = queue.top();
        queue.pop();
        return true;
    }
    return false;
}

std::unique_ptr<InflatedZLS> PileRunner::new_object() {
    ++alive_;
    return take_spare(spare_objects_);
}

std::unique_ptr<EncodedTileN> PileRunner::new_encoding() {
    ++alive_;
    return take_spare(spare_encodings_);
}

void PileRunner::release_object(std::unique_ptr<InflatedZLS> &object) {
    if (object) {
        --alive_;
        keep_spare(spare_objects_, object, max_tiles_);
    }
}

void PileRunner::release_encoding(std::unique_ptr<EncodedTileN> &encoding) {
    if (encoding) {
        --alive_;
        keep_spare(spare_encodings_, encoding, max_tiles_);
    }
}

void PileRunner::release(Node &node) {
    release_object(node.object);
    release_encoding(node.encoded);
}

void PileRunner::execute(Pile &pile, uint32_t index, size_t worker, std::unique_lock<std::mutex> &lock) {
    Node &node = pile.nodes[index];
    --pile.unstarted;
    if (node.plan.kind == PileNode::DECODE)
        --pile.undecoded;
    ++running_;
    node.object = new_object();
    const InflatedZLS *children[2] = {nullptr, nullptr};
    if (node.plan.kind == PileNode::BUILD) {
        node.encoded = new_encoding();
        for (int c = 0; c < 2; ++c) {
            if (node.plan.children[c] >= 0)
                children[c] = pile.nodes[static_cast<size_t>(node.plan.children[c])].object.get();
        }
    }
    lock.unlock();
    std::exception_ptr failure;
    try {
        const ZelMetadatum &key = *node.plan.key;
        if (node.plan.kind == PileNode::DECODE) {
            decoder_(key, *node.object);
        } else {
            ParentTileBuilder &builder = *builders_[worker];
            builder.build(key.tz >= 1, children[0], children[1], *node.object);
            TileNWriter::encode_tile(builder.image(), builder.max_image(), builder.mask(), key.ti, key.fi, key.tz,
                                     key.fz, static_cast<float>(node.object->scale),
                                     static_cast<float>(node.object->offset), *node.encoded);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    --running_;
    const uint64_t alive_before = alive_;
    size_t made_ready = 0;
    if (failure) {
        node.failure = failure;
        pile.failed = true;
        release(node);
    } else {
        node.done = true;
        ++pile.done;
        for (const int32_t child : node.plan.children) {
            if (node.plan.kind != PileNode::BUILD || child < 0)
                continue;
            Node &used = pile.nodes[static_cast<size_t>(child)];
            // Its encoded form, if any, still waits for its turn.
            if (--used.parents_waiting == 0)
                release_object(used.object);
        }
        if (node.parents.empty())
            release_object(node.object);
        for (const uint32_t parent : node.parents) {
            if (--pile.nodes[parent].children_waiting == 0) {
                pile.make_ready(parent);
                ++made_ready;
            }
        }
    }
    wake_after(pile, index, failure != nullptr, made_ready, alive_before - alive_);
}

void PileRunner::wake_after(const Pile &pile, uint32_t index, bool failed, size_t made_ready, uint64_t freed) {
    // Only those who can go on are woken: with tasks of a fraction of a millisecond, waking every thread at every
    // task costs more than the tasks. Each tile given back lets one more decoding of a later pile start. A worker
    // comes back for work by itself after its task, so it takes one of the tasks it made possible; the others wake a
    // waiting worker each.
    const uint64_t startable = made_ready + (piles_.size() > 1 ? freed : 0);
    const uint64_t wakes = std::min<uint64_t>(startable > 0 ? startable - 1 : 0, threads_.size());
    for (uint64_t i = 0; i < wakes; ++i)
        work_ready_.notify_one();
    // The job thread waits for the head pile's next tile or its end, a failure, or every task to stop.
    const bool head = !piles_.empty() && piles_.front().get() == &pile;
    if (failed || running_ == 0 || (head && (index == pile.next_out || pile.done == pile.nodes.size())))
        work_done_.notify_all();
}

void PileRunner::worker_loop(size_t index) {
    std::unique_lock lock(mutex_);
    while (true) {
        Pile *pile = nullptr;
        uint32_t node = 0;
        bool got = false;
        work_ready_.wait(lock, [&] { return quit_ || (got = take(pile, node)); });
        if (!got)
            return;
        execute(*pile, node, index, lock);
    }
}

void PileRunner::wait_idle(std::unique_lock<std::mutex> &lock) {
    work_done_.wait(lock, [&] { return running_ == 0; });
}

void PileRunner::drop(Pile &pile) {
    for (Node &node : pile.nodes)
        release(node);
}

const EncodedTileN *PileRunner::next_tile() {
    std::unique_lock lock(mutex_);
    if (handed_out_) {
        release_encoding(handed_out_);
        // Room for one more decoding of a later pile.
        if (piles_.size() > 1)
            work_ready_.notify_one();
    }
    if (piles_.empty())
        throw std::logic_error("DEVELOPER ERROR: PileRunner::next_tile without a pile");
    Pile &head = *piles_.front();
    while (true) {
        if (head.failed) {
            wait_idle(lock);
            std::exception_ptr failure;
            for (const Node &node : head.nodes) {
                if (node.failure) {
                    failure = node.failure;
                    break;
                }
            }
            for (auto &pile : piles_)
                drop(*pile);
            piles_.clear();
            std::rethrow_exception(failure);
        }
        if (stop_)
            return nullptr;
        // The pile is finished when every node is, also those no tile waits for: a damaged tile fails its pile.
        if (head.next_out == head.nodes.size() && head.done == head.nodes.size())
            return nullptr;
        if (head.next_out < head.nodes.size() && head.nodes[head.next_out].done) {
            Node &node = head.nodes[head.next_out];
            handed_out_ = std::move(node.encoded);
            ++head.next_out;
            return handed_out_.get();
        }
        Pile *pile = nullptr;
        uint32_t index = 0;
        if (threads_.empty()) {
            if (!take(pile, index))
                throw std::logic_error("DEVELOPER ERROR: a pile waits for a task that cannot start");
            execute(*pile, index, 0, lock);
            continue;
        }
        // A stop is seen within this wait even when no task finishes.
        work_done_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void PileRunner::finish_pile() {
    {
        const std::lock_guard lock(mutex_);
        if (piles_.empty())
            throw std::logic_error("DEVELOPER ERROR: PileRunner::finish_pile without a pile");
        drop(*piles_.front());
        piles_.pop_front();
    }
    work_ready_.notify_all();
}

void PileRunner::cancel() {
    std::unique_lock lock(mutex_);
    // Marked failed, no pile starts a task any more; running ones finish first.
    for (auto &pile : piles_)
        pile->failed = true;
    wait_idle(lock);
    for (auto &pile : piles_)
        drop(*pile);
    piles_.clear();
    release_encoding(handed_out_);
}

} // namespace zelvane
