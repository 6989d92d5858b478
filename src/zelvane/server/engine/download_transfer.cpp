// Progress figures and libcurl callbacks of one raw-file transfer.
#include "zelvane/server/engine/download_transfer.h"

namespace zelvane {

DownloadTransfer::DownloadTransfer(const DownloadRequest &request)
    : url(request.url), path(request.path), size(request.size), md5(request.md5), index(request.index),
      start_time(std::chrono::steady_clock::now()), last_update(start_time) {}

DownloadTransfer::~DownloadTransfer() {
    release(nullptr);
}

void DownloadTransfer::release(CURLM *multi) {
    if (easy != nullptr) {
        if (multi != nullptr) {
            curl_multi_remove_handle(multi, easy);
        }
        // libcurl detaches a handle that is still part of a multi handle before releasing it.
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    // An unfinished MD5 follower is cancelled here; a finished one lives on in its result.
    md5_follower.reset();
}

void DownloadTransfer::update_rates() {
    std::lock_guard lock(mutex);
    double seconds = std::chrono::duration<double>(last_update - start_time).count();
    if (seconds <= 0.0) {
        seconds = 1e-6;
    }
    const double bytes_per_second = static_cast<double>(received) / seconds;
    elapsed = seconds;
    rate = bytes_per_second;
    eta = total > 0 && bytes_per_second > 1e-6 ? static_cast<double>(total - received) / bytes_per_second : -1.0;
    percent = total > 0 ? static_cast<double>(received) * 100.0 / static_cast<double>(total) : 0.0;
}

size_t curl_write_cb(char *data, size_t size, size_t count, void *transfer) {
    auto *record = static_cast<DownloadTransfer *>(transfer);
    const size_t written = std::fwrite(data, size, count, record->file);
    // The follower reads the file back, so the bytes must have left our buffer first.
    if (std::fflush(record->file) != 0) {
        return 0;
    }
    record->file_bytes += static_cast<int64_t>(written * size);
    if (record->md5_follower) {
        record->md5_follower->advance(record->file_bytes);
    }
    return written;
}

int curl_xferinfo_cb(void *transfer, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto *record = static_cast<DownloadTransfer *>(transfer);
    std::lock_guard lock(record->mutex);
    record->total = total;
    record->received = received;
    record->last_update = std::chrono::steady_clock::now();
    return 0;
}

} // namespace zelvane
