// The problems one listing met, as the text the user reads: the first lines and how many more there were.
#pragma once

#include <cstddef>
#include <string>

namespace zelvane {

// A listing may name millions of broken collections; the text keeps whole entries up to MAX_LINES lines and then
// only counts, so that neither memory nor the popup that shows it grows with the listing. A value type of the
// worker that builds it.
class ListingErrors {
public:
    static constexpr std::size_t MAX_LINES = 20;

    // One problem, ending in a line end (it may span lines); kept when it fits in the lines left, else counted. True
    // when kept (a caller logs only those, so that the log does not grow with the listing either).
    bool add(const std::string &entry);
    // How many were left out.
    std::size_t left_out() const { return left_out_; }
    // The kept entries, then "... and {} more\n" when some were left out.
    std::string text() const;

private:
    std::string kept_;
    std::size_t lines_ = 0;
    std::size_t left_out_ = 0;
};

} // namespace zelvane
