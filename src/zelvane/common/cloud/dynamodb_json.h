// DynamoDB's JSON form of typed attribute values ({"S": "text"}, {"N": "12"}, {"M": {...}}, ...).
// Functions of their arguments only: any thread may call them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "zelvane/common/collection/attribute_value.h"

namespace zelvane {

nlohmann::json attribute_to_json(const AttributeValue &value);
nlohmann::json attribute_map_to_json(const AttributeMap &map);

// Throw std::invalid_argument for JSON that is not a well-formed attribute value (unknown or missing type letter,
// a member of the wrong JSON type, binary data that is not base64).
AttributeValue attribute_from_json(const nlohmann::json &json);
AttributeMap attribute_map_from_json(const nlohmann::json &json);

// The same over JSON text.
std::string attribute_map_to_json_text(const AttributeMap &map);
AttributeMap attribute_map_from_json_text(std::string_view text);

} // namespace zelvane
