// Raw complex IQ of a requested region: the covering IQ tiles are fetched and decoded on a worker, and extracted
// into continuous time series on the caller's thread.
#pragma once

#include "zelvane/client/frontend/view/iq_plane_buffer.h"
#include "zelvane/client/frontend/view/slice.h"
#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane_plugins/iq_proc_iface.h"
#include "zelvane_plugins/portal_bounds.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class ZelCollection;
struct ConfigStruct;
struct ZLCMetadata;

// Threads: the worker assembles; one caller (the IQ processing worker) requests, polls get_state and extracts; the
// owner constructs, stops, joins and destroys. Requests arriving during an assembly collapse into the latest. The
// extraction holds the active plane's content for its whole run; the worker holds the in-progress plane's; the
// plane state machine keeps them on different planes.
class IQAssembler {
public:
    // Assembly states.
    static constexpr int NONE = 0, REQUESTED = 1, DONE = 2, FAILED = 3;

    // Throws std::out_of_range when the collection is not loaded in the backend.
    IQAssembler(std::shared_ptr<BaseBackendClient> backend, const std::string &collect_id, const std::string &name,
                std::shared_ptr<const ConfigStruct> config);
    ~IQAssembler();
    IQAssembler(const IQAssembler &) = delete;
    IQAssembler &operator=(const IQAssembler &) = delete;

    zelvane_plugins::PortalBounds request_assemble_bounds(const zelvane_plugins::PortalBounds &bounds);
    int get_state() const { return state; }
    // Sleeps until the assembly leaves REQUESTED, `give_up` answers true or `timeout_ms` passed; returns the state
    // then. `give_up` is asked with the assembler's state lock held, on each wake-up: whoever makes it true calls
    // wake_waiters afterwards.
    int wait_for_assembly(const std::function<bool()> &give_up, int64_t timeout_ms);
    void wake_waiters();
    int get_extract_state() const { return extract_state; }

    // Fills `out` with two channels of baseband IQ of exactly the bounds' bandwidth and duration, centred on the
    // bounds' centre frequency; waits up to `timeout_ms` for an assembled plane. `out.valid` tells success.
    void extract(const zelvane_plugins::PortalBounds &bounds, zelvane_plugins::ExtractedIQ &out, int64_t timeout_ms);
    // Takes a committed assembly in as the active plane without extracting it. A caller that gives up on a request
    // (cancelled, or the assembly failed) calls it once the state has left REQUESTED: a committed plane that nobody
    // reads would hold every later assembly back.
    void release_completed_plane();

    // GB (2^30 bytes) that extracting and playing the region needs at most.
    double get_memory_required(const zelvane_plugins::PortalBounds &bounds);
    bool enough_memory(const zelvane_plugins::PortalBounds &bounds);
    // The region played at the audible width as sample rate lasts under 60 seconds.
    bool short_enough(const zelvane_plugins::PortalBounds &bounds);

    static constexpr double MAX_PLAYED_SEC = 60.0;
    // The memory estimate for a collection and an audible range (min, max Hz); `log` may be null.
    static double memory_required_gb(const zelvane_plugins::PortalBounds &bounds, const ZLCMetadata &md,
                                     float audible_min, float audible_max, spdlog::logger *log = nullptr);
    // Seconds the region lasts when its IQ is played with the audible width as sample rate.
    static double played_duration_sec(const zelvane_plugins::PortalBounds &bounds, float audible_min,
                                      float audible_max);

    void request_stop();
    void join();

    // The IQ slices (tz: front-end setting, fz: channel) that cover the bounds; touching edges overlap.
    static std::vector<Slice> calc_slices(const zelvane_plugins::PortalBounds &bounds, const ZLCMetadata &md);
    // Rounds a frequency-bin selection outward to multiples of 4, within [0, cols].
    static void round_bins(int64_t &fb0, int64_t &fb1, int64_t cols);
    // Bounds that can be extracted: finite, with time and frequency each min < max.
    static bool usable_bounds(const zelvane_plugins::PortalBounds &bounds);

private:
    void assemble_plane_worker();
    bool wait_for_request();
    void assemble_plane();
    // Wakes the extractions that wait for a plane; called after every commit or failure of an assembly.
    void wake_plane_waiters();
    void place_tile(IQPlaneContent &content, const Slice &slice, size_t slice_index, int64_t ti, int64_t fi);
    void extract_generic(const zelvane_plugins::PortalBounds &bounds, zelvane_plugins::ExtractedIQ &out,
                         double shift_hz, double scale, int64_t timeout_ms);
    bool extract_slice(const IQPlaneContent &content, size_t j, const zelvane_plugins::PortalBounds &bounds,
                       zelvane_plugins::ExtractedIQ &out, double shift_hz, double scale, uint64_t n,
                       std::string &error);
    void set_extract_state(int value);
    void set_state(int value);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<BaseBackendClient> backend_client;
    std::shared_ptr<ZelCollection> collection;
    std::shared_ptr<const IQMetadatumSet> iq_metadata;
    std::shared_ptr<IQPlaneBuffer> plane_buffer;
    std::shared_ptr<const ConfigStruct> config;
    std::string collect_id;
    std::mutex request_mutex;
    std::condition_variable request_cv;
    std::mutex state_mutex; // with state_cv: a change of `state` wakes the waiters
    std::condition_variable state_cv;
    std::atomic<int> state{NONE};
    std::shared_ptr<zelvane_plugins::PortalBounds> pending;
    zelvane_plugins::PortalBounds current;
    std::mutex plane_mutex;
    std::condition_variable plane_cv;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::vector<uint8_t> buffer; // the bytes of one IQ tile, reused
    std::mutex extract_mutex;
    std::condition_variable extract_cv;
    std::atomic<int> extract_state{NONE};
};

} // namespace zelvane
