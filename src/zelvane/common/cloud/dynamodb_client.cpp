// DynamoDB requests and their JSON answers.
#include "zelvane/common/cloud/dynamodb_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "zelvane/common/cloud/answer_json.h"
#include "zelvane/common/cloud/cloud_http_client.h"
#include "zelvane/common/cloud/dynamodb_json.h"
#include "zelvane/common/cloud/json_protocol_errors.h"

namespace zelvane {
namespace {

CloudError invalid(const std::string &what) {
    return CloudError{"InvalidResponse", what, 0, false};
}

// Each part is added only when its map is non-empty, so a request without placeholders carries
// neither key. Names go in as a plain string map; values go through attribute_map_to_json.
void add_expression_parts(nlohmann::json &body, const ExpressionNames &names, const AttributeMap &values) {
    if (!names.empty()) {
        body["ExpressionAttributeNames"] = names;
    }
    if (!values.empty()) {
        body["ExpressionAttributeValues"] = attribute_map_to_json(values);
    }
}

// The service takes only UTF-8; text from raw-file headers or file names may be anything, and must fail the one
// call instead of throwing out of it. The message never repeats the text.
CloudOutcome<std::string> request_text(const nlohmann::json &body) {
    // nlohmann's dump throws type_error when a string is not valid UTF-8; that error is turned
    // into a non-retryable InvalidRequest before anything is sent.
    try {
        return body.dump();
    } catch (const nlohmann::json::type_error &) {
        return CloudError{"InvalidRequest", "The request holds text that is not valid UTF-8", 0, false};
    }
}

// Transport and service errors pass through unchanged; any answer that does not parse to a JSON
// object is InvalidResponse.
CloudOutcome<nlohmann::json> parse_answer(CloudOutcome<std::string> answer) {
    if (!answer.is_success()) {
        return answer.get_error();
    }
    auto json = parse_answer_json(answer.get_result());
    if (!json.is_object()) {
        return invalid("The table service's answer is not a JSON object of a usable depth");
    }
    return json;
}

// A missing Items gives an empty list. attribute_map_from_json throwing invalid_argument for any
// item or for the key fails the whole page with its message, so no partial page is returned.
CloudOutcome<ItemPage> page_from(const CloudOutcome<nlohmann::json> &answer) {
    if (!answer.is_success()) {
        return answer.get_error();
    }
    const auto &json = answer.get_result();
    ItemPage page;
    try {
        if (const auto items = json.find("Items"); items != json.end()) {
            if (!items->is_array()) {
                return invalid("Items is not a list");
            }
            for (const auto &item : *items) {
                page.items.push_back(attribute_map_from_json(item));
            }
        }
        // A missing LastEvaluatedKey leaves the key empty, which marks the last page.
        if (const auto last = json.find("LastEvaluatedKey"); last != json.end()) {
            page.last_evaluated_key = attribute_map_from_json(*last);
        }
    } catch (const std::invalid_argument &e) {
        return invalid(std::string("Malformed item: ") + e.what());
    }
    // A count of another type or out of range is as malformed as a bad item; it must not throw out of the call.
    const auto count = [&](const char *name, std::int64_t absent) -> std::optional<std::int64_t> {
        const auto found = json.find(name);
        if (found == json.end())
            return absent;
        // Unsigned is checked first because nlohmann stores non-negative integers it parses as
        // unsigned, and is_number_integer is true for them too. Example: 9223372036854775808 is
        // unsigned, above INT64_MAX, and rejected; 7 passes as 7.
        if (found->is_number_unsigned())
            return found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                       ? std::optional<std::int64_t>(static_cast<std::int64_t>(found->get<std::uint64_t>()))
                       : std::nullopt;
        // Reached for integers stored as signed; -1 fails here.
        if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
            return found->get<std::int64_t>();
        return std::nullopt;
    };
    // Example: an answer with 3 items and no Count gets count 3; a Count of 5 is kept as 5 even
    // though 3 items came.
    const auto items_count = count("Count", static_cast<std::int64_t>(page.items.size()));
    if (!items_count)
        return invalid("Count is not a count");
    page.count = *items_count;
    // ScannedCount defaults to the count just settled, not to the number of items. Example: Count
    // 5 and no ScannedCount give scanned_count 5.
    const auto scanned = count("ScannedCount", page.count);
    if (!scanned)
        return invalid("ScannedCount is not a count");
    page.scanned_count = *scanned;
    return page;
}

} // namespace

// Table answers are bounded by MAX_TABLE_ANSWER_BYTES. credentials_ is dereferenced on every call,
// so it must not be null.
DynamoDbClient::DynamoDbClient(const CloudSettings &settings, std::shared_ptr<CredentialsProvider> credentials,
                               std::shared_ptr<std::atomic<bool>> cancel)
    : settings_(settings), credentials_(std::move(credentials)),
      http_(std::make_unique<CloudHttpClient>(
          CloudHttpClient::options_from(settings, std::move(cancel), MAX_TABLE_ANSWER_BYTES))) {}

DynamoDbClient::~DynamoDbClient() = default;

// Each operation is signed for the settings' region and the "dynamodb" service. For a call with
// idempotent false, the HTTP client repeats it only when the first attempt surely never reached
// the server.
CloudOutcome<std::string> DynamoDbClient::call(const std::string &operation, const std::string &json_body,
                                               bool idempotent) const {
    CloudHttpRequest request;
    request.idempotent = idempotent;
    request.method = "POST";
    request.endpoint = settings_.dynamodb_endpoint;
    request.headers.emplace_back("Content-Type", "application/x-amz-json-1.0");
    request.headers.emplace_back("X-Amz-Target", "DynamoDB_20120810." + operation);
    request.body = json_body;
    auto outcome =
        http_->send_signed(request, parse_json_protocol_error, {settings_.region, "dynamodb"}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    return std::move(outcome.get_result().body);
}

// Text that is not valid UTF-8 ends the call here with InvalidRequest, without a network exchange.
CloudOutcome<std::string> DynamoDbClient::call_json(const std::string &operation, const nlohmann::json &body,
                                                    bool idempotent) const {
    auto text = request_text(body);
    if (!text.is_success()) {
        return text.get_error();
    }
    return call(operation, text.get_result(), idempotent);
}

CloudOutcome<AttributeMap> DynamoDbClient::get_item(const GetItemRequest &request) const {
    nlohmann::json body = {{"TableName", request.table}, {"Key", attribute_map_to_json(request.key)}};
    // ConsistentRead is sent only when true; otherwise the service's default read applies.
    if (request.consistent_read) {
        body["ConsistentRead"] = true;
    }
    auto answer = parse_answer(call_json("GetItem", body));
    if (!answer.is_success()) {
        return answer.get_error();
    }
    const auto &json = answer.get_result();
    const auto item = json.find("Item");
    // A missing Item means no item is stored under the key; it is returned as an empty map, not an
    // error.
    if (item == json.end()) {
        return AttributeMap{};
    }
    try {
        return attribute_map_from_json(*item);
    } catch (const std::invalid_argument &e) {
        return invalid(std::string("Malformed item: ") + e.what());
    }
}

CloudOutcome<NoResult> DynamoDbClient::put_item(const PutItemRequest &request) const {
    nlohmann::json body = {{"TableName", request.table}, {"Item", attribute_map_to_json(request.item)}};
    if (!request.condition_expression.empty()) {
        body["ConditionExpression"] = request.condition_expression;
    }
    add_expression_parts(body, request.expression_attribute_names, request.expression_attribute_values);
    // A conditional write that took effect fails its condition when sent again.
    auto answer = call_json("PutItem", body, request.condition_expression.empty());
    if (!answer.is_success()) {
        return answer.get_error();
    }
    return NoResult{};
}

CloudOutcome<ItemPage> DynamoDbClient::query(const QueryRequest &request) const {
    nlohmann::json body = {{"TableName", request.table}, {"KeyConditionExpression", request.key_condition_expression}};
    if (!request.index_name.empty()) {
        body["IndexName"] = request.index_name;
    }
    if (!request.filter_expression.empty()) {
        body["FilterExpression"] = request.filter_expression;
    }
    add_expression_parts(body, request.expression_attribute_names, request.expression_attribute_values);
    // Limit and ExclusiveStartKey are sent only when set; a limit of zero or less is left out.
    if (request.limit > 0) {
        body["Limit"] = request.limit;
    }
    if (!request.exclusive_start_key.empty()) {
        body["ExclusiveStartKey"] = attribute_map_to_json(request.exclusive_start_key);
    }
    // Only the non-default direction is sent; an absent ScanIndexForward reads forward.
    if (!request.scan_index_forward) {
        body["ScanIndexForward"] = false;
    }
    if (request.consistent_read) {
        body["ConsistentRead"] = true;
    }
    return page_from(parse_answer(call_json("Query", body)));
}

CloudOutcome<ItemPage> DynamoDbClient::scan(const ScanRequest &request) const {
    nlohmann::json body = {{"TableName", request.table}};
    if (!request.index_name.empty()) {
        body["IndexName"] = request.index_name;
    }
    if (!request.filter_expression.empty()) {
        body["FilterExpression"] = request.filter_expression;
    }
    add_expression_parts(body, request.expression_attribute_names, request.expression_attribute_values);
    // Each filter entry becomes an object with its ComparisonOperator. AttributeValueList is added
    // only when the condition has operands, so an operator without operands sends the operator
    // alone. Example: "size" with "GE" and one number gives "size": {ComparisonOperator "GE",
    // AttributeValueList of that one converted value}.
    if (!request.scan_filter.empty()) {
        auto filter = nlohmann::json::object();
        for (const auto &[name, condition] : request.scan_filter) {
            auto operands = nlohmann::json::array();
            for (const auto &value : condition.values) {
                operands.push_back(attribute_to_json(value));
            }
            filter[name] = {{"ComparisonOperator", condition.comparison_operator}};
            if (!operands.empty()) {
                filter[name]["AttributeValueList"] = std::move(operands);
            }
        }
        body["ScanFilter"] = std::move(filter);
    }
    if (request.limit > 0) {
        body["Limit"] = request.limit;
    }
    if (!request.exclusive_start_key.empty()) {
        body["ExclusiveStartKey"] = attribute_map_to_json(request.exclusive_start_key);
    }
    if (request.consistent_read) {
        body["ConsistentRead"] = true;
    }
    // A scan page is read like a query page: errors pass through, and a missing Count or
    // ScannedCount falls back as in page_from.
    return page_from(parse_answer(call_json("Scan", body)));
}

} // namespace zelvane
