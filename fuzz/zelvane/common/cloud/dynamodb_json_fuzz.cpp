// DynamoDB answers from any text: JSON parsing and typed attribute values, written back out again.
#include <stdexcept>
#include <string_view>

#include "zelvane/common/cloud/dynamodb_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        const auto map =
            zelvane::attribute_map_from_json_text(std::string_view(reinterpret_cast<const char *>(data), size));
        zelvane::attribute_map_to_json_text(map);
    } catch (const std::invalid_argument &) {
        // Refused text is the expected outcome for most inputs.
    }
    return 0;
}
