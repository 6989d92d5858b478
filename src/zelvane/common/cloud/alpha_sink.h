// The log-upload sink: keeps the last log lines and, when an error is logged while the anonymous cloud login is
// logged in, uploads them to the log bucket.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "zelvane/common/cloud/log_upload_worker.h"

namespace zelvane {

class AnonAwsAuthenticator;

// Sends one text as a log object when `authenticator` is logged in; otherwise, or without a storage client, the
// text is dropped. The outcome is not reported.
void upload_log_text(const std::shared_ptr<AnonAwsAuthenticator> &authenticator, const std::string &text);

// "logs/zelvane/{version}/{%Y%m%d_%H%M%S UTC}-{uuid}.txt"; empty when the time cannot be converted.
std::string log_object_key();

template <typename Mutex> class alpha_sink : public spdlog::sinks::base_sink<Mutex> {
public:
    // Holds the login only weakly: the login's own loggers carry this sink, and a strong share would keep the
    // two alive for ever. Uploads happen while someone else (the backend, the Engine) holds the login.
    explicit alpha_sink(const std::shared_ptr<AnonAwsAuthenticator> &authenticator)
        : authenticator(authenticator), uploader(LogUploadWorker::shared()) {}

    static void upload(const std::shared_ptr<AnonAwsAuthenticator> &login, const std::string &text) {
        upload_log_text(login, text);
    }

    std::size_t queued_lines() {
        std::lock_guard lock(this->mutex_);
        return lines.size();
    }

    // The worker that sends this sink's uploads.
    const std::shared_ptr<LogUploadWorker> &upload_worker() const { return uploader; }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        spdlog::memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        std::lock_guard lock(mutex);
        lines.emplace_back(formatted.data(), formatted.size());
        if (lines.size() > max_lines) {
            lines.pop_front();
        }
        if (msg.level > spdlog::level::warn) {
            take_and_send();
        }
    }

    void flush_() override {
        std::lock_guard lock(mutex);
        take_and_send();
    }

private:
    // Empties the queue into one text and hands it to the worker; never waits for the network. The task takes its
    // own shares of the text and the login, so it outlives this sink if need be.
    void take_and_send() {
        std::string text;
        for (const auto &line : lines) {
            text += line;
        }
        lines.clear();
        auto login = authenticator.lock();
        if (!login) {
            return;
        }
        uploader->submit([login = std::move(login), text = std::move(text)] { upload(login, text); });
    }

    const std::uint64_t max_lines = 100;
    std::mutex mutex;
    std::deque<std::string> lines;
    std::weak_ptr<AnonAwsAuthenticator> authenticator;
    std::shared_ptr<LogUploadWorker> uploader;
};

using alpha_sink_mt = alpha_sink<std::mutex>;

// Makes one upload sink for the login at level debug, appends it to every named logger (safely while other
// threads log) and sets `alpha_logging_flag`. Throws "Logger {} not found" for a listed name without a logger,
// leaving the flag as it was.
std::shared_ptr<alpha_sink_mt> add_alpha_sink(const std::shared_ptr<AnonAwsAuthenticator> &authenticator);

} // namespace zelvane
