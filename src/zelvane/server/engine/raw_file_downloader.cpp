// Download passes over libcurl's multi interface, with MD5 checks on background tasks.
#include "zelvane/server/engine/raw_file_downloader.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/cloud/cloud_http_client.h"
#include "zelvane/server/engine/download_stage_host.h"
#include "zelvane/server/engine/local_raw_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace zelvane {
namespace fs = std::filesystem;

namespace {

// Per-host cap for CURLMOPT_MAX_HOST_CONNECTIONS. The total cap comes from download_many's
// argument, which download_files sets to 1.
constexpr long MAX_CONNECTIONS_PER_HOST = 6;
// A redirect chain longer than this ends the transfer with a curl error.
constexpr long MAX_REDIRECTS = 10;
// TCP keepalive probes start after 30 s of silence and repeat every 15 s while a long transfer
// waits on a quiet connection.
constexpr long KEEPALIVE_IDLE_S = 30;
constexpr long KEEPALIVE_INTERVAL_S = 15;
// Urls shorter than the archive servers' host-name suffix cannot name one of them.
constexpr size_t ARCHIVE_URL_MIN_LENGTH = 17;
// Returned by download_many when the multi handle cannot be made, or when a poll or a perform
// fails.
constexpr int PASS_FAILED = 4;
// A large receive buffer: raw files are gigabytes, and fewer, larger writes keep up with fast links.
constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A text from outside, fit for a log line or an error message: control characters become '?'.
std::string printable(std::string text) {
    // For example "a\nb" becomes "a?b", so a text from a catalogue cannot split a log line.
    std::replace_if(text.begin(), text.end(), is_control, '?');
    return text;
}

// Markdown text that shows `text` literally.
std::string markdown_escape(const std::string &text) {
    std::string out;
    for (const char c : printable(text)) {
        // Each listed Markdown punctuation character gets a backslash before it; for example
        // "file_1.raw" becomes "file\_1.raw".
        if (std::string_view("\\`*_[]()<>#!|{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Only the text side is lowered, so the prefix must already be lower case, as both callers give
// it.
bool starts_with_ignoring_case(const std::string &text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// A Markdown link, only to an http or https address without spaces or control characters; anything else is shown
// as plain text, so that a catalogue entry cannot make the message open another kind of target.
std::string markdown_link(const std::string &text, const std::string &target) {
    const bool web = starts_with_ignoring_case(target, "http://") || starts_with_ignoring_case(target, "https://");
    const bool clean = std::none_of(target.begin(), target.end(), [](char c) { return c == ' ' || is_control(c); });
    if (!web || !clean) {
        return markdown_escape(text);
    }
    std::string encoded;
    for (const char c : target) {
        if (c == '(' || c == ')' || c == '<' || c == '>') {
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            encoded += c;
        }
    }
    return "[" + markdown_escape(text) + "](" + encoded + ")";
}

// Throws std::filesystem::filesystem_error when the size cannot be read, as for a missing file.
int64_t file_size_of(const std::string &path) {
    return static_cast<int64_t>(fs::file_size(path));
}

} // namespace

// governance_ is given the members settings_ and logger_, not the moved-from arguments. heartbeat_
// captures this to read the live total rate and to pass stop requests on to the host.
RawFileDownloader::RawFileDownloader(DownloadStageHost &host, std::shared_ptr<AnonAwsAuthenticator> login,
                                     std::string instance_id, DownloadSettings settings,
                                     std::shared_ptr<spdlog::logger> logger)
    : host_(host), settings_(std::move(settings)), logger_(std::move(logger)),
      governance_(std::move(login), settings_, std::move(instance_id), logger_),
      heartbeat_(
          governance_, [this] { return total_download_rate(); },
          [this](StopReason reason) { host_.request_stop(reason); }, settings_.heartbeat_period, logger_) {}

// The heartbeat stops first, so its callbacks (which lock list_mutex_ and call the host) no longer
// run while transfers and the multi handle are torn down.
RawFileDownloader::~RawFileDownloader() {
    heartbeat_.stop();
    end_transfers();
}

void RawFileDownloader::set_downloads_dir(fs::path dir) {
    downloads_dir_ = std::move(dir);
}

// raw_file_name throws std::invalid_argument for a link with no usable name, so a bad link ends
// download_files before any request is stored.
fs::path RawFileDownloader::download_path(const std::string &url) const {
    return downloads_dir_ / raw_file_name(url);
}

uint64_t RawFileDownloader::links_hash() const {
    return links_hash_.load();
}

int64_t RawFileDownloader::file_count() const {
    return file_count_.load();
}

// Cleared under list_mutex_ because the heartbeat reads transfers_ through total_download_rate.
void RawFileDownloader::reset_download_progress() {
    std::lock_guard lock(list_mutex_);
    requests_.clear();
    transfers_.clear();
    results_.clear();
    links_hash_ = 0;
    file_count_ = 0;
}

// Files found complete on disk never enter transfers_, so they add nothing to the total rate.
double RawFileDownloader::total_download_rate() const {
    std::lock_guard lock(list_mutex_);
    double total = 0.0;
    for (const auto &transfer : transfers_) {
        total += transfer->rate;
    }
    return total;
}

// Numbers files from 1 in set order. The requests, link hash and count are stored together under
// the lock, and only then is the governance told that the job begins.
int RawFileDownloader::download_files(const ODAFileSet &files) {
    reset_download_progress();
    std::vector<DownloadRequest> requests;
    int64_t number = 1;
    for (const auto &file : files) {
        requests.push_back(DownloadRequest{file->download_link, download_path(file->download_link).string(),
                                           static_cast<int64_t>(file->size_bytes), file->md5_sum, number++});
    }
    const uint64_t hash = hash_download_links(files);
    {
        std::lock_guard lock(list_mutex_);
        requests_ = std::move(requests);
        links_hash_ = hash;
        file_count_ = static_cast<int64_t>(files.size());
    }
    governance_.begin_job(hash);

    int result = OTHER_STOP;
    // Each pass works through every request again. Files already complete on disk are only hashed,
    // and the loop ends early on a stop or when all files verify; otherwise the last pass's result
    // is returned.
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        result = download_many(1);
        const StopReason reason = host_.stop_reason();
        // The stop reason is checked before the pass result, so a pass cut short maps to the
        // reason's own result rather than a file state.
        if (reason != StopReason::CONTINUE) {
            host_.clear_running();
            logger_->info("Download stopped");
            switch (reason) {
            case StopReason::LOW_DISK_SPACE:
                // Thrown, as in LocalRawFiles::fetch, so the caller treats low disk space as an
                // error.
                throw std::runtime_error("low disk space during download");
            case StopReason::USER_REQUEST:
            case StopReason::ENGINE_DESTRUCT:
                return STOPPED;
            case StopReason::PREVENT_SWITCH:
                return PREVENTED;
            case StopReason::THROTTLE_SWITCH:
                return THROTTLED;
            default:
                return OTHER_STOP;
            }
        }
        if (result == ALL_VERIFIED) {
            return ALL_VERIFIED;
        }
    }
    host_.clear_running();
    return result;
}

// One pass: a fresh multi handle, up to max_transfers transfers started from the queue, then a
// loop that takes completions and finished MD5 tasks. The loop runs until the queue and the active
// list are both empty, a stop arrives or libcurl fails; the results are then checked and reduced
// to one code.
int RawFileDownloader::download_many(int max_transfers) {
    logger_->debug("Setup download");
    host_.set_stage(JobStage::DOWNLOAD);
    {
        std::lock_guard lock(list_mutex_);
        results_.clear();
    }
    // Each pass starts its problem list anew. The host's message is replaced only when the next
    // problem is told.
    pass_problems_.clear();
    heartbeat_.start();
    ensure_curl_initialized();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        logger_->error("Failed to initialized downloader");
        heartbeat_.stop();
        return PASS_FAILED;
    }

    int pass_result = -1;
    try {
        // The total-connection cap limits parallel transfers, and multiplexing lets HTTP/2 streams
        // share a connection.
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_transfers));
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, MAX_CONNECTIONS_PER_HOST);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));

        // Every pass starts from the whole request list. make_transfer turns files already
        // complete on disk into MD5 checks only.
        queue_.assign(requests_.begin(), requests_.end());
        for (int i = 0; i < max_transfers && !queue_.empty(); ++i) {
            make_transfer();
        }
        int running = 0;
        // A first perform starts the added transfers before the loop polls.
        curl_multi_perform(multi_, &running);
        const int poll_ms = static_cast<int>(settings_.poll_interval.count());
        // Loop on our own lists rather than libcurl's count, so that a transfer started while a completion is handled
        // counts as running at once. Completions are taken at the top of each turn, so a transfer that ended in the
        // last perform never waits for a poll.
        while (true) {
            poll_md5_tasks();
            if (host_.stop_reason() != StopReason::CONTINUE) {
                logger_->info("Download stopped inside download_many loop");
                pass_result = STOPPED;
                break;
            }
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    complete_transfer(message->easy_handle, message->data.result);
                }
            }
            // With nothing active, one more request is tried. The pass ends only when the queue is
            // empty or make_transfer has gone through every remaining request without setting one
            // up.
            if (transfers_.empty()) {
                if (queue_.empty() || !make_transfer()) {
                    break;
                }
            }
            // Waits at most poll_interval for socket activity, so stops and finished MD5 tasks are
            // seen at least that often.
            const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, poll_ms, nullptr);
            if (polled != CURLM_OK) {
                logger_->error("curl_multi_poll: {}", curl_multi_strerror(polled));
                pass_result = PASS_FAILED;
                break;
            }
            const CURLMcode performed = curl_multi_perform(multi_, &running);
            if (performed != CURLM_OK) {
                logger_->error("curl_multi_perform: {}", curl_multi_strerror(performed));
                pass_result = PASS_FAILED;
                break;
            }
        }
    } catch (...) {
        // Leave nothing behind: handles, files and the heartbeat go before the error does.
        end_transfers();
        heartbeat_.stop();
        throw;
    }
    logger_->debug("Exited still_running download loop");
    end_transfers();
    heartbeat_.stop();
    // Waits for the MD5 tasks still running and sets the state of each pending file, also after a
    // stop or a libcurl failure.
    check_results();

    // A stop or libcurl failure takes precedence over the file states.
    if (pass_result != -1) {
        logger_->debug("state != DownloadFileState::UNKNOWN. Returning");
        return pass_result;
    }
    logger_->debug("Determining download result states");
    std::lock_guard lock(list_mutex_);
    // The first result that is not SUCCEEDED decides, returned as its state's number. For example,
    // a CURL_FAILED file ahead of an MD5_MISMATCH file gives CURL_FAILED.
    for (const auto &result : results_) {
        if (result.state != DownloadFileState::SUCCEEDED) {
            return static_cast<int>(result.state);
        }
    }
    // With every result a success, ALL_VERIFIED needs a result for every file. A request that got
    // no transfer leaves the count short, the pass returns 0 and download_files tries again.
    return static_cast<int64_t>(results_.size()) == file_count_.load() ? ALL_VERIFIED : 0;
}

