// The download stage of a job: fetches the job's raw files into the downloads folder over libcurl's multi
// interface, resumes partial files, and accepts a file only when its size and MD5 sum match the catalogue's (its size
// alone when the catalogue publishes no sum).
#pragma once

#include "zelvane/server/engine/download_file.h"
#include "zelvane/server/engine/download_governance.h"
#include "zelvane/server/engine/download_heartbeat.h"
#include "zelvane/server/engine/download_settings.h"
#include "zelvane/server/engine/download_transfer.h"
#include "zelvane/server/engine/open_data_archive_file.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;
class DownloadStageHost;

// Threading: download_files, download_many and everything they call run on the job thread; the libcurl callbacks
// run inside it. The GUI thread reads the three lists while holding list_mutex() (and calls
// DownloadTransfer::update_rates on each active transfer); the heartbeat thread sums the rates through
// total_download_rate. The job thread changes the lists only under that mutex and never takes the heartbeat's
// mutex while holding it.
// Files: a transfer writes straight into the final file, so a partial file is told from a complete one only by its
// size. A complete file with a wrong MD5 sum or a wrong size stays; a file whose server answered an HTTP error is
// removed, to be fetched again by the next pass.
class RawFileDownloader {
public:
    // Whole-stage results besides the pass results: stopped by the user or the Engine's destruction, by the remote
    // switch, by the throttle, and any other stop.
    static constexpr int STOPPED = 7;
    static constexpr int PREVENTED = 8;
    static constexpr int THROTTLED = 9;
    static constexpr int OTHER_STOP = -1;
    static constexpr int ALL_VERIFIED = 1;
    static constexpr int MAX_PASSES = 3;
    // The first transfer of a file from the archive's own servers fetches this many bytes.
    static constexpr int64_t HEAD_SIZE = 10000;

    // `login` may be empty (work with local resources only); `instance_id` names this run of the program in the
    // throttle's messages.
    RawFileDownloader(DownloadStageHost &host, std::shared_ptr<AnonAwsAuthenticator> login, std::string instance_id,
                      DownloadSettings settings, std::shared_ptr<spdlog::logger> logger);
    ~RawFileDownloader();
    RawFileDownloader(const RawFileDownloader &) = delete;
    RawFileDownloader &operator=(const RawFileDownloader &) = delete;

    // Set when a job starts, before download_files.
    void set_downloads_dir(std::filesystem::path dir);
    const std::filesystem::path &downloads_dir() const { return downloads_dir_; }

    // The downloads folder joined with the last component of the url (after the last '/' or '\\'). Throws
    // std::invalid_argument for a component that could name anything but a file inside the folder (raw_file_name).
    std::filesystem::path download_path(const std::string &url) const;

    // The whole stage over the job's files: up to three passes. 1 when every file is present and verified; 7, 8, 9
    // or -1 for a stop (user or destruction, switch, throttle, other); otherwise the third pass's result. Throws
    // "low disk space during download" when stopped for low disk space. The host's running flag is cleared on
    // every way out but success.
    int download_files(const ODAFileSet &files);

    // One pass over the request list: 1 all verified; 0 all results succeeded but some files got none; 7 stopped;
    // 4 when libcurl's multi interface fails; otherwise the state of the first result that did not succeed.
    int download_many(int max_transfers);

    // Empties the lists and zeroes the links hash and the file count.
    void reset_download_progress();

    // The sum of the rates last computed for the active transfers.
    double total_download_rate() const;
    double last_total_rate() const { return heartbeat_.last_total_rate(); }

    // The lists, for readers on other threads: hold list_mutex() while reading them.
    std::mutex &list_mutex() const { return list_mutex_; }
    const std::vector<DownloadRequest> &requests() const { return requests_; }
    const std::vector<std::unique_ptr<DownloadTransfer>> &transfers() const { return transfers_; }
    const std::vector<DownloadFile> &results() const { return results_; }
    // Safe with or without list_mutex() held: they take no lock.
    uint64_t links_hash() const;
    int64_t file_count() const;

    DownloadGovernance &governance() { return governance_; }

private:
    bool make_transfer();
    std::unique_ptr<DownloadTransfer> setup_transfer(const DownloadRequest &request);
    void complete_transfer(CURL *easy, CURLcode code);
    // Takes the results of finished MD5 tasks, waiting at most 1 ms for each.
    void poll_md5_tasks();
    std::future<std::string> start_md5_task(const std::string &path);
    void take_md5(size_t result_index, bool wait);
    void add_result(DownloadFile result);
    // Releases every transfer and the multi handle.
    void end_transfers();
    void check_results();
    bool is_archive_server(const std::string &url) const;
    std::string http_error_message(long http_code, const std::string &url) const;
    // Adds a file's problem to the job's message, which names every file that failed in this pass.
    void tell_problem(const std::string &message);

    DownloadStageHost &host_;
    const DownloadSettings settings_;
    const std::shared_ptr<spdlog::logger> logger_;
    std::filesystem::path downloads_dir_;

    mutable std::mutex list_mutex_;
    std::vector<DownloadRequest> requests_;
    std::vector<std::unique_ptr<DownloadTransfer>> transfers_;
    std::vector<DownloadFile> results_;
    // Changed under list_mutex_ together with the lists, read without it, so that a reader holding the mutex for
    // the lists can take them too.
    std::atomic<uint64_t> links_hash_{0};
    std::atomic<int64_t> file_count_{0};

    // The pass's queue and multi handle (job thread only).
    std::deque<DownloadRequest> queue_;
    CURLM *multi_ = nullptr;
    std::vector<std::string> pass_problems_;

    DownloadGovernance governance_;
    DownloadHeartbeat heartbeat_;
};

} // namespace zelvane
