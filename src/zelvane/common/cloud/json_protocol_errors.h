// Error answers of the JSON protocols (DynamoDB, Cognito Identity, Lambda).
// A function of its argument only: any thread may call it.
#pragma once

#include "zelvane/common/cloud/cloud_http_client.h"

namespace zelvane {

// The error type from "__type" (the part after '#'), the "x-amzn-ErrorType" header (the part before ':') or
// "Type", and the message from "message" or "Message"; an answer without them keeps the type empty and takes its
// body, cut short, as the message.
CloudError parse_json_protocol_error(const CloudHttpResponse &response);

} // namespace zelvane
