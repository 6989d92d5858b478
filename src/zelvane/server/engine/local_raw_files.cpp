// Checking the job's raw files in the downloads folder.
#include "zelvane/server/engine/local_raw_files.h"

#include "zelvane/common/base/hashing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace zelvane {

std::string raw_file_name(const std::string &download_link) {
    const size_t slash = download_link.find_last_of("/\\");
    std::string name = slash == std::string::npos ? download_link : download_link.substr(slash + 1);
    // Bytes 0x00 to 0x1F and 0x7F count as control. The cast to unsigned char keeps UTF-8 bytes
    // (0x80 and up) from reading as negative and being refused.
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
    });
    // A link that ends in a separator gives an empty name. "." or ".." joined to the downloads
    // folder would name the folder itself or its parent.
    if (name.empty() || name == "." || name == ".." || control) {
        throw std::invalid_argument(fmt::format("No raw file name in the link '{}'", download_link));
    }
    return name;
}

// Checks each listed file in set order and collects every problem before deciding. It returns
// FETCH_COMPLETE only when no file had a problem, and a stop is checked before each file and after
// each hash.
int LocalRawFiles::fetch(const FetchContext &context) {
    context.set_stage(JobStage::DOWNLOAD);
    const auto stopped = [&] { return context.stop() != StopReason::CONTINUE; };
    // Low disk space is thrown rather than returned, so the caller handles it as an error. The
    // prevent and throttle switches keep their own results; any other stop reason gives
    // FETCH_STOPPED.
    const auto stop_result = [&] {
        context.logger->info("Download stopped");
        if (context.stop() == StopReason::LOW_DISK_SPACE) {
            throw std::runtime_error("low disk space during download");
        }
        switch (context.stop()) {
        case StopReason::PREVENT_SWITCH:
            return FETCH_PREVENTED;
        case StopReason::THROTTLE_SWITCH:
            return FETCH_THROTTLED;
        default:
            return FETCH_STOPPED;
        }
    };
    // Every file is checked, so that the message names each one to fetch again, not only the first.
    std::vector<std::string> problems;
    for (const auto &file : context.params.files) {
        if (stopped()) {
            return stop_result();
        }
        // A link with no usable file name throws std::invalid_argument out of fetch instead of
        // adding to the problem list.
        const std::string path = (fs::path(context.downloads_dir) / raw_file_name(file->download_link)).string();
        std::error_code error;
        // The error_code overload does not throw; a status that cannot be read is reported like a
        // missing file.
        if (!fs::is_regular_file(path, error)) {
            context.logger->error("Raw file {} is not in the downloads folder", path);
            problems.push_back(fmt::format(
                "The raw file {} is not in the downloads folder {}. Working without downloads, every file of the job "
                "must be there.",
                raw_file_name(file->download_link), context.downloads_dir));
            continue;
        }
        if (file->md5_sum.empty()) {
            // As a download would be: without a published sum, the catalogue's size is all there is to check.
            const auto size = fs::file_size(path, error);
            // A size that cannot be read counts as a mismatch and is shown as unknown in both the
            // log and the message.
            if (error || size != file->size_bytes) {
                context.logger->error("Raw file {} has {} bytes, but the catalogue gives {}", path,
                                      error ? std::string("unknown") : std::to_string(size), file->size_bytes);
                problems.push_back(fmt::format("The raw file {} has {} bytes, but the catalogue gives {} bytes.",
                                               raw_file_name(file->download_link),
                                               error ? std::string("an unknown number of") : std::to_string(size),
                                               file->size_bytes));
                continue;
            }
            context.logger->warn("{} has no published MD5 sum; accepted on its size of {} bytes", path, size);
            continue;
        }
        // stopped is passed to the hash so that a stop ends the read early. The sum is then
        // meaningless, which is why the stop is checked again before comparing.
        const std::string md5 = md5_file_hex(path, nullptr, 0, stopped);
        if (stopped()) {
            return stop_result();
        }
        // Exact text comparison with the catalogue's sum.
        if (md5 != file->md5_sum) {
            context.logger->error("MD5 sum mismatch: {} vs {} for file {}", md5, file->md5_sum, path);
            problems.push_back(fmt::format("The raw file {} had an unexpected MD5 sum: {} vs {}.",
                                           raw_file_name(file->download_link), md5, file->md5_sum));
            continue;
        }
        context.logger->info("{} is present and its MD5 sum matches", path);
    }
    if (problems.empty()) {
        return FETCH_COMPLETE;
    }
    // Problems are joined by blank lines so that each file gets its own paragraph, and the step
    // fails once for all of them.
    context.set_error_message(fmt::format("{}", fmt::join(problems, "\n\n")));
    return FETCH_FAILED;
}

} // namespace zelvane
