// Uploading kept log lines, and attaching the upload sink to the named loggers.
#include "zelvane/common/cloud/alpha_sink.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/aws_encoding.h"
#include "zelvane/common/cloud/s3_client.h"

namespace zelvane {

// utc_compact_time gives nothing when the clock cannot be converted, and the empty key tells
// upload_log_text not to upload.
std::string log_object_key() {
    const auto time = utc_compact_time(std::chrono::system_clock::now());
    if (!time) {
        return {};
    }
    // The same first component in both programs, whatever the executable is called.
    return fmt::format("logs/{}/{}/{}-{}.txt", "zelvane", ZELVANE_VERSION, *time, new_uuid_text());
}

// When the sink calls this, it runs as a task on the upload worker rather than on the thread that
// logged.
void upload_log_text(const std::shared_ptr<AnonAwsAuthenticator> &authenticator, const std::string &text) {
    if (!authenticator || authenticator->get_login_state() != LOGGED_IN) {
        return;
    }
    const auto storage = authenticator->get_s3_client();
    if (!storage) {
        return;
    }
    const std::string key = log_object_key();
    if (key.empty()) {
        // The failure goes to the default logger when there is one; when that logger is null,
        // nothing is reported.
        if (auto fallback = spdlog::default_logger()) {
            fallback->critical("failed to get UTC time, can't flush logs to server");
        }
        return;
    }
    // The put's result is discarded, so a failed upload loses the text without a trace.
    storage->put_object(authenticator->settings().log_bucket, key, text, {}, "text/plain");
}

std::shared_ptr<alpha_sink_mt> add_alpha_sink(const std::shared_ptr<AnonAwsAuthenticator> &authenticator) {
    auto sink = std::make_shared<alpha_sink_mt>(authenticator);
    // The level is set before the sink is appended to any logger, so the first line it receives
    // from another thread is already filtered at debug.
    sink->set_level(spdlog::level::debug);
    append_sink_to_listed_loggers(sink);
    // This runs only after append_sink_to_listed_loggers returned; if that call throws, the flag
    // is never set.
    alpha_logging_flag.store(true);
    return sink;
}

} // namespace zelvane