// Called after each pass and from the destructor. A second call finds the lists empty and multi_
// null, so only the log lines run.
void RawFileDownloader::end_transfers() {
    for (const auto &transfer : transfers_) {
        logger_->debug("Cleaning up active download {}", transfer->index);
        transfer->release(multi_);
    }
    logger_->debug("Clearing {} active downloads", transfers_.size());
    {
        std::lock_guard lock(list_mutex_);
        transfers_.clear();
    }
    queue_.clear();
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
}

// Appended under list_mutex_, as are the other changes to the shared lists.
void RawFileDownloader::add_result(DownloadFile result) {
    std::lock_guard lock(list_mutex_);
    results_.push_back(std::move(result));
}

// The task captures path by value and also captures this. check_results waits for every task still
// pending at the end of a pass.
std::future<std::string> RawFileDownloader::start_md5_task(const std::string &path) {
    // A stop ends the reading early: a raw file of many gigabytes takes seconds to check.
    return std::async(std::launch::async, [this, path] {
        return md5_file_hex(path, nullptr, 0, [this] { return host_.stop_reason() != StopReason::CONTINUE; });
    });
}

// With wait false, the caller has already seen the future ready. get() leaves the future invalid,
// so later polls and check_results do not take this sum twice.
void RawFileDownloader::take_md5(size_t result_index, bool wait) {
    DownloadFile &result = results_[result_index];
    if (wait) {
        result.md5_task.wait();
    }
    std::string md5;
    try {
        md5 = result.md5_task.get();
    } catch (const std::exception &e) {
        // An unreadable file keeps an empty sum and so fails the check.
        logger_->error("MD5 sum of {} could not be computed: {}", result.path, e.what());
    }
    // 100 marks the check as finished, whether or not a sum came out.
    std::lock_guard lock(list_mutex_);
    result.md5_result = std::move(md5);
    result.md5_percent = 100.0;
}

