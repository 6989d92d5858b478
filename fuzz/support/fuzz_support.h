// What every fuzz target needs: quiet loggers, a scratch folder for parsers that read files, and the fixed
// collection (key and IV) under which encrypted inputs are made and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {
struct ZLCMetadata;
}

namespace zelvane::fuzz {

// Registers every logger name of both programs with their console output off. Call once, from LLVMFuzzerInitialize.
void quiet_loggers();

// A logger that writes nowhere.
std::shared_ptr<spdlog::logger> silent_logger();

// A folder of this process, made on first use and removed at exit.
const std::filesystem::path &scratch_dir();

// Replaces `path` with these bytes.
void write_bytes(const std::filesystem::path &path, const uint8_t *data, size_t size);

// The same description every time, with a fixed key and IV.
std::shared_ptr<ZLCMetadata> fixed_collection();

} // namespace zelvane::fuzz
