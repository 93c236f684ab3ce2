#pragma once
// Where the application's bundle (the resources folder with "www" and "Info.plist") is:
//   1. $QUILLSTAR_BUNDLE when set (tests and development runs),
//   2. "<folder of the executable>/resources" when it holds an Info.plist (a build tree),
//   3. the installed "<prefix>/share/quillstar/resources".

#include <filesystem>
#include <optional>

namespace quillstar::gtk {

struct BundleLocation {
    static std::filesystem::path resolve(const std::optional<std::filesystem::path>& fromEnvironment,
                                         const std::optional<std::filesystem::path>& executableFolder,
                                         const std::filesystem::path& installed);
    // The same, from this process's environment, executable and install prefix.
    static std::filesystem::path current();
    static std::filesystem::path installedResources();
};

}  // namespace quillstar::gtk
