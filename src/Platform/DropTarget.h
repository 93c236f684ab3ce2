#pragma once
// Drags that end over a web view: what they offer, and the delegate that takes them instead of the
// view's own drop handling.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Support/Error.h"
#include "Support/Json.h"

namespace quillstar {

enum class DragOperation { none, copy, generic };

// What the drag's source lets the destination do with the data.
struct DragSourceActions {
    bool copy = false;
    bool generic = false;  // the platform's "whatever fits"; never offered by GTK
    bool move = false;
    bool link = false;
};

struct DragInfo {
    std::vector<std::string> types;  // offered data types, in the drag's order
    DragSourceActions actions;
};

struct DropPromiseFailure {
    int errorNumber = 0;  // an errno value
};

// A file the drag's source will write only when asked (no GTK equivalent: scripted in tests).
class DropFilePromise {
public:
    virtual ~DropFilePromise() = default;
    // The types of the files it will deliver, one outcome each. Any thread.
    virtual std::vector<std::string> fileTypes() const = 0;
    // Asks for the files in `destination`; `reader` runs once a file, on any thread, with the
    // delivered file or the failure. May be called on any thread.
    virtual void receive(const std::filesystem::path& destination,
                         std::function<void(Expected<std::filesystem::path, DropPromiseFailure>)> reader) = 0;
};

// What a dropped drag carried, read once at the drop. Immutable but for the change count, which
// moves when the pasteboard behind it is written again.
class DropPasteboard {
public:
    static constexpr const char* kFileListType = "text/uri-list";
    static constexpr const char* kPngType = "image/png";
    static constexpr const char* kTiffType = "image/tiff";
    static constexpr const char* kJpegType = "image/jpeg";
    // Only scripted drags carry these two: GTK has neither a file-name list nor file promises.
    static constexpr const char* kLegacyFileNamesType = "application/x-legacy-file-names";
    static constexpr const char* kFilePromiseType = "application/x-file-promise";

    using Item = std::variant<std::filesystem::path, std::shared_ptr<DropFilePromise>>;

    std::vector<std::string> types;       // offered, in the drag's order
    std::vector<Item> items;              // local files and promises, in the drag's order
    std::optional<Json> legacyFileNames;  // the legacy name list's property list, when offered
    // Bytes per offered image type; an offered type without an entry gave no data.
    std::map<std::string, std::string> imageData;

    DropPasteboard() : changeCount_(std::make_shared<std::atomic<std::int64_t>>(0)) {}
    // Any thread.
    std::int64_t changeCount() const { return changeCount_->load(); }
    // Scripted pasteboards: another write to the pasteboard behind this snapshot.
    void bumpChangeCount() const { changeCount_->fetch_add(1); }

    bool offers(const std::string& type) const;

private:
    std::shared_ptr<std::atomic<std::int64_t>> changeCount_;
};

inline bool DropPasteboard::offers(const std::string& type) const {
    for (const auto& offered : types) {
        if (offered == type) return true;
    }
    return false;
}

// Takes the drags a web view is handed. Main thread. `dragEntered` is called for every drag that
// enters the view, supported or not (for its log line; the answer of an unsupported drag is the
// view's own); the others only for drags `supportsDrag` accepted.
class WebViewDropDelegate {
public:
    virtual ~WebViewDropDelegate() = default;
    virtual bool supportsDrag(const std::vector<std::string>& types) const = 0;
    virtual DragOperation dragEntered(const DragInfo& drag) = 0;
    virtual DragOperation dragUpdated(const DragInfo& drag) = 0;
    virtual void dragExited(const DragInfo& drag) = 0;
    virtual bool prepareForDrop(const DragInfo& drag) = 0;
    virtual bool performDrop(const DragInfo& drag, std::shared_ptr<const DropPasteboard> pasteboard) = 0;
    virtual void dragEnded(const DragInfo& drag) = 0;
};

}  // namespace quillstar
