// The recording loopback HTTP server of the tests.
#include "support/stub_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace zelvane::test {
namespace {

// The unsigned char parameter keeps tolower defined for bytes above 127; only ASCII letters
// change.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs from both ends and a carriage return from the end; text that is all
// blanks gives "".
std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. Any error or zero return gives false.
bool send_all(int socket, const std::string &data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives the reason phrase for the status line; codes not listed get the generic "Status".
const char *reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

// Header names are compared without case and the first match wins; an absent header and an empty
// value both give "".
std::string StubRequest::header(const std::string &name) const {
    const std::string wanted = lower(name);
    for (const auto &[key, value] : headers) {
        if (lower(key) == wanted)
            return value;
    }
    return {};
}

StubHttpServer::StubHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("stub server: socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 on the loopback address lets the kernel pick a free port, read back below with
    // getsockname.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("stub server: bind/listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, after port_ and the listener are ready, since accept_loop uses both.
    acceptor_ = std::thread(&StubHttpServer::accept_loop, this);
}

// stopping_ is set under the mutex so a wait_stopping already inside wait_for cannot miss the
// wakeup. Every loop polls in 50 ms steps and checks the flag, so all threads end promptly.
StubHttpServer::~StubHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // The acceptor is joined first, so no connection thread is added after the swap below.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and joined outside it, because serve threads take the mutex
        // to record requests.
        threads.swap(connections_);
    }
    for (auto &thread : threads)
        thread.join();
    ::close(listener_);
}

std::string StubHttpServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void StubHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<StubRequest> StubHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t StubHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void StubHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Sends `bytes` bytes of 'z', cycling through one piece; `offset` is where a partial send stopped.
// Example: piece 4, bytes 10, first send takes 3, so offset becomes 3 and the next send is min(7,
// 4 - 3) = 1 byte.
void StubHttpServer::send_filler(int connection, unsigned long long bytes, std::size_t piece_bytes) {
    const std::string piece(std::max<std::size_t>(1, piece_bytes), 'z');
    std::size_t offset = 0;
    // Waits for room in short steps, so that a peer that stops reading never keeps the server from stopping.
    while (bytes > 0 && !stopping_) {
        // A 50 ms timeout or an interrupted poll loops back to check stopping_ again.
        pollfd waiting{connection, POLLOUT, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        // A peer that is gone or in error ends the filler quietly.
        if ((waiting.revents & (POLLERR | POLLHUP)) != 0)
            return;
        const auto wanted = static_cast<std::size_t>(std::min<unsigned long long>(bytes, piece.size() - offset));
        const ssize_t n = ::send(connection, piece.data() + offset, wanted, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full buffer or an interrupted send is retried after the next poll.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            return;
        bytes -= static_cast<unsigned long long>(n);
        offset = (offset + static_cast<std::size_t>(n)) % piece.size();
    }
}

// True when stopping_ is set within `timeout`, false on timeout: a sleep that stopping cuts short.
bool StubHttpServer::wait_stopping(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return stop_cv_.wait_for(lock, timeout, [this] { return stopping_.load(); });
}

// Each accepted connection gets its own serve thread, kept in connections_ until the destructor
// joins it; failed accepts are ignored.
void StubHttpServer::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        // Accepts without blocking for long only because poll just reported a pending connection.
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back(&StubHttpServer::serve, this, connection);
    }
}

