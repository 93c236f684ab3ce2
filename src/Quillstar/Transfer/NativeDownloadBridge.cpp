/*
 * Takes the page's messages, lets the user pick a place in a save panel and passes the download on
 * to the service. A message first passes the sender checks, then goes by its action to the
 * service, to cancelDownload or to handleDownload. While a panel is open, pendingPanel_ holds its
 * entry, and either panelDidEnd or cancelDownload clears it. Answers go back through callPage as
 * script calls posted to the main loop. The bridge must be owned by a shared_ptr, because it hands
 * out shared and weak references to itself.
 */
#include "Quillstar/Transfer/NativeDownloadBridge.h"

#include <utility>

#include "Platform/Platform.h"
#include "Quillstar/Transfer/DownloadURL.h"
#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadService.h"
#include "Support/FileName.h"
#include "Support/MainLoop.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

// With method "cancel" and arguments ["k1"] the script ends in
// cancel.apply(window.__nativeDownload__, ["k1"]). The leading test makes the call a no-op on a
// page that has not defined the object.
constexpr const char* kScriptPrefix = "window.__nativeDownload__ && window.__nativeDownload__.";
constexpr const char* kScriptApply = ".apply(window.__nativeDownload__, ";
constexpr const char* kPageHost = "127.0.0.1";

std::string relayHostOfPlatform() {
    if (!Platform::isInstalled() || !Platform::current().bundle) return {};
    return relayHost(*Platform::current().bundle).value_or("");
}

}  // namespace

// An empty entry URL is stored as none, and both message handlers then refuse or drop every
// request, since there is no origin to compare with.
NativeDownloadBridge::NativeDownloadBridge(std::string entryURL)
    : entryURL_(entryURL.empty() ? std::nullopt : std::optional<std::string>(std::move(entryURL))),
      logger_(nativeDownloadLogger()) {}

NativeDownloadBridge::NativeDownloadBridge(std::string entryURL, NativeDownloadService& service)
    : NativeDownloadBridge(std::move(entryURL)) {
    service_ = &service;
}

// A panel still open stays open; its completion finds no bridge.
NativeDownloadBridge::~NativeDownloadBridge() = default;

// The shared service is looked up at each call, so an override set after this bridge was built
// still takes effect.
NativeDownloadService& NativeDownloadBridge::service() const {
    return service_ ? *service_ : NativeDownloadService::shared();
}

MacSavedDownloads& NativeDownloadBridge::savedDownloads() const {
    return savedDownloads_ ? *savedDownloads_ : MacSavedDownloads::shared();
}

void NativeDownloadBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    if (!message.isMainFrame || message.origin.host != kPageHost || !message.body.is_object()) {
        callPage("reject", Json::array({"", "下载失败：请求来源无效"}));
        return;
    }
    if (!entryURL_) return;
    auto entry = WebURL::parse(*entryURL_);
    if (!entry || !entry->scheme || !entry->port) return;
    // With an entry URL on port 8080, a main-frame page on the same host but port 9000 passes the
    // first check and is dropped here.
    if (message.origin.scheme != *entry->scheme || message.origin.port != *entry->port) return;

    const Json& body = message.body;
    const auto action = json::readString(body, "action");
    // A missing action equals none of these literals, so it falls through to handleDownload, which
    // rejects it with the invalid address text.
    if (action == "ready") {
        service().setActiveBridge(shared_from_this());
        return;
    }
    const std::string key = json::readString(body, "key").value_or("");
    const bool knowledge = isKnowledgeKey(key);
    if (action == "cancel") {
        // Cancelling applies to knowledge keys alone; for other keys the message has no effect.
        if (knowledge) cancelDownload(key);
        return;
    }
    handleDownload(message, key, knowledge);
}

