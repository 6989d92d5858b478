// nginx from the system, started by a test with its own prefix and configuration on a free loopback port, serving a
// folder of files (with byte ranges) until the fixture goes away.
#pragma once

#include "support/node_emulator.h"
#include "support/temp_dir.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

// One line of the access log.
struct NginxRequest {
    std::string method;
    std::string uri;
    int status = 0;
    std::string range; // the Range header as sent, empty when none
    long long body_bytes = 0;
};

class NginxServer {
public:
    // Certificate chain and key files (PEM) of an https server.
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    // Serves `root` on 127.0.0.1; with `tls` over https (HTTP/2 offered). Throws with nginx's error log when it does
    // not come up.
    explicit NginxServer(const std::filesystem::path &root, std::optional<Tls> tls = std::nullopt);

    int port() const { return process_->port(); }
    // "http://{host}:{port}" or "https://...": `host` lets a test use another loopback name.
    std::string url(const std::string &host = "127.0.0.1") const;
    // The requests answered so far, in order. nginx logs a request a moment after it has sent the last byte, so a
    // test that has just received a response asks for the `at_least` requests it expects: the log is read again
    // until it holds that many, for up to ten seconds, and then returned as it stands.
    std::vector<NginxRequest> requests(size_t at_least = 0) const;

private:
    TempDir prefix_;
    bool tls_ = false;
    std::unique_ptr<NodeEmulator> process_;
};

// A test certificate authority and a server certificate it signed for "localhost" and 127.0.0.1, made with the
// openssl program into `dir`.
struct TestCertificates {
    std::filesystem::path ca_certificate;
    NginxServer::Tls server;

    static TestCertificates make(const std::filesystem::path &dir);
};

} // namespace zelvane::test
