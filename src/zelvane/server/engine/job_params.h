// The parameters of one processing job, as the job panel edits them and the job controller copies them at start.
#pragma once

#include "zelvane/server/engine/open_data_archive_file.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zelvane {

struct ZLCMetadata;

// Copied member by member: a copy shares the file records and the description.
struct JobParams {
    bool swap_iq = false;           // "Swap I/Q Input"
    bool inv_chan_order = false;    // "Invert Channel Order"
    bool enable_iq = false;         // "Enable Raw Data Processing"; the configured default at construction
    bool download_only = false;     // "Download only"
    float desired_bin_size = 10.0f; // "Frequency Resolution (Hz)"
    bool force_clean = false;       // "Force Clean": the job's earlier prep outputs go, downloads stay
    uint64_t limit_num_ffts = 0;    // "Limit Number of FFTs"; 0 sets no limit
    ODAFileSet files;               // the job's raw files, in the order every step walks them
    std::string uuid;               // new at every start; key of the progress item
    std::string collection_id;      // the basename computed at every start
    std::shared_ptr<ZLCMetadata> metadata;

    // Reads server.engine.iq_default from the installed configuration (std::runtime_error when there is none).
    JobParams();
    explicit JobParams(bool iq_default);
};

} // namespace zelvane
