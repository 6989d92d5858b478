// The records of the download stage: one file to fetch, and what one pass made of it.
#pragma once

#include <cstdint>
#include <future>
#include <string>

namespace zelvane {

// The values reach the job panel and the job controller: never renumber them.
enum class DownloadFileState : int32_t {
    UNKNOWN = -1, // still to be MD5-checked
    SUCCEEDED = 1,
    SIZE_MISMATCH = 2,
    MD5_MISMATCH = 3,
    CURL_FAILED = 4,
    HTTP_FAILED = 6,
};

// One file of the job, built once per job from its catalogue entry.
struct DownloadRequest {
    std::string url;
    std::string path;  // the local file in the downloads folder
    int64_t size = 0;  // catalogue size in bytes
    std::string md5;   // catalogue MD5 sum, compared as text
    int64_t index = 0; // 1 for the job's first file
};

// The result of one file in one pass.
struct DownloadFile {
    std::string url;
    std::string path;
    int64_t size = 0;
    std::string md5;
    int64_t index = 0;
    int32_t curl_code = 0; // 0 for a file that was already present
    int32_t http_code = 0; // 0 for a file that was already present
    std::string error_text;
    double rate = 0.0;
    double percent = 0.0;
    double md5_percent = 0.0; // 0 not started, 1.0 hashing, 100 once the result was taken
    std::future<std::string> md5_task;
    std::string md5_result;
    DownloadFileState state = DownloadFileState::UNKNOWN;

    DownloadFile() = default;
    explicit DownloadFile(const DownloadRequest &request)
        : url(request.url), path(request.path), size(request.size), md5(request.md5), index(request.index) {}
};

} // namespace zelvane
