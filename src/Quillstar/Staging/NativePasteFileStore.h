#pragma once
// The one store of the process that stages desktop files for the page.
//
// The page cannot read files from the desktop, so the application copies them into a private
// folder ("FernhillPaste-" + UUID inside the user's private temporary base) under a random
// token, and the loopback server serves each copy under "/__fernhill_native_paste__/<token>".
// The page receives a descriptor per staged file (URL, name, MIME type, size, modification
// time) and fetches the bytes with an ordinary request.
//
//   auto& store = NativePasteFileStore::shared();
//   server.setPasteLookup([&store](const std::string& path) { return store.lookup(path); });
//   auto result = store.paste({.files = clipboardPaths});      // Control-V
//   dispatchPasteEvent(result.files, result.errors);
//
// Pasted files are "loose": the store keeps the ten latest and deletes older ones. A drop
// batch groups what one drag brings: its files are exempt from that limit and are deleted,
// with the batch's folder, when the batch ends; a copy still running for an ended batch stops
// at its next chunk. A file is entered in the tables only after its bytes are complete and
// verified, so the server never serves a partial file.
//
// Threads: any thread (paste, opening and ending batches), the loopback server's I/O
// thread (lookup) and the drop bridge's operation queue (staging into a batch). One mutex
// guards the tables; it is held for table work only, never while a file is copied, written
// or removed (the one exception: creating a batch's folder).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Platform/TypeRegistry.h"
#include "Quillstar/Staging/NativeFileByteCopy.h"
#include "Quillstar/Staging/NativeFileError.h"
#include "Quillstar/Staging/NativeFileStageError.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Support/Error.h"
#include "Support/Json.h"

namespace quillstar {

class NativePasteFileStore {
public:
    static constexpr std::string_view kFolderPrefix = "FernhillPaste-";
    static constexpr std::string_view kPastePrefix = LocalWebServer::kPastePrefix;
    static constexpr std::string_view kDropFolderPrefix = "drop-";
    static constexpr std::size_t kPasteLimit = 5;        // files staged per paste
    static constexpr std::size_t kLooseFileLimit = 10;   // loose files kept on disk
    static constexpr std::chrono::hours kStaleAge{24};   // earlier runs' folders older than this go

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        // The private folder that holds the store's folder; none when the user has no private
        // temporary folder (then nothing can be staged).
        std::optional<std::filesystem::path> temporaryDirectory;
        Clock clock;  // wall clock; the system clock when empty
        std::shared_ptr<const TypeRegistry> typeRegistry;  // for MIME types beyond the server's table
        // The system calls of every copy; tests put failures in.
        NativeFileByteCopy::FileOperations fileOperations = NativeFileByteCopy::FileOperations::system();
    };

    // What the page receives for one staged file.
    struct Descriptor {
        std::string url;           // kPastePrefix + token
        std::string name;          // display name
        std::string type;          // MIME type of the name's extension
        std::int64_t size = 0;     // bytes staged
        std::int64_t lastModified = 0;  // milliseconds since 1970
        Json json() const;         // {"url","name","type","size","lastModified"}
        bool operator==(const Descriptor&) const = default;
    };

    // What the clipboard holds, as the key handler read it.
    struct Pasteboard {
        std::vector<std::filesystem::path> files;  // local files, in clipboard order
        std::optional<std::string> png;            // image/png bytes
        std::optional<std::string> tiff;           // image/tiff bytes
    };

    struct PasteResult {
        std::vector<Descriptor> files;
        std::vector<std::string> errors;  // one user text per failure
        bool empty() const { return files.empty() && errors.empty(); }
    };

    struct ClipboardImage {
        std::string png;
        std::string name;
    };

    // A dropped file is refused either by the store (no permission) or by the staging.
    using DropFileFailure = std::variant<NativeFileError, NativeFileStageError>;

    // The process's store, created on first use (thread-safe) and never destroyed, so its folder
    // outlives the run and a later run removes it once stale. Create it on the main thread.
    static NativePasteFileStore& shared();

    // Creates the store's folder (0700) and removes stale folders of earlier runs.
    explicit NativePasteFileStore(Options options);
    // Removes the store's folder and everything in it.
    ~NativePasteFileStore();
    NativePasteFileStore(const NativePasteFileStore&) = delete;
    NativePasteFileStore& operator=(const NativePasteFileStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }

