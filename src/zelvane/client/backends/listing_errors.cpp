// The first problems of a listing and the count of the rest.
#include "zelvane/client/backends/listing_errors.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelvane {

bool ListingErrors::add(const std::string &entry) {
    const auto lines = std::max<std::size_t>(1, static_cast<std::size_t>(std::count(entry.begin(), entry.end(), '\n')));
    if (left_out_ > 0 || lines_ + lines > MAX_LINES) {
        ++left_out_;
        return false;
    }
    kept_ += entry;
    lines_ += lines;
    return true;
}

std::string ListingErrors::text() const {
    if (left_out_ == 0)
        return kept_;
    return kept_ + fmt::format("... and {} more\n", left_out_);
}

} // namespace zelvane
