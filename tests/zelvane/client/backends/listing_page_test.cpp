// The scan of listing pages for collection file names: which names count, in which order, and pages that would
// overflow the stack of a recursive matcher.
#include "zelvane/client/backends/listing_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane {
namespace {

const std::string B = "0123456789abcdef0123456789abcdef";

// "name|kind" of every name found, in page order.
std::vector<std::string> names_on(const std::string &page) {
    std::vector<std::string> found;
    find_listed_files(page, [&](const ListedFile &file) {
        EXPECT_EQ(file.basename, file.name.substr(0, 32));
        found.push_back(std::string(file.name) + "|" + std::string(file.kind));
    });
    return found;
}

TEST(ListingPage, FindsTheNamesThatStandAsWordsOfTheirOwn) {
    const struct {
        const char *what;
        std::string page;
        std::vector<std::string> names;
    } cases[] = {
        {"an nginx index line", "<a href=\"" + B + ".zlc\">" + B + ".zlc</a>", {B + ".zlc|zlc", B + ".zlc|zlc"}},
        {"every kind, with and without a file number",
         B + ".uuid " + B + ".zlm " + B + "-0.zls " + B + "12.zls",
         {B + ".uuid|uuid", B + ".zlm|zlm", B + "-0.zls|zls", B + "12.zls|zls"}},
        {"a dash without digits", B + "-.zlc", {B + "-.zlc|zlc"}},
        {"a digit after 32 hex digits is a file number", B + "7.zlc", {B + "7.zlc|zlc"}},
        {"a letter after 32 hex digits is not", B + "a.zlc", {}},
        {"upper case", "0123456789ABCDEF0123456789abcdef.zlc", {}},
        {"a word character before", "x" + B + ".zlc _" + B + ".zlc", {}},
        {"a word character after", B + ".zlcx " + B + ".zls_", {}},
        {"other kinds", B + ".iqs " + B + ".iqm " + B + ".chk", {}},
        {"two dashes", B + "--1.zls", {}},
        {"a path in front", "/data/public/" + B + ".zlc?x", {B + ".zlc|zlc"}},
        {"non-ASCII bytes around", "\xc3\xa9" + B + ".zlm\xff", {B + ".zlm|zlm"}},
        {"names back to back", B + ".zlc." + B + ".zlm", {B + ".zlc|zlc", B + ".zlm|zlm"}},
        {"too short", B.substr(1) + ".zlc", {}},
        {"an empty page", "", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names_on(c.page), c.names) << c.what;
}

// A recursive matcher overflows its thread's stack on runs like these; the scan takes them in one pass.
TEST(ListingPage, LongRunsOfDigitsAreScannedWithoutRecursion) {
    const std::string digits(30000, '7');
    const struct {
        const char *what;
        std::string page;
        std::vector<std::string> names;
    } cases[] = {
        {"a run of digits alone", digits, {}},
        {"a run of digits as a file number", B + "-" + digits + ".zls", {B + "-" + digits + ".zls|zls"}},
        {"a run of digits that never ends in a name", B + "-" + digits + " " + B + ".zlc", {B + ".zlc|zlc"}},
        {"a hex run of a megabyte", std::string(1 << 20, 'a') + " " + B + ".zlm", {B + ".zlm|zlm"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names_on(c.page), c.names) << c.what;
}

} // namespace
} // namespace zelvane
