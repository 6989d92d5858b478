// The parts of a job's raw files that could not be read and were left out of its collection, and the message that
// tells the user which files they were and how to build the collection again. The list is kept in a file beside the
// job's checkpoint, so that a later run of the job, which skips the stages that met the damage, still tells it.
#pragma once

#include "zelvane/server/level_0/guppi_reader.h"

#include <string>
#include <vector>

namespace zelvane {

// Used on the job thread only.
class LeftOutRawData {
public:
    // True when the problem was not known yet: stage one meets a damaged block again in every window of its pass.
    bool add(const GuppiReadProblem &problem);
    void clear();
    bool empty() const { return problems_.empty(); }

    // Replaces the list with the one `save` wrote to `path`; an empty list when there is none. Lines that are not
    // what `save` writes are skipped, and a file larger than any list a job makes is not read.
    void load(const std::string &path);
    // Replaces `path` whole with the list. Throws std::runtime_error when it cannot be written.
    void save(const std::string &path) const;

    // Reads each listed part again; a part that reads well now is marked as such in user_text. For a job whose
    // collection was made without those parts. Returns how many read well.
    size_t check_readable_again();

    // One line per damaged part (the file, what is wrong and what was left out), then how to rebuild. Markdown.
    std::string user_text() const;

private:
    struct Part {
        GuppiReadProblem problem;
        bool readable_again = false;
    };
    std::vector<Part> problems_;
};

} // namespace zelvane
