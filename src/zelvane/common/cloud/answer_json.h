// JSON answers of the cloud services, parsed only when they are of a shape a real answer has.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

namespace zelvane {

// Deeper than any answer or item the services send (items nest at most 32 levels, plus the answer's own).
constexpr std::size_t MAX_ANSWER_JSON_DEPTH = 64;

// The parsed answer, or a discarded value when the text is no JSON or nests deeper than MAX_ANSWER_JSON_DEPTH (a
// deep one is refused before it is parsed, so that neither parsing nor what reads the value recurses without end).
// Never throws.
nlohmann::json parse_answer_json(std::string_view text);

} // namespace zelvane
