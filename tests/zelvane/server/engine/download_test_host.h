// A job controller stand-in for the download stage's tests: records what the stage asks of its job.
#pragma once

#include "zelvane/common/base/hashing.h"
#include "zelvane/server/engine/download_stage_host.h"
#include "zelvane/server/engine/open_data_archive_file.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvane::test {

class DownloadTestHost : public DownloadStageHost {
public:
    StopReason stop_reason() const override { return reason_; }
    void request_stop(StopReason reason) override { reason_ = reason; }
    void set_stage(JobStage stage) override {
        if (stage == JobStage::DOWNLOAD) {
            ++download_stages;
        }
    }
    void set_error_message(const std::string &text) override {
        std::lock_guard lock(mutex_);
        message_ = text;
    }
    void clear_running() override { running = false; }

    std::string message() const {
        std::lock_guard lock(mutex_);
        return message_;
    }

    std::atomic<int> download_stages{0};
    std::atomic<bool> running{true};

private:
    std::atomic<StopReason> reason_{StopReason::CONTINUE};
    mutable std::mutex mutex_;
    std::string message_;
};

// A file of the job as the catalogue lists it.
inline std::shared_ptr<OpenDataArchiveFile> catalogue_file(const std::string &link, uint64_t size,
                                                           const std::string &md5, uint64_t index = 0) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->download_link = link;
    file->size_bytes = size;
    file->md5_sum = md5;
    file->index = index;
    file->object = "TEST";
    return file;
}

// Bytes that differ from position to position, so that a misplaced range shows.
inline std::string raw_bytes(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace zelvane::test