void RawFileDownloader::poll_md5_tasks() {
    // Each pending task is polled for up to 1 ms per loop turn, so many finished files add at most
    // that much each.
    for (size_t i = 0; i < results_.size(); ++i) {
        auto &task = results_[i].md5_task;
        if (task.valid() && task.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            take_md5(i, false);
        }
    }
}

bool RawFileDownloader::make_transfer() {
    while (!queue_.empty()) {
        // A copy, because the request is popped from the queue while it is still in use below.
        const DownloadRequest request = queue_.front();
        std::error_code error;
        const auto status = fs::status(request.path, error);
        // A missing file is expected. Any other status error throws out of the pass, which
        // download_many cleans up before rethrowing.
        if (error && status.type() != fs::file_type::not_found) {
            throw fs::filesystem_error("status", request.path, error);
        }
        // A file that already has the catalogue's size is not fetched again; it goes straight to
        // an MD5 task, whether it came from an earlier pass or an earlier job.
        if (fs::is_regular_file(status) && file_size_of(request.path) == request.size) {
            logger_->debug("{} already downloaded. Check its md5 sum...", request.index);
            DownloadFile result(request);
            result.percent = 100.0;
            result.rate = 0.0;
            result.md5_percent = 1.0;
            result.md5_task = start_md5_task(request.path);
            add_result(std::move(result));
            queue_.pop_front();
            continue;
        }
        logger_->debug("Make transfer for {}", request.index);
        // setup_transfer decides the range and the resume point from what is on disk.
        auto transfer = setup_transfer(request);
        queue_.pop_front();
        // At most one transfer is started per call; the function returns as soon as one is
        // running.
        if (transfer) {
            logger_->debug("Start transfer for {}", request.index);
            curl_multi_add_handle(multi_, transfer->easy);
            std::lock_guard lock(list_mutex_);
            transfers_.push_back(std::move(transfer));
            return true;
        }
        // No transfer: the file gets no result in this pass, and the next request is tried at once.
    }
    return false;
}

