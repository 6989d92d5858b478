// JSON answers of the cloud services: depth check, then parse.
#include "zelvane/common/cloud/answer_json.h"

#include <nlohmann/json.hpp>

namespace zelvane {
namespace {

// The greatest nesting of arrays and objects, outside strings; stops counting past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

nlohmann::json parse_answer_json(std::string_view text) {
    if (nesting_depth(text, MAX_ANSWER_JSON_DEPTH) > MAX_ANSWER_JSON_DEPTH)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    try {
        return nlohmann::json::parse(text, nullptr, false);
    } catch (const std::exception &) {
        // Only memory can fail here; the answer is then as unusable as a malformed one.
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

} // namespace zelvane
