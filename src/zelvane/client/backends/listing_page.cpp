// The scan of a listing page for collection file names.
#include "zelvane/client/backends/listing_page.h"

#include <array>
#include <cstddef>

namespace zelvane {
namespace {

constexpr size_t BASENAME_LENGTH = 32;
constexpr std::array<std::string_view, 4> KINDS = {"uuid", "zlc", "zlm", "zls"};

// A word character of the ECMAScript \b: ASCII letters, digits and the underscore.
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_lower_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

bool is_boundary(std::string_view page, size_t at) {
    const bool word_before = at > 0 && is_word(page[at - 1]);
    const bool word_after = at < page.size() && is_word(page[at]);
    return word_before != word_after;
}

// The length of the name starting at `start`, 0 when none starts there. Every part of the pattern is followed by a
// character that the part cannot hold, so matching it greedily never has to go back.
size_t name_at(std::string_view page, size_t start, std::string_view &kind) {
    if (!is_boundary(page, start) || page.size() - start < BASENAME_LENGTH)
        return 0;
    for (size_t i = start; i < start + BASENAME_LENGTH; ++i) {
        if (!is_lower_hex(page[i]))
            return 0;
    }
    size_t at = start + BASENAME_LENGTH;
    if (at < page.size() && page[at] == '-')
        ++at;
    while (at < page.size() && is_digit(page[at]))
        ++at;
    if (at >= page.size() || page[at] != '.')
        return 0;
    ++at;
    for (const std::string_view candidate : KINDS) {
        if (page.substr(at, candidate.size()) == candidate && is_boundary(page, at + candidate.size())) {
            kind = candidate;
            return at + candidate.size() - start;
        }
    }
    return 0;
}

} // namespace

void find_listed_files(std::string_view page, const std::function<void(const ListedFile &)> &found) {
    size_t at = 0;
    while (at < page.size()) {
        std::string_view kind;
        if (const size_t length = name_at(page, at, kind); length > 0) {
            found(ListedFile{page.substr(at, BASENAME_LENGTH), kind, page.substr(at, length)});
            at += length;
        } else {
            ++at;
        }
    }
}

} // namespace zelvane
