// A small HTTP/1.1 server on a free loopback port that records every request and answers through a handler:
// stands in for services the tests cannot run (identity pool, remote functions) and misbehaves on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvane::test {

struct StubRequest {
    std::string method;
    // Path and query as they came, still encoded.
    std::string path;
    std::string query;
    // In the order received, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header of that name (case-insensitive); empty when absent.
    std::string header(const std::string &name) const;
};

struct StubResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Never answer: the connection stays open and silent until the server stops.
    bool hang = false;
    // Close the connection without any answer.
    bool close_without_answer = false;
    // When not negative: send the head and only this many bytes of the body, then stay silent until the server
    // stops (a stalled transfer).
    long long stall_after = -1;
    // After `body`, this many bytes more, made as they are sent: an answer of gigabytes costs the test no memory.
    // Content-Length counts them unless a header gives one; sending stops when the peer goes away.
    unsigned long long filler_bytes = 0;
    // Send no Content-Length: the body ends only when the connection closes.
    bool close_delimited = false;
    // The filler goes out in sends of at most this many bytes (small pieces: a peer that sends without end, slowly).
    std::size_t filler_piece = 64 * 1024;
    // With stall_after: instead of staying silent, send one more byte of the body every this often (a server that
    // trickles); with close_delimited, or a Content-Length header far larger than what is sent.
    std::chrono::milliseconds trickle_every{0};
};

class StubHttpServer {
public:
    using Handler = std::function<StubResponse(const StubRequest &)>;

    explicit StubHttpServer(Handler handler);
    // Stops accepting, releases hanging connections and joins every thread.
    ~StubHttpServer();

    StubHttpServer(const StubHttpServer &) = delete;
    StubHttpServer &operator=(const StubHttpServer &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string endpoint() const;

    void set_handler(Handler handler);
    std::vector<StubRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

private:
    void accept_loop();
    void serve(int connection);
    void send_filler(int connection, unsigned long long bytes, std::size_t piece_bytes);
    bool wait_stopping(std::chrono::milliseconds timeout);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    Handler handler_;
    std::vector<StubRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace zelvane::test
