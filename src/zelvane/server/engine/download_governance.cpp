// The remote switch, the remote throttle and the messages of the download stage.
#include "zelvane/server/engine/download_governance.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/lambda_client.h"
#include "zelvane/common/cloud/s3_client.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <regex>

namespace zelvane {
namespace {

// The switch's whole content must be exactly this long.
constexpr size_t SWITCH_VALUE_SIZE = 8;

using OrderedJson = nlohmann::ordered_json;

std::string readable(const OrderedJson &message) {
    // Indents by four spaces. ordered_json keeps keys in the order they were inserted.
    return message.dump(4);
}

} // namespace

uint64_t hash_download_links(const ODAFileSet &files) {
    // Each link continues the hash from the previous one. An empty set leaves the offset basis,
    // which the constructor uses before any job starts.
    uint64_t hash = FNV1A_64_OFFSET_BASIS;
    for (const auto &file : files) {
        hash = fnv1a_64(file->download_link, hash);
    }
    return hash;
}

std::string url_host(const std::string &url) {
    static const std::regex pattern("(https?://)?([^/]+)");
    std::smatch match;
    if (!std::regex_search(url, match, pattern)) {
        return {};
    }
    return match[2].str();
}

std::string throttle_active_message(const std::string &id, double download_rate) {
    OrderedJson message;
    message["id"] = id;
    message["type"] = "active";
    // Only the active message carries "restart", and it is always false.
    message["restart"] = false;
    message["download_rate"] = download_rate;
    return readable(message);
}

std::string throttle_inactive_message(const std::string &id, double download_rate) {
    OrderedJson message;
    message["id"] = id;
    message["type"] = "inactive";
    message["download_rate"] = download_rate;
    return readable(message);
}

std::string throttle_summary_message(const std::string &id, const std::string &url, int32_t curl_code,
                                     int32_t http_code, int64_t local_size, int64_t catalogue_size,
                                     const std::string &md5, const std::string &catalogue_md5) {
    OrderedJson message;
    message["id"] = id;
    message["type"] = "summary";
    message["host"] = url_host(url);
    message["url"] = url;
    message["curl_code"] = curl_code;
    message["http_code"] = http_code;
    // Local size minus catalogue size: a 990-byte file listed at 1000 bytes gives -10.
    message["bytes_delta"] = local_size - catalogue_size;
    // Empty when the sums agree, so the computed sum is sent only for a mismatch.
    message["md5"] = md5 == catalogue_md5 ? std::string() : md5;
    return readable(message);
}

DownloadGovernance::DownloadGovernance(std::shared_ptr<AnonAwsAuthenticator> login, DownloadSettings settings,
                                       std::string instance_id, std::shared_ptr<spdlog::logger> logger)
    : login_(std::move(login)), settings_(std::move(settings)), instance_id_(std::move(instance_id)),
      logger_(std::move(logger)) {
    // Gives the object a message id before the first begin_job, built from the hash of no links.
    begin_job(hash_download_links({}));
}

void DownloadGovernance::begin_job(uint64_t links_hash) {
    std::lock_guard lock(mutex_);
    // For instance id "abc" and links hash 42, the id is "abc-42". The lock pairs with
    // message_id(), which the heartbeat thread reads.
    message_id_ = fmt::format("{}-{}", instance_id_, links_hash);
    warned_ = false;
}

std::string DownloadGovernance::message_id() const {
    std::lock_guard lock(mutex_);
    return message_id_;
}

void DownloadGovernance::warn_no_client(const char *what) {
    // exchange lets only the first caller after begin_job log, even when the heartbeat and job
    // threads both find no client.
    if (!warned_.exchange(true)) {
        logger_->warn("No cloud client for the {}: the download switch, the throttle and the download messages are "
                      "skipped for this job",
                      what);
    }
}

bool DownloadGovernance::check_download_switch() {
    const auto s3 = login_ ? login_->get_s3_client() : nullptr;
    if (!s3) {
        warn_no_client("download switch");
        // With no client there is no switch to consult, so false lets downloads go on.
        return false;
    }
    const auto outcome = s3->get_object(login_->settings().catalogue_bucket, settings_.switch_object);
    if (!outcome.is_success()) {
        logger_->info("PREVENT_BTL_DOWNLOADS switch. Download not allowed");
        // A missing or unreadable switch object counts as a closed switch.
        return true;
    }
    const std::string &body = outcome.get_result().body;
    // The body must be exactly eight bytes long and equal the configured value. Anything else
    // blocks downloads.
    if (body.size() != SWITCH_VALUE_SIZE || body != settings_.switch_value) {
        logger_->error("ALLOW_BTL_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed");
        return true;
    }
    return false;
}

DownloadGovernance::Reply DownloadGovernance::invoke(const std::string &payload, bool read_reply_after_failure) {
    const auto lambda = login_ ? login_->get_lambda_client() : nullptr;
    if (!lambda) {
        warn_no_client("throttle function");
        // SKIPPED is not REFUSED, so a missing client never stops a download.
        return Reply::SKIPPED;
    }
    // Asks for the tail of the function's log and sends a JSON payload.
    const auto outcome = lambda->invoke(login_->settings().throttle_function, payload, "Tail", "application/json");
    if (!outcome.is_success()) {
        logger_->error("Failed to invoke Lambda function: {}", outcome.get_error().message);
        if (read_reply_after_failure) {
            // An empty payload fails to parse, so read_reply also logs its "no status" line.
            read_reply({});
        }
        // A failed call counts as a refusal: query_throttle then returns true and the download
        // stops.
        return Reply::REFUSED;
    }
    const std::string &reply = outcome.get_result().payload;
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    // Logs the reply in compact form when it parses as JSON, otherwise as received.
    logger_->debug("Response: {}", parsed.is_discarded() ? reply : parsed.dump());
    return read_reply(reply) ? Reply::SUCCESS : Reply::REFUSED;
}

bool DownloadGovernance::read_reply(const std::string &payload) {
    // Parses without exceptions: text that is not JSON becomes a discarded value, which is not an
    // object, so it falls into the "no status" branch.
    const auto reply = nlohmann::json::parse(payload, nullptr, false);
    const bool is_object = reply.is_object();
    if (!is_object || !reply.contains("status")) {
        logger_->error("Failed to get status from Lambda function: no status");
        return false;
    }
    const auto &status = reply["status"];
    if (!status.is_string()) {
        logger_->error("Failed to get status from Lambda function: status not string");
        return false;
    }
    if (status.get<std::string>() == "success") {
        return true;
    }
    // Any status other than "success", such as "denied", is a refusal. The message is logged when
    // it is present and is a string.
    if (!reply.contains("message")) {
        logger_->error("Failed to get message from Lambda function: no message");
    } else if (!reply["message"].is_string()) {
        logger_->error("Failed to get message from Lambda function: message not string");
    } else {
        logger_->error("Failed to get message from Lambda function: {}", reply["message"].get<std::string>());
    }
    return false;
}

bool DownloadGovernance::query_throttle(double download_rate) {
    const std::string message = throttle_active_message(message_id(), download_rate);
    logger_->debug("Throttling: {}", message);
    // True only for REFUSED, so a skipped call lets the download continue.
    return invoke(message, false) == Reply::REFUSED;
}

void DownloadGovernance::send_inactive(double download_rate) {
    const std::string message = throttle_inactive_message(message_id(), download_rate);
    logger_->debug("Sending download heartbeat: {}", message);
    // Passes true so a failed call also logs the missing status. The result is dropped.
    invoke(message, true);
}

void DownloadGovernance::send_download_summary(const std::string &url, int32_t curl_code, int32_t http_code,
                                               int64_t local_size, int64_t catalogue_size, const std::string &md5,
                                               const std::string &catalogue_md5) {
    const std::string message = throttle_summary_message(message_id(), url, curl_code, http_code, local_size,
                                                         catalogue_size, md5, catalogue_md5);
    logger_->debug("Summary: {}", message);
    // The result is dropped, so a refused summary only leaves log lines.
    invoke(message, false);
}

} // namespace zelvane
