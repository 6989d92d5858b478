// Typed table-item values.
#include "zelvane/common/collection/attribute_value.h"

#include <fmt/format.h>

#include <utility>

namespace zelvane {
namespace {

// One constant per requested type, built on first use and kept for the life of the program, so
// every wrong-type read returns a reference that never dangles and allocates nothing.
template <typename T> const T &empty_value() {
    static const T value{};
    return value;
}

} // namespace

// A default value is NULL with every payload member empty; each factory below starts from it and
// fills only the member its type uses.
AttributeValue::AttributeValue() : type_(Type::NUL) {}

// Only text_ is set; the other payload members stay empty, which lets operator== compare every
// member without looking at the type first.
AttributeValue AttributeValue::make_s(std::string text) {
    AttributeValue value;
    value.type_ = Type::S;
    value.text_ = std::move(text);
    return value;
}

AttributeValue AttributeValue::make_n(std::string text) {
    AttributeValue value;
    value.type_ = Type::N;
    value.text_ = std::move(text);
    return value;
}

// Plain decimal text, e.g. -42 becomes "-42".
AttributeValue AttributeValue::make_n_int(int64_t number) {
    return make_n(fmt::format("{}", number));
}

// Unsigned, so the top of the 64-bit range keeps all its digits, e.g. 18446744073709551615 stays
// exact and has no sign.
AttributeValue AttributeValue::make_n_uint(uint64_t number) {
    return make_n(fmt::format("{}", number));
}

// The "{:f}" form has six decimals, so 1.5 becomes "1.500000" and 0.0000001 becomes "0.000000".
AttributeValue AttributeValue::make_n_fixed(double number) {
    return make_n(fmt::format("{:f}", number));
}

AttributeValue AttributeValue::make_b(std::vector<uint8_t> bytes) {
    AttributeValue value;
    value.type_ = Type::B;
    value.bytes_ = std::move(bytes);
    return value;
}

AttributeValue AttributeValue::make_bool(bool flag) {
    AttributeValue value;
    value.type_ = Type::BOOL;
    value.flag_ = flag;
    return value;
}

AttributeValue AttributeValue::make_null() {
    return AttributeValue();
}

AttributeValue AttributeValue::make_m(AttributeMap map) {
    AttributeValue value;
    value.type_ = Type::M;
    value.map_ = std::move(map);
    return value;
}

AttributeValue AttributeValue::make_l(AttributeList list) {
    AttributeValue value;
    value.type_ = Type::L;
    value.list_ = std::move(list);
    return value;
}

AttributeValue AttributeValue::make_ss(std::vector<std::string> texts) {
    AttributeValue value;
    value.type_ = Type::SS;
    value.texts_ = std::move(texts);
    return value;
}

// Number sets share texts_ with string sets; only type_ tells them apart.
AttributeValue AttributeValue::make_ns(std::vector<std::string> numbers) {
    AttributeValue value;
    value.type_ = Type::NS;
    value.texts_ = std::move(numbers);
    return value;
}

AttributeValue AttributeValue::make_bs(std::vector<std::vector<uint8_t>> blobs) {
    AttributeValue value;
    value.type_ = Type::BS;
    value.blobs_ = std::move(blobs);
    return value;
}

// Each accessor checks type_ and otherwise falls back to the shared empty constant, e.g. as_string
// on an N value gives "" even though text_ holds the digits.
const std::string &AttributeValue::as_string() const {
    return type_ == Type::S ? text_ : empty_value<std::string>();
}

const std::string &AttributeValue::as_number() const {
    return type_ == Type::N ? text_ : empty_value<std::string>();
}

const std::vector<uint8_t> &AttributeValue::as_binary() const {
    return type_ == Type::B ? bytes_ : empty_value<std::vector<uint8_t>>();
}

// A value of another type reads as false, whatever flag_ holds.
bool AttributeValue::as_bool() const {
    return type_ == Type::BOOL && flag_;
}

const AttributeMap &AttributeValue::as_map() const {
    return type_ == Type::M ? map_ : empty_value<AttributeMap>();
}

const AttributeList &AttributeValue::as_list() const {
    return type_ == Type::L ? list_ : empty_value<AttributeList>();
}

const std::vector<std::string> &AttributeValue::as_string_set() const {
    return type_ == Type::SS ? texts_ : empty_value<std::vector<std::string>>();
}

const std::vector<std::string> &AttributeValue::as_number_set() const {
    return type_ == Type::NS ? texts_ : empty_value<std::vector<std::string>>();
}

const std::vector<std::vector<uint8_t>> &AttributeValue::as_binary_set() const {
    return type_ == Type::BS ? blobs_ : empty_value<std::vector<std::vector<uint8_t>>>();
}

// Numbers compare as text, so N "1" and N "1.0" are unequal; values of different types differ
// through type_ even when both payloads are empty.
bool AttributeValue::operator==(const AttributeValue &other) const {
    return type_ == other.type_ && flag_ == other.flag_ && text_ == other.text_ && bytes_ == other.bytes_ &&
           map_ == other.map_ && list_ == other.list_ && texts_ == other.texts_ && blobs_ == other.blobs_;
}

const char *attribute_type_name(AttributeValue::Type type) {
    switch (type) {
    case AttributeValue::Type::S:
        return "S";
    case AttributeValue::Type::N:
        return "N";
    case AttributeValue::Type::B:
        return "B";
    case AttributeValue::Type::BOOL:
        return "BOOL";
    case AttributeValue::Type::NUL:
        return "NULL";
    case AttributeValue::Type::M:
        return "M";
    case AttributeValue::Type::L:
        return "L";
    case AttributeValue::Type::SS:
        return "SS";
    case AttributeValue::Type::NS:
        return "NS";
    case AttributeValue::Type::BS:
        return "BS";
    }
    // Reached only for a value outside the enumerators, which is then named as NULL.
    return "NULL";
}

} // namespace zelvane
