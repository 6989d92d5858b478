/*
 * Tests the table client in two ways: against a local table service started by the shared cloud
 * test suite, and against stub HTTP servers for failure paths. The suite creates three tables
 * once: one keyed by collection_id, one by uuid, and one by collect_id with uuid as its sort key.
 * Each test then writes and reads through db, which is null when no environment was started.
 * Together the tests fix the attribute encoding round trip, conditional puts, and paging of scans
 * and queries through last_evaluated_key. They also fix which writes are retried, and that bad
 * text or malformed answers fail a call with an error instead of throwing.
 */
#include "zelvane/common/cloud/dynamodb_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "support/cloud_test_environment.h"
#include "support/stub_http_server.h"
#include "zelvane/common/cloud/dynamodb_json.h"

namespace zelvane {
namespace {

using AV = AttributeValue;

class DynamoDbClientTest : public test::CloudSuite<DynamoDbClientTest> {
protected:
    static void SetUpTestSuite() {
        start({false, true});
        // With no environment there is nothing to create tables in.
        if (!environment)
            return;
        // Tag has a composite key, partition collect_id and sort uuid, which the query test relies
        // on for ordering.
        environment->create_table("LocalCollectionsDebug", "collection_id");
        environment->create_table("ZLC", "uuid");
        environment->create_table("Tag", "collect_id", "uuid");
    }

