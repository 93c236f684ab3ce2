#pragma once
// The page's "nativeFileDrop" messages and the batches of files dropped onto the page. A drop the
// page can take becomes a batch of at most five files, staged into the paste-file store on a
// serial queue and announced to the page once the page has accepted the batch (its handshake)
// and every item has an outcome. The page releases or cancels a batch; the staged copies go
// with it. Main thread, but for the staging operations (NativeFileDropBridge+Staging.cpp).
//
//   auto bridge = std::make_shared<NativeFileDropBridge>(entryURL, NativePasteFileStore::shared());
//   configuration.addScriptMessageHandler("nativeFileDrop", bridge, SenderPolicy::mainFrameOf(origin));
//   bridge->install(fileDropView);   // once the view exists
//   ... bridge->pageDidChange();     // at every navigation start, and when the view goes

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/DropTarget.h"
#include "Platform/Panels.h"
#include "Platform/PlatformWebView.h"
#include "Quillstar/Staging/NativeFileError.h"
#include "Quillstar/Staging/NativeFileStageError.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Quillstar/Transfer/NativeFileDropRules.h"
#include "Support/Json.h"
#include "Support/Logger.h"
#include "Support/MainLoop.h"
#include "Support/SerialQueue.h"

namespace quillstar {

class FileDropWebView;

class NativeFileDropBridge final : public ScriptMessageHandler,
                                   public std::enable_shared_from_this<NativeFileDropBridge> {
public:
    static constexpr const char* kMessageName = "nativeFileDrop";
    static constexpr std::size_t kMaxWaitingBatches = 4;
    static constexpr std::size_t kMaxFiles = 5;
    static constexpr double kBatchTimeoutSeconds = 120;
    static constexpr const char* kQueueLabel = "Fernhill.FileDrop";
    static constexpr const char* kLogCategory = "FileDrop";
    static constexpr const char* kOverflowText = "一次最多添加 5 个文件，其余文件请分批拖入。";

    static constexpr const char* kDragEvent = "fernhill-native-file-drag";
    static constexpr const char* kDropEvent = "fernhill-native-file-drop";
    static constexpr const char* kCancelEvent = "fernhill-native-file-drop-cancel";
    static constexpr const char* kRejectedEvent = "fernhill-native-file-drop-rejected";

    // One accepted drop. Shared between the bridge's tables and the staging work, which holds it
    // weakly and reads only `id`.
    struct Batch {
        std::string id;
        std::int64_t generation = 0;
        std::int64_t recipientGeneration = 0;
        std::vector<NativeFileDropRules::Input> inputs;
        std::int64_t expected = 0;
        bool accepted = false;
        std::int64_t received = 0;
        std::vector<Json> files;
        std::vector<std::string> errors;
        TimerHandle timeout;
        std::optional<std::filesystem::path> destination;
    };

    struct PendingPermission {
        std::string id;
        std::filesystem::path file;
    };
    struct PermissionSheet {
        std::string id;
        std::shared_ptr<PanelHandle> panel;
    };

    // `store` outlives the bridge.
    NativeFileDropBridge(std::string entryURL, NativePasteFileStore& store);
    // Closes the permission sheet, stops every waiting batch's time-out, ends the store's batch of
    // every owned id and drops what is still queued for staging. Tells the page nothing.
    ~NativeFileDropBridge() override;
    NativeFileDropBridge(const NativeFileDropBridge&) = delete;
    NativeFileDropBridge& operator=(const NativeFileDropBridge&) = delete;

    // Links the view and the bridge (both weakly) and makes the view the platform view's drop
    // delegate.
    void install(const std::shared_ptr<FileDropWebView>& view);
    // A navigation started, or the view is going: ends every batch without telling the page.
    void pageDidChange();
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    // ---- for the drop view and the staging work (main thread) ----
    bool canAccept() const;
    std::string refusalReason() const;
    void setDragOver(bool over);
    void reportRejection(const std::string& reason);
    void resetDragReports();
    bool performDrop(const std::shared_ptr<const DropPasteboard>& pasteboard);
    void recordOutcome(const std::shared_ptr<Batch>& batch, const std::optional<Json>& file,
                       const std::optional<std::string>& error, std::int64_t count);
    bool isCurrent(const std::shared_ptr<Batch>& batch) const;
    void cancelBatch(const std::string& id, bool notify, const std::optional<std::string>& reason);

    // Creates the batch's folder and queues one staging operation per item.
    void startStaging(const std::shared_ptr<Batch>& batch);
    // Shows the sheet for the next file waiting for the user's pick, if it may be shown now.
    void presentNextPermissionSheet();

    // One error line for a failed step. Any thread.
    static void logFailure(const Logger& logger, std::string_view stage, const NativeFileError& error);
    static void logFailure(const Logger& logger, std::string_view stage, const NativeFileStageError& error);
    static void logFailure(const Logger& logger, std::string_view stage,
                           const NativePasteFileStore::DropFileFailure& failure);
    // A script evaluation that failed (it has no error domain of its own).
    static void logEvaluationFailure(const Logger& logger, std::string_view stage);

    // Whether `url` is the page's own: the loopback entry's scheme, host and port, and its path or "/".
    static bool isSameOrigin(const std::optional<std::string>& url, const std::string& entryURL);
    // The log line of a "diagnostic" message; none for an unknown event.
    static std::optional<std::string> diagnosticLine(const Json& body);
    static std::string handshakeScript(const std::string& batchId, std::int64_t recipientGeneration);
    static std::string pageEventScript(const std::string& name, const Json& detail);

    // ---- state, for the drop view and tests ----
    bool enabled() const { return enabled_; }
    const std::optional<std::int64_t>& recipientGeneration() const { return recipientGeneration_; }
    bool isOver() const { return over_; }
    std::int64_t generation() const { return generation_; }
    std::size_t waitingBatchCount() const { return batches_.size(); }
    const std::set<std::string>& ownedBatchIDs() const { return ownedBatchIDs_; }
    bool operationReported() const { return operationReported_; }
    void markOperationReported() { operationReported_ = true; }
    const Logger& logger() const { return logger_; }
    NativePasteFileStore& store() const { return store_; }
    SerialQueue& queue() { return queue_; }
    // The platform view the page is shown in; null once it is gone.
    std::shared_ptr<PlatformWebView> platformView() const;
    // Whether that view exists and its current URL is the page's own.
    bool viewShowsPage() const;
    bool hasPermissionSheet() const { return permissionSheet_.has_value(); }
    std::size_t pendingPermissionCount() const { return pendingPermissions_.size(); }

private:
    void dispatchPageEvent(const std::string& name, const Json& detail,
                           std::function<void(std::optional<std::string> error)> completion = nullptr);
    void handshakeFinished(const std::shared_ptr<Batch>& batch, const ScriptResult& result);
    void dispatchIfReady(const std::shared_ptr<Batch>& batch);
    void cancelAllOwned(bool notify);
    void handleRelease(const Json& body);

    // Staging (NativeFileDropBridge+Staging.cpp).
    void queueFileOperation(const std::shared_ptr<Batch>& batch, const std::filesystem::path& file,
                            bool permissionRetryAllowed);
    void queueImageOperation(const std::shared_ptr<Batch>& batch, const NativeFileDropRules::Input::Image& image);
    void receivePromise(const std::shared_ptr<Batch>& batch, const std::shared_ptr<DropFilePromise>& promise);
    void permissionSheetFinished(const std::shared_ptr<PanelHandle>& panel, const std::weak_ptr<Batch>& batch,
                                 const PendingPermission& entry,
                                 const std::optional<std::vector<std::filesystem::path>>& chosen);

    std::weak_ptr<FileDropWebView> webView_;
    std::string entryURL_;
    NativePasteFileStore& store_;
    Logger logger_;
    std::int64_t generation_ = 0;
    std::optional<std::int64_t> recipientGeneration_;
    bool enabled_ = false;
    bool over_ = false;
    std::map<std::string, std::shared_ptr<Batch>> batches_;
    std::set<std::string> ownedBatchIDs_;
    std::vector<PendingPermission> pendingPermissions_;
    std::optional<PermissionSheet> permissionSheet_;
    bool rejectionReported_ = false;
    bool operationReported_ = false;
    // Last: destroyed first, so no staging operation runs once the rest is going.
    SerialQueue queue_{kQueueLabel};
};

}  // namespace quillstar
