#pragma once
// Where saved downloads went: per download identifier, the file's canonical path and a bookmark
// that tells whether the same file is still there, kept in "saved-downloads.plist" under the
// user's data folder. The page later asks whether the file still exists, or has it shown
// selected in the file manager. Main thread only.
//
// The bookmark is UTF-8 JSON {"path", "device", "inode"}: it resolves to its path while
// something is there, and is stale once that is another file (other device or inode).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Support/Error.h"

namespace quillstar {

class MacSavedDownloads {
public:
    static constexpr const char* kIndexFileName = "saved-downloads.plist";
    // An index that could not be read is moved here before it is first overwritten.
    static constexpr const char* kCorruptSuffix = ".corrupt";
    static constexpr const char* kRevealFailedText = "无法在访达中显示文件";

    // The one instance, for the bundle identifier of the current platform.
    static MacSavedDownloads& shared();
    // "$XDG_DATA_HOME/<bundle identifier or cn.ostrovan.app>/saved-downloads.plist".
    static std::filesystem::path defaultIndexPath();
    // An index at `indexPath` (tests).
    explicit MacSavedDownloads(std::filesystem::path indexPath);
    // Answers still due from the file manager belong to this object alone.
    MacSavedDownloads(const MacSavedDownloads&) = delete;
    MacSavedDownloads& operator=(const MacSavedDownloads&) = delete;
    // Makes `instance` what `shared()` gives until it is reset with null (tests).
    static void setSharedForTesting(MacSavedDownloads* instance);

    // Remembers `file` under `key`, and forgets every other identifier that pointed at the same
    // file. Without a key (or with an empty one) it only forgets. Fails (with a text for the log,
    // never a path) when the bookmark cannot be made or the index cannot be written; the
    // in-memory change stays either way.
    Expected<void, std::string> remember(const std::optional<std::string>& key, const std::filesystem::path& file);

    // Whether the file remembered under `key` is still at its place (forgetting it when not;
    // renewing a stale bookmark). With `reveal` and an existing file, the file manager is asked
    // to show it selected; when it refuses and the file is there, `revealError` carries
    // kRevealFailedText and the entry stays. `done` runs once, on the main thread, possibly
    // before `lookup` returns; never after this index is gone.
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
        bool operator==(const Location&) const = default;
    };
    using Locations = std::map<std::string, Location>;

    Locations& locations();
    void load();
    Expected<void, std::string> save();
    // After the file manager answered for the entry `location` under `key`.
    void finishReveal(const std::string& key, const Location& location, const std::string& resolved, bool taken,
                      const std::function<void(LookupResult)>& done);
    void forget(const std::string& key, const Location& location);

    std::filesystem::path indexPath_;
    std::optional<Locations> locations_;
    // The index on disk exists but could not be read: it is moved aside before the next write.
    bool setAsideBeforeSave_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillstar
