/*
 * Checks three helpers, each against a table of cases: base URL building, mapping a pixel position
 * onto a value range, and whether a path can be opened as a file.
 */
#include "zelvane/common/base/utilities.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// The port is left out only when it is the default for the scheme: 443 with TLS, 80 without. It is
// compared as text, so "0443" is kept. An empty port also gives no port.
TEST(Utilities, BaseUrl) {
    const struct {
        bool tls;
        const char *port;
        const char *url;
    } cases[] = {
        {true, "443", "https://example.org"},       {true, "", "https://example.org"},
        {true, "8443", "https://example.org:8443"}, {true, "0443", "https://example.org:0443"},
        {true, "80", "https://example.org:80"},     {false, "80", "http://example.org"},
        {false, "", "http://example.org"},          {false, "443", "http://example.org:443"},
        {false, "8080", "http://example.org:8080"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base_url(c.tls, "example.org", c.port), c.url) << c.tls << " " << c.port;
    }
    // The numeric-port overload must drop the same defaults as the text form.
    EXPECT_EQ(base_url(true, "h", 443), "https://h");
    EXPECT_EQ(base_url(true, "h", 8443), "https://h:8443");
    EXPECT_EQ(base_url(false, "h", 80), "http://h");
    EXPECT_EQ(base_url(false, "127.0.0.1", 5000), "http://127.0.0.1:5000");
}

// A linear map from 0..extent onto low..high: pixel 25 of 100 between 10 and 20 gives 12.5.
// Reversed bounds run backwards, so 50 gives 15 between 20 and 10. Pixels outside the extent go
// beyond the bounds: -10 of 10 gives -1.
TEST(Utilities, PixelToValue) {
    const struct {
        double pixel;
        double low;
        double high;
        float extent;
        double value;
    } cases[] = {
        {0, 10, 20, 100, 10},  {100, 10, 20, 100, 20}, {25, 10, 20, 100, 12.5},
        {50, 20, 10, 100, 15}, {-10, 0, 1, 10, -1},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(pixel_to_value(c.pixel, c.low, c.high, c.extent), c.value);
    }
}

// An empty file still exists. A missing file, a file under a missing folder, and an empty path do
// not.
TEST(Utilities, FileExistsWhenItCanBeOpenedForReading) {
    test::TempDir dir;
    test::write_file_bytes(dir / "catalogue.fb", "x");
    test::write_file_bytes(dir / "empty.fb", "");
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {(dir / "catalogue.fb").string(), true},
        {(dir / "empty.fb").string(), true},
        {(dir / "missing.fb").string(), false},
        {(dir / "missing" / "catalogue.fb").string(), false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(file_exists(c.path), c.exists) << c.path;
    }
}

} // namespace
} // namespace zelvane
