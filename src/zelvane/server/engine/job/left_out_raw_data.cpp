// The message about raw data that a job left out, and the file that keeps it for the job's later runs.
#include "zelvane/server/engine/job/left_out_raw_data.h"

#include "zelvane/common/base/safe_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zelvane {
namespace {

// One line per part is a few hundred bytes, and a job leaves out at most one part per raw file.
constexpr std::uintmax_t MAX_LIST_BYTES = 1 << 20;

// Only kind numbers from OPEN_FAILED through READ_FAILED pass, so parse_line drops a line whose
// kind number lies outside that span instead of casting it to the enum.
bool known_kind(int kind) {
    return kind >= static_cast<int>(GuppiProblemKind::OPEN_FAILED) &&
           kind <= static_cast<int>(GuppiProblemKind::READ_FAILED);
}

// "{kind} {block} {offset} {bytes} {file name}", the name last since it may hold spaces.
bool parse_line(const std::string &line, GuppiReadProblem &problem) {
    // The four numbers are read with >>, which skips the spaces before each one; in.get() must
    // then return exactly one space, so any further leading spaces stay part of the name that
    // getline reads to the end of the line, e.g. "{kind} 7 4096 512 a b.raw" gives block 7, offset
    // 4096, 512 bytes and the name "a b.raw".
    std::istringstream in(line);
    int kind = -1;
    if (!(in >> kind >> problem.block_index >> problem.file_offset >> problem.bytes_skipped) || !known_kind(kind) ||
        in.get() != ' ') {
        return false;
    }
    problem.kind = static_cast<GuppiProblemKind>(kind);
    std::getline(in, problem.file_name);
    // A line with nothing after the separating space is rejected.
    return !problem.file_name.empty();
}

// A reader over the file alone meets the same part without a problem.
bool reads_well(const GuppiReadProblem &problem) {
    GuppiReader reader(problem.file_name, false, false);
    // An open failure is checked through advance_block; any other kind through skip_to_block,
    // given block_index + 1, one past the recorded block.
    const bool read = problem.kind == GuppiProblemKind::OPEN_FAILED
                          ? reader.advance_block(false, 0, 0)
                          : reader.skip_to_block(0, problem.block_index + 1, 0, 1);
    // Both must hold: the call returns true and the reader recorded no problem of its own.
    return read && reader.problems().empty();
}

} // namespace

bool LeftOutRawData::add(const GuppiReadProblem &problem) {
    // Duplicates match on kind, file, block and offset but not on bytes_skipped, so a repeated
    // report with another byte count keeps the first entry's count and add returns false.
    const auto same = [&](const Part &known) {
        return known.problem.kind == problem.kind && known.problem.file_name == problem.file_name &&
               known.problem.block_index == problem.block_index && known.problem.file_offset == problem.file_offset;
    };
    if (std::any_of(problems_.begin(), problems_.end(), same)) {
        return false;
    }
    // A new part counts as not readable again until check_readable_again runs.
    problems_.push_back(Part{problem, false});
    return true;
}

void LeftOutRawData::clear() {
    problems_.clear();
}

void LeftOutRawData::load(const std::string &path) {
    clear();
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A missing file, a size error or a file over MAX_LIST_BYTES leaves the list empty, since
    // clear already ran.
    if (error || size > MAX_LIST_BYTES) {
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        GuppiReadProblem problem;
        if (parse_line(line, problem)) {
            // Going through add also drops duplicate lines of the file.
            add(problem);
        }
    }
}

void LeftOutRawData::save(const std::string &path) const {
    std::string text;
    for (const Part &part : problems_) {
        const GuppiReadProblem &p = part.problem;
        text += fmt::format("{} {} {} {} {}\n", static_cast<int>(p.kind), p.block_index, p.file_offset, p.bytes_skipped,
                            p.file_name);
    }
    write_file_atomically(path, text);
}

// Rereads the file of every part and returns how many now read well; the flags it sets decide
// which closing advice user_text gives.
size_t LeftOutRawData::check_readable_again() {
    size_t readable = 0;
    for (Part &part : problems_) {
        part.readable_again = reads_well(part.problem);
        readable += part.readable_again ? 1 : 0;
    }
    return readable;
}

std::string LeftOutRawData::user_text() const {
    std::string text = "Parts of the raw data could not be read and were left out of the collection:\n";
    std::vector<std::string> readable;
    for (const Part &part : problems_) {
        const GuppiReadProblem &p = part.problem;
        if (p.kind == GuppiProblemKind::OPEN_FAILED) {
            text += fmt::format("\n- {} {}: it was left out, and so were the files after it in its pass.", p.file_name,
                                guppi_problem_text(p.kind));
        } else {
            text += fmt::format("\n- {} {} at block {} (byte {}): the rest of the file, {} bytes, was left out.",
                                p.file_name, guppi_problem_text(p.kind), p.block_index, p.file_offset, p.bytes_skipped);
        }
        // A file with several parts that read well again is named only once.
        if (part.readable_again && std::find(readable.begin(), readable.end(), p.file_name) == readable.end()) {
            readable.push_back(p.file_name);
        }
    }
    // With no part readable again the advice is to restore the file; otherwise the readable files
    // are listed, joined by ", ".
    if (readable.empty()) {
        text += "\n\nIf a file was damaged on this computer, restore it (for example by downloading it again), then "
                "run the job again with Force Clean to build the collection again.";
    } else {
        text += fmt::format("\n\n{} can be read now, but the collection was built without what was left out and "
                            "still lacks it. Run the job again with Force Clean to build the collection again with "
                            "it.",
                            fmt::join(readable, ", "));
    }
    return text;
}

} // namespace zelvane
