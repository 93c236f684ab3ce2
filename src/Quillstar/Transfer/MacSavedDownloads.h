#pragma once
// Where saved downloads went: per download identifier, the file's canonical path and a bookmark
// that tells whether the same file is still there, kept in "saved-downloads.plist" under the
// user's data folder. The page later asks whether the file still exists, or has it shown
// selected in the file manager. Main thread only.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Support/Error.h"

namespace quillstar {

class MacSavedDownloads {
public:
    // The one instance, for the bundle identifier of the current platform.
    static MacSavedDownloads& shared();
    // An index at `indexPath` (tests).
    explicit MacSavedDownloads(std::filesystem::path indexPath);
    // Makes `instance` what `shared()` gives until it is reset with null (tests).
    static void setSharedForTesting(MacSavedDownloads* instance);

    // Remembers `file` under `key`; nothing for no key or an empty one. Fails (with a text for
    // the log) when the bookmark cannot be made or the index cannot be written.
    Expected<void, std::string> remember(const std::optional<std::string>& key, const std::filesystem::path& file);

    // Whether the file remembered under `key` is still at its place (forgetting it when not;
    // renewing a stale bookmark). With `reveal` and an existing file, the file manager is asked
    // to show it selected; `done` then gets the failure text when it refused. `done` runs once,
    // on the main loop, possibly before `lookup` returns.
    struct LookupResult {
        bool exists = false;
        std::optional<std::string> revealError;
    };
    void lookup(const std::string& key, bool reveal, std::function<void(LookupResult)> done);

    // realpath(3) of `file`, else the lexically normalised absolute path.
    static std::string canonicalPath(const std::filesystem::path& file);

    const std::filesystem::path& indexPath() const { return indexPath_; }

private:
    struct Location {
        std::string path;
        std::string bookmark;
    };
    std::filesystem::path indexPath_;
    std::optional<std::map<std::string, Location>> locations_;
};

}  // namespace quillstar
