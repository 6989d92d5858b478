// A small server that serves a folder's files (with byte ranges) below a path prefix, lists them at the prefix, and
// lets a test change any answer: the misbehaving server of the HTTP and cloud backend tests.
#pragma once

#include "support/stub_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

// Reads the file whole and in binary, so tile bytes compare unchanged; a file that cannot be
// opened gives an empty string.
inline std::string file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves the collection's files with ranges, each answer open to change by the test.
class FileServerStub {
public:
    using Override = std::function<std::optional<StubResponse>(const StubRequest &)>;

    // stub_ is declared last, so it starts after the folder, prefix, mutex and override that
    // answer reads, and it stops before they are destroyed.
    explicit FileServerStub(const std::filesystem::path &folder, std::string prefix = "")
        : folder_(folder), prefix_(std::move(prefix)),
          stub_([this](const StubRequest &request) { return answer(request); }) {}

    // The lock keeps answer, which runs on the server's thread, from reading the override while it
    // is replaced; an empty function turns overriding off.
    void set_override(Override override) {
        std::lock_guard lock(mutex_);
        override_ = std::move(override);
    }
    // Text appended unchanged to each listing at the prefix, so that a test can add extra names.
    std::string listing_extra;
    int port() const { return stub_.port(); }
    std::vector<StubRequest> requests() const { return stub_.requests(); }

private:
    // An override that returns a response wins; one that returns nullopt falls through to the
    // folder.
    StubResponse answer(const StubRequest &request) {
        {
            std::lock_guard lock(mutex_);
            if (override_) {
                if (auto changed = override_(request))
                    return *changed;
            }
        }
        StubResponse response;
        // rfind at position 0 tests that the path starts with the prefix.
        if (request.path.rfind(prefix_, 0) != 0) {
            response.status = 404;
            return response;
        }
        const std::string path_below = request.path.substr(prefix_.size());
        if (path_below == "/") {
            for (const auto &entry : std::filesystem::directory_iterator(folder_))
                response.body += fmt::format("<a href=\"{0}\">{0}</a>\n", entry.path().filename().string());
            response.body += listing_extra;
            return response;
        }
        const std::filesystem::path path = folder_ / path_below.substr(1);
        // Any ".." in the path, or a name that is not a regular file, is answered with 404.
        if (path_below.find("..") != std::string::npos || !std::filesystem::is_regular_file(path)) {
            response.status = 404;
            response.body = "<html>not found</html>";
            return response;
        }
        const std::string text = file_text(path);
        const std::string range = request.header("Range");
        unsigned long long first = 0, last = 0;
        // Only a "bytes=first-last" range with both numbers and a first byte inside the file is
        // honoured, and the last byte is clamped to the end. For a 1000-byte file,
        // "bytes=900-1999" gives last 999, Content-Range "bytes 900-999/1000" and 100 bytes. Any
        // other Range gets the whole file with the default status.
        if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
            first < text.size()) {
            last = std::min<unsigned long long>(last, text.size() - 1);
            response.status = 206;
            response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, text.size()));
            response.body = text.substr(first, last - first + 1);
            return response;
        }
        response.body = text;
        return response;
    }

    std::filesystem::path folder_;
    std::string prefix_;
    std::mutex mutex_;
    Override override_;
    StubHttpServer stub_;
};

} // namespace zelvane::test
