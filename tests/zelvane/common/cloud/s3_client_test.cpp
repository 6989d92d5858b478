/*
 * Runs S3Client against the test environment's store. Objects are put into the data bucket and
 * read back whole, by byte range, by streaming, through HEAD and through paged listings, and the
 * error types for missing keys and buckets are checked. The second suite, S3Ranges, puts a stub
 * HTTP server in place of the store. The stub sends answers that do not match the requested range,
 * and the test measures peak memory during each read, so a client that keeps more than the range
 * it asked for fails.
 */
#include "zelvane/common/cloud/s3_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/cloud_test_environment.h"
#include "support/peak_memory.h"

namespace zelvane {
namespace {

// The suite shares one environment started in SetUpTestSuite. Each test takes s3 from that
// environment, or gets null when there is no environment.
class S3ClientTest : public test::CloudSuite<S3ClientTest> {
protected:
    static void SetUpTestSuite() { start({true, false}); }
    static std::string bucket() { return environment->settings().data_bucket; }

    std::shared_ptr<S3Client> s3 = environment ? environment->s3() : nullptr;
};

// The bytes are deterministic, and the i/256 term breaks the period of i*7. Byte 0 is 0 and byte
// 256 is (1792 + 1) & 0xFF = 1, so a read that is off by 256 bytes still differs.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST_F(S3ClientTest, RangedReadsReturnExactlyTheRequestedBytes) {
    const std::string data = pattern(5000);
    ASSERT_TRUE(s3->put_object(bucket(), "collection-1.zls", data).is_success());
    // No "bytes=0-0": the emulator answers it with the whole object, as a store that ignores Range does, and such an
    // answer is refused (S3Ranges below).
    struct Case {
        std::uint64_t first, last;
    } cases[] = {{0, 1}, {1, 1}, {1000, 1499}, {4999, 4999}, {0, 4999}, {17, 4096}};
    for (const auto &c : cases) {
        const std::string range = "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last);
        SCOPED_TRACE(range);
        const auto outcome = s3->get_object(bucket(), "collection-1.zls", range);
        ASSERT_TRUE(outcome.is_success()) << outcome.get_error().message;
        EXPECT_EQ(outcome.get_result().status, 206);
        // The length is last - first + 1, so bytes=1000-1499 gives 500 bytes starting at offset
        // 1000.
        EXPECT_EQ(outcome.get_result().body, data.substr(c.first, c.last - c.first + 1));
        // Content-Range reports the span read and the total object size of 5000.
        EXPECT_EQ(outcome.get_result().content_range,
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/5000");
    }
    // Without a range, the whole object comes back with status 200.
    const auto whole = s3->get_object(bucket(), "collection-1.zls");
    ASSERT_TRUE(whole.is_success());
    EXPECT_EQ(whole.get_result().status, 200);
    EXPECT_EQ(whole.get_result().body, data);
}

TEST_F(S3ClientTest, MissingObjectsAndBucketsAreClearErrors) {
    const auto missing = s3->get_object(bucket(), "no/such/key.zlm");
    ASSERT_FALSE(missing.is_success());
    EXPECT_EQ(missing.get_error().type, "NoSuchKey");
    EXPECT_EQ(missing.get_error().http_status, 404);
    EXPECT_FALSE(missing.get_error().message.empty());

    // HEAD answers carry no body, so a missing key gives a different type, NotFound, from the
    // NoSuchKey that GET gives.
    const auto head = s3->head_object(bucket(), "no/such/key.zlm");
    ASSERT_FALSE(head.is_success());
    EXPECT_EQ(head.get_error().type, "NotFound");
    EXPECT_EQ(head.get_error().http_status, 404);

    const auto no_bucket = s3->put_object("no-such-bucket", "k", "x");
    ASSERT_FALSE(no_bucket.is_success());
    EXPECT_EQ(no_bucket.get_error().type, "NoSuchBucket");
}

TEST_F(S3ClientTest, KeysWithBlanksSlashesAndNonAsciiRoundTrip) {
    // The key holds a blank, slashes, a two-byte UTF-8 sequence and the characters +, & and =.
    // Each of these must be encoded in the request path and in the listing prefix for the key to
    // come back unchanged.
    const std::string key = "tags/some collection/\xc3\xbc+n&x=y.zlt";
    ASSERT_TRUE(s3->put_object(bucket(), key, "tag bytes").is_success());
    const auto back = s3->get_object(bucket(), key);
    ASSERT_TRUE(back.is_success()) << back.get_error().message;
    EXPECT_EQ(back.get_result().body, "tag bytes");
    const auto listed = s3->list_objects_v2(bucket(), "tags/some collection/");
    ASSERT_TRUE(listed.is_success());
    ASSERT_EQ(listed.get_result().objects.size(), 1u);
    EXPECT_EQ(listed.get_result().objects[0].key, key);
}

TEST_F(S3ClientTest, HeadReportsSizeAndUserMetadata) {
    // The fourth argument is stored as user metadata, and HEAD returns it under the same name.
    ASSERT_TRUE(s3->put_object(bucket(), "oda_file_lists/oda_files_valid.fb", pattern(321), {{"md5", "0123abcd"}})
                    .is_success());
    const auto head = s3->head_object(bucket(), "oda_file_lists/oda_files_valid.fb");
    ASSERT_TRUE(head.is_success()) << head.get_error().message;
    EXPECT_EQ(head.get_result().content_length, 321u);
    EXPECT_EQ(head.get_result().metadata.at("md5"), "0123abcd");
    EXPECT_FALSE(head.get_result().etag.empty());
}

TEST_F(S3ClientTest, ListingPagesThroughKeysInOrder) {
    // The keys are put out of order under a shared prefix, plus one key outside that prefix which
    // the listing must leave out.
    for (const char *name : {"d", "a", "e", "c", "b"}) {
        ASSERT_TRUE(s3->put_object(bucket(), std::string("page/") + name, name).is_success());
    }
    ASSERT_TRUE(s3->put_object(bucket(), "other/x", "x").is_success());
    std::vector<std::string> keys;
    std::string token;
    int pages = 0;
    do {
        // Each page holds at most two keys, so five keys give pages of 2, 2 and 1. That is why
        // three pages are expected, with the keys in ascending order.
        const auto page = s3->list_objects_v2(bucket(), "page/", token, 2);
        ASSERT_TRUE(page.is_success()) << page.get_error().message;
        for (const auto &entry : page.get_result().objects)
            keys.push_back(entry.key);
        // The continuation token is used only while the page says it is truncated; an empty token
        // ends the loop.
        token = page.get_result().is_truncated ? page.get_result().next_continuation_token : "";
        // A cap on the page count stops a token that never clears from looping forever.
        ASSERT_LT(++pages, 10);
    } while (!token.empty());
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(keys, (std::vector<std::string>{"page/a", "page/b", "page/c", "page/d", "page/e"}));
}

TEST_F(S3ClientTest, StreamedReadsDeliverTheWholeObject) {
    const std::string data = pattern(300000);
    ASSERT_TRUE(s3->put_object(bucket(), "big.fb", data).is_success());
    std::string received;
    // Each piece is appended in order, and returning true asks for the next piece.
    const auto outcome = s3->get_object_streamed(bucket(), "big.fb", [&](std::string_view piece) {
        received.append(piece);
        return true;
    });
    ASSERT_TRUE(outcome.is_success()) << outcome.get_error().message;
    EXPECT_EQ(received, data);
    EXPECT_EQ(outcome.get_result().content_length, data.size());

    std::string never;
    const auto missing = s3->get_object_streamed(bucket(), "absent.fb", [&](std::string_view piece) {
        never.append(piece);
        return true;
    });
    // The missing key comes back as NoSuchKey, and the callback is never given a byte.
    EXPECT_EQ(missing.get_error().type, "NoSuchKey");
    EXPECT_TRUE(never.empty());
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

// A ranged read takes only the range it asked for: a store that ignores Range (200 with the whole object), sends
// another or a wider range, or a body that does not end, is an error, and reading stops right after the range.
TEST(S3Ranges, OnlyTheRequestedRangeIsEverTaken) {
    // Each character here is at the offset it names, so bytes 5-9 are "56789".
    const std::string data = "0123456789abcdefghij";
    // This is 256 MiB, four times the 64 MB of growth allowed below, so a client that held such a
    // body in memory would fail the memory check.
    const unsigned long long huge = 256ULL << 20;
    // Each case pairs a canned answer and the Range header sent with either an expected error type
    // or, on success, the expected body. A reply clipped at the object's end, as in "range past
    // the end", is accepted.
    struct Case {
        const char *name;
        test::StubResponse answer;
        const char *range;
        const char *error; // empty: the body below
        std::string body;
    } cases[] = {
        {"exact range", {206, {{"Content-Range", "bytes 5-9/20"}}, "56789"}, "bytes=5-9", "", "56789"},
        {"range past the end", {206, {{"Content-Range", "bytes 15-19/20"}}, "fghij"}, "bytes=15-40", "", "fghij"},
        {"range ignored", {200, {}, data}, "bytes=5-9", "InvalidResponse", ""},
        {"range ignored, small object", {200, {}, data}, "bytes=0-99", "InvalidRange", ""},
        {"wider range",
         {206, {{"Content-Range", "bytes 2-19/20"}}, data.substr(2)},
         "bytes=5-9",
         "InvalidResponse",
         ""},
        {"another range", {206, {{"Content-Range", "bytes 4-8/20"}}, "45678"}, "bytes=5-9", "InvalidRange", ""},
        {"range not described", {206, {}, "56789"}, "bytes=5-9", "InvalidRange", ""},
        {"more body than described",
         {206, {{"Content-Range", "bytes 5-7/20"}}, "56789"},
         "bytes=5-9",
         "InvalidRange",
         ""},
        {"whole object of a quarter gigabyte",
         {200, {}, data, false, false, -1, huge},
         "bytes=5-9",
         "InvalidResponse",
         ""},
        {"a body that does not end",
         {206, {{"Content-Range", "bytes 5-9/20"}}, "56789", false, false, -1, huge},
         "bytes=5-9",
         "InvalidResponse",
         ""},
        {"a body that does not end, no length",
         {206, {{"Content-Range", "bytes 5-9/20"}}, "56789", false, false, -1, huge, true},
         "bytes=5-9",
         "InvalidResponse",
         ""},
    };
    // Every case gets its own server and client, so the first recorded request always belongs to
    // the current case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::StubHttpServer server([&](const test::StubRequest &) { return c.answer; });
        CloudSettings settings;
        settings.s3_endpoint = server.endpoint();
        S3Client s3(settings, std::make_shared<StaticCredentialsProvider>(AwsCredentials{"A", "B", ""}));
        // The outcome is filled inside the measured lambda and read after it.
        std::optional<CloudOutcome<S3Object>> outcome;
        // This measures the growth of peak resident memory, in MB, while the read runs.
        const double growth = test::peak_rss_growth_mb([&] { outcome = s3.get_object("bucket", "key", c.range); });
        EXPECT_LT(growth, 64.0);
        // The Range header goes out exactly as given.
        EXPECT_EQ(server.requests().at(0).header("Range"), c.range);
        // Success is expected exactly when the case names no error.
        ASSERT_EQ(outcome->is_success(), std::string(c.error).empty()) << outcome->get_error().message;
        if (outcome->is_success()) {
            EXPECT_EQ(outcome->get_result().body, c.body);
            EXPECT_EQ(outcome->get_result().status, 206);
        } else {
            EXPECT_EQ(outcome->get_error().type, c.error);
        }
    }
}

} // namespace
} // namespace zelvane