// A substring search, so the suffix may appear anywhere in the url.
bool RawFileDownloader::is_archive_server(const std::string &url) const {
    const std::string &suffix = settings_.archive_host_suffix;
    return !suffix.empty() && url.size() >= ARCHIVE_URL_MIN_LENGTH && url.find(suffix) != std::string::npos;
}

// Chooses what to fetch from what is on disk. On an archive server, a missing file or one shorter
// than HEAD_SIZE is rewritten from byte 0 up to HEAD_SIZE, and a longer one resumes from its size.
// Elsewhere a non-empty file resumes and an empty or missing one is fetched whole.
std::unique_ptr<DownloadTransfer> RawFileDownloader::setup_transfer(const DownloadRequest &request) {
    auto transfer = std::make_unique<DownloadTransfer>(request);
    const bool archive = is_archive_server(request.url);
    bool append = false;
    int64_t resume_offset = 0;
    std::error_code error;
    const bool exists = fs::exists(request.path, error);
    if (!error && exists) {
        const auto size = static_cast<int64_t>(fs::file_size(request.path, error));
        if (!error) {
            if (archive && size < HEAD_SIZE) {
                transfer->end_byte = HEAD_SIZE; // the head is fetched again
            } else if (archive) {
                transfer->start_byte = size;
                append = true;
                resume_offset = size;
            } else if (size > 0) {
                append = true;
                resume_offset = size;
            }
        }
    } else if (!error && archive) {
        // With no file yet on an archive server, only the head comes first; complete_transfer
        // queues the rest once the head is whole.
        transfer->end_byte = HEAD_SIZE;
    }

    // "e": the descriptor is not inherited by programs the Engine starts.
    transfer->file = std::fopen(request.path.c_str(), append ? "abe" : "wbe");
    if (transfer->file == nullptr) {
        logger_->error("Unable to fopen {}: {}", request.path, std::system_category().message(errno));
        return nullptr;
    }
    // The byte count and the MD5 follower both start at the resume offset, which covers the bytes
    // already on disk.
    transfer->file_bytes = resume_offset;
    transfer->md5_follower = std::make_unique<FileMd5Follower>(request.path, resume_offset);
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) {
        logger_->error("curl_easy_init failed");
        return nullptr;
    }
    transfer->start_time = std::chrono::steady_clock::now();

    CURL *easy = transfer->easy;
    CURLcode set = CURLE_OK;
    // Once an option fails, the rest are skipped and the first failing code is kept, so a single
    // check after the list reports it.
    const auto option = [&](CURLoption name, auto value) {
        if (set == CURLE_OK) {
            set = curl_easy_setopt(easy, name, value);
        }
    };
    option(CURLOPT_URL, request.url.c_str());
    option(CURLOPT_WRITEFUNCTION, &curl_write_cb);
    // The raw pointer given to the callbacks stays valid because the transfer stays on the heap;
    // the unique_ptr owning it is only moved, never the object.
    option(CURLOPT_WRITEDATA, static_cast<void *>(transfer.get()));
    // Only web transfers, also after a redirect: a catalogue link must not reach files or other protocols.
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    option(CURLOPT_FOLLOWLOCATION, 1L);
    option(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // 0 turns progress callbacks on, so curl_xferinfo_cb runs.
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &curl_xferinfo_cb);
    option(CURLOPT_XFERINFODATA, static_cast<void *>(transfer.get()));
    option(CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_s);
    // A transfer below low_speed_limit bytes per second for low_speed_time_s seconds is aborted
    // with a curl error, which ends this file's transfer for the pass.
    option(CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_limit);
    option(CURLOPT_LOW_SPEED_TIME, settings_.low_speed_time_s);
    // Skips only the certificate revocation check on TLS backends that make one; peer and host
    // verification are set below.
    option(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    // Peers are always verified; a deployment may only add its own authorities.
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) {
        option(CURLOPT_CAINFO, settings_.ca_file.c_str());
    }
    // Asks for HTTP/2 over TLS and falls back to HTTP/1.1 when the server does not offer it; plain
    // http stays on HTTP/1.1.
    option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    option(CURLOPT_TCP_KEEPALIVE, 1L);
    option(CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    option(CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    // Keeps libcurl from using signals, which its timeouts would otherwise do in this
    // multi-threaded process.
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    // The buffer lives in the transfer, which stays alive until complete_transfer reads it.
    option(CURLOPT_ERRORBUFFER, transfer->error_buffer);

    // A start alone gives "s-", to the end of the file. start < end gives "s-(end-1)" because HTTP
    // ranges are inclusive, so a head from 0 to 1024 bytes asks for "0-1023". Both zero means the
    // whole file, and any other pair throws.
    std::string range;
    if (transfer->end_byte == 0 && transfer->start_byte > 0) {
        range = fmt::format("{}-", transfer->start_byte);
    } else if (transfer->start_byte < transfer->end_byte) {
        range = fmt::format("{}-{}", transfer->start_byte, transfer->end_byte - 1);
    } else if (transfer->start_byte != 0 || transfer->end_byte != 0) {
        throw std::runtime_error("Invalid start/end byte request");
    }
    if (!range.empty()) {
        option(CURLOPT_RANGE, range.c_str()); // libcurl keeps its own copy
    }
    // For a non-archive resume no range was built, so this option alone makes the request start
    // after the bytes on disk.
    if (resume_offset > 0) {
        option(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resume_offset));
        logger_->debug("Resuming {} from offset {} bytes", request.url, resume_offset);
    }
    if (set != CURLE_OK) {
        logger_->error("Unable to set up the transfer of {}: {}", request.url, curl_easy_strerror(set));
        return nullptr;
    }
    return transfer;
}

