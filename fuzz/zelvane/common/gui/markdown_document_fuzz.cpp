// Markdown texts (help, errors, notes from the cloud) from any bytes, each at the very end of its own heap block.
#include <algorithm>
#include <memory>
#include <string_view>

#include "zelvane/common/gui/markdown_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto text = std::make_unique<char[]>(size);
    std::copy(data, data + size, text.get());
    zelvane::parse_markdown(std::string_view(text.get(), size));
    return 0;
}
