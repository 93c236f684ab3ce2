// The web view's own downloads and the page's file inputs.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Platform/Platform.h"
#include "Quillstar/Page/PageToast.h"
#include "Quillstar/Page/WebViewCoordinator.h"
#include "Support/Crypto.h"
#include "Support/Error.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

// The disposition type: the token before the first ";", trimmed, in lower case. A filename
// that merely contains the word does not make a response an attachment.
std::string dispositionType(const std::string& value) {
    return toLower(trimmed(std::string_view(value).substr(0, value.find(';')), " \t"));
}

// Decodes UTF-16 into scalars, maps each through `fn` (which appends to `out`), and re-encodes.
template <typename Fn>
std::u16string mapScalars(const std::u16string& in, Fn fn) {
    std::u16string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        std::size_t units = 1;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            units = 2;
        }
        fn(c, in.substr(i, units), out);
        i += units - 1;
    }
    return out;
}

// The first and last scalar positions that are not white space.
std::u16string trimmedWhitespace(const std::u16string& in) {
    auto scalarAt = [&](std::size_t i) -> std::pair<char32_t, std::size_t> {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size()) return {0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00), 2};
        return {c, 1};
    };
    std::size_t begin = 0;
    while (begin < in.size()) {
        auto [c, n] = scalarAt(begin);
        if (!isWhitespaceOrNewline(c)) break;
        begin += n;
    }
    std::size_t end = in.size();
    while (end > begin) {
        std::size_t start = end - 1;
        if (start > begin && in[start] >= 0xDC00 && in[start] <= 0xDFFF && in[start - 1] >= 0xD800 && in[start - 1] <= 0xDBFF)
            --start;
        auto [c, n] = scalarAt(start);
        if (!isWhitespaceOrNewline(c)) break;
        end = start;
    }
    return in.substr(begin, end - begin);
}

// A new empty file beside `chosen`, created exclusively; the download writes there and replaces
// `chosen` only when it has finished. Made before the download starts, so a place that cannot
// be written is refused at once rather than after the whole download.
Expected<std::filesystem::path, std::error_code> createTemporaryBeside(const std::filesystem::path& chosen) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(chosen, ec)))
        return makeUnexpected(std::make_error_code(std::errc::is_a_directory));
    std::filesystem::path folder = chosen.parent_path();
    while (true) {
        auto bytes = randomBytes(8);
        auto candidate = folder / (".quillstar-download-" + hexString(bytes.data(), bytes.size()) + ".part");
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return makeUnexpected(std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

NavigationPolicy WebViewCoordinator::responsePolicy(const NavigationResponse& response) const {
    if (response.isHTTP) {
        auto header = response.headers.find("content-disposition");
        if (header != response.headers.end() && dispositionType(header->second) == "attachment")
            return NavigationPolicy::Download;
    }
    return response.canShowMIMEType ? NavigationPolicy::Allow : NavigationPolicy::Download;
}

std::string WebViewCoordinator::sanitizedDownloadFileName(std::string_view suggested) {
    std::string name(suggested);
    for (auto& c : name)
        if (c == '\\') c = '/';
    // The last path component; trailing separators do not count, and a name of separators only is "/".
    std::size_t end = name.find_last_not_of('/');
    if (end == std::string::npos) {
        name = name.empty() ? std::string() : std::string("/");
    } else {
        name.resize(end + 1);
        if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    }

    std::u16string replaced = mapScalars(toUtf16(name), [](char32_t c, std::u16string_view units, std::u16string& out) {
        if (isControlOrFormat(c) || c == U'/' || c == U':') out += u'_';
        else out += units;
    });
    std::string result = toUtf8(trimmedWhitespace(replaced));
    if (result.empty() || result == "." || result == "..") return "下载文件";
    return prefixGraphemes(result, 180);
}

void WebViewCoordinator::chooseDownloadDestination(DownloadId id, const std::string& suggestedFilename,
                                                   std::function<void(std::optional<std::filesystem::path>)> completion) {
    SavePanelSpec spec;
    spec.nameFieldValue = sanitizedDownloadFileName(suggestedFilename);
    spec.canCreateDirectories = true;
    Platform::current().panels->runSavePanel(
        spec, [weak = weakFactory_.weak(), id, completion = std::move(completion)](std::optional<std::filesystem::path> chosen) {
            auto* self = weak.get();
            if (!self) {
                completion(std::nullopt);
                return;
            }
            self->handleSavePanelResult(std::move(chosen), id, completion);
        });
}

void WebViewCoordinator::handleSavePanelResult(std::optional<std::filesystem::path> chosen, DownloadId id,
                                               const std::function<void(std::optional<std::filesystem::path>)>& completion) {
    if (!chosen || chosen->empty()) {
        downloadsWithoutFailureToast_.insert(id);
        showToast("已取消下载");
        completion(std::nullopt);
        return;
    }
    auto target = chosen->lexically_normal();
    for (const auto& [other, destination] : downloadDestinations_) {
        if (destination.chosen == target) {
            downloadsWithoutFailureToast_.insert(id);
            showToast("该位置已有文件正在下载");
            completion(std::nullopt);
            return;
        }
    }
    auto temporary = createTemporaryBeside(target);
    if (!temporary) {
        logger_.error("无法准备用户选择的保存位置: %{public}s", {temporary.error().message()});
        downloadsWithoutFailureToast_.insert(id);
        showToast("下载失败：无法写入所选位置");
        completion(std::nullopt);
        return;
    }
    Destination destination{target, *temporary};
    downloadDestinations_[id] = destination;
    showToast("开始下载：" + target.filename().string());
    completion(destination.temporary);
}

void WebViewCoordinator::downloadDidFinish(DownloadId id) {
    std::optional<Destination> destination;
    if (auto it = downloadDestinations_.find(id); it != downloadDestinations_.end()) {
        destination = it->second;
        downloadDestinations_.erase(it);
    }
    downloadsWithoutFailureToast_.erase(id);

    if (destination) {
        // Only now does the new file take the old one's place.
        std::error_code ec;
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
    if (downloadsWithoutFailureToast_.erase(id) > 0) {
        logger_.info("用户取消或未选择下载位置");
        return;
    }
    logger_.error("文件下载失败: %{public}s", {description});
    showToast("下载失败：" + description);
}

void WebViewCoordinator::abandonDownloads() {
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

std::optional<std::filesystem::path> WebViewCoordinator::downloadDestination(DownloadId id) const {
    auto it = downloadDestinations_.find(id);
    if (it == downloadDestinations_.end()) return std::nullopt;
    return it->second.chosen;
}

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
