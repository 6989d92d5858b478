// Whether each program's end-user agreement was accepted, kept in one small YAML file per program.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// Both programs use the same store: the Explorer through explorer_accepted/set_explorer_accepted, the Engine through
// is_accepted/set_engine_accepted. Used from the GUI thread; the flags are atomic so that other threads may peek.
class Eula {
public:
    static constexpr const char *EXPLORER_FILE = "explorer_eula.yml";
    static constexpr const char *ENGINE_FILE = "engine_eula.yml";

    // Reads both agreement files in `share_path` (the configuration's share_path). Needs the "Eula" logger.
    explicit Eula(std::filesystem::path share_path);

    // Re-read both files when a setter wrote since the last read, then answer for the Explorer.
    bool explorer_accepted();
    // The same for the Engine.
    bool is_accepted();

    // Store the flag at once and rewrite the program's file with `accepted` holding the current Unix time (true) or
    // null (false). Returns false when the file could not be written (logged); the next getter then shows what the
    // file still holds.
    bool set_explorer_accepted(bool accepted);
    bool set_engine_accepted(bool accepted);

    void load_explorer();
    void load_engine();

private:
    bool read_file(const char *file_name) const;
    bool write_file(const char *file_name, bool accepted);
    void reload_if_needed();

    std::atomic<bool> explorer_flag{false};
    std::atomic<bool> engine_flag{false};
    std::atomic<bool> reload_needed{true};
    std::filesystem::path share_path;
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace zelvane
