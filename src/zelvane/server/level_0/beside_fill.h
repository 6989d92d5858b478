// A fill of tiles that runs beside its caller.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace zelvane {

// Runs one fill on a thread of its own while the caller goes on making the next batch. The caller takes the fill's
// result, or its failure, back with finish before anything else reads or changes the tiles the fill writes.
class BesideFill {
public:
    BesideFill() = default;
    // A fill in flight ends first; its failure no longer matters.
    ~BesideFill();
    BesideFill(const BesideFill &) = delete;
    BesideFill &operator=(const BesideFill &) = delete;

    // Starts `fill` after the one before has been finished.
    void start(std::function<int()> fill);

    // Waits for the fill started last and rethrows its failure; gives its result, or nothing when no fill was
    // waiting to be finished.
    std::optional<int> finish();

private:
    std::thread thread_;
    int result_ = 0;
    std::exception_ptr failure_;
};

} // namespace zelvane
