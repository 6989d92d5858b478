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
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelvane::test {
namespace {

// Each attempt chooses a new port, so a start is retried only when the child process ended, for
// example because the port was taken, and at most this many times.
constexpr int LAUNCH_ATTEMPTS = 5;

// Socket inodes of the process's open files.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        const std::string text = target.string();
        if (!error && text.rfind("socket:[", 0) == 0) {
            inodes.insert(text.substr(8, text.size() - 9));
        }
    }
    return inodes;
}

// Whether the process itself listens on the loopback port: another program that happened to take the port
// between our choice and the emulator's start must not be mistaken for the emulator.
bool listens_on(pid_t pid, int port) {
    const auto inodes = socket_inodes(pid);
    if (inodes.empty())
        return false;
    char wanted[16];
    // /proc/net/tcp writes the local port as four upper-case hex digits after a colon: port 8080
    // gives ":1F90", which matches the last five characters of "0100007F:1F90".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        // Skips the header line of the table.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is a listening socket. The inode must be one of the process's own sockets.
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted && inodes.count(inode)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Binding to port 0 lets the kernel choose an unused loopback port. The socket is closed before
// returning, so the port is free only at that moment, which is why launch checks who listens and
// retries.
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
    const auto script = source_dir / "node_modules/dynalite/cli.js";
    return launch("node", script, [script](int port) {
        return std::vector<std::string>{
            script.string(),   "--host", "127.0.0.1",       "--port", std::to_string(port), "--createTableMs", "0",
            "--deleteTableMs", "0",      "--updateTableMs", "0"};
    });
}

std::unique_ptr<NodeEmulator> NodeEmulator::start_s3rver(const std::filesystem::path &source_dir,
                                                         const std::filesystem::path &data_dir,
                                                         const std::vector<std::string> &buckets) {
    const auto script = source_dir / "node_modules/s3rver/bin/s3rver.js";
    return launch("node", script, [=](int port) {
        // s3rver's listing continuation tokens use DES, which Node's OpenSSL 3 only offers in its legacy provider.
        std::vector<std::string> args = {
            "--openssl-legacy-provider", script.string(),      "-d", data_dir.string(), "-a", "127.0.0.1", "-p",
            std::to_string(port),        "--no-vhost-buckets", "-s"};
        for (const auto &bucket : buckets) {
            args.push_back("--configure-bucket");
            args.push_back(bucket);
        }
        return args;
    });
}

std::unique_ptr<NodeEmulator> NodeEmulator::start_program(const std::filesystem::path &program,
                                                          const CommandLine &command) {
    return launch(program.string(), program, command);
}

std::unique_ptr<NodeEmulator> NodeEmulator::launch(const std::string &program, const std::filesystem::path &script,
                                                   const CommandLine &command) {
    if (!std::filesystem::exists(script)) {
        throw std::runtime_error(script.string() + " is missing: run scripts/install-deps");
    }
    const std::string name = script.filename().string();
    for (int attempt = 0; attempt < LAUNCH_ATTEMPTS; ++attempt) {
        const int port = free_loopback_port();
        std::vector<std::string> args = command(port);
        // argv[0] is the program itself. execvp searches PATH for "node", while nginx is given an
        // absolute path.
        args.insert(args.begin(), program);
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        // The parent's pid is read before the fork, so the child can tell whether the parent died
        // before prctl took effect.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The emulator must not outlive a test program that crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent already exited between fork and prctl, the death signal would never
            // arrive, so the child quits instead.
            if (::getppid() != parent)
                ::_exit(127);
            // The emulator's output goes to /dev/null rather than into the test output.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            ::execvp(program.c_str(), argv.data());
            ::_exit(127);
        }
        // From here the emulator owns the pid: if a throw leaves this loop, the destructor stops
        // and reaps the child.
        std::unique_ptr<NodeEmulator> emulator(new NodeEmulator(pid, port));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // The ended child has been reaped, and pid_ = -1 keeps the destructor from signalling
            // a pid that is no longer this child's.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                // Most likely the port was taken in the meantime: try another one.
                emulator->pid_ = -1;
                ended = true;
                break;
            }
            // Returns only once the child itself listens on the chosen port.
            if (listens_on(pid, port))
                return emulator;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Only a start that ended is retried. A child that still runs without listening after 20 s
        // throws, and the destructor of its unique_ptr stops it.
        if (!ended) {
            throw std::runtime_error("emulator " + name + " did not listen on port " + std::to_string(port));
        }
    }
    // Reached only when every attempt ended at start.
    throw std::runtime_error("emulator " + name + " ended at start every time (is " + program + " installed?)");
}

// Sends SIGTERM and waits up to 5 s, polling every 10 ms. After that it sends SIGKILL and waits
// until the child is gone. pid_ = -1 makes a later call, such as the destructor's, return at once.
void NodeEmulator::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

NodeEmulator::~NodeEmulator() {
    stop();
}

} // namespace zelvane::test
