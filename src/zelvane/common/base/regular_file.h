// Opening files that other people's folders hold: only regular files of a bounded size, never a pipe or a device.
// Threads: one object per thread (it may be moved to another); its const members, `read_all` among them (pread, no
// shared file position), may be called from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace zelvane {

// Whether a symbolic link in the last part of the path is followed. Collection files are written in place by the
// Engine and never through links, so their readers refuse links: one placed in a data directory could lead anywhere.
enum class Links { FOLLOW, REFUSE };

// A file opened for reading only after its status said that it is a regular file within the size bound, so that a
// named pipe never blocks the open, a device is never opened at all (some act on open), and an oversize file is
// refused before a byte of it is read. The open descriptor is checked again to be the very file that was examined.
class RegularFile {
public:
    static constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();

    enum class Refusal {
        NONE,        // open
        MISSING,     // the file, or a folder on its path, does not exist
        UNREADABLE,  // its status or the open failed (permissions, I/O)
        NOT_REGULAR, // a folder, pipe, device or socket, or a link when links are refused
        TOO_LARGE,   // more bytes than the bound
        CHANGED,     // another file took its place between the status and the open
    };

    // Refused files leave the object closed, with error() saying why in a sentence that begins with the path.
    explicit RegularFile(const std::filesystem::path &path, uint64_t max_bytes = NO_LIMIT, Links links = Links::FOLLOW);
    ~RegularFile();
    RegularFile(RegularFile &&other) noexcept;
    RegularFile &operator=(RegularFile &&other) noexcept;
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The size found when the file was opened.
    uint64_t size() const { return size_; }
    Refusal refusal() const { return refusal_; }
    // Empty while open.
    const std::string &error() const { return error_; }

    // The whole file as sized at the open; false when fewer bytes came (the file shrank meanwhile), `out` then holding
    // those that came.
    bool read_all(std::vector<uint8_t> &out) const;

private:
    void refuse(Refusal refusal, std::string error);

    int fd_ = -1;
    uint64_t size_ = 0;
    Refusal refusal_ = Refusal::NONE;
    std::string error_;
};

} // namespace zelvane
