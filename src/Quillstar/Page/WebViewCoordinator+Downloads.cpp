// The web view's own downloads and the page's file inputs.

#include <system_error>
#include <utility>

#include "Platform/Platform.h"
#include "Support/PageToast.h"
#include "Quillstar/Page/WebViewCoordinator.h"
#include "Support/AtomicFile.h"
#include "Support/Error.h"
#include "Support/FileName.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

// The disposition type: the token before the first ";", trimmed, in lower case. A filename
// that merely contains the word does not make a response an attachment.
std::string dispositionType(const std::string& value) {
    // Without a ";" `find` gives npos and `substr` keeps the whole value. `Attachment;
    // filename="a.txt"` yields "attachment", while `inline; filename="attachment.pdf"` yields
    // "inline".
    return toLower(trimmed(std::string_view(value).substr(0, value.find(';')), " \t"));
}

}  // namespace

// An attachment is downloaded even when the view could show its type. Any other response, and
// every one that is not HTTP, is decided by `canShowMIMEType` alone.
NavigationPolicy WebViewCoordinator::responsePolicy(const NavigationResponse& response) const {
    if (response.isHTTP) {
        auto header = response.headers.find("content-disposition");
        if (header != response.headers.end() && dispositionType(header->second) == "attachment")
            return NavigationPolicy::Download;
    }
    return response.canShowMIMEType ? NavigationPolicy::Allow : NavigationPolicy::Download;
}

std::string WebViewCoordinator::sanitizedDownloadFileName(std::string_view suggested) {
    return sanitizedFileName(suggested, "下载文件");
}

// `completion` receives the path to write to, or nullopt to refuse the download. The panel may
// answer after the coordinator is gone, so the callback holds it weakly.
void WebViewCoordinator::chooseDownloadDestination(DownloadId id, const std::string& suggestedFilename,
                                                   std::function<void(std::optional<std::filesystem::path>)> completion) {
    SavePanelSpec spec;
    spec.nameFieldValue = sanitizedDownloadFileName(suggestedFilename);
    spec.canCreateDirectories = true;
    Platform::current().panels->runSavePanel(
        spec, [weak = weakFactory_.weak(), id, completion = std::move(completion)](std::optional<std::filesystem::path> chosen) {
            auto* self = weak.get();
            // The download still waits for an answer, so it is refused rather than left open.
            if (!self) {
                completion(std::nullopt);
                return;
            }
            self->handleSavePanelResult(std::move(chosen), id, completion);
        });
}

// Each refusal here marks the id before it calls `completion`, so a failure reported from inside
// that call already finds the mark and `downloadDidFail` shows no second toast.
void WebViewCoordinator::handleSavePanelResult(std::optional<std::filesystem::path> chosen, DownloadId id,
                                               const std::function<void(std::optional<std::filesystem::path>)>& completion) {
    if (!chosen || chosen->empty()) {
        downloadsWithoutFailureToast_.insert(id);
        showToast("已取消下载");
        completion(std::nullopt);
        return;
    }
    // Normalising makes different spellings of one path compare equal below: "/a/x/../b.txt"
    // becomes "/a/b.txt". It works on the text alone and does not touch the disk.
    auto target = chosen->lexically_normal();
    // Two running downloads with one target would replace each other's file on finishing, so the
    // later one is refused.
    for (const auto& [other, destination] : downloadDestinations_) {
        if (destination.chosen == target) {
            downloadsWithoutFailureToast_.insert(id);
            showToast("该位置已有文件正在下载");
            completion(std::nullopt);
            return;
        }
    }
    // The data goes to a temporary file next to the target, because the rename in
    // `downloadDidFinish` cannot cross file systems.
    auto temporary = createTemporaryBeside(target);
    if (!temporary) {
        logger_.error("无法准备用户选择的保存位置: %{public}s", {temporary.error().message()});
        downloadsWithoutFailureToast_.insert(id);
        showToast("下载失败：无法写入所选位置");
        completion(std::nullopt);
        return;
    }
    Destination destination{target, *temporary};
    // Recorded before `completion` runs, so a finish or failure that follows at once finds its
    // entry.
    downloadDestinations_[id] = destination;
    showToast("开始下载：" + target.filename().string());
    completion(destination.temporary);
}

