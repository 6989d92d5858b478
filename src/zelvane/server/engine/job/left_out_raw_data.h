// The parts of a job's raw files that could not be read and were left out of its collection, and the message that
// tells the user which files they were and how to build the collection again.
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
    void clear() { problems_.clear(); }

    // One line per damaged part (the file, what is wrong and what was left out), then how to rebuild. Markdown.
    std::string user_text() const;

private:
    std::vector<GuppiReadProblem> problems_;
};

} // namespace zelvane
