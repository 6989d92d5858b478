// Cloud storage (S3 REST, path-style): whole and ranged reads, writes, metadata and listings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane/common/cloud/cloud_outcome.h"
#include "zelvane/common/cloud/cloud_settings.h"

namespace zelvane {

class CloudHttpClient;
class CredentialsProvider;

// What the storage service says about an object. User metadata names are lower case, without "x-amz-meta-".
struct S3ObjectInfo {
    std::uint64_t content_length = 0;
    std::string etag;
    std::string content_type;
    std::string last_modified;
    std::map<std::string, std::string> metadata;
};

struct S3Object {
    // 200 for a whole object, 206 for a range.
    long status = 0;
    std::string body;
    // "bytes a-b/total" of a ranged answer.
    std::string content_range;
    S3ObjectInfo info;
};

struct S3PutResult {
    std::string etag;
};

struct S3ListEntry {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;
    std::string last_modified;
};

struct S3ListResult {
    std::vector<S3ListEntry> objects;
    std::vector<std::string> common_prefixes;
    bool is_truncated = false;
    // Passed to the next call to read the following page.
    std::string next_continuation_token;
};

// The objects and prefixes of a listing answer's XML; nothing when it holds no ListBucketResult.
std::optional<S3ListResult> parse_s3_listing(std::string_view xml);

// Safe for concurrent calls from several threads.
class S3Client {
public:
    S3Client(const CloudSettings &settings, std::shared_ptr<CredentialsProvider> credentials,
             std::shared_ptr<std::atomic<bool>> cancel = {});
    ~S3Client();

    // `range` is the Range header value ("bytes=1000-1499", last byte included); empty reads the whole object. A
    // ranged read succeeds only with a 206 answer that starts at the first byte asked for and ends at or before the
    // last; reading stops at the first byte past the range, so a store that ignores Range (200 with the whole
    // object) or sends a body that does not end fails with "InvalidResponse", any other answer with "InvalidRange".
    CloudOutcome<S3Object> get_object(const std::string &bucket, const std::string &key,
                                      const std::string &range = {}) const;

    // The whole object handed to `on_data` piece by piece (large objects to disk); returning false aborts.
    CloudOutcome<S3ObjectInfo> get_object_streamed(const std::string &bucket, const std::string &key,
                                                   const std::function<bool(std::string_view)> &on_data) const;

    // `metadata` becomes "x-amz-meta-<name>" headers.
    CloudOutcome<S3PutResult> put_object(const std::string &bucket, const std::string &key, std::string body,
                                         const std::map<std::string, std::string> &metadata = {},
                                         const std::string &content_type = "application/octet-stream") const;

    CloudOutcome<S3ObjectInfo> head_object(const std::string &bucket, const std::string &key) const;

    // One page of keys in key order; `max_keys` 0 leaves the service's default (1000).
    CloudOutcome<S3ListResult> list_objects_v2(const std::string &bucket, const std::string &prefix = {},
                                               const std::string &continuation_token = {}, int max_keys = 0,
                                               const std::string &delimiter = {}) const;

private:
    std::string object_path(const std::string &bucket, const std::string &key) const;

    CloudSettings settings_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::unique_ptr<CloudHttpClient> http_;
};

} // namespace zelvane
