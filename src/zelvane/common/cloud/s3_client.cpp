// Cloud storage requests and the parsing of their XML answers.
#include "zelvane/common/cloud/s3_client.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "zelvane/common/cloud/aws_encoding.h"
#include "zelvane/common/cloud/cloud_http_client.h"

namespace zelvane {
namespace {

constexpr const char *SERVICE = "s3";
// Prepended to user metadata names on writes and stripped from matching response header names,
// compared case-sensitively.
constexpr std::string_view META_PREFIX = "x-amz-meta-";

// The text of the first <tag>...</tag> inside `xml` at or after `from`; `end` receives the position after it.
std::string_view element(std::string_view xml, std::string_view tag, std::size_t from = 0, std::size_t *end = nullptr) {
    // A plain text search, not an XML parser: the tag must appear exactly as <tag> with no
    // attributes, and the first closing tag after it ends the text, so a nested element of the
    // same name ends it early. For "<a><Key>x</Key></a>" and Key the result is "x" and *end lands
    // just after "</Key>".
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto start = xml.find(open, from);
    // A missing opening or closing tag gives empty text with *end at npos, which is how the
    // listing loops find their end; empty text alone cannot tell a missing element from an empty
    // one.
    if (start == std::string_view::npos) {
        if (end != nullptr)
            *end = std::string_view::npos;
        return {};
    }
    const auto content = start + open.size();
    const auto stop = xml.find(close, content);
    if (stop == std::string_view::npos) {
        if (end != nullptr)
            *end = std::string_view::npos;
        return {};
    }
    if (end != nullptr)
        *end = stop + close.size();
    return xml.substr(content, stop - content);
}

std::string element_text(std::string_view xml, std::string_view tag) {
    // The text goes through xml_unescape; raw element() is used only for values such as Size and
    // IsTruncated.
    return xml_unescape(element(xml, tag));
}

// Empty or non-numeric text gives 0 instead of throwing; std::stoull keeps leading digits, so
// "12abc" gives 12.
std::uint64_t to_u64(const std::string &text) {
    try {
        return text.empty() ? 0 : std::stoull(text);
    } catch (const std::exception &) {
        return 0;
    }
}

std::string unquote(std::string text) {
    // ETags arrive quoted, so "\"abc\"" becomes "abc"; text not quoted at both ends is returned as
    // it is.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

CloudError parse_s3_error(const CloudHttpResponse &response) {
    CloudError error;
    const std::string_view body = response.body;
    // The body's Code and Message are used only when it holds an <Error> element.
    if (body.find("<Error>") != std::string_view::npos) {
        error.type = element_text(body, "Code");
        error.message = element_text(body, "Message");
    }
    // HEAD answers and some proxies carry no body.
    if (error.type.empty()) {
        // Only 404 and 403 get a name; any other status without a usable body keeps an empty type.
        switch (response.status) {
        case 404:
            error.type = "NotFound";
            error.message = "Not Found";
            break;
        case 403:
            error.type = "AccessDenied";
            error.message = "Access Denied";
            break;
        default:
            break;
        }
    }
    return error;
}

// Shared by get, streamed get and head: the size comes from content-length (0 when missing or
// unreadable), and each header starting with x-amz-meta- becomes a metadata entry under the rest
// of its name, so x-amz-meta-owner gives metadata["owner"].
S3ObjectInfo info_from(const CloudHttpResponse &response) {
    S3ObjectInfo info;
    info.content_length = to_u64(response.header("content-length"));
    info.etag = unquote(response.header("etag"));
    info.content_type = response.header("content-type");
    info.last_modified = response.header("last-modified");
    for (const auto &[name, value] : response.headers) {
        if (name.rfind(META_PREFIX, 0) == 0) {
            info.metadata[name.substr(META_PREFIX.size())] = value;
        }
    }
    return info;
}

struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// "bytes=a-b" with both ends given; other forms are left to the service.
std::optional<ByteSpan> requested_span(const std::string &range) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    char end = 0;
    // Exactly two conversions means both numbers were read and nothing followed, since a trailing
    // character fills `end` and makes it 3. "bytes=1000-1499" gives {1000, 1499}, while
    // "bytes=1000-", "bytes=1000-1499,2000-2100" and "bytes=9-3" give nothing.
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &first, &last, &end) != 2 || last < first) {
        return std::nullopt;
    }
    return ByteSpan{first, last};
}

