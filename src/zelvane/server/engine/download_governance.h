// What governs archive downloads from outside: the remote switch object and the remote throttle function, with the
// messages the throttle receives ("active", "inactive", "summary").
#pragma once

#include "zelvane/server/engine/download_settings.h"
#include "zelvane/server/engine/open_data_archive_file.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class AnonAwsAuthenticator;

// 64-bit FNV-1a over the download links of the files, concatenated in the set's order.
uint64_t hash_download_links(const ODAFileSet &files);
// The text between an optional http:// or https:// and the next '/'; empty when nothing matches.
std::string url_host(const std::string &url);

// The throttle's messages as indented JSON, keys in the order the function expects.
std::string throttle_active_message(const std::string &id, double download_rate);
std::string throttle_inactive_message(const std::string &id, double download_rate);
std::string throttle_summary_message(const std::string &id, const std::string &url, int32_t curl_code,
                                     int32_t http_code, int64_t local_size, int64_t catalogue_size,
                                     const std::string &md5, const std::string &catalogue_md5);

// The cloud side of the download stage, through the clients of the anonymous login. Without a login, or when the
// login hands out no client, there is nobody to ask: the switch, the throttle and the messages are skipped with one
// warning per job and downloads go on (work with local resources only).
// check_download_switch, query_throttle and send_inactive run on the heartbeat thread, send_download_summary on the
// job thread; begin_job only while no pass runs.
class DownloadGovernance {
public:
    // `instance_id` names this run of the program (the configuration record's instance uuid).
    DownloadGovernance(std::shared_ptr<AnonAwsAuthenticator> login, DownloadSettings settings, std::string instance_id,
                       std::shared_ptr<spdlog::logger> logger);

    // The message id of a job: "{instance id}-{links hash}"; also re-arms the one warning about a missing client.
    void begin_job(uint64_t links_hash);
    std::string message_id() const;

    // True when downloads are not allowed.
    bool check_download_switch();
    // Sends "active"; true when the download has to stop.
    bool query_throttle(double download_rate);
    // Sends "inactive"; the reply only produces log lines.
    void send_inactive(double download_rate);
    // Sends "summary" for one MD5-checked file; failures are only logged.
    void send_download_summary(const std::string &url, int32_t curl_code, int32_t http_code, int64_t local_size,
                               int64_t catalogue_size, const std::string &md5, const std::string &catalogue_md5);

private:
    // The result of one invocation: whether it was sent and the reply followed the rules for success.
    enum class Reply { SKIPPED, SUCCESS, REFUSED };
    Reply invoke(const std::string &payload, bool read_reply_after_failure);
    // Logs the reply rules' lines; true only for "status": "success".
    bool read_reply(const std::string &payload);
    void warn_no_client(const char *what);

    const std::shared_ptr<AnonAwsAuthenticator> login_;
    const DownloadSettings settings_;
    const std::string instance_id_;
    const std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex mutex_;
    std::string message_id_;
    std::atomic<bool> warned_{false};
};

} // namespace zelvane
