/*
 * Chooses the resources folder, the first candidate that qualifies winning. current gathers the
 * candidates from the process and passes them to resolve, which only consults the file system for
 * the Info.plist check.
 */
#include "Platform/Gtk/BundleLocation.h"

#include <cstdlib>
#include <system_error>

#ifndef QUILLSTAR_INSTALLED_RESOURCES
#define QUILLSTAR_INSTALLED_RESOURCES "/usr/local/share/quillstar/resources"
#endif

namespace quillstar::gtk {

namespace fs = std::filesystem;

fs::path BundleLocation::resolve(const std::optional<fs::path>& fromEnvironment,
                                 const std::optional<fs::path>& executableFolder, const fs::path& installed) {
    // Taken without checking that it exists, so a mistyped path is not replaced by a later
    // candidate.
    if (fromEnvironment && !fromEnvironment->empty()) return *fromEnvironment;
    std::error_code ec;
    if (executableFolder) {
        auto beside = *executableFolder / "resources";
        // With an error code, a failed lookup counts as absent instead of throwing.
        if (fs::is_regular_file(beside / "Info.plist", ec)) return beside;
    }
    return installed;
}

fs::path BundleLocation::installedResources() { return QUILLSTAR_INSTALLED_RESOURCES; }

fs::path BundleLocation::current() {
    std::optional<fs::path> env;
    if (const char* v = std::getenv("QUILLSTAR_BUNDLE"); v && *v) env = fs::path(v);
    std::optional<fs::path> exeFolder;
    std::error_code ec;
    // An unreadable link leaves the folder unset, and resolve skips that candidate.
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) exeFolder = exe.parent_path();
    return resolve(env, exeFolder, installedResources());
}

}  // namespace quillstar::gtk
