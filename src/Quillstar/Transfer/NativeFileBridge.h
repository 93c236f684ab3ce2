#pragma once
// The page's "nativeFile" messages: fetch a remote file into a private staging folder and show
// it in the in-process preview, or offer it to the "open with" chooser next to the view. One
// file is prepared at a time; every piece of feedback is a page toast.
//
//   auto bridge = std::make_shared<NativeFileBridge>();
//   configuration.addScriptMessageHandler("nativeFile", bridge, SenderPolicy::anyFrame());
//   bridge->setWebView(view);   // once the view exists
//
// A prepared file is never handed to the desktop's default application: the page picks its
// name, and with it the handler. Its kind comes from its bytes alone.
//
// Staging: "FernhillPreview-<UUID>" (0700) in the per-user private temporary base, one 0700
// folder per prepared file inside it, the file under its cleaned name. The newest three
// folders are kept; the root goes with the bridge.
//
// Main thread, but for the move into the staging folder and the sniffing, which run on a
// worker; the results come back to the main loop and find the bridge through a weak reference.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FilePreview.h"
#include "Platform/PlatformWebView.h"
#include "Support/Error.h"
#include "Support/Logger.h"
#include "Support/Net/HttpClient.h"
#include "Support/Task.h"

namespace quillstar {

class FileBridgeError final : public Error {
public:
    enum class Kind { http, emptyResponse, staging };
    static FileBridgeError http(long status) { return FileBridgeError(Kind::http, status); }
    static FileBridgeError emptyResponse() { return FileBridgeError(Kind::emptyResponse, 0); }
    // The downloaded file could not be moved into its own folder.
    static FileBridgeError staging() { return FileBridgeError(Kind::staging, 0); }

    Kind kind() const { return kind_; }
    long status() const { return status_; }
    std::string description() const override;

private:
    FileBridgeError(Kind kind, long status) : kind_(kind), status_(status) {}
    Kind kind_;
    long status_;
};

class NativeFileBridge final : public ScriptMessageHandler, public std::enable_shared_from_this<NativeFileBridge> {
public:
    static constexpr const char* kMessageName = "nativeFile";
    static constexpr std::size_t kStagedFoldersKept = 3;
    static constexpr double kIdleTimeoutSeconds = 30;
    static constexpr double kTimeoutSeconds = 300;
    // The most bytes read to judge whether a file is text.
    static constexpr std::size_t kTextSniffBytes = 1 << 20;

    static constexpr const char* kInvalidRequest = "文件操作失败：地址无效";
    static constexpr const char* kBusy = "正在准备上一个文件，请稍候";
    static constexpr const char* kPreparingPreview = "正在准备预览…";
    static constexpr const char* kPreparingShare = "正在准备转发…";
    static constexpr const char* kFetchFailedPrefix = "文件获取失败：";
    static constexpr const char* kShareUnavailable = "无法打开系统分享菜单";
    static constexpr const char* kPreviewUnsupported = "暂不支持预览此类文件";

    // `client` outlives the bridge. The staging root is made here; a failure to make it shows
    // later, as a failed preparation.
    explicit NativeFileBridge(net::HttpClient& client = net::HttpClient::shared());
    // Stops a download under way (its result is dropped) and deletes the staging root.
    ~NativeFileBridge() override;
    NativeFileBridge(const NativeFileBridge&) = delete;
    NativeFileBridge& operator=(const NativeFileBridge&) = delete;

    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    // Shows `message` through the page's own toast, on a later turn of the main loop.
    void showToast(const std::string& message);
    // Lists a per-file folder; beyond the newest three, the oldest are deleted.
    void rememberStagedDirectory(const std::filesystem::path& folder);

    // What a preview may show the file as, judged from its bytes: PNG, JPEG, TIFF, GIF, WebP
    // signatures are images, "%PDF-" a PDF, UTF-8 without NUL in the first 1 MiB text; none
    // otherwise (or when it cannot be read). Any thread.
    static std::optional<PreviewKind> previewKindOf(const std::filesystem::path& file);

    // Empty when there was no private base to make it in.
    const std::filesystem::path& temporaryDirectory() const;
    const std::vector<std::filesystem::path>& stagedDirectories() const { return stagedDirectories_; }
    bool isPreparingFile() const { return isPreparingFile_; }

    struct StagingRoot;
    struct Prepared {
        std::filesystem::path file;
        std::optional<PreviewKind> kind;  // sniffed for previews only
    };
    enum class Action { preview, share };

private:
    void finish(Action action, Outcome<Prepared> outcome);

    net::HttpClient& client_;
    std::shared_ptr<StagingRoot> root_;
    std::weak_ptr<PlatformWebView> webView_;
    bool isPreparingFile_ = false;
    std::vector<std::filesystem::path> stagedDirectories_;
    Logger logger_;
    ScopedTask download_;
};

}  // namespace quillstar
