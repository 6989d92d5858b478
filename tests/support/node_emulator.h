// Starts the npm cloud emulators (dynalite for tables, s3rver for storage) on free loopback ports and stops them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::test {

// A port nobody listens on at the moment of asking.
int free_loopback_port();

class NodeEmulator {
public:
    // `source_dir` is the repository, whose node_modules the install script filled. Throws with a clear message
    // when node or the package is missing or the emulator does not come up.
    static std::unique_ptr<NodeEmulator> start_dynalite(const std::filesystem::path &source_dir);
    // Buckets are created at start; objects live under `data_dir`. Access key "S3RVER" (signatures not checked).
    static std::unique_ptr<NodeEmulator> start_s3rver(const std::filesystem::path &source_dir,
                                                      const std::filesystem::path &data_dir,
                                                      const std::vector<std::string> &buckets);

    // Node's (or another program's) command line for a port: flags, script, arguments.
    using CommandLine = std::function<std::vector<std::string>(int port)>;

    // Another loopback service program started the same way (nginx); `program` is an absolute path.
    static std::unique_ptr<NodeEmulator> start_program(const std::filesystem::path &program,
                                                       const CommandLine &command);

    ~NodeEmulator();
    NodeEmulator(const NodeEmulator &) = delete;
    NodeEmulator &operator=(const NodeEmulator &) = delete;

    int port() const { return port_; }
    std::string endpoint() const;

private:
    NodeEmulator(pid_t pid, int port) : pid_(pid), port_(port) {}
    static std::unique_ptr<NodeEmulator> launch(const std::string &program, const std::filesystem::path &script,
                                                const CommandLine &command);
    void stop();

    pid_t pid_;
    int port_;
};

} // namespace zelvane::test
