#pragma once
// The user's folders, following HOME and the XDG variables so a test can run the application
// with a throw-away home.

#include <filesystem>
#include <optional>
#include <string>

namespace quillstar::paths {

std::filesystem::path home();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share ("Application Support")
// The per-user private base for temporary folders, on disk: $TMPDIR/quillstar-<uid> (/tmp when
// TMPDIR is unset or relative), created 0700; never a link, never another user's, never one
// that others may enter.
std::optional<std::filesystem::path> privateTemporaryBase();
// Creates `path` and missing parents with mode 0700.
bool makePrivateDirectories(const std::filesystem::path& path);

}  // namespace quillstar::paths
