// The IQ tile grid of one window: cuts each batch of complex spectrum rows into its coarse channels and places them
// into the IQ tiles of the current time row.
#pragma once

#include "zelvane/server/level_0/beside_task.h"
#include "zelvane_plugins/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class IQTile;
class IQTileWriter;
struct GuppiToSpectrum;
class OrderedParallelRunner;

// Tiles are counted per channel from its lower band edge (fi) and keyed also by front-end setting and channel.
// Used by one thread; with fill_beside a batch that stays inside the time row is placed while that thread goes on, and
// every other call first waits for that placing (and throws its failure).
class IQPlane {
public:
    // `nfft` is the width of one channel in a batch row, in bins; `ascending` tells whether the active channels'
    // frequencies rise with their index. Throws "gridT <= 0! {}" or "gridF <= 0! {}".
    IQPlane(std::shared_ptr<IQTileWriter> writer, const PrecTime &gridDuration, double gridWidth, uint64_t tileHeight,
            uint64_t tileWidth, int64_t nfft, bool ascending);
    ~IQPlane();
    IQPlane(const IQPlane &) = delete;
    IQPlane &operator=(const IQPlane &) = delete;

    // Sets the grid origin in time, the channels first .. first + count - 1 of `channel_bandwidth` Hz each from
    // `band_low` up, and the frequency range tiles must overlap; time row 0. Throws "Cannot change active channels
    // with unsaved data" while tiles hold rows that were not saved.
    void set_active_channels(const PrecTime &baseTime, uint64_t first, uint64_t count, double channel_bandwidth,
                             double band_low, double active_low, double active_high);
    // Applies to tiles made from now on.
    void set_front_end_setting(int64_t fes);
    // The pool on which addSpectrum fills the tiles of a batch at once; without one they are filled on the caller.
    void set_workers(std::shared_ptr<OrderedParallelRunner> pool);
    // With a pool that has threads: addSpectrum of a batch that ends inside the current time row returns PLACED at
    // once and places it from a copy of its rows beside the caller, so that the next spectra are made meanwhile. The
    // tiles are the same either way.
    void set_fill_beside(bool on) { fillBeside = on; }
    // Waits for a batch placed beside the caller; throws its failure.
    void finish_filling();
    // The row of tiles that holds `time`.
    void set_time_index(const PrecTime &time);
    void advance_time_index();

    // Places the first `rows` rows of the batch into each channel's tiles, searching `span` Hz above each channel's
    // lower edge (0: the channel's bandwidth). Returns a SpectrumPlacement code as Plane::addSpectrum does.
    int addSpectrum(const std::shared_ptr<GuppiToSpectrum> &spectra, uint64_t rows, double span = 0);

    void save_tiles();
    // As save_tiles, but the writer encodes and writes the tiles in the background once it has quantised them, so
    // that the tiles can be recycled at once; IQTileWriter::finish_tiles waits for the writing.
    void save_tiles_in_background();
    void recycle_tiles();
    bool has_data() const { return unsaved; }

    int64_t time_index() const { return ti; }
    // Complete after finish_filling.
    const std::map<int64_t, std::map<int64_t, std::shared_ptr<IQTile>>> &current_tiles() const { return tiles; }
    size_t spare_tile_count() const { return spareTiles.size(); }

private:
    void save_row(bool in_background);
    // Points each active channel's views at its columns of the first `rows` rows of `planes` and `mask`.
    void split_channels(const std::array<cv::Mat, 2> &planes, const cv::Mat &mask, uint64_t rows);
    // Fills the tiles of `placing` with their channel's part of the batch on the workers; the or of their codes.
    // Clears `placing`; throws the first failure.
    int fill(const PrecTime &start, double duration);

    std::shared_ptr<IQTileWriter> writer;
    std::shared_ptr<OrderedParallelRunner> workers;
    PrecTime gridDuration;
    double gridWidth;
    uint64_t tileHeight;
    uint64_t tileWidth;
    int64_t nfft;
    bool ascending;
    std::shared_ptr<spdlog::logger> logger;
    std::map<int64_t, std::map<int64_t, std::shared_ptr<IQTile>>> tiles;
    std::deque<std::shared_ptr<IQTile>> spareTiles;
    cv::Mat scratchMask;
    std::vector<cv::Mat> scratchPlanes;
    // The tiles a batch goes to, filled at once by addSpectrum, each with its own scratch.
    struct Placement {
        std::shared_ptr<IQTile> tile;
        int64_t channel = 0;
        double low = 0;
        double bandwidth = 0;
        int64_t region_fi = NOT_SET; // the tile's fi when it is new to the row: its region is set when it is filled
    };
    static constexpr int64_t NOT_SET = INT64_MIN;
    struct ScratchSet {
        std::vector<cv::Mat> planes;
        cv::Mat mask;
    };
    std::vector<Placement> placing;
    PrecTime baseTime;
    std::map<int64_t, std::pair<double, double>> channelBands;
    std::map<int64_t, std::vector<cv::Mat>> channelPlanes;
    std::map<int64_t, cv::Mat> channelMasks;
    int64_t ti = 0;
    int64_t fes = 0;
    int64_t maxFreqInd = 0;
    double activeLow = 0;
    double activeHigh = 0;
    bool unsaved = false;
    bool fillBeside = false;
    std::array<cv::Mat, 2> fillPlanes; // the rows of the batch being placed beside the caller
    cv::Mat fillMask;
    // Declared last: a batch being placed ends before the tiles and rows it reads go.
    BesideTask filling;
};

} // namespace zelvane
