// Text forms of the cloud protocols.
#include "zelvane/common/cloud/aws_encoding.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/utf8.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace zelvane {
namespace {

// These are the unreserved characters of RFC 3986; uri_encode percent-encodes every other byte.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// Percent escapes use upper-case hex digits.
constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// This inverts the BASE64 table. Any other character, '=' included, gives -1; base64_decode
// handles '=' and line breaks before calling this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Bytes are encoded one at a time, so each byte of a multi-byte UTF-8 character gets its own
// escape, and a space becomes "%20", never '+'. The reserve covers the worst case, where every
// byte becomes three characters.
std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += HEX_UPPER[c >> 4];
            out += HEX_UPPER[c & 0x0F];
        }
    }
    return out;
}

// Names and values are encoded before sorting, so the order is that of the encoded bytes. Pairs
// sort by name and then by value, so {b=2, a=1, a=0} gives "a=0&a=1&b=2"; no parameters give an
// empty text.
std::string canonical_query_string(const QueryParams &params) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const auto &[name, value] : params) {
        encoded.emplace_back(uri_encode(name), uri_encode(value));
    }
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto &[name, value] : encoded) {
        if (!out.empty()) {
            out += '&';
        }
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// The static_assert ties the SHA-256 size to the fixed number of bytes that digest_to_hex reads.
std::string sha256_hex(std::string_view bytes) {
    static_assert(SHA256_DIGEST_LENGTH == DIGEST_SIZE, "digest_to_hex writes DIGEST_SIZE bytes");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    return digest_to_hex(digest);
}

// The reserve is exact: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, one full group of four and
// one padded group.
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each whole triple of bytes gives 24 bits, which are written as four characters of 6 bits
    // each.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64[(n >> 18) & 63];
        out += BASE64[(n >> 12) & 63];
        out += BASE64[(n >> 6) & 63];
        out += BASE64[n & 63];
    }
    // One leftover byte (8 bits) gives two characters and "=="; two leftover bytes (16 bits) give
    // three characters and "=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += BASE64[(n >> 18) & 63];
        out += BASE64[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += BASE64[(n >> 18) & 63];
        out += BASE64[(n >> 12) & 63];
        out += BASE64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Line breaks are skipped. An '=' may appear anywhere, but a data character after any '=' refuses
// the text. Padding is not required to fill a group of four.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (c == '\n' || c == '\r') {
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padding > 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // Four characters hold 24 bits, which are three whole bytes.
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // A single leftover character holds only 6 bits, less than one byte, and more than two '='
    // never occur in valid text.
    if (count == 1 || padding > 2) {
        return std::nullopt;
    }
    // Two leftover characters hold 12 bits, of which the top 8 form one byte; three hold 18 bits,
    // which give two bytes. The low 4 or 2 bits are dropped without a check.
    if (count == 2) {
        out += static_cast<char>((bits >> 4) & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

namespace {

// gmtime_r fills the caller's own tm and fails when the time is outside its calendar. strftime
// returns 0 when the text does not fit in the 32 bytes, and that also gives nothing.
std::optional<std::string> utc_text(std::chrono::system_clock::time_point time, const char *format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return std::nullopt;
    }
    char text[32];
    if (std::strftime(text, sizeof text, format, &utc) == 0) {
        return std::nullopt;
    }
    return std::string(text);
}

} // namespace

// Gives 15 characters, date and time joined by '_'; alpha_sink uses it to name log objects.
std::optional<std::string> utc_compact_time(std::chrono::system_clock::time_point time) {
    return utc_text(time, "%Y%m%d_%H%M%S");
}

// The first 8 characters are the day that sigv4_authorization takes as the date in the scope.
std::optional<std::string> amz_date(std::chrono::system_clock::time_point time) {
    return utc_text(time, "%Y%m%dT%H%M%SZ");
}

// An empty path is signed as "/". S3 paths are signed exactly as sent. Other services encode the
// path once more with slashes kept, so "/a%20b" becomes "/a%2520b".
std::string sigv4_canonical_path(std::string_view sent_path, std::string_view service) {
    if (sent_path.empty()) {
        return "/";
    }
    if (service == "s3") {
        return std::string(sent_path);
    }
    return uri_encode(sent_path, true);
}

namespace {

// The digest is returned as raw bytes, because each step of the signing key takes the previous
// digest as its key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), out, &length);
    return std::string(reinterpret_cast<const char *>(out), length);
}

// Lower-case name; value trimmed, inner runs of spaces made one.
std::pair<std::string, std::string> canonical_header(const std::string &name, const std::string &value) {
    std::string lower = name;
    // The lambda takes unsigned char, so bytes above 0x7F never reach tolower as negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string folded;
    // Tabs become spaces, leading spaces are skipped and runs collapse to one: "  a \t b " becomes
    // "a b ", and the loop below drops the last space.
    for (const char c : value) {
        const bool space = c == ' ' || c == '\t';
        if (space && (folded.empty() || folded.back() == ' ')) {
            continue;
        }
        folded += space ? ' ' : c;
    }
    while (!folded.empty() && folded.back() == ' ') {
        folded.pop_back();
    }
    return {lower, folded};
}

} // namespace

std::string sigv4_authorization(std::string_view method, std::string_view canonical_path,
                                std::string_view canonical_query,
                                const std::vector<std::pair<std::string, std::string>> &headers,
                                std::string_view payload_hash, std::string_view amz_date, std::string_view region,
                                std::string_view service, std::string_view access_key_id,
                                std::string_view secret_access_key) {
    // Repeated names are signed as one header whose values are joined by commas, in the order sent.
    std::vector<std::pair<std::string, std::string>> sorted;
    // Names are compared after lower-casing, so "Host" and "host" merge into one signed header.
    for (const auto &[name, value] : headers) {
        auto header = canonical_header(name, value);
        const auto same =
            std::find_if(sorted.begin(), sorted.end(), [&](const auto &h) { return h.first == header.first; });
        if (same != sorted.end()) {
            same->second += "," + header.second;
        } else {
            sorted.push_back(std::move(header));
        }
    }
    // Header names are unique after the merge, so the sort only orders them by name.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string canonical_headers;
    std::string signed_headers;
    for (const auto &[name, value] : sorted) {
        canonical_headers += name + ":" + value + "\n";
        signed_headers += (signed_headers.empty() ? "" : ";") + name;
    }
    std::string canonical_request;
    canonical_request.append(method).append("\n").append(canonical_path).append("\n").append(canonical_query);
    // Each canonical header already ends in "\n", so this extra newline leaves the blank line that
    // the canonical request puts before the signed header list.
    canonical_request.append("\n").append(canonical_headers).append("\n").append(signed_headers).append("\n");
    canonical_request.append(payload_hash);

    // amz_date is expected in the form that amz_date() gives, with YYYYMMDD first; substr clamps a
    // shorter text instead of throwing.
    const std::string_view day = amz_date.substr(0, 8);
    std::string scope;
    scope.append(day).append("/").append(region).append("/").append(service).append("/aws4_request");
    std::string to_sign = "AWS4-HMAC-SHA256\n";
    to_sign.append(amz_date).append("\n").append(scope).append("\n").append(sha256_hex(canonical_request));

    // The signing key is chained: "AWS4" plus the secret keys the HMAC of the day, that result
    // keys the region, then the service, then "aws4_request".
    std::string key = "AWS4";
    key.append(secret_access_key);
    key = hmac_sha256(key, day);
    key = hmac_sha256(key, region);
    key = hmac_sha256(key, service);
    key = hmac_sha256(key, "aws4_request");
    const std::string signature = hmac_sha256(key, to_sign);
    // The signature is a 32-byte SHA-256 HMAC, which matches the DIGEST_SIZE bytes that
    // digest_to_hex reads.
    const std::string signature_hex = digest_to_hex(reinterpret_cast<const uint8_t *>(signature.data()));
    std::string out = "AWS4-HMAC-SHA256 Credential=";
    out.append(access_key_id).append("/").append(scope);
    out.append(", SignedHeaders=").append(signed_headers).append(", Signature=").append(signature_hex);
    return out;
}

// Only the five named entities and numeric references are decoded; "&#x41;" and "&#65;" both give
// "A". An unknown entity, or an '&' with no ';' after it, is copied unchanged.
std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() > 1 && entity[0] == '#') {
            // stoul throws when there are no digits, as in "&#x;", or on overflow, and the
            // reference is then copied as it is. append_utf8 turns values that are not scalar
            // values into U+FFFD.
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const std::string digits(entity.substr(hex ? 2 : 1));
            try {
                append_utf8(out, static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
            } catch (const std::exception &) {
                out += text.substr(i, end - i + 1);
            }
        } else {
            out += text.substr(i, end - i + 1);
        }
        // The loop's ++i then moves past the ';'.
        i = end;
    }
    return out;
}

} // namespace zelvane
