// Shared set-up of the fuzz targets.
#include "support/fuzz_support.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zlc_metadata.h"

namespace zelvane::fuzz {

// Logger names are registered before create_loggers runs; then sink 0 and the global spdlog level
// are both set to off.
void quiet_loggers() {
    add_common_logger_names();
    engine_logger_names();
    add_explorer_logger_names();
    create_loggers();
    set_sink_level(0, spdlog::level::off);
    spdlog::set_level(spdlog::level::off);
}

// Built with no sinks, so its messages go nowhere. It is made once, and every caller shares it.
std::shared_ptr<spdlog::logger> silent_logger() {
    static const auto logger = std::make_shared<spdlog::logger>("fuzz");
    return logger;
}

// The folder name carries the process id, so fuzz processes running at once do not share files.
// The exit handler calls scratch_dir again, which by then only returns the finished static. The
// error_code overload keeps a failed removal from throwing during exit.
const std::filesystem::path &scratch_dir() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("zelvane_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_dir(), ignored);
        });
        return path;
    }();
    return dir;
}

// Truncates first, so an earlier, longer input leaves no bytes behind.
void write_bytes(const std::filesystem::path &path, const uint8_t *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

std::shared_ptr<ZLCMetadata> fixed_collection() {
    auto collection = make_zlc_metadata({{"pass.raw", "0123456789abcdef0123456789abcdef"}}, true, false, false, 0, 64,
                                        0, TileSize{8, 4}, 1000.0, 0.5);
    // The key bytes are 1, 2, 3 and so on, and the IV bytes are 0xa0, 0xa1 and so on. Both are the
    // same on every call, so buffers encrypted by the seed writer decrypt in the targets.
    for (size_t i = 0; i < collection->encryption_key.size(); ++i)
        collection->encryption_key[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 0; i < collection->encryption_iv.size(); ++i)
        collection->encryption_iv[i] = static_cast<uint8_t>(0xa0 + i);
    return collection;
}

} // namespace zelvane::fuzz
