// Emulator processes for the cloud tests.
#include "support/node_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zelvane::test {
namespace {

bool accepts_connections(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(probe);
    return ok;
}

} // namespace

int free_loopback_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (probe >= 0)
            ::close(probe);
        throw std::runtime_error("no free loopback port");
    }
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

std::string NodeEmulator::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<NodeEmulator> NodeEmulator::start_dynalite(const std::filesystem::path &source_dir) {
    const int port = free_loopback_port();
    return launch(source_dir / "node_modules/dynalite/cli.js",
                  {"--host", "127.0.0.1", "--port", std::to_string(port), "--createTableMs", "0", "--deleteTableMs",
                   "0", "--updateTableMs", "0"},
                  port);
}

std::unique_ptr<NodeEmulator> NodeEmulator::start_s3rver(const std::filesystem::path &source_dir,
                                                         const std::filesystem::path &data_dir,
                                                         const std::vector<std::string> &buckets) {
    const int port = free_loopback_port();
    std::vector<std::string> args = {
        "-d", data_dir.string(), "-a", "127.0.0.1", "-p", std::to_string(port), "--no-vhost-buckets", "-s"};
    for (const auto &bucket : buckets) {
        args.push_back("--configure-bucket");
        args.push_back(bucket);
    }
    // s3rver's listing continuation tokens use DES, which Node's OpenSSL 3 only offers in its legacy provider.
    return launch(source_dir / "node_modules/s3rver/bin/s3rver.js", std::move(args), port,
                  {"--openssl-legacy-provider"});
}

std::unique_ptr<NodeEmulator> NodeEmulator::launch(const std::filesystem::path &script, std::vector<std::string> args,
                                                   int port, const std::vector<std::string> &node_flags) {
    if (!std::filesystem::exists(script)) {
        throw std::runtime_error(script.string() + " is missing: run scripts/install-deps to install the emulators");
    }
    args.insert(args.begin(), script.string());
    args.insert(args.begin(), node_flags.begin(), node_flags.end());
    args.insert(args.begin(), "node");
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The emulator must not outlive a test program that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    std::unique_ptr<NodeEmulator> emulator(new NodeEmulator(pid, port));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            emulator->pid_ = -1;
            throw std::runtime_error("emulator " + script.filename().string() + " ended at start (is node installed?)");
        }
        if (accepts_connections(port))
            return emulator;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("emulator " + script.filename().string() + " did not listen on port " +
                             std::to_string(port));
}

NodeEmulator::~NodeEmulator() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace zelvane::test
