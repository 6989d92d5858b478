// The file side of the pyramid stage: parent tiles appended to the collection's data files and index, tiles read back
// with digest checks, and the level-N checkpoint.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/level_0/tile_file_appender.h"
#include "zelvane/server/level_0/tile_png_encoder.h"
#include "zelvane/server/level_n/zoom_bounds.h"

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cv {
class Mat;
}
namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;
struct ZLSTile;

// What a level-N checkpoint hands back to the pyramid stage.
struct LevelNCheckpoint {
    std::shared_ptr<ZelMetadatum> last_top_tile; // key only: the top tile of the last finished pile
    ZoomBounds bounds;                           // the batch in progress
    uint64_t max_pile_size = 0;                  // that batch's pile size
};

struct TileNWriterOptions {
    // The data-file size limit and the write function of the appended files.
    TileFileOptions files;
    // GB of physical memory available now; the system's when empty. A checkpoint whose pile size does not fit it is
    // not resumed.
    std::function<double()> available_ram_gb;
};

// One parent tile's stored record, made beside the others on a worker and appended later in order.
struct EncodedTileN {
    int64_t ti = 0;
    int64_t fi = 0;
    int64_t tz = 0;
    int64_t fz = 0;
    std::vector<uint8_t> image_png;
    std::vector<uint8_t> max_image_png;
    // Parents of one sparse row often share their mask: a mask equal to the one this object encoded last takes its
    // PNG again.
    TilePngEncoder mask_encoder;
    flatbuffers::FlatBufferBuilder record{1024};
    std::array<uint8_t, 32> digest{}; // of the record
};

// Appends to the index "{basename}.zlm" and data files "{basename}-{n}.zls" that the merge left in the prep folder.
// Used on the job thread only, in this order: prepare, loadCheckpoint, then reads, appends and a checkpoint after
// each finished pile.
class TileNWriter {
public:
    TileNWriter(const std::string &prep_dir, std::shared_ptr<ZLCMetadata> collection, TileNWriterOptions options = {});
    ~TileNWriter();
    TileNWriter(const TileNWriter &) = delete;
    TileNWriter &operator=(const TileNWriter &) = delete;

    // Loads the index (a repeated key is an error) and returns its level-0 records; opens every data file up to the
    // one holding the last level-0 tile for reading. Throws std::runtime_error, for instance for an index without
    // level-0 records ("Failed to open zls file -1 in read/write mode in Stage3Writer prepare").
    std::shared_ptr<ZelMetadatumSet> prepare();

    // Resumes the level-N checkpoint when there is a usable one: moves every record it covers from `remaining` into
    // `existing_tiles` and continues the files where the checkpoint left them. Otherwise (none, another stage's, or
    // one that names missing or short files or needs more memory than there is) the pyramid starts afresh after the
    // level-0 records. Either way whatever the files hold beyond that point was written by a run that did not reach
    // its next checkpoint and is cut off, and data files numbered above the current one are removed, so the index
    // never holds a stale record and the running digest covers the index from its first byte.
    std::shared_ptr<LevelNCheckpoint> loadCheckpoint(const std::shared_ptr<ZelMetadatumSet> &remaining,
                                                     const std::shared_ptr<ZelMetadatumSet> &existing_tiles);

    // Stores the index digest as the collection's zlmHash, writes the description (encrypted), then the checkpoint.
    // Tiles appended behind (files.write_behind) are written first.
    void saveCheckpoint(const std::shared_ptr<ZelMetadatum> &last_top_tile, const ZoomBounds &bounds,
                        uint64_t max_pile_size);

    // The stored tile of a record, checked against its digest and verified as a tile record; points into a buffer
    // that the next read reuses.
    const ZLSTile *getZLSDataFromFile(const std::shared_ptr<ZelMetadatum> &record);
    // The same into `buffer`: safe on several threads at once, also while the job thread appends (a tile appended
    // behind is read once it is written).
    const ZLSTile *read_tile(const ZelMetadatum &record, std::vector<uint8_t> &buffer) const;
    // A tile that does not read back as its record says, for the stage that wrote it to make again.
    DamagedStageInput tile_damage(const ZelMetadatum &record, const std::string &what) const;

    // Encodes and appends one tile (8-bit images of the collection's tile size) and its index record, starting the
    // next data file when the current one would pass the size limit.
    std::shared_ptr<ZelMetadatum> saveTileToDisk(const cv::Mat &image, const cv::Mat &max_image, const cv::Mat &mask,
                                                 int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                                                 float offset);

    // saveTileToDisk in two steps: the record made and digested (on any thread; uses nothing of the writer), then
    // appended (on the job thread).
    static void encode_tile(const cv::Mat &image, const cv::Mat &max_image, const cv::Mat &mask, int64_t ti, int64_t fi,
                            int64_t tz, int64_t fz, float scale, float offset, EncodedTileN &out);
    std::shared_ptr<ZelMetadatum> append_tile(const EncodedTileN &tile);

    // Why the pyramid started again from its beginning although a checkpoint of it was found (files that lost what
    // it names); empty when it did not.
    const std::string &went_back() const { return went_back_; }

    int64_t cur_file_ind() const { return cur_file_ind_; }
    int64_t cur_file_pos() const { return cur_file_pos_; }
    // The index bytes that are valid (the append position) and their digest; -1 and empty before loadCheckpoint.
    int64_t meta_pos() const;
    std::string meta_hash() const;

private:
    std::string data_path(uint64_t n) const;
    std::string index_path() const;
    void open_for_reading(uint64_t up_to);
    void remove_data_files_after(uint64_t n);
    bool checkpoint_usable(int64_t file_ind, int64_t file_pos, int64_t meta_size, uint64_t max_pile_size);
    // `failure`: the text for an index that cannot be continued after its level-0 records, which says why the
    // pyramid starts afresh.
    void start_fresh(const std::string &failure);
    // `fresh_failure` empty: a checkpoint is resumed.
    std::shared_ptr<ZelMetadatumSet> prepare_level0();
    bool merged_known() const { return digests_.merged_zlm_size > 0 && !digests_.merged_zlm.empty(); }
    // Reads back, with their digests, the records ending in the last stretch of the current data file: a data file
    // kept at its size but spoilt shows here, not in the published collection. Throws DamagedStageInput.
    void check_recent_tiles(const ZelMetadatumSet &records) const;
    void continue_files(uint64_t file_ind, uint64_t file_pos, uint64_t meta_size, const std::string &meta_hash,
                        const std::string &fresh_failure);
    // Damage of what the merge wrote: logged, and thrown as DamagedStageInput for the merge to make again.
    [[noreturn]] void merge_damage(const std::string &file, const std::string &what) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::string prep_dir_;
    std::shared_ptr<ZLCMetadata> collection_;
    std::string basename_;
    int64_t H_;
    int64_t W_;
    TileNWriterOptions options_;
    int64_t cur_file_ind_ = -1;
    int64_t cur_file_pos_ = -1;
    uint64_t level0_count_ = 0;
    int64_t level0_file_ind_ = -1;
    int64_t level0_file_pos_ = -1;
    mutable std::mutex fds_mutex_; // guards data_fds_
    std::vector<int> data_fds_;    // read-only, by data-file number
    std::unique_ptr<TileFileAppender> files_;
    // What the merge recorded of its index (from the checkpoint found by prepare), carried into every checkpoint.
    StageInputDigests digests_;
    bool merged_intact_ = false; // the index starts with the bytes the merge recorded
    std::string went_back_;
    EncodedTileN encoded_;
    std::vector<uint8_t> read_buffer_;
};

} // namespace zelvane