// Every target goes through markdown_link, so a url that is not web or holds spaces appears as
// escaped text instead of a link.
std::string RawFileDownloader::http_error_message(long http_code, const std::string &url) const {
    return fmt::format("A {} HTTP error occurred while downloading {}. If you would like to help us investigate "
                       "the issue, please tell us about it on our {}. You can also try to download the file "
                       "directly from the {}.",
                       http_code, markdown_link(url, url), markdown_link("community chat", settings_.community_link),
                       markdown_link("archive's search page", settings_.archive_search_link));
}

void RawFileDownloader::tell_problem(const std::string &message) {
    // Identical texts are kept once; for example, a size-mismatch text names no file, so two files
    // with the same sizes give one entry. The host's message is rewritten with the whole pass list
    // each time.
    if (std::find(pass_problems_.begin(), pass_problems_.end(), message) == pass_problems_.end()) {
        pass_problems_.push_back(message);
    }
    host_.set_error_message(fmt::format("{}", fmt::join(pass_problems_, "\n\n")));
}

// Builds the result of one finished easy handle and releases the handle. It then sorts the outcome
// into a finished head, a curl failure, a received body or an HTTP failure. Finally it erases the
// transfer and starts the next request.
void RawFileDownloader::complete_transfer(CURL *easy, CURLcode code) {
    logger_->debug("downloaded ended for a transfer");
    const auto found = std::find_if(transfers_.begin(), transfers_.end(),
                                    [easy](const auto &transfer) { return transfer->easy == easy; });
    // A handle not in the active list is ignored.
    if (found == transfers_.end()) {
        return;
    }
    DownloadTransfer &transfer = **found;
    logger_->debug("downloaded ended for {}", transfer.index);
    transfer.update_rates();

    // The request is rebuilt from the transfer before release, because the erase below destroys
    // the transfer.
    const DownloadRequest request{transfer.url, transfer.path, transfer.size, transfer.md5, transfer.index};
    DownloadFile result(request);
    result.rate = transfer.rate;
    result.percent = transfer.percent;
    result.curl_code = static_cast<int32_t>(code);
    long http_code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &http_code);
    result.http_code = static_cast<int32_t>(http_code);
    if (code != CURLE_OK && transfer.error_buffer[0] != '\0') {
        result.error_text = transfer.error_buffer;
    }
    const int64_t end_byte = transfer.end_byte;
    // The follower is moved out before release so that it outlives the transfer and can be
    // finished below.
    std::unique_ptr<FileMd5Follower> md5_follower = std::move(transfer.md5_follower);
    transfer.release(multi_);

    // A head is recognised by a 206 answer from an archive url whose request ended at HEAD_SIZE;
    // only then is the file queued again.
    const bool head = code == CURLE_OK && http_code == 206 && is_archive_server(request.url) && end_byte == HEAD_SIZE;
    // Read from disk, so it counts bytes kept from earlier runs as well as this transfer's.
    const int64_t size = file_size_of(request.path);
    if (head) {
        if (size == HEAD_SIZE) {
            logger_->debug("Head was successfully transferred for {}", request.index);
            // Queued at the back. make_transfer then finds the file short, and setup_transfer
            // resumes it from HEAD_SIZE, unless the catalogue size is exactly HEAD_SIZE; in that
            // case the file goes to the MD5 check.
            queue_.push_back(request);
        } else {
            logger_->debug("Head attempted to transfer, but failed for {}", request.index);
            // Added without an MD5 task, so check_results finds no sum and fails it.
            add_result(std::move(result));
        }
    } else if (code != CURLE_OK) {
        logger_->error("Download failed: Curl error {}. Only {} of {} bytes downloaded.", curl_easy_strerror(code),
                       size, request.size);
        if (code == CURLE_RANGE_ERROR) {
            // The server sends whole files only: a partial file could never be completed from it, so it goes and
            // the next pass fetches the file whole.
            std::error_code error;
            fs::remove(request.path, error);
            logger_->info("The server of {} does not resume downloads; removed the partial file {}", request.url,
                          request.path);
        }
        // A curl failure reaches only the log; no problem is told to the host.
        result.state = DownloadFileState::CURL_FAILED;
        add_result(std::move(result));
    } else if (http_code == 200 || http_code == 206) {
        // Compared with the catalogue size, so a short or long body is a SIZE_MISMATCH even on
        // 200.
        if (size == request.size) {
            // The sum has followed the file while it arrived; it is ready soon after the last byte.
            result.md5_percent = 1.0;
            result.md5_task = md5_follower->finish(size);
        } else {
            logger_->warn("Unexpected number of bytes downloaded: {} vs {}", size, request.size);
            result.state = DownloadFileState::SIZE_MISMATCH;
            tell_problem(
                fmt::format("The download claimed to be successful, but had an unexpected size of {} vs {} bytes", size,
                            request.size));
        }
        add_result(std::move(result));
    } else {
        // Any other HTTP code, such as 404, removes the file, including bytes kept from before, so
        // a later attempt fetches it whole.
        std::error_code error;
        fs::remove(request.path, error);
        if (!error) {
            logger_->info("Download failed. Removed file: {}", request.path);
        } else {
            logger_->info("Download failed, and unable to remove file: {}", error.message());
        }
        logger_->error("Downloaded failed with code {}. Only {} byte downloaded.", http_code, size);
        result.state = DownloadFileState::HTTP_FAILED;
        tell_problem(http_error_message(http_code, request.url));
        add_result(std::move(result));
    }

    {
        std::lock_guard lock(list_mutex_);
        // Erased last, after every use of transfer, since the erase destroys it.
        transfers_.erase(std::find_if(transfers_.begin(), transfers_.end(),
                                      [&transfer](const auto &entry) { return entry.get() == &transfer; }));
    }
    // Starts a queued request in place of the finished one. A head queued just above waits behind
    // the requests already in the queue.
    make_transfer();
}

