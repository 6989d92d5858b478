// Typed values of cloud table items (the DynamoDB attribute-value model), without any wire format: the cloud layer
// converts them to and from its JSON, the collection store reads catalogue items from them.
// A value type: any thread, one writer at a time (the empty values that reads of the wrong type return are shared
// constants).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelvane {

class AttributeValue;
using AttributeMap = std::map<std::string, AttributeValue>;
using AttributeList = std::vector<AttributeValue>;

class AttributeValue {
public:
    // One per DynamoDB type letter: S, N, B, BOOL, NULL, M, L, SS, NS, BS.
    enum class Type { S, N, B, BOOL, NUL, M, L, SS, NS, BS };

    AttributeValue(); // NULL

    static AttributeValue make_s(std::string text);
    // N: numbers travel as decimal text and are kept exactly as given.
    static AttributeValue make_n(std::string text);
    static AttributeValue make_n_int(int64_t value);
    static AttributeValue make_n_uint(uint64_t value);
    // Fixed-point with six decimals ("%f"), the form the collection records use.
    static AttributeValue make_n_fixed(double value);
    static AttributeValue make_b(std::vector<uint8_t> bytes);
    static AttributeValue make_bool(bool value);
    static AttributeValue make_null();
    static AttributeValue make_m(AttributeMap map);
    static AttributeValue make_l(AttributeList list);
    static AttributeValue make_ss(std::vector<std::string> texts);
    static AttributeValue make_ns(std::vector<std::string> numbers);
    static AttributeValue make_bs(std::vector<std::vector<uint8_t>> blobs);

    Type type() const { return type_; }

    // A value read as a type it does not have yields that type's empty value (empty text, false, empty map, ...).
    const std::string &as_string() const;
    const std::string &as_number() const; // the decimal text
    const std::vector<uint8_t> &as_binary() const;
    bool as_bool() const;
    bool is_null() const { return type_ == Type::NUL; }
    const AttributeMap &as_map() const;
    const AttributeList &as_list() const;
    const std::vector<std::string> &as_string_set() const;
    const std::vector<std::string> &as_number_set() const;
    const std::vector<std::vector<uint8_t>> &as_binary_set() const;

    bool operator==(const AttributeValue &other) const;

private:
    Type type_;
    bool flag_ = false;
    std::string text_;                        // S, N
    std::vector<uint8_t> bytes_;              // B
    AttributeMap map_;                        // M
    AttributeList list_;                      // L
    std::vector<std::string> texts_;          // SS, NS
    std::vector<std::vector<uint8_t>> blobs_; // BS
};

// Name of a type as DynamoDB writes it: "S", "N", "B", "BOOL", "NULL", "M", "L", "SS", "NS", "BS".
const char *attribute_type_name(AttributeValue::Type type);

} // namespace zelvane
