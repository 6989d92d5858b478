// The panels of the Engine's main table: the object list, and for the selected object the "Controls", "System Info"
// and "Status" panels above the file-bounds plot and the file table.
#pragma once

#include "zelvane/server/app/file_bounds_plot.h"
#include "zelvane/server/app/file_table.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class RawFileDownloader;
class ZelCentral;

// GUI thread only; the panels read the job controller's state without waiting on it, start jobs and ask them to
// stop. Their texts (start label, FFT limit, stage details) are kept across frames and jobs.
class JobPanels {
public:
    // The current or last job's downloader, whose lists the status panel shows; none: no download figures.
    using DownloaderSource = std::function<std::shared_ptr<RawFileDownloader>()>;

    JobPanels();
    void set_downloader_source(DownloaderSource source) { downloader_source = std::move(source); }

    // The cells of the main table.
    void object_table(ZelCentral &central);
    void object_info_table(ZelCentral &central);
    // Parts of object_info_table, called while an object is picked.
    void show_job_controls(ZelCentral &central);
    void show_job_progress(ZelCentral &central);

    const std::string &start_label() const { return start_label_; }
    const std::array<std::string, 5> &stage_texts() const { return stage_texts_; }
    // The download and MD5 lines of the last frame.
    const std::vector<std::string> &download_texts() const { return download_texts_; }
    FileBoundsPlot &plot() { return plot_; }
    FileTable &table() { return table_; }

private:
    void show_stage_lines(ZelCentral &central);

    std::shared_ptr<spdlog::logger> logger;
    DownloaderSource downloader_source;
    std::string start_label_ = "Start Download & Process";
    char fft_limit_text[5] = "0";
    std::string selected_name;
    std::array<std::string, 5> stage_texts_{"---", "---", "---", "---", "---"};
    std::vector<std::string> download_texts_;
    float status_height_ = 0.0f; // of the status panel's lines in the last frame
    FileBoundsPlot plot_;
    FileTable table_;
};

} // namespace zelvane
