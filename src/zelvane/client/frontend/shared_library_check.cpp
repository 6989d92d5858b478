// Checking an ELF shared library's headers against the file's size.
#include "zelvane/client/frontend/shared_library_check.h"

#include "zelvane/common/base/file_range.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelvane {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using SectionHeader = ElfW(Shdr);

// The class byte a library must carry follows this build's pointer width, so a 64-bit program
// accepts only ELFCLASS64 files; with the byte order below it also makes ElfW(Ehdr) the right
// layout to read the header into.
constexpr unsigned char NATIVE_CLASS = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Closes the descriptor on every return path; a failed open leaves fd negative and nothing is
// closed.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Whether [offset, offset + count x entry) lies inside a file of `size` bytes, without overflow.
bool table_fits(uint64_t offset, uint64_t count, uint64_t entry, uint64_t size) {
    // Refusing offset > size first keeps size - offset from wrapping below zero.
    if (offset > size) {
        return false;
    }
    // Dividing instead of multiplying avoids overflow: offset 64, 3 entries of 56 bytes, size 200
    // gives (200 - 64) / 56 = 2, so 3 entries do not fit. An entry size of 0 names no bytes and
    // fits once the offset does.
    return entry == 0 || count <= (size - offset) / entry;
}

// Anything other than the full sizeof out bytes from read_at counts as failure.
template <typename T> bool read_record(int fd, uint64_t offset, T &out) {
    return read_at(fd, reinterpret_cast<uint8_t *>(&out), sizeof out, offset) == sizeof out;
}

} // namespace

std::string shared_library_problem(const std::filesystem::path &path) {
    // O_NONBLOCK keeps open from waiting on a FIFO or device, O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child processes.
    const FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) {
        return std::strerror(errno);
    }
    struct stat info {};
    // fstat on the open descriptor describes the file read below, not whatever the path names by
    // then.
    if (::fstat(file.fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    const auto size = static_cast<uint64_t>(info.st_size);

    Header header{};
    // The size test refuses short files before reading; the read test catches a file that shrank
    // after fstat.
    if (size < sizeof header || !read_record(file.fd, 0, header)) {
        return fmt::format("{} bytes are too few for an ELF header", size);
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return "not an ELF file";
    }
    // Checked before the type and table fields, whose layout depends on class and byte order.
    if (header.e_ident[EI_CLASS] != NATIVE_CLASS || header.e_ident[EI_DATA] != NATIVE_DATA) {
        return "an ELF file of another class or byte order";
    }
    if (header.e_type != ET_DYN) {
        return "not a shared library";
    }

    // Any other entry size would misread every entry of the table read below.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(ProgramHeader)) {
        return "no usable program header table";
    }
    if (!table_fits(header.e_phoff, header.e_phnum, sizeof(ProgramHeader), size)) {
        return fmt::format("its program header table lies beyond the file's {} bytes (cut short?)", size);
    }

    if (header.e_shoff != 0) {
        if (header.e_shentsize != sizeof(SectionHeader)) {
            return "a section header table of the wrong entry size";
        }
        // Beyond 0xff00 sections the count is kept in the first section header.
        uint64_t sections = header.e_shnum;
        SectionHeader first{};
        // The first entry must lie inside the file before its sh_size can be read.
        if (!table_fits(header.e_shoff, 1, sizeof(SectionHeader), size) ||
            !read_record(file.fd, header.e_shoff, first)) {
            return fmt::format("its section header table lies beyond the file's {} bytes (cut short?)", size);
        }
        if (sections == 0) {
            sections = first.sh_size;
        }
        // Checked with the final count: e_shnum 0 and a first sh_size of 70000 require 70000
        // entries from e_shoff.
        if (!table_fits(header.e_shoff, sections, sizeof(SectionHeader), size)) {
            return fmt::format("its section header table lies beyond the file's {} bytes (cut short?)", size);
        }
    } else if (header.e_shnum != 0) {
        return "section headers without a table";
    }

    // e_phnum entries were shown to fit in the file, so this allocation is bounded by the file's
    // size.
    std::vector<ProgramHeader> segments(header.e_phnum);
    const size_t table_bytes = segments.size() * sizeof(ProgramHeader);
    if (read_at(file.fd, reinterpret_cast<uint8_t *>(segments.data()), table_bytes, header.e_phoff) != table_bytes) {
        return "its program header table cannot be read";
    }
    bool loads = false;
    for (size_t i = 0; i < segments.size(); ++i) {
        const ProgramHeader &segment = segments[i];
        loads |= segment.p_type == PT_LOAD;
        // An entry size of 1 makes this a byte range check; every segment is checked, not only
        // PT_LOAD ones.
        if (!table_fits(segment.p_offset, segment.p_filesz, 1, size)) {
            return fmt::format("segment {} lies beyond the file's {} bytes (cut short?)", i, size);
        }
    }
    if (!loads) {
        return "no loadable segment";
    }
    return {};
}

} // namespace zelvane
