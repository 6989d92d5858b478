/*
 * Table tests of the encoding helpers used to sign requests and read answers: URI encoding,
 * canonical query strings, SHA-256, Base64, compact UTC and request times, the Signature Version 4
 * header and canonical path, and XML entity decoding. Each expectation is a fixed text, so any
 * change in a helper's output shows up as a mismatch.
 */
#include "zelvane/common/cloud/aws_encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zelvane {
namespace {

TEST(AwsEncoding, UriEncodingKeepsOnlyUnreservedCharacters) {
    // With keep_slash set, '/' is left as it is; everything outside letters, digits and "-_.~"
    // becomes %XX with upper-case hex, one escape per byte. A two-byte UTF-8 character therefore
    // gives two escapes, and a backslash stays escaped even with keep_slash.
    struct Case {
        const char *text;
        bool keep_slash;
        const char *encoded;
    } cases[] = {
        {"AZaz09-_.~", false, "AZaz09-_.~"},
        {"a b+c", false, "a%20b%2Bc"},
        {"logs/zelvane/x y.txt", true, "logs/zelvane/x%20y.txt"},
        {"logs/zelvane", false, "logs%2Fzelvane"},
        {"tags\\abc", true, "tags%5Cabc"},
        {"\xc3\xbc=&*", false, "%C3%BC%3D%26%2A"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(uri_encode(c.text, c.keep_slash), c.encoded) << c.text;
    }
}

TEST(AwsEncoding, CanonicalQuerySortsEncodedNamesThenValues) {
    EXPECT_EQ(canonical_query_string({}), "");
    // Names and values are encoded before sorting, so the '/' in the value becomes %2F, and an
    // empty value still keeps its '='.
    EXPECT_EQ(canonical_query_string({{"prefix", "a b/c"}, {"list-type", "2"}, {"max-keys", ""}}),
              "list-type=2&max-keys=&prefix=a%20b%2Fc");
    // Upper case sorts before lower case; equal names sort by value.
    EXPECT_EQ(canonical_query_string({{"b", "2"}, {"a", "z"}, {"B", "1"}, {"a", "y"}}), "B=1&a=y&a=z&b=2");
    // An '=' or '&' inside a value is escaped, so it can't split the pair.
    EXPECT_EQ(canonical_query_string({{"token", "x=y&z"}}), "token=x%3Dy%26z");
}

TEST(AwsEncoding, Sha256OfKnownTexts) {
    // Digests of two texts whose hashes are well known, the empty one included.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST(AwsEncoding, Base64RoundTripsAndRefusesOtherText) {
    const char *texts[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\x00\xff\x10"};
    const char *encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "AP8Q"};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        // The last text holds a zero byte, so its length is given as 3 instead of being found by
        // strlen, which would stop at the zero.
        const std::string text(texts[i], i == 7 ? 3 : std::char_traits<char>::length(texts[i]));
        EXPECT_EQ(base64_encode(text), encoded[i]);
        EXPECT_EQ(base64_decode(encoded[i]), text);
    }
    // Each of these is refused: a character outside the alphabet, a length that is not a multiple
    // of four, and padding before the end.
    EXPECT_FALSE(base64_decode("Zm9v!"));
    EXPECT_FALSE(base64_decode("Z"));
    EXPECT_FALSE(base64_decode("Zg==Zg=="));
}

TEST(AwsEncoding, UtcCompactTime) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    EXPECT_EQ(utc_compact_time(time), "20231114_221320");
}

TEST(AwsEncoding, SignatureOfThePublishedExample) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
    ASSERT_EQ(amz_date(time), "20150830T123600Z");
    // The Content-Type value keeps its doubled and trailing spaces; the expected signature holds
    // only if they are collapsed and trimmed, as the hand-built canonical request in the HTTP
    // client tests spells out.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/x-www-form-urlencoded;  charset=utf-8 "},
        {"Host", "iam.amazonaws.com"},
        {"X-Amz-Date", "20150830T123600Z"}};
    EXPECT_EQ(sigv4_authorization("GET", "/", "Action=ListUsers&Version=2010-05-08", headers,
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                                  "20150830T123600Z", "us-east-1", "iam", "AKIDEXAMPLE",
                                  "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, "
              "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(AwsEncoding, SignedPathsAreEncodedOnceMoreExceptForStorage) {
    const struct {
        const char *sent;
        const char *service;
        const char *signed_path;
    } cases[] = {
        {"/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Afunction%3Af/invocations", "lambda",
         "/2015-03-31/functions/arn%253Aaws%253Alambda%253Aus-east-1%253A1%253Afunction%253Af/invocations"},
        {"/bucket/a%20b/c~d.txt", "s3", "/bucket/a%20b/c~d.txt"},
        {"/", "dynamodb", "/"},
        {"", "dynamodb", "/"},
    };
    for (const auto &c : cases) {
        // For every service but storage, each '%' is escaped again, so "%3A" is signed as "%253A";
        // storage paths are signed as sent, and an empty path is signed as "/".
        EXPECT_EQ(sigv4_canonical_path(c.sent, c.service), c.signed_path) << c.sent;
    }
}

TEST(AwsEncoding, XmlEntitiesAreDecoded) {
    EXPECT_EQ(xml_unescape("a&amp;b&lt;c&gt;&quot;&apos;"), "a&b<c>\"'");
    EXPECT_EQ(xml_unescape("&#65;&#x42;&#xfc;"), "AB\xc3\xbc");
    // A reference to a surrogate or past U+10FFFF has no UTF-8 form; the text stays valid UTF-8.
    EXPECT_EQ(xml_unescape("&#xD800;&#x110000;"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Unknown entities and a lone '&' pass through unchanged.
    EXPECT_EQ(xml_unescape("&unknown; & alone"), "&unknown; & alone");
}

} // namespace
} // namespace zelvane