// A ranged answer must be a 206 that starts at the first byte asked for and holds no byte past the last one (it may
// end earlier, at the end of the object). A store that ignores Range answers 200 with the whole object; one that
// sends another range, or more than its Content-Range says, is as wrong: none of it is taken.
std::optional<CloudError> check_range(const S3Object &object, const ByteSpan &wanted) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    char rest[32] = {0};
    // The total after '/' is read but never compared, so "*" for an unknown size is accepted.
    const bool described =
        std::sscanf(object.content_range.c_str(), "bytes %llu-%llu/%31s", &first, &last, rest) == 3 && last >= first;
    // Asking for bytes=1000-1499 of a 1200-byte object gives "bytes 1000-1199/1200" with a
    // 200-byte body: first matches, 1199 <= 1499 and 200 == 1199 - 1000 + 1, so it passes.
    if (object.status == 206 && described && first == wanted.first && last <= wanted.last &&
        object.body.size() == last - first + 1) {
        return std::nullopt;
    }
    // The message carries status, size and Content-Range so a store that ignored the range can be
    // told apart from one that sent another.
    return CloudError{"InvalidRange",
                      "The answer (status " + std::to_string(object.status) + ", " +
                          std::to_string(object.body.size()) + " bytes, range \"" + object.content_range +
                          "\") is not the requested range " + std::to_string(wanted.first) + "-" +
                          std::to_string(wanted.last),
                      object.status, false};
}

} // namespace

S3Client::S3Client(const CloudSettings &settings, std::shared_ptr<CredentialsProvider> credentials,
                   std::shared_ptr<std::atomic<bool>> cancel)
    : settings_(settings), credentials_(std::move(credentials)),
      http_(std::make_unique<CloudHttpClient>(CloudHttpClient::options_from(settings, std::move(cancel)))) {}

S3Client::~S3Client() = default;

// Path-style addressing: the bucket is the first path segment and the key follows it.
std::string S3Client::object_path(const std::string &bucket, const std::string &key) const {
    return "/" + uri_encode(bucket) + "/" + uri_encode(key, true);
}

