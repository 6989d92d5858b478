// The current local backend and the space left on its volume.
#include "zelvane/server/app/catalogue/local_storage.h"

#include "zelvane/common/config/config.h"

#include <spdlog/spdlog.h>

#include <filesystem>

namespace zelvane {
namespace fs = std::filesystem;

// The default local backend stands until load takes one from the configuration.
LocalStorage::LocalStorage(std::shared_ptr<spdlog::logger> logger_)
    : logger(std::move(logger_)), current(default_local_backend_config()) {}

// The record lock and the mutex are held together while the backend is chosen. An index outside
// the list, including a negative value cast to size_t, keeps the previous backend, but the
// directory is recomputed either way.
void LocalStorage::load(const ConfigStruct &configuration) {
    {
        auto record = Config::lock_record();
        const auto &backends = configuration.server_local_backends;
        const auto index = static_cast<size_t>(configuration.server_current_local_backend);
        std::lock_guard lock(mutex);
        if (index < backends.size()) {
            current = backends[index];
        }
        directory = current.data_directory_path().string();
    }
    // Called after both locks are released: update_disk_space takes the mutex again through
    // backend(), and std::mutex is not recursive.
    update_disk_space();
}

void LocalStorage::update_disk_space() {
    const fs::path path = backend().data_directory_path();
    std::error_code error;
    const bool present = fs::exists(path, error);
    if (error) {
        // Thrown before the figures are zeroed, so the previous values remain.
        throw fs::filesystem_error("exists", path, error);
    }
    free_gb = 0.0;
    capacity_gb = 0.0;
    if (!present) {
        logger->info("update_disk_space: path {} does not exist", path.string());
        return;
    }
    const fs::space_info space = fs::space(path, error);
    if (error) {
        logger->error("update_disk_space: {}", error.message());
        return;
    }
    // Bytes times 1e-9, so GB here are decimal gigabytes.
    free_gb = static_cast<double>(space.available) * 1e-9;
    capacity_gb = static_cast<double>(space.capacity) * 1e-9;
}

void LocalStorage::set_backend_enabled(bool enabled) {
    std::lock_guard lock(mutex);
    current.enable = enabled;
}

LocalBackendConfig LocalStorage::backend() const {
    std::lock_guard lock(mutex);
    return current;
}

bool LocalStorage::backend_enabled() const {
    std::lock_guard lock(mutex);
    return current.enable;
}

std::string LocalStorage::data_directory() const {
    std::lock_guard lock(mutex);
    return directory;
}

} // namespace zelvane
