// Where both programs keep their own files, and environment references inside path settings.
#pragma once

#include <filesystem>
#include <string>

namespace zelvane {

// The per-user folder of both programs: ZELVANE_SHARE as it is; else $APPDATA/zelvane; else
// $XDG_DATA_HOME/zelvane; else $HOME/.local/share/zelvane. A variable set to the empty text counts as unset.
// Empty when none of them is set; the caller must refuse an empty path rather than create it.
std::filesystem::path default_share_dir();

// A reference whose value holds references again is expanded again; past this many replacements the
// expansion stops, so a variable that refers to itself cannot loop for ever.
inline constexpr int MAX_ENV_EXPANSIONS = 64;

// Replaces every "${NAME}" in `text` by the value of the environment variable NAME, in place. `setting` is
// the value as written, only used in the message. Returns "" on success, else the message of the first
// reference that cannot be resolved ("\n* Unable to resolve {}. {} not found in environment variables.");
// the replacements made before it stay in `text`.
std::string expand_env_vars(const std::string &setting, std::string &text);

} // namespace zelvane
