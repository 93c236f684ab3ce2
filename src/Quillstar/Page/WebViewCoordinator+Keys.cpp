// The main window's keyboard commands: Control-[ and Control-V ahead of the page.
#include "Platform/Platform.h"
#include "Quillstar/Page/WebViewCoordinator.h"
#include "Support/Image/ImageCodec.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {
// The largest image the store converts has 2^26 pixels, 256 MiB as uncompressed 8-bit RGBA; a
// file that holds it adds headers and per-row bytes. A clipboard image larger than that is not
// read at all, so another program cannot make the process hold gigabytes.
constexpr std::size_t kClipboardImageLimit = ImageCodec::kMaxPixels * 4 + (std::size_t{16} << 20);
}  // namespace

void WebViewCoordinator::installKeyMonitor(const std::shared_ptr<Window>& window) {
    if (desktopKeyboardMonitor_ || !window) return;
    keyWindow_ = window;
    desktopKeyboardMonitor_ = window->addKeyMonitor([weak = weakFactory_.weak()](const KeyEvent& event) {
        auto* self = weak.get();
        return self && self->handleKeyDown(event);
    });
}

bool WebViewCoordinator::handleKeyDown(const KeyEvent& event) {
    auto view = webView_.lock();
    if (!view) return false;
    // Only keys pressed while the main window is key count.
    auto window = keyWindow_.lock();
    if (!window || !window->isKey()) return false;
    if (event.key.empty()) return false;
    const auto& m = event.modifiers;
    if (!m.control || m.shift || m.alt || m.super) return false;

    if (event.key == "[") {
        // Off the page's origin the key is the page's own.
        if (!isEntryOrigin(view->url())) return false;
        askPageToGoBack();
        return true;
    }
    if (event.key == "v") {
        // The clipboard's contents arrive later, so whether to paste is decided from what it
        // offers. Plain text goes on to the page's own paste.
        auto pasteboard = Platform::current().pasteboard;
        if (!pasteboard) return false;
        PasteboardFormats offered = pasteboard->formats();
        if (!offered.files && !offered.png && !offered.tiff) return false;
        spawn(pasteFromClipboard(weakFactory_.weak(), std::move(pasteboard), offered), {},
              CancelState::linkedTo(pasteWork_));
        return true;
    }
    return false;
}

Task<void> WebViewCoordinator::pasteFromClipboard(WeakPtr<WebViewCoordinator> weak,
                                                  std::shared_ptr<Pasteboard> pasteboard, PasteboardFormats offered) {
    NativePasteFileStore::Pasteboard contents;
    // A read under way stops when the paste is cancelled (its view went away).
    if (offered.files) {
        auto read = suspendUntil<std::vector<fs::path>>([pasteboard](Resolver<std::vector<fs::path>> r) {
            r.setOnCancel(pasteboard->readFiles([r](std::vector<fs::path> files) { r.resolve(std::move(files)); }));
        });
        contents.files = co_await std::move(read);
    }
    // An image counts only when there are no files, so it is read only then.
    auto readImage = [pasteboard](const char* type) {
        return suspendUntil<std::optional<std::string>>([pasteboard, type](Resolver<std::optional<std::string>> r) {
            r.setOnCancel(pasteboard->readData(type, kClipboardImageLimit,
                                               [r](Expected<std::string, PasteboardReadError> bytes) {
                                                   if (bytes) r.resolve(std::move(*bytes));
                                                   else r.resolve(std::nullopt);
                                               }));
        });
    };
    if (contents.files.empty() && offered.png) {
        auto read = readImage(Pasteboard::kPngType);
        contents.png = co_await std::move(read);
    }
    if (contents.files.empty() && !contents.png && offered.tiff) {
        auto read = readImage(Pasteboard::kTiffType);
        contents.tiff = co_await std::move(read);
    }
    if (!weak.get()) co_return;

    // Copies of large files must not hold up the main thread.
    NativePasteFileStore* store = &NativePasteFileStore::shared();
    auto work = onWorker([store, contents = std::move(contents)] { return store->paste(contents); });
    NativePasteFileStore::PasteResult result = co_await std::move(work);

    auto* self = weak.get();
    if (!self) co_return;
    auto view = self->webView_.lock();
    if (!view) co_return;
    // The key was taken before the clipboard showed that it holds nothing to stage (a list of
    // remote URIs, an unreadable image): it is the page's own paste after all.
    if (result.empty()) view->paste();
    else self->dispatchPasteEvent(result.files, result.errors, *view);
}

std::string WebViewCoordinator::goBackScript() {
    return "(function(){try{return !!(window.__nativeBack__&&window.__nativeBack__())}catch(e){return false}})()";
}

void WebViewCoordinator::askPageToGoBack() {
    auto view = webView_.lock();
    if (!view) return;
    // The page decides; the application never goes back natively from this key.
    view->evaluateJavaScript(goBackScript(), [weak = weakFactory_.weak()](ScriptResult result) {
        auto* self = weak.get();
        if (self && result.errorText) self->logger_.error("调用 H5 返回栈失败: %{public}s", {*result.errorText});
    });
}

std::string WebViewCoordinator::pasteEventScript(const std::vector<NativePasteFileStore::Descriptor>& files,
                                                 const std::vector<std::string>& errors) {
    Json detail = Json::object();
    detail["files"] = Json::array();
    for (const auto& file : files) detail["files"].push_back(file.json());
    detail["errors"] = errors;
    // File names here are bytes, not always UTF-8: a stray byte becomes U+FFFD instead of
    // losing the whole paste; the staged file's URL stays exact.
    std::string text = detail.dump(-1, ' ', false, Json::error_handler_t::replace);
    return "window.dispatchEvent(new CustomEvent('" + std::string(kPasteEventName) + "',{detail:" + text + "}));";
}

void WebViewCoordinator::dispatchPasteEvent(const std::vector<NativePasteFileStore::Descriptor>& files,
                                            const std::vector<std::string>& errors, PlatformWebView& webView) {
    webView.evaluateJavaScript(pasteEventScript(files, errors), [weak = weakFactory_.weak()](ScriptResult result) {
        auto* self = weak.get();
        if (self && result.errorText) self->logger_.error("回注剪贴板文件失败: %{public}s", {*result.errorText});
    });
}

}  // namespace quillstar
