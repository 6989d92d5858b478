// Text forms the cloud protocols need: URI encoding, canonical query strings, digests, base64 and times.
// Functions of their arguments only (digests through OpenSSL, times through gmtime_r): any thread may call them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// RFC 3986: letters, digits and "-._~" stay, every other byte becomes %XX (upper-case hex); '/' stays when
// `keep_slash` is set (object keys in paths).
std::string uri_encode(std::string_view text, bool keep_slash = false);

// The query string in the form request signing expects: names and values encoded, pairs sorted by name then
// value, "name=value" joined by '&' ("name=" for an empty value). Sent as it is, so the signed and the sent
// string agree.
std::string canonical_query_string(const QueryParams &params);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// Empty when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// "%Y%m%d_%H%M%S" of a UTC time; empty when the time cannot be converted.
std::optional<std::string> utc_compact_time(std::chrono::system_clock::time_point time);

// AWS Signature Version 4 time stamp ("20150830T123600Z"); empty when the time cannot be converted.
std::optional<std::string> amz_date(std::chrono::system_clock::time_point time);

// The path a request is signed with, from the path as sent (already encoded): storage ("s3") signs it as it is, every
// other service with each segment encoded once more, so "%3A" in a function's ARN is signed as "%253A".
std::string sigv4_canonical_path(std::string_view sent_path, std::string_view service);

// AWS Signature Version 4: the value of the Authorization header of a request. `headers` are all the headers sent
// (Host and X-Amz-Date among them; names in any case), and all of them are signed; `payload_hash` is the lower-case
// hex SHA-256 of the body.
std::string sigv4_authorization(std::string_view method, std::string_view canonical_path,
                                std::string_view canonical_query,
                                const std::vector<std::pair<std::string, std::string>> &headers,
                                std::string_view payload_hash, std::string_view amz_date, std::string_view region,
                                std::string_view service, std::string_view access_key_id,
                                std::string_view secret_access_key);

// Decodes the five named XML entities and numeric character references.
std::string xml_unescape(std::string_view text);

} // namespace zelvane
