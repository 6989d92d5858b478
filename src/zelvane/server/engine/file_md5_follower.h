// The MD5 sum of a file that is still being written, read back from the file as it grows, so that the check of a
// downloaded file ends soon after its last byte arrives instead of starting then.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace zelvane {

// Reads the file itself (not the bytes handed to its writer), so the sum is that of what lies on disk, as
// md5_file_hex would compute it. The writer calls advance after its bytes reached the file (written and flushed);
// the hashing runs on a task of its own and never reads past what was announced.
// Threads: the writer's thread calls advance, finish and cancel; the task runs alone.
class FileMd5Follower {
public:
    // Starts reading `path` from its first byte; the first `available` bytes may be read at once.
    FileMd5Follower(std::string path, int64_t available);
    // Cancels a follower that was not finished and waits for its task.
    ~FileMd5Follower();
    FileMd5Follower(const FileMd5Follower &) = delete;
    FileMd5Follower &operator=(const FileMd5Follower &) = delete;

    void advance(int64_t available);
    // No more bytes come: the sum of the file's first `size` bytes (32 lowercase hex characters), or empty when the
    // file cannot be read that far. Once only; the follower is spent.
    std::future<std::string> finish(int64_t size);

private:
    struct State;
    static std::string run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::future<std::string> result_;
};

} // namespace zelvane
