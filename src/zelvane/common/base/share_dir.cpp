// Where both programs keep their own files, and environment references inside path settings.
#include "zelvane/common/base/share_dir.h"

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

namespace zelvane {
namespace {

// An empty value is treated like an absent one: joining "zelvane" to it would name a relative folder.
const char *env_value(const char *name) {
    // A variable that is set but empty yields nullptr here, so callers treat it exactly as if it
    // were missing.
    const char *value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

} // namespace

// The variables are checked in a fixed order and the first non-empty one wins. ZELVANE_SHARE is
// used as it stands, while the others get a "zelvane" folder appended, under .local/share in the
// case of HOME.
std::filesystem::path default_share_dir() {
    if (const char *share = env_value("ZELVANE_SHARE")) {
        return std::filesystem::path(share);
    }
    if (const char *appdata = env_value("APPDATA")) {
        return std::filesystem::path(appdata) / "zelvane";
    }
    if (const char *data_home = env_value("XDG_DATA_HOME")) {
        return std::filesystem::path(data_home) / "zelvane";
    }
    if (const char *home = env_value("HOME")) {
        return std::filesystem::path(home) / ".local" / "share" / "zelvane";
    }
    return {};
}

std::string expand_env_vars(const std::string &setting, std::string &text) {
    // The pattern matches "${", then one or more characters other than '}', then '}'. So "${}" or
    // an unclosed "${NAME" is left in the text untouched.
    static const std::regex reference("\\$\\{([^}]+)\\}");
    for (int replacements = 0;; ++replacements) {
        std::smatch match;
        // Each search starts again from the beginning of the text, so a substituted value that
        // itself holds "${...}" is expanded on a later pass.
        if (!std::regex_search(text, match, reference)) {
            return {};
        }
        const std::string name = match[1].str();
        // This reads std::getenv directly rather than going through env_value, so a variable set
        // to empty text counts as found and simply removes the reference.
        const char *value = std::getenv(name.c_str());
        if (value == nullptr) {
            return fmt::format("\n* Unable to resolve {}. {} not found in environment variables.", setting, name);
        }
        // The limit is checked only after the name resolves: 64 replacements succeed and the 65th
        // reference fails without being made.
        if (replacements == MAX_ENV_EXPANSIONS) {
            return fmt::format("\n* Unable to resolve {}. {} still holds references after {} replacements; does "
                               "it refer to itself?",
                               setting, name, MAX_ENV_EXPANSIONS);
        }
        text.replace(static_cast<std::size_t>(match.position(0)), static_cast<std::size_t>(match.length(0)), value);
    }
}

} // namespace zelvane
