// Web server listing pages from any bytes: every page is scanned, and a short one must give the names, in order,
// that the ECMAScript search of the same pattern gives.
#include "support/fuzz_support.h"
#include "zelvane/client/backends/listing_page.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// The regular expression recurses once per character; beyond this it is not asked.
constexpr size_t COMPARED_BYTES = 2048;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string page(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> found;
    zelvane::find_listed_files(page, [&](const zelvane::ListedFile &file) {
        if (file.basename.size() != 32 || file.name.substr(0, 32) != file.basename ||
            file.name.substr(file.name.size() - file.kind.size()) != file.kind)
            std::abort();
        found.push_back(std::string(file.name) + "|" + std::string(file.kind));
    });
    if (size > COMPARED_BYTES)
        return 0;
    static const std::regex pattern(R"(\b([0-9a-f]{32})[\-]?[0-9]*\.(uuid|zlc|zlm|zls)\b)");
    std::vector<std::string> expected;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), pattern); it != std::sregex_iterator(); ++it)
        expected.push_back(it->str() + "|" + (*it)[2].str());
    if (found != expected)
        std::abort();
    return 0;
}