void WebViewCoordinator::downloadDidFinish(DownloadId id) {
    // The entry is copied out and erased before the rename, so the target is free for another
    // download whether or not the rename succeeds.
    std::optional<Destination> destination;
    if (auto it = downloadDestinations_.find(id); it != downloadDestinations_.end()) {
        destination = it->second;
        downloadDestinations_.erase(it);
    }
    downloadsWithoutFailureToast_.erase(id);

    if (destination) {
        // Only now does the new file take the old one's place.
        std::error_code ec;
        // An existing file at the chosen place is replaced here. If the rename fails, that file
        // stays, the temporary one is removed and the user is told.
        std::filesystem::rename(destination->temporary, destination->chosen, ec);
        if (ec) {
            logger_.error("无法准备用户选择的保存位置: %{public}s", {ec.message()});
            std::error_code ignored;
            std::filesystem::remove(destination->temporary, ignored);
            showToast("下载失败：无法写入所选位置");
            return;
        }
    }
    logger_.info("文件下载完成: %{public}s", {destination ? destination->chosen.string() : std::string("未知位置")});
    showToast("下载完成：" + (destination ? destination->chosen.filename().string() : std::string("文件")));
}

void WebViewCoordinator::downloadDidFail(DownloadId id, const std::string& description) {
    if (auto it = downloadDestinations_.find(id); it != downloadDestinations_.end()) {
        // The partial file goes; whatever was at the chosen place stays.
        std::error_code ignored;
        std::filesystem::remove(it->second.temporary, ignored);
        downloadDestinations_.erase(it);
    }
    // `erase` returns 1 for an id marked by a refusal or by `abandonDownloads`, and uses up the
    // mark. 0 means a failure the user has not heard of yet.
    if (downloadsWithoutFailureToast_.erase(id) > 0) {
        logger_.info("用户取消或未选择下载位置");
        return;
    }
    logger_.error("文件下载失败: %{public}s", {description});
    showToast("下载失败：" + description);
}

void WebViewCoordinator::abandonDownloads() {
    // The map is emptied first, so a failure reported from inside `cancelDownload` cannot change
    // what the loop walks over. `downloadDidFail` then finds no entry, which is why the temporary
    // file is removed here.
    auto running = std::exchange(downloadDestinations_, {});
    auto view = webView_.lock();
    for (const auto& [id, destination] : running) {
        // Nobody is left to tell of the cancellation.
        downloadsWithoutFailureToast_.insert(id);
        if (view) view->cancelDownload(id);
        std::error_code ignored;
        std::filesystem::remove(destination.temporary, ignored);
    }
}

// Gives the place the user chose, not the temporary file being written; nullopt before a choice
// and after the download has finished, failed or been abandoned.
std::optional<std::filesystem::path> WebViewCoordinator::downloadDestination(DownloadId id) const {
    auto it = downloadDestinations_.find(id);
    if (it == downloadDestinations_.end()) return std::nullopt;
    return it->second.chosen;
}

// The toast is drawn by a script in the page, so without a view it is dropped silently.
void WebViewCoordinator::showToast(const std::string& title) {
    auto view = webView_.lock();
    if (!view) return;
    view->evaluateJavaScript(pageToastScript(title), [weak = weakFactory_.weak()](ScriptResult result) {
        auto* self = weak.get();
        if (self && result.errorText) self->logger_.error("提示未能送达页面: %{public}s", {*result.errorText});
    });
}

void WebViewCoordinator::runOpenPanel(const OpenPanelParameters& parameters,
                                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    presentOpenPanel(parameters, std::move(done));
}

void WebViewCoordinator::presentOpenPanel(const OpenPanelParameters& parameters,
                                          std::function<void(std::optional<std::vector<std::filesystem::path>>)> completion) {
    auto view = webView_.lock();
    // An attached sheet blocks a second dialog. The page's request is answered with nullopt, as no
    // selection, before the toast explains why.
    if (view && view->windowHasAttachedSheet()) {
        completion(std::nullopt);
        showToast("请先关闭当前窗口中的对话框");
        return;
    }
    OpenPanelSpec spec;
    spec.canChooseFiles = true;
    spec.canChooseDirectories = parameters.allowsDirectories;
    spec.allowsMultipleSelection = parameters.allowsMultipleSelection;
    Platform::current().panels->runOpenPanel(spec, view.get(), std::move(completion));
}

}  // namespace quillstar
