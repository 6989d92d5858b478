// Conversion between typed attribute values and DynamoDB's JSON.
#include "zelvane/common/cloud/dynamodb_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "zelvane/common/cloud/aws_encoding.h"

namespace zelvane {
namespace {

// Views the bytes as chars without copying them before encoding; B values and every BS entry go
// through here.
std::string bytes_to_base64(const std::vector<uint8_t> &bytes) {
    return base64_encode(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// Used for B values and each BS entry: content that is not a JSON string, or text that
// base64_decode rejects, throws rather than yielding empty bytes.
std::vector<uint8_t> base64_to_bytes(const nlohmann::json &json) {
    if (!json.is_string()) {
        throw std::invalid_argument("binary attribute is not a text");
    }
    const auto decoded = base64_decode(json.get_ref<const std::string &>());
    if (!decoded) {
        throw std::invalid_argument("binary attribute is not base64");
    }
    return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

// Returns a reference into `json` itself, so the text is valid only while that JSON lives; `what`
// names the type letter in the error message.
const std::string &text_of(const nlohmann::json &json, const char *what) {
    if (!json.is_string()) {
        throw std::invalid_argument(std::string(what) + " attribute is not a text");
    }
    return json.get_ref<const std::string &>();
}

// Checks every entry, so one non-string member of an SS or NS list fails the whole value; an empty
// array yields an empty vector.
std::vector<std::string> texts_of(const nlohmann::json &json, const char *what) {
    if (!json.is_array()) {
        throw std::invalid_argument(std::string(what) + " attribute is not a list");
    }
    std::vector<std::string> texts;
    for (const auto &entry : json) {
        texts.push_back(text_of(entry, what));
    }
    return texts;
}

} // namespace

// Each value becomes a one-member object keyed by its type letter, the same shape value_from_json
// reads back. B and BS become base64 text, and M and L recurse with no depth limit on the way out.
nlohmann::json attribute_to_json(const AttributeValue &value) {
    using Type = AttributeValue::Type;
    switch (value.type()) {
    case Type::S:
        return {{"S", value.as_string()}};
    case Type::N:
        return {{"N", value.as_number()}};
    case Type::B:
        return {{"B", bytes_to_base64(value.as_binary())}};
    case Type::BOOL:
        return {{"BOOL", value.as_bool()}};
    case Type::NUL:
        // The null type carries no data, so its member is the fixed value true.
        return {{"NULL", true}};
    case Type::M:
        return {{"M", attribute_map_to_json(value.as_map())}};
    case Type::L: {
        auto list = nlohmann::json::array();
        for (const auto &entry : value.as_list()) {
            list.push_back(attribute_to_json(entry));
        }
        return {{"L", std::move(list)}};
    }
    case Type::SS:
        return {{"SS", value.as_string_set()}};
    case Type::NS:
        return {{"NS", value.as_number_set()}};
    case Type::BS: {
        auto list = nlohmann::json::array();
        for (const auto &blob : value.as_binary_set()) {
            list.push_back(bytes_to_base64(blob));
        }
        return {{"BS", std::move(list)}};
    }
    }
    // Reached only for a type outside the enumerators handled above; such a value is written as
    // null.
    return {{"NULL", true}};
}

// Attribute names become keys unchanged; an empty map gives an empty JSON object, not null.
nlohmann::json attribute_map_to_json(const AttributeMap &map) {
    auto json = nlohmann::json::object();
    for (const auto &[name, value] : map) {
        json[name] = attribute_to_json(value);
    }
    return json;
}

namespace {

// The service's own limit on nested lists and maps; deeper answers would only exhaust the stack.
constexpr int kMaxNesting = 32;

// Declared ahead because maps and values recurse into each other.
AttributeMap map_from_json(const nlohmann::json &json, int depth);

// `depth` counts nesting levels: attribute_from_json starts at 1, each M or L adds one for its
// contents, and a map's members share the map's level. For {"M":{"a":{"L":[{"S":"x"}]}}} the outer
// value is at 1, the L at 2 and the S at 3; a value at 33 throws.
AttributeValue value_from_json(const nlohmann::json &json, int depth) {
    // The shape test comes before the depth test, so a malformed value fails with the shape
    // message at any depth; an object holding two type members, such as both S and N, is refused.
    if (!json.is_object() || json.size() != 1) {
        throw std::invalid_argument("attribute value is not an object with one type");
    }
    if (depth > kMaxNesting) {
        throw std::invalid_argument("attribute value nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    // Key and value straight from the object: items() would hand out references into a temporary.
    const std::string &type = json.begin().key();
    const nlohmann::json &content = json.begin().value();
    if (type == "S")
        return AttributeValue::make_s(text_of(content, "S"));
    if (type == "N")
        return AttributeValue::make_n(text_of(content, "N"));
    if (type == "B")
        return AttributeValue::make_b(base64_to_bytes(content));
    if (type == "BOOL") {
        if (!content.is_boolean())
            throw std::invalid_argument("BOOL attribute is not a boolean");
        return AttributeValue::make_bool(content.get<bool>());
    }
    // Only the type letter counts here; the content is not examined.
    if (type == "NULL")
        return AttributeValue::make_null();
    if (type == "M")
        return AttributeValue::make_m(map_from_json(content, depth + 1));
    if (type == "L") {
        if (!content.is_array())
            throw std::invalid_argument("L attribute is not a list");
        AttributeList list;
        for (const auto &entry : content) {
            list.push_back(value_from_json(entry, depth + 1));
        }
        return AttributeValue::make_l(std::move(list));
    }
    if (type == "SS")
        return AttributeValue::make_ss(texts_of(content, "SS"));
    if (type == "NS")
        return AttributeValue::make_ns(texts_of(content, "NS"));
    if (type == "BS") {
        if (!content.is_array())
            throw std::invalid_argument("BS attribute is not a list");
        std::vector<std::vector<uint8_t>> blobs;
        for (const auto &entry : content) {
            blobs.push_back(base64_to_bytes(entry));
        }
        return AttributeValue::make_bs(std::move(blobs));
    }
    // Type letters are matched case-sensitively, so "s" or "Null" end up here.
    throw std::invalid_argument("unknown attribute type " + type);
}

// Members are decoded at the map's own level; the caller has already added one for an enclosing M.
AttributeMap map_from_json(const nlohmann::json &json, int depth) {
    if (!json.is_object()) {
        throw std::invalid_argument("attribute map is not an object");
    }
    AttributeMap map;
    for (auto entry = json.begin(); entry != json.end(); ++entry) {
        map.emplace(entry.key(), value_from_json(entry.value(), depth));
    }
    return map;
}

} // namespace

// Top-level values start at level 1, so 32 levels in all are accepted.
AttributeValue attribute_from_json(const nlohmann::json &json) {
    return value_from_json(json, 1);
}

AttributeMap attribute_map_from_json(const nlohmann::json &json) {
    return map_from_json(json, 1);
}

std::string attribute_map_to_json_text(const AttributeMap &map) {
    return attribute_map_to_json(map).dump();
}

AttributeMap attribute_map_from_json_text(std::string_view text) {
    // Parsing without exceptions turns malformed text into a discarded value, so bad text surfaces
    // as std::invalid_argument like the shape errors.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        throw std::invalid_argument("attribute map is not JSON");
    }
    return attribute_map_from_json(json);
}

} // namespace zelvane
