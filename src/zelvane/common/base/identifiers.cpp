// Identifier texts over libuuid.
#include "zelvane/common/base/identifiers.h"

#include <uuid/uuid.h>

namespace zelvane {
namespace {

// Only lowercase is accepted: "A" fails.
bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string new_uuid_text() {
    uuid_t id;
    uuid_generate_random(id);
    // The buffer holds 36 characters plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // In the 8-4-4-4-12 form, the dashes fall at indexes 8, 13, 18 and 23.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Every other place accepts any lowercase hex digit; the version and variant digits are
        // not checked.
        if (dash_place ? text[i] != '-' : !is_lower_hex(text[i]))
            return false;
    }
    return true;
}

bool is_collection_id(std::string_view text) {
    // For example, a lowercase UUID with its dashes removed passes.
    if (text.size() != 32)
        return false;
    for (char c : text) {
        if (!is_lower_hex(c))
            return false;
    }
    return true;
}

} // namespace zelvane
