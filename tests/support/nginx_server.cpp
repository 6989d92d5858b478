// The nginx fixture and its test certificates.
#include "support/nginx_server.h"

#include "support/run_program.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelvane::test {
namespace {

// The fixture runs nginx and openssl from these fixed system paths rather than looking them up in
// PATH, so start_program gets the absolute path it expects.
const std::filesystem::path NGINX = "/usr/sbin/nginx";
const std::filesystem::path OPENSSL = "/usr/bin/openssl";

// The file is truncated first. The stream state is checked after writing, so a failed open and a
// failed write both throw, and a missing configuration or extension file is never passed on
// silently.
void write_text(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Expects at least one argument: front() is the openssl subcommand, such as "req" or "x509", and
// it names the failed step in the error together with openssl's standard error.
void run_openssl(const std::vector<std::string> &arguments) {
    const ProgramRun run = run_program(OPENSSL, arguments);
    if (run.exit_code != 0) {
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + run.err);
    }
}

} // namespace

// tls_ keeps only whether https is on, which is all that url() needs; the certificate and key
// paths go straight into the configuration text.
NginxServer::NginxServer(const std::filesystem::path &root, std::optional<Tls> tls) : tls_(tls.has_value()) {
    const auto prefix = prefix_.path();
    const auto config = prefix / "nginx.conf";
    // nginx opens its error and access logs under logs/ when it starts, so the folder must exist
    // before the process is launched.
    std::filesystem::create_directories(prefix / "logs");
    try {
        // launch calls this once per attempt with a newly chosen port, so nginx.conf is rewritten
        // each time with that port in its listen line.
        process_ = NodeEmulator::start_program(NGINX, [&](int port) {
            std::ostringstream text;
            // The pid file, both logs and all temporary paths lie inside the private prefix. The
            // log_format fields come in the order that parse_access_log reads: method, uri,
            // status, quoted Range header and body bytes.
            text << "pid " << (prefix / "nginx.pid").string() << ";\n"
                 << "error_log " << (prefix / "logs/error.log").string() << " warn;\n"
                 << "events { worker_connections 64; }\n"
                 << "http {\n"
                 << "  log_format ranges '$request_method $uri $status \"$http_range\" $body_bytes_sent';\n"
                 << "  access_log " << (prefix / "logs/access.log").string() << " ranges;\n";
            // Each of nginx's temporary folders is also moved into the prefix, in place of nginx's
            // built-in defaults.
            for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
                text << "  " << temp << "_temp_path " << (prefix / temp).string() << ";\n";
            }
            text << "  default_type application/octet-stream;\n"
                 << "  sendfile on;\n"
                 << "  server {\n"
                 << "    listen 127.0.0.1:" << port << (tls ? " ssl http2" : "") << ";\n";
            if (tls) {
                text << "    ssl_certificate " << tls->certificate.string() << ";\n"
                     << "    ssl_certificate_key " << tls->key.string() << ";\n";
            }
            // The root is made absolute so that it does not depend on how nginx resolves a
            // relative path.
            text << "    root " << std::filesystem::absolute(root).string() << ";\n"
                 << "    location / { autoindex on; }\n"
                 << "  }\n"
                 << "}\n";
            write_text(config, text.str());
            // -e names the error log used before the configuration is read. -g keeps nginx in the
            // foreground as a single process, so the pid that launch forked is the one that
            // listens and the one that is stopped.
            return std::vector<std::string>{"-p", prefix.string(),
                                            "-c", config.string(),
                                            "-e", (prefix / "logs/error.log").string(),
                                            "-g", "daemon off; master_process off;"};
        });
    } catch (const std::exception &e) {
        // nginx's own error log is appended, so the reason nginx gave for not starting appears in
        // the test failure.
        throw std::runtime_error(std::string(e.what()) + "\n" + read_file_bytes(prefix / "logs/error.log"));
    }
}

std::string NginxServer::url(const std::string &host) const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port());
}

namespace {

// Each line is split on whitespace. A field that is missing leaves the default value: an empty
// string or 0.
std::vector<NginxRequest> parse_access_log(const std::string &log) {
    std::vector<NginxRequest> requests;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // METHOD URI STATUS "RANGE" BYTES; nginx writes "-" for a missing header.
        std::istringstream fields(line);
        NginxRequest request;
        std::string range;
        fields >> request.method >> request.uri >> request.status >> range >> request.body_bytes;
        // Strips the quotes the log format puts around the header: "\"bytes=0-99\"" becomes
        // "bytes=0-99", and "\"-\"" becomes "-", which is then stored as empty.
        if (range.size() >= 2) {
            range = range.substr(1, range.size() - 2);
        }
        request.range = range == "-" ? std::string() : range;
        requests.push_back(request);
    }
    return requests;
}

} // namespace

// The log is polled every 10 ms. With at_least 0 the first read is returned at once.
std::vector<NginxRequest> NginxServer::requests(size_t at_least) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        std::vector<NginxRequest> requests = parse_access_log(read_file_bytes(prefix_.path() / "logs/access.log"));
        if (requests.size() >= at_least || std::chrono::steady_clock::now() >= deadline) {
            return requests;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Order matters: the extension file, then a self-signed CA, then the server key and signing
// request, then the CA signs that request. The keys are P-256 EC keys without a passphrase
// (-nodes), so nginx loads them without a prompt.
TestCertificates TestCertificates::make(const std::filesystem::path &dir) {
    TestCertificates made;
    made.ca_certificate = dir / "ca.pem";
    made.server = {dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto request = dir / "server.csr";
    const auto extensions = dir / "server.ext";
    // subjectAltName carries both names that a client may connect to. CA:FALSE and serverAuth make
    // this a leaf certificate for a TLS server.
    write_text(extensions, "basicConstraints=CA:FALSE\n"
                           "keyUsage=digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\n"
                           "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 ca_key.string(), "-out", made.ca_certificate.string(), "-days", "2", "-subj", "/CN=Zelvane Test CA"});
    run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 made.server.key.string(), "-out", request.string(), "-subj", "/CN=localhost"});
    // -CAcreateserial lets openssl create the serial-number file beside the CA, so no serial file
    // has to exist beforehand.
    run_openssl({"x509", "-req", "-in", request.string(), "-CA", made.ca_certificate.string(), "-CAkey",
                 ca_key.string(), "-CAcreateserial", "-out", made.server.certificate.string(), "-days", "2", "-extfile",
                 extensions.string()});
    return made;
}

} // namespace zelvane::test
