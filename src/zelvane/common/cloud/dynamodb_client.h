// Cloud tables (DynamoDB JSON 1.0): item reads and writes with conditions, queries and paged scans.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvane/common/cloud/cloud_outcome.h"
#include "zelvane/common/cloud/cloud_settings.h"
#include "zelvane/common/collection/attribute_value.h"

namespace zelvane {

class CloudHttpClient;
class CredentialsProvider;

// "#name" placeholders of an expression and their attribute names.
using ExpressionNames = std::map<std::string, std::string>;

struct GetItemRequest {
    std::string table;
    AttributeMap key;
    bool consistent_read = false;
};

struct PutItemRequest {
    std::string table;
    AttributeMap item;
    // Empty for an unconditional write; a failed condition is "ConditionalCheckFailedException".
    std::string condition_expression;
    ExpressionNames expression_attribute_names;
    // ":value" placeholders.
    AttributeMap expression_attribute_values;
};

struct QueryRequest {
    std::string table;
    std::string index_name;
    std::string key_condition_expression;
    std::string filter_expression;
    ExpressionNames expression_attribute_names;
    AttributeMap expression_attribute_values;
    // 0: no limit beyond the service's page size.
    int limit = 0;
    // The previous page's last_evaluated_key, to continue.
    AttributeMap exclusive_start_key;
    bool scan_index_forward = true;
    bool consistent_read = false;
};

// One condition of the older scan filter form: an operator ("EQ", "GE", "BEGINS_WITH", ...) and its operands.
struct ScanCondition {
    std::string comparison_operator;
    AttributeList values;
};

struct ScanRequest {
    std::string table;
    std::string index_name;
    std::string filter_expression;
    ExpressionNames expression_attribute_names;
    AttributeMap expression_attribute_values;
    // Attribute name to condition; not combined with filter_expression.
    std::map<std::string, ScanCondition> scan_filter;
    // Items examined per page (before filtering); 0 leaves the service's page size.
    int limit = 0;
    AttributeMap exclusive_start_key;
    bool consistent_read = false;
};

// One page of a query or scan; an empty last_evaluated_key means there are no further pages.
struct ItemPage {
    std::vector<AttributeMap> items;
    AttributeMap last_evaluated_key;
    std::int64_t count = 0;
    std::int64_t scanned_count = 0;
};

// Safe for concurrent calls from several threads.
class DynamoDbClient {
public:
    DynamoDbClient(const CloudSettings &settings, std::shared_ptr<CredentialsProvider> credentials,
                   std::shared_ptr<std::atomic<bool>> cancel = {});
    ~DynamoDbClient();

    // The item, or an empty map when the table holds none under the key.
    CloudOutcome<AttributeMap> get_item(const GetItemRequest &request) const;
    CloudOutcome<NoResult> put_item(const PutItemRequest &request) const;
    CloudOutcome<ItemPage> query(const QueryRequest &request) const;
    CloudOutcome<ItemPage> scan(const ScanRequest &request) const;

    // Any other operation ("CreateTable", ...) with its JSON body as text; the answer's JSON text. An operation that
    // must not take effect twice (a conditional write, a counter update) passes `idempotent` false.
    CloudOutcome<std::string> call(const std::string &operation, const std::string &json_body,
                                   bool idempotent = true) const;

private:
    CloudOutcome<std::string> call_json(const std::string &operation, const nlohmann::json &body,
                                        bool idempotent = true) const;

    CloudSettings settings_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::unique_ptr<CloudHttpClient> http_;
};

} // namespace zelvane
