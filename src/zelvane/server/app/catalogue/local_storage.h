// Where the Engine writes: the current local backend from the configuration, its data directory and the free and
// total space of that directory's volume.
#pragma once

#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/config/local_backend_config.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// Threads: the GUI thread loads and updates it; the getters may run on any thread. update_disk_space throws
// std::filesystem::filesystem_error when the data directory's existence cannot be asked; a volume that cannot be
// asked for its space is logged and shows 0.
class LocalStorage {
public:
    explicit LocalStorage(std::shared_ptr<spdlog::logger> logger);

    // Takes the current local backend and its data directory from the configuration, then the disk figures.
    void load(const ConfigStruct &configuration);
    // Free and total space of the data directory's volume in GB; both 0 when it does not exist or cannot be asked.
    void update_disk_space();
    // Switches the current backend off or on until the next load (as a configuration without it would).
    void set_backend_enabled(bool enabled);

    LocalBackendConfig backend() const;
    bool backend_enabled() const;
    std::string data_directory() const;
    double disk_free_gb() const { return free_gb.load(); }
    double disk_capacity_gb() const { return capacity_gb.load(); }

private:
    const std::shared_ptr<spdlog::logger> logger;
    mutable std::mutex mutex;
    LocalBackendConfig current; // under mutex
    std::string directory;      // under mutex
    std::atomic<double> free_gb{0.0};
    std::atomic<double> capacity_gb{0.0};
};

} // namespace zelvane