void NativeDownloadBridge::handleDownload(const ScriptMessage& message, const std::string& key, bool knowledge) {
    const Json& body = message.body;
    const auto action = json::readString(body, "action");
    const auto url = json::readString(body, "url");
    std::optional<DownloadURL> parsed;
    if (action == "download" && url) parsed = DownloadURL::parse(*url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
        callPage("reject", Json::array({key, "下载失败：下载地址无效"}));
        return;
    }
    std::optional<KnowledgeDownload> description;
    if (knowledge) {
        description = knowledgeDownload(*url, body, relayHostOfPlatform());
        if (!description) {
            callPage("reject", Json::array({key, "知识库下载信息无效，请刷新后重试"}));
            return;
        }
    }
    const auto name = json::readString(body, "name");
    const std::string proposed = sanitizedFileName(name ? *name : parsed->lastPathComponent(), "下载文件");
    const auto downloadID = json::readString(body, "downloadId");
    // A second request is refused while the first panel stays open. Downloads already running do
    // not count, as panelDidEnd clears the entry before it starts one.
    if (pendingPanel_) {
        callPage("reject", Json::array({key, "请先完成当前下载位置的选择"}));
        return;
    }

    const std::uint64_t panelID = ++nextPanelID_;
    // The entry is set before the panel runs, because the completion may come within that call and
    // panelDidEnd drops an answer that has no matching entry.
    pendingPanel_ = PendingPanel{key, nullptr, panelID};
    SavePanelSpec spec;
    spec.nameFieldValue = proposed;
    spec.canCreateDirectories = true;
    std::weak_ptr<NativeDownloadBridge> weak = weak_from_this();
    auto panel = Platform::current().panels->runSavePanel(
        spec, [weak, panelID, key, url = *url, downloadID, description](std::optional<std::filesystem::path> chosen) {
            if (auto self = weak.lock())
                self->panelDidEnd(panelID, std::move(chosen), key, url, downloadID, description);
        });
    // A panel that completed at once has cleared its entry already.
    if (pendingPanel_ && pendingPanel_->id == panelID) pendingPanel_->panel = std::move(panel);
}

void NativeDownloadBridge::panelDidEnd(std::uint64_t panelID, std::optional<std::filesystem::path> chosen,
                                       const std::string& key, const std::string& url,
                                       const std::optional<std::string>& downloadID,
                                       const std::optional<KnowledgeDownload>& knowledge) {
    // If panel 1 was cancelled and panel 2 is open, a late answer from panel 1 carries id 1, does
    // not match and is ignored.
    if (!pendingPanel_ || pendingPanel_->id != panelID) return;
    pendingPanel_.reset();
    if (!chosen || chosen->empty()) {
        callPage("cancel", Json::array({key}));
        return;
    }
    NativeDownloadService::Request request;
    request.key = key;
    request.url = url;
    request.destination = std::move(*chosen);
    request.downloadID = downloadID;
    request.knowledge = knowledge;
    service().start(std::move(request), shared_from_this(), savedDownloads());
}

void NativeDownloadBridge::cancelDownload(const std::string& key) {
    if (pendingPanel_ && pendingPanel_->key == key) {
        // The entry is taken out before the panel is cancelled. Should that run the completion,
        // panelDidEnd finds no entry, and the page hears "cancel" once rather than twice.
        auto pending = std::move(*pendingPanel_);
        pendingPanel_.reset();
        if (pending.panel) pending.panel->cancel();
        callPage("cancel", Json::array({key}));
        return;
    }
    service().cancelTask(key);
}

void NativeDownloadBridge::callPage(const std::string& method, Json arguments) {
    std::string written;
    try {
        // Strict handling throws on text that is not valid UTF-8, and the call is then dropped.
        written = arguments.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return;
    }
    // U+2028 and U+2029 end a line in older script parsers; escaped, the values stay the same.
    const std::string script =
        kScriptPrefix + method + kScriptApply + json::escapeLineSeparators(written) + ")";
    std::weak_ptr<NativeDownloadBridge> weak = weak_from_this();
    // Bridge and view are looked up when the call runs, so one that has gone by then just drops
    // it.
    MainLoop::main().post([weak, method, script] {
        auto self = weak.lock();
        if (!self) return;
        auto view = self->webView_.lock();
        if (!view) return;
        view->evaluateJavaScript(script, [logger = self->logger_, method](ScriptResult result) {
            if (result.errorText)
                logger.error("下载回调未能送达页面（%{public}s）: %{public}s", {method, *result.errorText});
        });
    });
}

}  // namespace quillstar
