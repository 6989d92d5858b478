// What a stage throws when the files it continues from do not hold what was recorded of them (a power loss keeps a
// checkpoint but loses the file tails written after the last sync): the job goes back to the start of the stage
// whose input is intact and goes on from there, instead of failing the same way at every start.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelvane {

class DamagedStageInput : public std::runtime_error {
public:
    // `restart`: the checkpoint stage to begin again (CHECKPOINT_LEVEL0: stage one from its start, CHECKPOINT_STAGE2:
    // the merge, CHECKPOINT_LEVELN: the pyramid). `file`: the damaged file, named to the user when the job cannot go
    // back.
    DamagedStageInput(int8_t restart, std::string file, const std::string &what)
        : std::runtime_error(what), restart_(restart), file_(std::move(file)) {}

    int8_t restart() const { return restart_; }
    const std::string &file() const { return file_; }

private:
    int8_t restart_;
    std::string file_;
};

// Runs `work`, whose failures (std::runtime_error) all come from `file`, a file an earlier stage wrote: each is damage
// for the stage `restart` to make again. A DamagedStageInput passes unchanged.
template <typename Work> auto as_stage_input(int8_t restart, const std::string &file, Work work) -> decltype(work()) {
    try {
        return work();
    } catch (const DamagedStageInput &) {
        throw;
    } catch (const std::runtime_error &error) {
        throw DamagedStageInput(restart, file, error.what());
    }
}

} // namespace zelvane
