// Error answers of the JSON protocols.
#include "zelvane/common/cloud/json_protocol_errors.h"

#include "zelvane/common/cloud/answer_json.h"

#include <nlohmann/json.hpp>

namespace zelvane {
namespace {

constexpr std::size_t MESSAGE_LIMIT = 300;

// Returns the first of `names` present as a string, in the order given; a member present with
// another JSON type is skipped, and none found gives empty text.
std::string text_member(const nlohmann::json &object, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        const auto found = object.find(name);
        if (found != object.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return {};
}

} // namespace

CloudError parse_json_protocol_error(const CloudHttpResponse &response) {
    CloudError error;
    const auto body = parse_answer_json(response.body);
    if (body.is_object()) {
        error.type = text_member(body, {"__type", "code", "Code"});
        error.message = text_member(body, {"message", "Message", "errorMessage"});
    }
    // The header overrides any type from the body; the part from ':' on is dropped, so
    // "ThrottlingException:extra" becomes "ThrottlingException".
    const std::string header_type = response.header("x-amzn-errortype");
    if (!header_type.empty()) {
        error.type = header_type.substr(0, header_type.find(':'));
    }
    if (error.type.empty() && body.is_object()) {
        error.type = text_member(body, {"Type"});
    }
    // Runs after every source, so "prefix#ResourceNotFoundException" from any of them keeps only
    // the name after the last '#'.
    if (const auto hash = error.type.rfind('#'); hash != std::string::npos) {
        error.type = error.type.substr(hash + 1);
    }
    // Only a body that is not a JSON object becomes the message, cut to 300 characters; an object
    // lacking a message member leaves it empty.
    if (error.message.empty() && !body.is_object()) {
        error.message = response.body.substr(0, MESSAGE_LIMIT);
    }
    return error;
}

} // namespace zelvane
