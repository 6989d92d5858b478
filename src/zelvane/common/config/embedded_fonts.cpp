// The five TrueType fonts both programs carry, and their writing into the share directory.
#include "zelvane/common/config/embedded_fonts.h"

#include <exception>
#include <fstream>
#include <string_view>
#include <system_error>

#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/config/config_struct.h"

// Assembled from the font packages at build time (cmake/fonts).
extern "C" {
extern const unsigned char zelvane_font_cousine_regular[];
extern const unsigned char zelvane_font_cousine_regular_end[];
extern const unsigned char zelvane_font_cousine_bold[];
extern const unsigned char zelvane_font_cousine_bold_end[];
extern const unsigned char zelvane_font_fa_solid[];
extern const unsigned char zelvane_font_fa_solid_end[];
extern const unsigned char zelvane_font_fa_brands[];
extern const unsigned char zelvane_font_fa_brands_end[];
extern const unsigned char zelvane_font_fa_regular[];
extern const unsigned char zelvane_font_fa_regular_end[];
}

namespace zelvane {
namespace {

namespace fs = std::filesystem;

std::span<const unsigned char> between(const unsigned char *begin, const unsigned char *end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// True when `path` already holds exactly `bytes`.
bool holds(const fs::path &path, std::string_view bytes) {
    std::error_code error;
    if (fs::file_size(path, error) != bytes.size() || error) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string content(bytes.size(), '\0');
    return in.read(content.data(), static_cast<std::streamsize>(content.size())) && content == bytes;
}

// Every save writes the fonts (a window resize saves), so a file that is already right is left alone rather
// than rewritten and synced to disk each time.
void write_font(const fs::path &path, EmbeddedFont font, std::vector<std::string> &failures) {
    const std::string_view bytes = as_text(embedded_font_bytes(font));
    if (holds(path, bytes)) {
        return;
    }
    try {
        write_file_atomically(path, bytes);
    } catch (const std::exception &e) {
        failures.emplace_back(e.what());
    }
}

// Our own file name in the share directory is always refreshed; any other name may be the user's own font.
void write_text_font(const fs::path &share_dir, const std::string &name, const char *default_name, EmbeddedFont font,
                     std::vector<std::string> &failures) {
    const fs::path path = share_dir / name;
    if ((share_dir / default_name).lexically_normal() != path.lexically_normal()) {
        std::error_code error;
        if (fs::exists(path, error) || error) {
            return;
        }
    }
    write_font(path, font, failures);
}

} // namespace

std::span<const unsigned char> embedded_font_bytes(EmbeddedFont font) {
    switch (font) {
    case EmbeddedFont::COUSINE_REGULAR:
        return between(zelvane_font_cousine_regular, zelvane_font_cousine_regular_end);
    case EmbeddedFont::COUSINE_BOLD:
        return between(zelvane_font_cousine_bold, zelvane_font_cousine_bold_end);
    case EmbeddedFont::FA_SOLID:
        return between(zelvane_font_fa_solid, zelvane_font_fa_solid_end);
    case EmbeddedFont::FA_BRANDS:
        return between(zelvane_font_fa_brands, zelvane_font_fa_brands_end);
    case EmbeddedFont::FA_REGULAR:
        return between(zelvane_font_fa_regular, zelvane_font_fa_regular_end);
    }
    return {};
}

std::vector<std::string> write_font_files(const fs::path &share_dir, const std::string &regular_name,
                                          const std::string &bold_name) {
    std::vector<std::string> failures;
    write_text_font(share_dir, regular_name, DEFAULT_FONT, EmbeddedFont::COUSINE_REGULAR, failures);
    write_text_font(share_dir, bold_name, DEFAULT_FONT_BOLD, EmbeddedFont::COUSINE_BOLD, failures);
    write_font(share_dir / FA_SOLID_FILE, EmbeddedFont::FA_SOLID, failures);
    write_font(share_dir / FA_BRANDS_FILE, EmbeddedFont::FA_BRANDS, failures);
    write_font(share_dir / FA_REGULAR_FILE, EmbeddedFont::FA_REGULAR, failures);
    return failures;
}

} // namespace zelvane