// Results already given another state are left alone. Pending ones wait for their MD5 task and are
// then judged.
void RawFileDownloader::check_results() {
    for (size_t i = 0; i < results_.size(); ++i) {
        DownloadFile &result = results_[i];
        logger_->debug("Checking result {}", result.index);
        if (result.state != DownloadFileState::UNKNOWN) {
            continue;
        }
        logger_->debug("result {} in unknown state", result.index);
        if (!result.md5_task.valid()) {
            logger_->debug("md5 future not valid");
        } else {
            logger_->debug("Waiting for md5 for {}", result.index);
            take_md5(i, true);
        }
        if (result.md5_result.empty() && host_.stop_reason() != StopReason::CONTINUE) {
            // A check cut short by the stop says nothing of the file: the next pass checks it again.
            logger_->debug("MD5 check of {} ended by the stop", result.index);
            continue;
        }
        const int64_t size = file_size_of(result.path);
        // Compared as texts: a catalogue sum in upper case never matches. A file whose sum was never computed (a head
        // that came short) is never a success, also when the catalogue has no sum. A sum is computed only for a file
        // of the catalogue's size, so without a published sum that size is all there is to check.
        const bool hashed = !result.md5_result.empty();
        // For example, a catalogue entry without a sum, whose file has the listed size and was
        // hashed, succeeds on its size alone.
        const bool unpublished = result.md5.empty() && hashed && size == result.size;
        if (unpublished) {
            logger_->warn("{} has no published MD5 sum; accepted on its size of {} bytes", result.url, size);
        }
        if ((hashed && result.md5_result == result.md5) || unpublished) {
            logger_->info("Download succeeded");
            std::lock_guard lock(list_mutex_);
            result.state = DownloadFileState::SUCCEEDED;
        } else {
            logger_->error("MD5 sum mismatch: {} vs {} for file {}", result.md5_result, result.md5, result.url);
            {
                std::lock_guard lock(list_mutex_);
                result.state = DownloadFileState::MD5_MISMATCH;
            }
            tell_problem(fmt::format("The download claimed to be successful, but {} had an unexpected MD5 "
                                     "sum: {} vs {}. You can try to download it again.",
                                     result.url, result.md5_result, result.md5));
        }
        logger_->debug("Notify download complete for {}", result.index);
        // Every result judged here is reported, success or mismatch. Results that failed earlier
        // on curl, HTTP or size are not reported, nor are checks cut short by a stop.
        governance_.send_download_summary(result.url, result.curl_code, result.http_code, size, result.size,
                                          result.md5_result, result.md5);
    }
}

} // namespace zelvane
