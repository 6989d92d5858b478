// Status first, then a non-blocking open, then the same status again on the descriptor.
#include "zelvane/common/base/regular_file.h"

#include "zelvane/common/base/file_range.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane {
namespace {

// Describes a non-regular mode for the refusal message. A symbolic link can only show up here when
// the status came from lstat, that is with Links::REFUSE.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

} // namespace

RegularFile::RegularFile(const std::filesystem::path &path, uint64_t max_bytes, Links links) {
    const std::string name = path.string();
    struct stat before {};
    // With REFUSE, lstat reports a link in the last part of the path as a link, and the
    // regular-file check below then refuses it.
    const int looked = links == Links::REFUSE ? ::lstat(path.c_str(), &before) : ::stat(path.c_str(), &before);
    if (looked != 0) {
        const int error_number = errno;
        // ENOTDIR counts as missing: a file in place of a folder on the path means the path names
        // nothing.
        const bool missing = error_number == ENOENT || error_number == ENOTDIR;
        refuse(missing ? Refusal::MISSING : Refusal::UNREADABLE,
               missing ? fmt::format("{} does not exist", name)
                       : fmt::format("{} could not be examined: {}", name, std::strerror(error_number)));
        return;
    }
    if (!S_ISREG(before.st_mode)) {
        refuse(Refusal::NOT_REGULAR, fmt::format("{} is {}, not a regular file", name, kind_of(before.st_mode)));
        return;
    }
    // This runs before any open, so an oversize file is refused without ever being opened.
    if (static_cast<uint64_t>(before.st_size) > max_bytes) {
        refuse(Refusal::TOO_LARGE, fmt::format("{} holds {} bytes, more than the {} bytes that such a file can hold",
                                               name, before.st_size, max_bytes));
        return;
    }
    // O_NONBLOCK and O_NOFOLLOW guard the moment between the status and the open: a pipe or a link swapped in
    // meanwhile can neither block nor redirect the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::REFUSE)
        flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error_number = errno;
        // O_NOFOLLOW gives ELOOP for a link swapped in after lstat, so that case is reported as
        // NOT_REGULAR, as the link itself would have been.
        const Refusal refusal = error_number == ENOENT  ? Refusal::MISSING
                                : error_number == ELOOP ? Refusal::NOT_REGULAR
                                                        : Refusal::UNREADABLE;
        refuse(refusal, fmt::format("{} could not be opened: {}", name, std::strerror(error_number)));
        return;
    }
    struct stat opened {};
    // The descriptor must still be a regular file with the device and inode that were examined,
    // and within the bound. Any failed check, including a failed fstat, closes it and reports
    // CHANGED.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino || static_cast<uint64_t>(opened.st_size) > max_bytes) {
        ::close(fd);
        refuse(Refusal::CHANGED, fmt::format("{} changed while it was being opened", name));
        return;
    }
    fd_ = fd;
    // The recorded size comes from the opened descriptor, not from the earlier status.
    size_ = static_cast<uint64_t>(opened.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The moved-from object is left closed (fd -1), so only one of the two ever closes the descriptor.
RegularFile::RegularFile(RegularFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), refusal_(other.refusal_), error_(std::move(other.error_)) {
}

// Closes this object's own descriptor before taking the other's. Self-assignment is skipped, since
// it would otherwise close the descriptor being kept.
RegularFile &RegularFile::operator=(RegularFile &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        refusal_ = other.refusal_;
        error_ = std::move(other.error_);
    }
    return *this;
}

// Leaves fd_ at -1, so a refused object reports is_open() as false.
void RegularFile::refuse(Refusal refusal, std::string error) {
    refusal_ = refusal;
    error_ = std::move(error);
}

// Reads from offset 0 up to the size found at the open. A file sized 100 bytes that now holds 60
// leaves `out` with those 60 bytes and returns false. A closed object gives an empty `out` and
// false.
bool RegularFile::read_all(std::vector<uint8_t> &out) const {
    out.resize(static_cast<size_t>(size_));
    bool failed = false;
    const size_t got = is_open() ? read_at(fd_, out.data(), out.size(), 0, &failed) : 0;
    const bool whole = is_open() && !failed && got == out.size();
    out.resize(got);
    return whole;
}

} // namespace zelvane
