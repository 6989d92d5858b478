// The five TrueType fonts both programs carry, and their writing into the share directory.
// Threads: `embedded_font_bytes` reads constant data, any thread; `write_font_files` writes the share directory, one
// caller at a time (the configuration's load and save, on the main or GUI thread).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zelvane {

enum class EmbeddedFont { COUSINE_REGULAR, COUSINE_BOLD, FA_SOLID, FA_BRANDS, FA_REGULAR };

inline constexpr const char *FA_SOLID_FILE = "fa-solid-900.ttf";
inline constexpr const char *FA_BRANDS_FILE = "fa-brands-400.ttf";
inline constexpr const char *FA_REGULAR_FILE = "fa-regular-400.ttf";

// The font file's bytes, as built into the program.
std::span<const unsigned char> embedded_font_bytes(EmbeddedFont font);

// Writes, in order, Cousine Regular as `regular_name`, Cousine Bold as `bold_name`, then "fa-solid-900.ttf",
// "fa-brands-400.ttf" and "fa-regular-400.ttf", each into `share_dir` (an absolute name replaces share_dir),
// each through a temporary file and a rename. A text-font name other than the default name in share_dir
// ("Cousine-Regular.ttf", "Cousine-Bold.ttf") designates a font of the user's own, so it is written only
// where no file exists yet. Returns one message per file that could not be written (empty: all written).
std::vector<std::string> write_font_files(const std::filesystem::path &share_dir, const std::string &regular_name,
                                          const std::string &bold_name);

} // namespace zelvane
