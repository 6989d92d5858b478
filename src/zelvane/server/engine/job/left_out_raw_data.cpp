// The message about raw data that a job left out.
#include "zelvane/server/engine/job/left_out_raw_data.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelvane {

bool LeftOutRawData::add(const GuppiReadProblem &problem) {
    const auto same = [&](const GuppiReadProblem &known) {
        return known.kind == problem.kind && known.file_name == problem.file_name &&
               known.block_index == problem.block_index && known.file_offset == problem.file_offset;
    };
    if (std::any_of(problems_.begin(), problems_.end(), same)) {
        return false;
    }
    problems_.push_back(problem);
    return true;
}

std::string LeftOutRawData::user_text() const {
    std::string text = "Parts of the raw data could not be read and were left out of the collection:\n";
    for (const GuppiReadProblem &p : problems_) {
        if (p.kind == GuppiProblemKind::OPEN_FAILED) {
            text += fmt::format("\n- {} {}: it was left out, and so were the files after it in its pass.", p.file_name,
                                guppi_problem_text(p.kind));
        } else {
            text += fmt::format("\n- {} {} at block {} (byte {}): the rest of the file, {} bytes, was left out.",
                                p.file_name, guppi_problem_text(p.kind), p.block_index, p.file_offset, p.bytes_skipped);
        }
    }
    text += "\n\nIf a file was damaged on this computer, restore it (for example by downloading it again), then run "
            "the job again with Force Clean to build the collection again.";
    return text;
}

} // namespace zelvane
