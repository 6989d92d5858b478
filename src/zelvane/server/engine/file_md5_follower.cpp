// Hashing a growing file.
#include "zelvane/server/engine/file_md5_follower.h"

#include "zelvane/common/base/hashing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zelvane {
namespace {

// The largest read per call: 1 << 20 is 1048576 bytes, so a 3 MiB stretch is hashed in three
// reads.
constexpr size_t PIECE = 1 << 20;

} // namespace

// The follower and its task share this through a shared_ptr. Every field is read and written under
// mutex, and changed is notified after each update.
struct FileMd5Follower::State {
    std::string path;
    std::mutex mutex;
    std::condition_variable changed;
    int64_t available = 0;
    int64_t final_size = -1; // set by finish
    bool cancelled = false;
};

FileMd5Follower::FileMd5Follower(std::string path, int64_t available) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->available = available;
    result_ = std::async(std::launch::async, &FileMd5Follower::run, state_);
}

// After finish, result_ has been moved out, so valid() is false and this waits for nothing; the
// task then runs on to final_size with its own copy of the state.
FileMd5Follower::~FileMd5Follower() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->final_size < 0) {
            state_->cancelled = true;
        }
    }
    state_->changed.notify_all();
    if (result_.valid()) {
        result_.wait();
    }
}

void FileMd5Follower::advance(int64_t available) {
    {
        std::lock_guard lock(state_->mutex);
        state_->available = available;
    }
    state_->changed.notify_all();
}

// Sets final_size and moves result_ to the caller; a second call would return a moved-from,
// invalid future.
std::future<std::string> FileMd5Follower::finish(int64_t size) {
    {
        std::lock_guard lock(state_->mutex);
        state_->final_size = size;
    }
    state_->changed.notify_all();
    return std::move(result_);
}

std::string FileMd5Follower::run(std::shared_ptr<State> state) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(state->path.c_str(), "rbe"), &std::fclose);
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return {};
    }
    // Unbuffered: every read asks the file itself, never a copy of an older end of it.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::vector<unsigned char> piece(PIECE);
    int64_t hashed = 0;
    int64_t target = 0;
    while (true) {
        bool last = false;
        {
            std::unique_lock lock(state->mutex);
            // Wakes on cancel, on finish, or when more bytes are announced than have been hashed.
            // The target is copied under the lock and the reading below runs without it, so
            // advance is never held up by disk reads.
            state->changed.wait(
                lock, [&] { return state->cancelled || state->final_size >= 0 || state->available > hashed; });
            if (state->cancelled) {
                return {};
            }
            last = state->final_size >= 0;
            target = last ? state->final_size : state->available;
        }
        while (hashed < target) {
            // Reading stopped at the old end of the file last time: forget that end.
            std::clearerr(file.get());
            const size_t wanted = static_cast<size_t>(std::min<int64_t>(target - hashed, PIECE));
            const size_t got = std::fread(piece.data(), 1, wanted, file.get());
            // Zero bytes while bytes are still expected means the file ends before the announced
            // size; the empty string is the failure value.
            if (got == 0) {
                return {}; // the file is shorter than announced
            }
            EVP_DigestUpdate(context.get(), piece.data(), got);
            hashed += static_cast<int64_t>(got);
        }
        if (last) {
            break;
        }
    }
    // Reached when finish names fewer bytes than were already hashed. Example: 5 MiB announced and
    // hashed, then finish(4 MiB) leaves hashed at 5 MiB against a target of 4 MiB.
    if (hashed != target) {
        return {}; // more bytes were announced than the file finally holds
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // An MD5 digest is 16 bytes, which is what bytes16_to_hex converts, so length is not needed.
    return bytes16_to_hex(digest);
}

} // namespace zelvane
