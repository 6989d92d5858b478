// One running transfer of a raw file: its libcurl handle, its open local file and its progress figures.
#pragma once

#include "zelvane/server/engine/download_file.h"
#include "zelvane/server/engine/file_md5_follower.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

// Made by the download pass on the job thread and never moved: libcurl holds pointers to the record (progress
// callback data, error buffer). The record owns its easy handle and its file; the pass normally releases both when
// the transfer ends, and whatever is left goes with the record, so an error can never leak a handle or a file.
// total, received and last_update change inside libcurl's callbacks on the job thread; update_rates runs on the GUI
// thread (under the download list mutex); both take `mutex`.
class DownloadTransfer {
public:
    explicit DownloadTransfer(const DownloadRequest &request);
    ~DownloadTransfer();
    DownloadTransfer(const DownloadTransfer &) = delete;
    DownloadTransfer &operator=(const DownloadTransfer &) = delete;

    // Removes the easy handle from `multi` (when given), releases it and closes the file; safe to call twice.
    void release(CURLM *multi);

    // Recomputes elapsed, rate, ETA and percent from the figures libcurl last reported.
    void update_rates();

    CURL *easy = nullptr;
    std::FILE *file = nullptr;
    // Bytes in the file so far (what was there before an appending transfer, plus what it wrote), and the MD5 sum
    // that follows them.
    int64_t file_bytes = 0;
    std::unique_ptr<FileMd5Follower> md5_follower;
    std::string url;
    std::string path;
    char error_buffer[CURL_ERROR_SIZE] = {};
    int64_t size = 0;
    std::string md5;
    int64_t index = 0;
    // Both 0: the whole file; end 0 with start above 0: from start to the end of the file.
    int64_t start_byte = 0;
    int64_t end_byte = 0;

    std::mutex mutex;
    int64_t total = 0;    // expected bytes of this transfer (not of the file)
    int64_t received = 0; // bytes received by this transfer
    std::chrono::steady_clock::time_point start_time;
    std::chrono::steady_clock::time_point last_update;

    std::atomic<double> elapsed{0.0}; // seconds
    std::atomic<double> rate{0.0};    // bytes per second
    std::atomic<double> eta{-1.0};    // seconds, -1 when unknown
    std::atomic<double> percent{0.0}; // of this transfer's bytes
};

// libcurl's write callback: appends the bytes to the transfer's file and hands them on to its MD5 follower. A short
// write makes libcurl fail the transfer.
size_t curl_write_cb(char *data, size_t size, size_t count, void *transfer);
// libcurl's transfer-information callback: keeps the byte counts and the time; never aborts.
int curl_xferinfo_cb(void *transfer, curl_off_t total, curl_off_t received, curl_off_t upload_total,
                     curl_off_t uploaded);

} // namespace zelvane
