// Turns a requested view extent into pixels: picks the zoom level for the display, fetches and decodes the
// tiles covering it on a worker thread, and warps the result to the display in the configured time direction.
#pragma once

#include "zelvane/client/frontend/view/plane_buffer.h"
#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class DisplayArea;
class ZelCollection;
struct ConfigStruct;
struct ZLCMetadata;

// No view's mosaic holds more pixels than this (about 300 MB per plane); a request that would (possible only with
// zoom limits too low for the collection's extent) ends in the error state instead of exhausting memory. A 4K
// display needs about a third of it.
inline constexpr int64_t MAX_VIEW_PIXELS = int64_t{1} << 25;

// What the last assembly did, for the GUI to show.
struct AssemblyStatus {
    uint64_t completed = 0;    // assemblies ended (committed, aborted or failed) since construction
    int64_t tiles_placed = 0;  // of the last assembly
    int64_t tiles_missing = 0; // not in the index (no data recorded there)
    int64_t tiles_failed = 0;  // in the index but unreadable, not verifying, not the tile asked for or undecodable
    std::string error_text;    // empty unless the last assembly failed in whole or in part
    Slice slice;               // the tiles the last committed plane was made for
};

// Threads: one worker (assembly); the owner's thread (requests, display size, request_display_area: the GUI thread
// of a portal); and for extract_when_available a worker of the owner's. Requests that arrive during an assembly
// collapse into the newest. A change of power range alone never starts an assembly. Tiles of one assembly are
// fetched and decoded on all cores; each lands in its own rectangle, so the mosaic does not depend on the order.
// Lock order on the reader's side: the active plane's content lock, then display_mutex; the worker never holds
// display_mutex together with a plane lock.
class ZLSAssembler {
public:
    // Throws std::out_of_range when the collection is not loaded in the backend. `config` supplies the time
    // direction; without one the installed configuration does.
    ZLSAssembler(std::shared_ptr<BaseBackendClient> backend_client, const std::string &collect_id,
                 cv::Size display_size, const std::string &name, std::shared_ptr<const ConfigStruct> config = {});
    ~ZLSAssembler();
    ZLSAssembler(const ZLSAssembler &) = delete;
    ZLSAssembler &operator=(const ZLSAssembler &) = delete;

    // Any thread: asks for new bounds, moved into the collection's extent; returns them as adjusted. Bounds with a
    // limit that is not finite are refused with an error line, and the answer is then the bounds asked for last.
    zelvane_plugins::PortalBounds request_portal_bounds(const zelvane_plugins::PortalBounds &bounds);
    void set_display_size(int width, int height);
    bool has_new_content() const { return new_content; }
    // Re-reads the time direction from `config`, or from the installed configuration.
    void reload_config(std::shared_ptr<const ConfigStruct> config = {});

    // Never blocks on the worker: warps the newest completed plane to the display for `bounds`; area.valid says
    // whether it did.
    void request_display_area(const zelvane_plugins::PortalBounds &bounds, DisplayArea &area);

    // Blocks until a plane covering `bounds` was assembled (asking for it when needed) and warps it; false after
    // the time-out, a stop, when the display size is unset or at once for bounds that are not finite. `bounds` must
    // lie inside the collection.
    bool extract_when_available(const zelvane_plugins::PortalBounds &bounds, DisplayArea &area,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Waits until more than `seen` assemblies have ended; false after the time-out or a stop.
    bool wait_for_completion(uint64_t seen, std::chrono::milliseconds timeout);
    AssemblyStatus status() const;

    void request_stop();
    void join();

    // The requested bounds moved into the collection's extent (time and frequency kept whole where they fit, a
    // power window kept overlapping the collection's power range by a tenth of it).
    static zelvane_plugins::PortalBounds adjust_bounds(const zelvane_plugins::PortalBounds &requested,
                                                       const ZLCMetadata &metadata);
    // The zoom level whose tiles are closest (log scale) to the span that ceil(display / tile) tiles across the
    // display need, within [min_zoom, max_zoom]. Throws std::runtime_error "Zoom out of range" outside 0..62, and
    // for a span or grid that gives no level at all (empty, negative or not finite).
    static int calc_zoom_level(const zelvane_plugins::Range &range, double grid_span, int display_pixels,
                               int tile_pixels, int64_t min_zoom, int64_t max_zoom);

private:
    void assemble_plane_worker();
    bool wait_for_request();
    void assemble_plane();
    void fill_plane(PlaneContent &content, const Slice &slice, AssemblyStatus &result);
    void finish_assembly(const AssemblyStatus &result);
    void calc_warp_matrix(const zelvane_plugins::PortalBounds &bounds, const PlaneContent &content);
    void apply_warp(PlaneContent &content, DisplayArea &area);
    // Steps shared by both readers once the content is locked; logs with `who`.
    bool warp_locked(const zelvane_plugins::PortalBounds &bounds, PlaneContent &content, DisplayArea &area,
                     const char *who);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<BaseBackendClient> backend_client;
    std::shared_ptr<ZelCollection> collection;
    std::shared_ptr<const ZelMetadatumSet> tile_index; // held, so that forgetting the collection cannot free it

    // The decoded tiles of the last assembly, by (ti, fi, tz, fz): a pan or a small zoom change reuses most of them
    // instead of fetching and decoding them again. They are the decoder's own 8-bit images with the record's scale
    // and offset, kept as decoded rather than copied out of the mosaic as dB: a quarter of the memory, and no copy
    // per tile. Worker thread only; it never holds more than one view's tiles.
    struct DecodedTile {
        cv::Mat grey; // the maximum image
        cv::Mat mask;
        float scale = 1.0f;
        float offset = 0.0f;
    };
    std::map<std::array<int64_t, 4>, DecodedTile> decoded_tiles;
    // The slice of the newest plane when every tile of it that the index lists was placed (worker thread only).
    std::optional<Slice> last_whole_slice;
    std::shared_ptr<PlaneBuffer> plane_buffer;
    std::string collect_id;

    std::mutex request_mutex;
    std::condition_variable request_cv;
    zelvane_plugins::PortalBounds pending;
    zelvane_plugins::PortalBounds current;

    std::mutex display_mutex;
    cv::Size spec_size;
    cv::Mat warp_matrix; // 2 x 3 CV_64F: mosaic pixels -> display pixels
    cv::Mat kernel;      // dilation kernel, all ones
    int32_t time_direction = 0;

    mutable std::mutex completion_mutex;
    std::condition_variable completion_cv;
    AssemblyStatus last; // under completion_mutex

    std::atomic<bool> stop{false};
    std::atomic<bool> new_content{false};
    std::thread worker;
};

} // namespace zelvane