// Serves at most one request per connection: reads the header and the body, records the request,
// asks the handler, answers with Connection: close and closes.
void StubHttpServer::serve(int connection) {
    std::string data;
    char buffer[16384];
    // Reads until `done` says enough arrived, the peer closes, or the server stops.
    const auto read_until = [&](const std::function<bool()> &done) {
        // Returns false when the peer closes, a read fails or the server stops. `data` keeps
        // everything received.
        while (!done()) {
            if (stopping_)
                return false;
            pollfd waiting{connection, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };

    while (true) {
        // The header ends at the first empty line.
        if (!read_until([&] { return data.find("\r\n\r\n") != std::string::npos; }))
            break;
        const auto header_end = data.find("\r\n\r\n");
        StubRequest request;
        std::size_t line_start = 0;
        bool first = true;
        std::size_t content_length = 0;
        // The first line is the request line: "GET /a?b=1 HTTP/1.1" gives method GET, path /a and
        // query b=1.
        while (line_start < header_end) {
            auto line_end = data.find("\r\n", line_start);
            const std::string line = data.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                first = false;
                const auto space1 = line.find(' ');
                const auto space2 = line.find(' ', space1 + 1);
                request.method = line.substr(0, space1);
                const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
                const auto question = target.find('?');
                request.path = target.substr(0, question);
                request.query = question == std::string::npos ? std::string() : target.substr(question + 1);
                continue;
            }
            const auto colon = line.find(':');
            // Header lines without a colon are skipped.
            if (colon == std::string::npos)
                continue;
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        // Without Content-Length the body is taken as empty.
        if (const std::string length = request.header("content-length"); !length.empty()) {
            content_length = std::stoul(length);
        }
        // Answers 100 Continue, so a client that waits for it sends its body.
        if (lower(request.header("expect")) == "100-continue") {
            send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        const std::size_t body_start = header_end + 4;
        // Waits until the whole body the header declared has arrived.
        if (!read_until([&] { return data.size() >= body_start + content_length; }))
            break;
        request.body = data.substr(body_start, content_length);
        data.erase(0, body_start + content_length);

        // The request is recorded and the handler copied under the lock; the handler then runs
        // outside it, so a slow handler holds up neither other connections nor requests().
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
        }
        // With no handler set, the default StubResponse is sent.
        const StubResponse response = handler ? handler(request) : StubResponse{};
        // hang: no answer at all; the connection stays open until the server stops or 5 minutes
        // pass.
        if (response.hang) {
            wait_stopping(std::chrono::minutes(5));
            break;
        }
        // close_without_answer closes the connection without sending a byte.
        if (response.close_without_answer)
            break;

        std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        bool has_length = false;
        for (const auto &[name, value] : response.headers) {
            if (lower(name) == "content-length")
                has_length = true;
            answer += name + ": " + value + "\r\n";
        }
        // Content-Length is added unless the handler gave one or the answer is close-delimited. It
        // counts the body plus the filler, e.g. a 10-byte body with 1000 filler bytes gives 1010.
        if (!has_length && !response.close_delimited)
            answer += "Content-Length: " + std::to_string(response.body.size() + response.filler_bytes) + "\r\n";
        // Every answer closes the connection; the loop ends after this one request.
        answer += "Connection: close\r\n\r\n";
        // stall_after >= 0 sends only that many body bytes and then keeps the connection open.
        const bool stall = response.stall_after >= 0;
        // HEAD gets the headers, the full length included, but no body.
        if (request.method != "HEAD") {
            answer += stall ? response.body.substr(0, static_cast<std::size_t>(response.stall_after)) : response.body;
        }
        // Filler follows the body only after a complete send, and never on a stall or a HEAD.
        if (send_all(connection, answer) && !stall && request.method != "HEAD")
            send_filler(connection, response.filler_bytes, response.filler_piece);
        // Only in this branch, with a positive trickle_every, does a stalled answer keep sending
        // bytes.
        if (stall && response.trickle_every.count() > 0) {
            // One byte now and then, for as long as the peer takes them: never silent, never done.
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            // Sends one space every trickle_every until the server stops, 5 minutes pass or the
            // peer stops taking them.
            while (!wait_stopping(response.trickle_every) && std::chrono::steady_clock::now() < until &&
                   send_all(connection, " ")) {
            }
        } else if (stall) {
            // Without trickle_every a stall stays silent until the server stops or 5 minutes pass.
            wait_stopping(std::chrono::minutes(5));
        }
        break;
    }
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
}

} // namespace zelvane::test