CloudOutcome<S3Object> S3Client::get_object(const std::string &bucket, const std::string &key,
                                            const std::string &range) const {
    CloudHttpRequest request;
    request.endpoint = settings_.s3_endpoint;
    request.path = object_path(bucket, key);
    // Parsed before sending so the body limit can be set; a range the parser refuses is still sent
    // as given, but neither limited nor checked.
    const auto wanted = requested_span(range);
    if (!range.empty()) {
        request.headers.emplace_back("Range", range);
    }
    // Reading stops at the first byte past the range: a store that ignores it never sends the rest of the object.
    if (wanted) {
        // For 1000-1499 the limit is 500 bytes.
        const std::uint64_t length = wanted->last - wanted->first + 1;
        request.max_body_bytes = length == 0 ? UINT64_MAX : length; // 0 would mean no limit
    }
    auto outcome = http_->send_signed(request, parse_s3_error, {settings_.region, SERVICE}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    auto &response = outcome.get_result();
    S3Object object;
    object.status = response.status;
    object.info = info_from(response);
    object.content_range = response.header("content-range");
    object.body = std::move(response.body);
    // Only a range with both ends is checked; whole-object reads and other range forms return
    // whatever came.
    if (wanted) {
        if (auto error = check_range(object, *wanted)) {
            return *error;
        }
    }
    return object;
}

CloudOutcome<S3ObjectInfo> S3Client::get_object_streamed(const std::string &bucket, const std::string &key,
                                                         const std::function<bool(std::string_view)> &on_data) const {
    CloudHttpRequest request;
    request.endpoint = settings_.s3_endpoint;
    request.path = object_path(bucket, key);
    // The body goes only to `on_data`, so the result carries the headers alone; no range handling
    // applies here.
    request.on_body = on_data;
    auto outcome = http_->send_signed(request, parse_s3_error, {settings_.region, SERVICE}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    return info_from(outcome.get_result());
}

CloudOutcome<S3PutResult> S3Client::put_object(const std::string &bucket, const std::string &key, std::string body,
                                               const std::map<std::string, std::string> &metadata,
                                               const std::string &content_type) const {
    CloudHttpRequest request;
    request.method = "PUT";
    request.endpoint = settings_.s3_endpoint;
    request.path = object_path(bucket, key);
    request.headers.emplace_back("Content-Type", content_type);
    // Each entry becomes its own header after the x-amz-meta- prefix, in the map's key order.
    for (const auto &[name, value] : metadata) {
        request.headers.emplace_back(std::string(META_PREFIX) + name, value);
    }
    request.body = std::move(body);
    auto outcome = http_->send_signed(request, parse_s3_error, {settings_.region, SERVICE}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    // Only the ETag is kept, quotes removed.
    return S3PutResult{unquote(outcome.get_result().header("etag"))};
}

CloudOutcome<S3ObjectInfo> S3Client::head_object(const std::string &bucket, const std::string &key) const {
    CloudHttpRequest request;
    // A HEAD answer has no body, so parse_s3_error names a failure from its status alone.
    request.method = "HEAD";
    request.endpoint = settings_.s3_endpoint;
    request.path = object_path(bucket, key);
    auto outcome = http_->send_signed(request, parse_s3_error, {settings_.region, SERVICE}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    return info_from(outcome.get_result());
}

std::optional<S3ListResult> parse_s3_listing(std::string_view xml) {
    // Searched without the closing '>' because the real opening tag may carry attributes; text
    // without it is not a listing.
    if (xml.find("<ListBucketResult") == std::string_view::npos) {
        return std::nullopt;
    }
    S3ListResult result;
    // Compared as raw text: anything other than exactly "true" counts as not truncated.
    result.is_truncated = element(xml, "IsTruncated") == "true";
    result.next_continuation_token = element_text(xml, "NextContinuationToken");
    std::size_t position = 0;
    while (true) {
        std::size_t after = 0;
        // Each search resumes after the previous </Contents>, so entries come out in document
        // order; the loop stops when no further complete element is found.
        const std::string_view entry = element(xml, "Contents", position, &after);
        if (after == std::string_view::npos) {
            break;
        }
        S3ListEntry item;
        item.key = element_text(entry, "Key");
        // Read without unescaping through to_u64, so a missing or unreadable Size gives 0.
        item.size = to_u64(std::string(element(entry, "Size")));
        item.etag = unquote(element_text(entry, "ETag"));
        item.last_modified = element_text(entry, "LastModified");
        result.objects.push_back(std::move(item));
        position = after;
    }
    // A second pass from the start collects the prefixes that a delimiter groups keys under.
    position = 0;
    while (true) {
        std::size_t after = 0;
        const std::string_view entry = element(xml, "CommonPrefixes", position, &after);
        if (after == std::string_view::npos) {
            break;
        }
        result.common_prefixes.push_back(element_text(entry, "Prefix"));
        position = after;
    }
    return result;
}

CloudOutcome<S3ListResult> S3Client::list_objects_v2(const std::string &bucket, const std::string &prefix,
                                                     const std::string &continuation_token, int max_keys,
                                                     const std::string &delimiter) const {
    CloudHttpRequest request;
    request.endpoint = settings_.s3_endpoint;
    // A listing addresses the bucket itself, with no key segment.
    request.path = "/" + uri_encode(bucket);
    // list-type=2 selects the version 2 listing, whose pages continue through continuation tokens.
    request.query.emplace_back("list-type", "2");
    if (!prefix.empty()) {
        request.query.emplace_back("prefix", prefix);
    }
    if (!continuation_token.empty()) {
        request.query.emplace_back("continuation-token", continuation_token);
    }
    // Zero or a negative count leaves max-keys out, so the service's default applies.
    if (max_keys > 0) {
        request.query.emplace_back("max-keys", std::to_string(max_keys));
    }
    if (!delimiter.empty()) {
        request.query.emplace_back("delimiter", delimiter);
    }
    auto outcome = http_->send_signed(request, parse_s3_error, {settings_.region, SERVICE}, *credentials_);
    if (!outcome.is_success()) {
        return outcome.get_error();
    }
    auto result = parse_s3_listing(outcome.get_result().body);
    if (!result) {
        // A successful answer that holds no listing is reported as an error with status 0.
        return CloudError{"InvalidResponse", "The listing answer holds no ListBucketResult", 0, false};
    }
    return *std::move(result);
}

} // namespace zelvane
