// A named pipe in place of a file, for showing that readers never block on one.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

namespace zelvane::test {

// Replaces whatever lies at `path` with a named pipe. A reader that blocked on it anyway is let go by release() (and by
// the destructor): a writer opens and closes at once, so the reader sees an empty stream and a failing check does not
// leave a thread stuck for ever.
class NamedPipe {
public:
    explicit NamedPipe(std::filesystem::path path);
    ~NamedPipe();
    NamedPipe(const NamedPipe &) = delete;
    NamedPipe &operator=(const NamedPipe &) = delete;

    void release() const;

    // Runs `work` on a thread of its own and waits for it (20 s at most) before releasing the pipe: what `work`
    // returns, or nothing when it blocked, so that a regression fails the test instead of hanging it.
    template <typename Work> auto finish(Work work) const -> std::optional<decltype(work())> {
        auto running = std::async(std::launch::async, std::move(work));
        const bool answered = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        release();
        if (!answered)
            return std::nullopt;
        return running.get();
    }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace zelvane::test