    // ---- paste (any thread: the key command stages on a worker; the store locks its state) ----
    // Stages up to five of the clipboard's files, or else its image. Both lists empty: nothing
    // usable (the key should then go on to the web view).
    PasteResult paste(const Pasteboard& pasteboard);
    // The clipboard's PNG as is, or its TIFF as PNG, named "剪贴板图片-<seconds>.png".
    std::optional<ClipboardImage> clipboardImage(const Pasteboard& pasteboard) const;

    // ---- serving (any thread) ----
    // The staged file that a decoded request path names: kPastePrefix + a known token.
    std::optional<std::filesystem::path> lookup(const std::string& path) const;

    // ---- staging (any thread) ----
    // True without a batch; otherwise whether the batch is open.
    bool isDropBatchOpen(const std::optional<std::string>& batch) const;
    // The verified copy of `source` into the store, registered loose or into `batch`.
    Expected<Descriptor, NativeFileStageError> stageFile(const std::filesystem::path& source,
                                                         const std::optional<std::string>& batch);
    // `bytes` written atomically under `name`'s extension, registered loose or into `batch`.
    Expected<Descriptor, NativeFileError> stageData(std::string_view bytes, const std::string& name,
                                                    const std::optional<std::string>& batch);
    // Enters a complete staged file in the tables. Fails with user cancelled (and removes the
    // file) when `batch` is given and no longer open. Prunes loose files beyond ten.
    Expected<Descriptor, NativeFileError> registerFile(const std::string& token, const std::filesystem::path& file,
                                                       const std::string& name, std::int64_t size,
                                                       std::optional<std::chrono::system_clock::time_point> modifiedAt,
                                                       const std::optional<std::string>& batch);

    // ---- drop batches (NativePasteFileStore+Batches.cpp) ----
    // Opens a batch and creates its folder "drop-<id>" (0700). Fails with invalid file name
    // (514) for an id that is not a UUID text, file exists (516) for an open batch, or the
    // folder's creation error.
    Expected<std::filesystem::path, NativeFileError> beginDropBatch(const std::string& id);
    // Stages a dropped file into the batch. With `within`, the file must resolve (links
    // followed) to a path inside that folder, else no permission (257).
    Expected<Descriptor, DropFileFailure> stageDroppedFile(const std::filesystem::path& file, const std::string& batch,
                                                           const std::optional<std::filesystem::path>& within);
    // Stages dropped image bytes of `type` "tiff" (converted to PNG), "png" or "jpg" (kept as
    // they are) into the batch, named "拖入图片-<seconds>.<ext>". Fails with corrupt file (259)
    // for another type or bytes that do not decode, user cancelled (3072) when the batch ended.
    Expected<Descriptor, NativeFileError> stageDroppedImage(std::string_view bytes, const std::string& type,
                                                            const std::string& batch);
    // Ends the batch: its files leave the tables, then they and its folder are deleted.
    // Ending a batch that is not open does nothing.
    void endDropBatch(const std::string& id);
    // Whether `url` is kPastePrefix + a token staged into the open batch (one locked read).
    bool dropBatchHoldsURL(const std::string& batch, const std::string& url) const;

    static bool isUuidText(std::string_view text);

private:
    struct Staging {
        std::string token;
        std::filesystem::path destination;
    };

    Staging newStaging(std::string_view extension) const;
    std::chrono::system_clock::time_point now() const;
    void removeStaleFolders(const std::filesystem::path& keeping) const;
    // Lock held.
    std::vector<std::filesystem::path> pruneLooseFiles();
    // Removes a file or a folder with everything in it, never following a link.
    static void removeTree(const std::filesystem::path& path);

    std::filesystem::path directory_;  // fixed at creation; empty without a private base
    Clock clock_;
    std::shared_ptr<const TypeRegistry> typeRegistry_;
    NativeFileByteCopy::FileOperations fileOperations_;

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::filesystem::path> files_;    // token -> staged file
    std::vector<std::string> stagedTokens_;                           // oldest first
    std::map<std::string, std::set<std::string>> dropBatches_;        // batch id -> tokens
    std::map<std::string, std::filesystem::path> dropDirectories_;    // batch id -> folder
};

}  // namespace quillstar
