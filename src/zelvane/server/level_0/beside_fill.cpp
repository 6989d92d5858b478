// A fill of tiles that runs beside its caller.
#include "zelvane/server/level_0/beside_fill.h"

#include <utility>

namespace zelvane {

BesideFill::~BesideFill() {
    if (thread_.joinable())
        thread_.join();
}

void BesideFill::start(std::function<int()> fill) {
    // Joining any earlier fill first keeps a joinable thread_ from being overwritten, which would
    // call std::terminate; a failure still held by that fill is rethrown here, before the new one
    // starts.
    finish();
    thread_ = std::thread([this, fill = std::move(fill)] {
        try {
            result_ = fill();
        } catch (...) {
            failure_ = std::current_exception();
        }
    });
}

std::optional<int> BesideFill::finish() {
    if (!thread_.joinable())
        return std::nullopt;
    thread_.join();
    // Clearing failure_ keeps an old failure from being rethrown by a later fill that succeeds.
    if (const std::exception_ptr failure = std::exchange(failure_, nullptr))
        std::rethrow_exception(failure);
    return result_;
}

} // namespace zelvane
