// The agreement files: a missing file, a missing key or a null value mean "not accepted".
#include "zelvane/common/config/eula.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/yaml_file.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace zelvane {

// Both files are read here, and then reload_needed, which starts true, is cleared. Otherwise the
// first getter would read the same two files a second time.
Eula::Eula(std::filesystem::path share_path) : share_path(std::move(share_path)), logger(get_logger("Eula")) {
    load_explorer();
    load_engine();
    reload_needed.exchange(false);
}

void Eula::load_explorer() {
    explorer_flag.exchange(read_file(EXPLORER_FILE));
}

void Eula::load_engine() {
    engine_flag.exchange(read_file(ENGINE_FILE));
}

// An unreadable or malformed file must not stop the program: it counts as not accepted, so the agreement is shown
// again and accepting it rewrites the file.
bool Eula::read_file(const char *file_name) const {
    const std::filesystem::path path = share_path / file_name;
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    if (error) {
        logger->error("Eula: cannot examine {}: {}", path.string(), error.message());
        return false;
    }
    if (!exists) {
        return false;
    }
    try {
        YAML::Node document = load_yaml_file(path);
        // Only the key's presence and non-null value count, so "accepted: false" or "accepted: 0"
        // still reads as accepted. A list, a scalar or an empty document reads as not accepted.
        return document.IsMap() && document["accepted"] && !document["accepted"].IsNull();
    } catch (const std::exception &e) {
        logger->error("Eula: cannot read {}: {}", path.string(), e.what());
        return false;
    }
}

bool Eula::write_file(const char *file_name, bool accepted) {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "accepted";
    if (accepted) {
        // Whole seconds since the Unix epoch, widened to long long so the emitter writes a plain
        // integer.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        out << YAML::Value << static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    } else {
        out << YAML::Value << YAML::Null;
    }
    out << YAML::EndMap;
    std::string text = out.c_str();
    text += '\n';
    bool written = true;
    try {
        write_file_atomically(share_path / file_name, text);
    } catch (const std::exception &e) {
        logger->error("Eula: {}", e.what());
        written = false;
    }
    // This is set even when the write failed. The next getter then re-reads both files and
    // replaces the flag the setter stored with what is on disk.
    reload_needed.exchange(true);
    return written;
}

void Eula::reload_if_needed() {
    // A write to either file re-reads both, since a single flag covers them.
    if (reload_needed.load()) {
        load_explorer();
        load_engine();
        reload_needed.exchange(false);
    }
}

bool Eula::explorer_accepted() {
    reload_if_needed();
    return explorer_flag.load();
}

bool Eula::is_accepted() {
    reload_if_needed();
    return engine_flag.load();
}

bool Eula::set_explorer_accepted(bool accepted) {
    // Stored before the write, so other threads see the new value at once, even if the file later
    // says otherwise.
    explorer_flag.exchange(accepted);
    return write_file(EXPLORER_FILE, accepted);
}

bool Eula::set_engine_accepted(bool accepted) {
    engine_flag.exchange(accepted);
    return write_file(ENGINE_FILE, accepted);
}

} // namespace zelvane