    // Taken per test from the suite-wide environment; stays null when start produced none.
    std::shared_ptr<DynamoDbClient> db = environment ? environment->dynamodb() : nullptr;
};

// One item with an attribute of each value kind the test checks: strings with non-ASCII bytes and
// quotes, signed, unsigned and fixed numbers, binary, boolean, null, nested maps and lists, and
// the three set kinds.
AttributeMap every_type() {
    return {
        {"collection_id", AV::make_s("0123456789abcdef0123456789abcdef")},
        {"text", AV::make_s("h\xc3\xa9llo \"quoted\"")},
        {"count", AV::make_n_int(-42)},
        {"big", AV::make_n_uint(18446744073709551615ull)},
        {"fixed", AV::make_n_fixed(1.5)},
        {"blob", AV::make_b({0, 1, 2, 255})},
        {"flag", AV::make_bool(true)},
        {"nothing", AV::make_null()},
        {"metadata",
         AV::make_m({{"tileSize", AV::make_m({{"width", AV::make_n("512")}, {"height", AV::make_n("256")}})},
                     {"encryption_iv", AV::make_s("00112233445566778899aabbccddeeff")}})},
        {"comments", AV::make_l({AV::make_m({{"uuid", AV::make_s("c1")}}), AV::make_n("3"), AV::make_bool(false)})},
        {"labels", AV::make_ss({"a", "b"})},
        {"numbers", AV::make_ns({"1", "2.5"})},
        {"blobs", AV::make_bs({{1}, {2, 3}})},
    };
}

TEST_F(DynamoDbClientTest, PutAndGetRoundTripEveryAttributeType) {
    const AttributeMap item = every_type();
    const auto put = db->put_item({"LocalCollectionsDebug", item});
    ASSERT_TRUE(put.is_success()) << put.get_error().type << ": " << put.get_error().message;
    const auto got = db->get_item({"LocalCollectionsDebug", {{"collection_id", item.at("collection_id")}}, true});
    ASSERT_TRUE(got.is_success()) << got.get_error().message;
    const AttributeMap &back = got.get_result();
    // Same count both ways: nothing dropped or added by the service or the decoder.
    ASSERT_EQ(back.size(), item.size());
    for (const auto &[name, value] : item) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(back.count(name));
        if (value.type() == AV::Type::SS || value.type() == AV::Type::NS || value.type() == AV::Type::BS) {
            // Sets carry no order.
            EXPECT_EQ(back.at(name).type(), value.type());
            // Compares only element counts: begin() is the value under the single type tag in the
            // attribute's JSON, so a set of a and b gives an array of size 2.
            EXPECT_EQ(attribute_to_json(back.at(name)).begin()->size(), attribute_to_json(value).begin()->size());
            continue;
        }
        if (name == "fixed") {
            // The service keeps a number's value, not its text: trailing zeros go.
            EXPECT_EQ(back.at(name).as_number(), "1.5");
            continue;
        }
        EXPECT_EQ(back.at(name), value) << attribute_to_json(back.at(name)).dump();
    }
    // The largest 64-bit unsigned value comes back as exact text, with no loss to floating point.
    EXPECT_EQ(back.at("big").as_number(), "18446744073709551615");
}

TEST_F(DynamoDbClientTest, GetOfAnAbsentItemIsAnEmptyMap) {
    const auto got = db->get_item({"LocalCollectionsDebug", {{"collection_id", AV::make_s("absent")}}});
    ASSERT_TRUE(got.is_success());
    // An absent key is a success with no attributes, not an error.
    EXPECT_TRUE(got.get_result().empty());
}

TEST_F(DynamoDbClientTest, FailedConditionsReportTheServiceErrorAndChangeNothing) {
    const AttributeMap first = {{"collection_id", AV::make_s("cond")}, {"uuid", AV::make_s("first")}};
    const AttributeMap second = {{"collection_id", AV::make_s("cond")}, {"uuid", AV::make_s("second")}};
    // attribute_not_exists on the key makes this put insert-only: the first succeeds, and a second
    // put with the same key is refused.
    PutItemRequest put{"LocalCollectionsDebug", first, "attribute_not_exists(collection_id)"};
    ASSERT_TRUE(db->put_item(put).is_success());
    put.item = second;
    const auto refused = db->put_item(put);
    ASSERT_FALSE(refused.is_success());
    EXPECT_EQ(refused.get_error().type, "ConditionalCheckFailedException");
    // A failed condition is reported with HTTP status 400.
    EXPECT_EQ(refused.get_error().http_status, 400);
    EXPECT_FALSE(refused.get_error().message.empty());

    // Replacing only an existing item of the collection: allowed for "cond", refused for one never stored.
    PutItemRequest replace{"LocalCollectionsDebug",
                           second,
                           "collection_id = :collection_id",
                           {},
                           {{":collection_id", AV::make_s("cond")}}};
    EXPECT_TRUE(db->put_item(replace).is_success());
    replace.item = {{"collection_id", AV::make_s("never")}, {"uuid", AV::make_s("x")}};
    replace.expression_attribute_values = {{":collection_id", AV::make_s("never")}};
    // No item for never exists, so the equality condition on its key is false and the put is
    // refused.
    EXPECT_EQ(db->put_item(replace).get_error().type, "ConditionalCheckFailedException");

    const auto stored = db->get_item({"LocalCollectionsDebug", {{"collection_id", AV::make_s("cond")}}, true});
    // Only the allowed replace changed storage: uuid is now second, and no item was created for
    // never.
    EXPECT_EQ(stored.get_result().at("uuid").as_string(), "second");
    const auto never = db->get_item({"LocalCollectionsDebug", {{"collection_id", AV::make_s("never")}}, true});
    EXPECT_TRUE(never.get_result().empty());
}

TEST_F(DynamoDbClientTest, ScansPagePastOneHundredItemsAndFilter) {
    // 150 items: 50 with version 1 (i divisible by 3: 0, 3 … 147) and 100 with version 2.
    for (int i = 0; i < 150; ++i) {
        const AttributeMap item = {{"uuid", AV::make_s("zlc-" + std::to_string(i))},
                                   {"version", AV::make_n_int(i % 3 == 0 ? 1 : 2)}};
        ASSERT_TRUE(db->put_item({"ZLC", item}).is_success());
    }
    std::set<std::string> seen;
    ScanRequest scan{"ZLC"};
    scan.limit = 100;
    std::vector<std::size_t> page_sizes;
    // Each page's last_evaluated_key becomes the next exclusive_start_key; an empty key ends the
    // loop.
    do {
        const auto page = db->scan(scan);
        ASSERT_TRUE(page.is_success()) << page.get_error().message;
        page_sizes.push_back(page.get_result().items.size());
        for (const auto &item : page.get_result().items)
            seen.insert(item.at("uuid").as_string());
        scan.exclusive_start_key = page.get_result().last_evaluated_key;
        // Bounds the loop: 150 items at 100 per page should need two pages, so reaching five stops
        // the test.
        ASSERT_LT(page_sizes.size(), 5u);
    } while (!scan.exclusive_start_key.empty());
    // The first page is capped by the limit at 100.
    EXPECT_EQ(page_sizes.front(), 100u);
    EXPECT_EQ(seen.size(), 150u);

    // The older filter form: "version" GE 2, applied after at most 100 items were examined.
    ScanRequest filtered{"ZLC"};
    filtered.limit = 100;
    filtered.scan_filter["version"] = {"GE", {AV::make_n("2")}};
    const auto first_page = db->scan(filtered);
    ASSERT_TRUE(first_page.is_success()) << first_page.get_error().message;
    // ScannedCount counts items examined before the filter; the items returned are fewer because
    // those with version 1 are dropped.
    EXPECT_EQ(first_page.get_result().scanned_count, 100);
    EXPECT_LT(first_page.get_result().items.size(), 100u);
    for (const auto &item : first_page.get_result().items)
        EXPECT_EQ(item.at("version").as_number(), "2");

    ScanRequest expression{"ZLC"};
    // #v and :two are placeholders resolved from the names and values maps below.
    expression.filter_expression = "#v < :two";
    expression.expression_attribute_names = {{"#v", "version"}};
    expression.expression_attribute_values = {{":two", AV::make_n("2")}};
    std::size_t ones = 0;
    do {
        const auto page = db->scan(expression);
        ASSERT_TRUE(page.is_success()) << page.get_error().message;
        ones += page.get_result().items.size();
        expression.exclusive_start_key = page.get_result().last_evaluated_key;
    } while (!expression.exclusive_start_key.empty());
    // With no limit the loop still follows any keys; the total over all pages is the 50 items with
    // version 1.
    EXPECT_EQ(ones, 50u);
}

TEST_F(DynamoDbClientTest, QueriesSelectByKeyConditionAndPage) {
    for (int i = 0; i < 5; ++i) {
        const AttributeMap tag = {{"collect_id", AV::make_s("c1")},
                                  {"uuid", AV::make_s("t" + std::to_string(i))},
                                  {"primary_id", AV::make_n_int(i)}};
        ASSERT_TRUE(db->put_item({"Tag", tag}).is_success());
    }
    // A tag of another collection that the key condition on collect_id must exclude.
    ASSERT_TRUE(db->put_item({"Tag", {{"collect_id", AV::make_s("c2")}, {"uuid", AV::make_s("t9")}}}).is_success());

    QueryRequest query{"Tag"};
    query.key_condition_expression = "collect_id = :c AND begins_with(#u, :t)";
    query.expression_attribute_names = {{"#u", "uuid"}};
    query.expression_attribute_values = {{":c", AV::make_s("c1")}, {":t", AV::make_s("t")}};
    // A limit of 2 splits the five matches over at least three pages.
    query.limit = 2;
    std::vector<std::string> uuids;
    do {
        const auto page = db->query(query);
        ASSERT_TRUE(page.is_success()) << page.get_error().message;
        for (const auto &item : page.get_result().items)
            uuids.push_back(item.at("uuid").as_string());
        query.exclusive_start_key = page.get_result().last_evaluated_key;
    } while (!query.exclusive_start_key.empty());
    // Items arrive in ascending sort-key order across pages, with the c2 tag left out.
    EXPECT_EQ(uuids, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));

