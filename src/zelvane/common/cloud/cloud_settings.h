// Where the cloud account lives: region, service endpoints, account names and time-outs.
// A value type: any thread, one writer at a time; every cloud client keeps its own copy.
#pragma once

#include <string>

namespace zelvane {

// Every value the cloud layer needs from outside, with the values of the public deployment as defaults, so that
// tests and other deployments point the same code at their own endpoints and names.
struct CloudSettings {
    std::string region = "us-east-1";

    // Base URLs of the services, scheme included; a path of the endpoint is kept in front of every request path.
    std::string s3_endpoint = "https://s3.us-east-1.amazonaws.com";
    std::string dynamodb_endpoint = "https://dynamodb.us-east-1.amazonaws.com";
    std::string cognito_endpoint = "https://cognito-identity.us-east-1.amazonaws.com";
    std::string lambda_endpoint = "https://lambda.us-east-1.amazonaws.com";

    // The anonymous identity pool of the cloud account.
    std::string account_id = "000000000000";
    std::string identity_pool_id = "us-east-1:00000000-0000-0000-0000-000000000000";

    // Buckets: collection index and data objects; tag objects; uploaded log lines; the archive catalogue and the
    // download switch.
    std::string data_bucket = "zelvane-collections";
    std::string tag_bucket = "zelvane-tags";
    std::string log_bucket = "zelvane-tags";
    std::string catalogue_bucket = "zelvane-catalogue";

    // The remote function that governs archive downloads.
    std::string throttle_function = "throttle_btl_download_func";

    long connect_timeout_ms = 1000;
    long request_timeout_ms = 3000;
    // Attempts per call, the first included; only failures that may pass (network, time-out, 5xx, throttling)
    // are tried again.
    int max_attempts = 3;
    // Temporary credentials are renewed this long before they expire.
    long credentials_refresh_margin_s = 300;
};

} // namespace zelvane
