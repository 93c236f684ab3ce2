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
// The per-user private base for temporary folders: $XDG_RUNTIME_DIR when it is the user's own
// 0700 folder, else $TMPDIR/quillstar-<uid> (created 0700, never a link, never another user's).
std::optional<std::filesystem::path> privateTemporaryBase();
// Creates `path` and missing parents with mode 0700.
bool makePrivateDirectories(const std::filesystem::path& path);

}  // namespace quillstar::paths