    QueryRequest filtered{"Tag"};
    filtered.key_condition_expression = "collect_id = :c";
    filtered.filter_expression = "primary_id >= :p";
    filtered.expression_attribute_values = {{":c", AV::make_s("c1")}, {":p", AV::make_n("3")}};
    // Reverses sort-key order, so of the two items with primary_id 3 and 4, t4 comes first.
    filtered.scan_index_forward = false;
    const auto page = db->query(filtered);
    ASSERT_TRUE(page.is_success()) << page.get_error().message;
    ASSERT_EQ(page.get_result().items.size(), 2u);
    EXPECT_EQ(page.get_result().items[0].at("uuid").as_string(), "t4");
}

TEST_F(DynamoDbClientTest, ServiceErrorsCarryTypeAndMessage) {
    const auto missing_table = db->get_item({"NoSuchTable", {{"uuid", AV::make_s("x")}}});
    ASSERT_FALSE(missing_table.is_success());
    EXPECT_EQ(missing_table.get_error().type, "ResourceNotFoundException");
    EXPECT_FALSE(missing_table.get_error().message.empty());

    // A number given for the uuid key, which this table's items hold as strings.
    const auto bad_key = db->get_item({"ZLC", {{"uuid", AV::make_n("1")}}});
    ASSERT_FALSE(bad_key.is_success());
    EXPECT_EQ(bad_key.get_error().type, "ValidationException");
}

