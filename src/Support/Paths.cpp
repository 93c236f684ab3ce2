/*
 * Works out the user's folders from environment variables, with fixed fallbacks, and makes folders
 * that only the user may enter. Nothing is cached, so each call reads the environment again.
 */
#include "Support/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quillstar::paths {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Uses lstat, so a link to a folder fails as a non-folder. The mask 077 picks the group and other
// bits: 0700 gives 0 and passes, 0755 gives 055 and fails.
bool isOwnPrivateFolder(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}
}  // namespace

fs::path home() {
    if (auto h = env("HOME")) return *h;
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path configHome() {
    if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return *v;
    return home() / ".config";
}

fs::path dataHome() {
    if (auto v = env("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return *v;
    return home() / ".local" / "share";
}

bool makePrivateDirectories(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    // Parents come first. The parent of "/" is "/" itself, so the inequality ends the recursion.
    if (path.has_parent_path() && path.parent_path() != path && !makePrivateDirectories(path.parent_path()))
        return false;
    // EEXIST covers another process making it in between; the check below still refuses a plain
    // file.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return fs::is_directory(path, ec);
}

std::optional<fs::path> privateTemporaryBase() {
    // On disk, not in the RAM-backed $XDG_RUNTIME_DIR: pasted and dropped files can be
    // gigabytes.
    fs::path tmp = "/tmp";
    if (auto v = env("TMPDIR"); v && fs::path(*v).is_absolute()) tmp = *v;
    fs::path base = tmp / ("quillstar-" + std::to_string(::getuid()));
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Someone else's folder or a link planted in a shared /tmp is never used.
    if (!isOwnPrivateFolder(base)) return std::nullopt;
    return base;
}

}  // namespace quillstar::paths
