// Storage listing answers from any text: the XML elements of objects and prefixes and their entities.
#include <string_view>

#include "zelvane/common/cloud/aws_encoding.h"
#include "zelvane/common/cloud/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    zelvane::parse_s3_listing(text);
    zelvane::xml_unescape(text);
    return 0;
}
