// The look at a plug-in file before the dynamic loader maps it: a real library passes; copies cut short or with
// headers that point past the end of the file, other files and special files are refused with a reason, at once.
#include "zelvane/client/frontend/shared_library_check.h"

#include "support/temp_dir.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

// Reinterprets the start of the string as the ELF header so a case can edit its fields in place;
// the string must hold at least a whole header, which the intact library does.
Header &header_of(std::string &bytes) {
    return *reinterpret_cast<Header *>(bytes.data());
}

// The program header of the first segment of type `type`.
ProgramHeader &segment_of(std::string &bytes, uint32_t type) {
    const Header &header = header_of(bytes);
    for (size_t i = 0; i < header.e_phnum; ++i) {
        // Entry i of the program header table sits at e_phoff plus i entry sizes; the search runs
        // on the still-valid copy, before that case's damage is applied.
        auto &segment = *reinterpret_cast<ProgramHeader *>(bytes.data() + header.e_phoff + i * sizeof(ProgramHeader));
        if (segment.p_type == type) {
            return segment;
        }
    }
    // A library without a segment of the asked type makes that case throw instead of silently
    // editing other bytes.
    throw std::runtime_error("no such segment");
}

TEST(SharedLibraryCheckTest, DamagedFilesAreRefusedWithTheirReasonAndARealLibraryPasses) {
    const std::string library = test::read_file_bytes(ZELVANE_TEST_OVERLAY_GOOD);
    // The copy must be longer than 8 KiB, or the "cut to 8 KiB" case would leave it whole. It must
    // also start with the ELF magic, so every refusal below comes from the damage alone.
    ASSERT_GT(library.size(), 8192u);
    ASSERT_EQ(0, std::memcmp(library.data(), ELFMAG, SELFMAG));
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
        const char *reason; // empty: accepted
    };
    // "other class" swaps ELFCLASS32 and ELFCLASS64 by sum minus current value. The huge offsets
    // lie so near the top of the 64-bit range that adding a table or segment size wraps past zero,
    // and the check must still refuse them.
    const Case cases[] = {
        {"whole", [](std::string &) {}, ""},
        {"cut to 1 KiB", [](std::string &b) { b.resize(1024); }, "lies beyond the file's 1024 bytes"},
        {"cut to 4 KiB", [](std::string &b) { b.resize(4096); }, "lies beyond the file's 4096 bytes"},
        {"cut to 8 KiB", [](std::string &b) { b.resize(8192); }, "lies beyond the file's 8192 bytes"},
        {"one byte short", [](std::string &b) { b.pop_back(); }, "section header table lies beyond"},
        {"cut inside the header", [](std::string &b) { b.resize(40); }, "40 bytes are too few for an ELF header"},
        {"empty", [](std::string &b) { b.clear(); }, "0 bytes are too few"},
        {"not ELF", [](std::string &b) { b[1] = 'X'; }, "not an ELF file"},
        {"other class", [](std::string &b) { b[EI_CLASS] = ELFCLASS32 + ELFCLASS64 - b[EI_CLASS]; },
         "another class or byte order"},
        {"a program", [](std::string &b) { header_of(b).e_type = ET_EXEC; }, "not a shared library"},
        {"no program headers", [](std::string &b) { header_of(b).e_phnum = 0; }, "no usable program header table"},
        {"program headers past the end", [](std::string &b) { header_of(b).e_phoff = b.size() - 8; },
         "program header table lies beyond"},
        {"a huge program header offset", [](std::string &b) { header_of(b).e_phoff = ~uint64_t{0} - 4; },
         "program header table lies beyond"},
        {"sections past the end", [](std::string &b) { header_of(b).e_shoff = b.size(); },
         "section header table lies beyond"},
        {"too many sections", [](std::string &b) { header_of(b).e_shnum = 0xfeff; }, "section header table lies"},
        {"a segment past the end", [](std::string &b) { segment_of(b, PT_LOAD).p_filesz = b.size() + 1; },
         "lies beyond the file's"},
        {"a segment at a huge offset", [](std::string &b) { segment_of(b, PT_DYNAMIC).p_offset = ~uint64_t{0} - 16; },
         "lies beyond the file's"},
    };
    const test::TempDir dir;
    // Each case starts from a fresh copy of the library, so damages never add up, and overwrites
    // the same file name.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = library;
        c.damage(bytes);
        const fs::path path = dir / "lib.so";
        test::write_file_bytes(path, bytes);
        const std::string problem = shared_library_problem(path);
        if (std::string(c.reason).empty()) {
            EXPECT_EQ("", problem);
        } else {
            // Only a part of the reason is matched, since the full message carries more, such as
            // sizes; the whole message is printed when it fails.
            EXPECT_NE(std::string::npos, problem.find(c.reason)) << problem;
        }
    }
}

TEST(SharedLibraryCheckTest, FoldersPipesAndMissingFilesAreRefusedWithoutWaiting) {
    const test::TempDir dir;
    fs::create_directory(dir / "folder.so");
    // Opening a pipe for reading would block until a writer came, so refusing it without a hang
    // shows the check looks at the file type first.
    ASSERT_EQ(0, ::mkfifo((dir / "pipe.so").c_str(), 0600));
    EXPECT_EQ("not a regular file", shared_library_problem(dir / "folder.so"));
    EXPECT_EQ("not a regular file", shared_library_problem(dir / "pipe.so"));
    // A missing file yields the system's text for that error rather than a message of the check's
    // own.
    EXPECT_EQ("No such file or directory", shared_library_problem(dir / "missing.so"));
}

} // namespace
} // namespace zelvane