TEST(DynamoDbJson, MalformedValuesAreRefused) {
    // Each text breaks a different rule: unknown type tag, S that is not a string, B that is not
    // base64, two tags in one value, L that is not an array, top level not an object, and text
    // that is not JSON.
    const char *texts[] = {R"({"a": {"X": "1"}})",
                           R"({"a": {"S": 1}})",
                           R"({"a": {"B": "!!"}})",
                           R"({"a": {"S": "x", "N": "1"}})",
                           R"({"a": {"L": {}}})",
                           R"([1])",
                           "not json"};
    for (const char *text : texts) {
        EXPECT_THROW(attribute_map_from_json_text(text), std::invalid_argument) << text;
    }
    // Binary is written as base64 and null as a NULL tag set to true, with no spaces.
    EXPECT_EQ(attribute_map_to_json_text({{"b", AV::make_b({0xff})}, {"n", AV::make_null()}}),
              R"({"b":{"B":"/w=="},"n":{"NULL":true}})");
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

// A conditional write whose first attempt may have taken effect is not sent again: a repeat would report the failed
// condition of its own write. Unconditional writes and reads are tried again.
TEST(DynamoDbRequests, ConditionalWritesAreSentOnceWhenTheyMayHaveTakenEffect) {
    // Every request gets a 500 with an InternalServerError type, so each call fails after using up
    // its attempts.
    test::StubHttpServer server([](const test::StubRequest &) {
        return test::StubResponse{500, {}, R"({"__type":"com.amazonaws.dynamodb.v20120810#InternalServerError"})"};
    });
    CloudSettings settings;
    settings.dynamodb_endpoint = server.endpoint();
    // Three attempts, so request_count shows whether a call was retried.
    settings.max_attempts = 3;
    DynamoDbClient db(settings, std::make_shared<StaticCredentialsProvider>(AwsCredentials{"A", "B", ""}));
    const AttributeMap item = {{"uuid", AV::make_s("u-1")}};
    const struct {
        const char *name;
        std::function<bool()> call;
        // How many requests the call should have reached the server with.
        size_t sent;
    } cases[] = {
        {"conditional put",
         [&] {
             PutItemRequest request{"ZLC", item};
             request.condition_expression = "attribute_not_exists(#u)";
             request.expression_attribute_names = {{"#u", "uuid"}};
             return db.put_item(request).is_success();
         },
         1},
        {"unconditional put",
         [&] {
             return db.put_item({"ZLC", item}).is_success();
         },
         3},
        {"get",
         [&] {
             return db.get_item({"ZLC", item}).is_success();
         },
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so counts are reset for each one.
        server.clear_requests();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(server.request_count(), c.sent);
    }
}

// Text read from a raw file's header or a file name need not be UTF-8; the table service only takes UTF-8. Such a
// request must fail like any other request, without reaching the service and without an exception.
TEST(DynamoDbRequests, TextThatIsNotUtf8FailsTheCallWithoutSendingIt) {
    test::StubHttpServer server([](const test::StubRequest &) { return test::StubResponse{200, {}, "{}"}; });
    CloudSettings settings;
    settings.dynamodb_endpoint = server.endpoint();
    DynamoDbClient db(settings, std::make_shared<StaticCredentialsProvider>(AwsCredentials{"A", "B", ""}));
    // The 0xff byte never occurs in valid UTF-8.
    const AttributeMap bad = {{"collection_id", AV::make_s("src\xff name")}};
    // Each call carries the bad text in a different place: a get key, a map nested in a put item,
    // a string set among query values, and a scan start key.
    const std::pair<const char *, std::function<CloudError()>> calls[] = {
        {"get",
         [&] {
             return db.get_item({"ZLC", bad}).get_error();
         }},
        {"put",
         [&] {
             return db.put_item({"ZLC", {{"m", AV::make_m(bad)}}}).get_error();
         }},
        {"query",
         [&] {
             QueryRequest request{"ZLC"};
             request.key_condition_expression = "collection_id = :c";
             // A 0xc3 lead byte followed by '(' is an invalid UTF-8 sequence.
             request.expression_attribute_values = {{":c", AV::make_ss({"ok", "\xc3("})}};
             return db.query(request).get_error();
         }},
        {"scan",
         [&] {
             ScanRequest request{"ZLC"};
             request.exclusive_start_key = bad;
             return db.scan(request).get_error();
         }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        CloudError error;
        ASSERT_NO_THROW(error = call());
        EXPECT_EQ(error.type, "InvalidRequest");
        EXPECT_NE(error.message.find("UTF-8"), std::string::npos) << error.message;
        // Not retryable, since resending the same text cannot succeed.
        EXPECT_FALSE(error.retryable);
    }
    // Zero requests across all four calls: the text is checked before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

// A page whose counts are not counts, or that nests deeper than any item may, fails the call as an invalid answer;
// nothing is thrown out of it and a well-formed page still reads.
TEST(DynamoDbRequests, MalformedPagesFailTheCallWithoutThrowing) {
    std::string answer;
    test::StubHttpServer server([&](const test::StubRequest &) { return test::StubResponse{200, {}, answer}; });
    CloudSettings settings;
    settings.dynamodb_endpoint = server.endpoint();
    // One attempt, so each case sends one request and gets back that case's answer.
    settings.max_attempts = 1;
    DynamoDbClient db(settings, std::make_shared<StaticCredentialsProvider>(AwsCredentials{"A", "B", ""}));
    // Brackets nested 100000 deep; the call must fail as InvalidResponse without throwing.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char *what;
        std::string body;
        bool ok;
    } cases[] = {
        {"well formed", R"({"Items":[{"uuid":{"S":"u"}}],"Count":1,"ScannedCount":7})", true},
        {"count is text", R"({"Items":[],"Count":"many"})", false},
        {"count is negative", R"({"Items":[],"Count":-3})", false},
        {"count is a fraction", R"({"Items":[],"Count":1.5})", false},
        {"scanned count is an object", R"({"Items":[],"Count":0,"ScannedCount":{}})", false},
        {"scanned count past any integer", R"({"Items":[],"Count":0,"ScannedCount":18446744073709551615})", false},
        {"nested without end", R"({"Items":)" + deep + "}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.body;
        // optional gives the assignment inside ASSERT_NO_THROW a target declared outside it.
        std::optional<CloudOutcome<ItemPage>> page;
        ASSERT_NO_THROW(page = db.scan(ScanRequest{"ZLC"}));
        ASSERT_EQ(page->is_success(), c.ok) << (page->is_success() ? "" : page->get_error().message);
        if (c.ok) {
            EXPECT_EQ(page->get_result().items.size(), 1u);
            // ScannedCount is read from the answer, not derived from Items: 7 against one item.
            EXPECT_EQ(page->get_result().scanned_count, 7);
        } else {
            EXPECT_EQ(page->get_error().type, "InvalidResponse");
        }
    }
}

} // namespace
} // namespace zelvane
