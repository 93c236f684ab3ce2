/*
 * Starts the local server that serves the bundled page and keeps its outcome as observable state.
 * A start clears the last failure, announces itself, finds the entry file and waits for the
 * server; it then stores either the server with its URL or a message, and announces again. Page
 * load failures are set from outside and announced the same way.
 */
#include "Quillstar/Shell/WebAppHost.h"

#include "Platform/Platform.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Platform/AppLogger.h"

namespace quillstar {

std::optional<std::filesystem::path> webAppIndexURL(const Bundle& bundle) {
    return bundle.resource("index", "html", "www");
}

WebAppHost::WebAppHost() = default;
WebAppHost::~WebAppHost() = default;

void WebAppHost::publish() { changed.emit(); }

void WebAppHost::setPageLoadFailure(std::optional<std::string> failure) {
    pageLoadFailure_ = std::move(failure);
    publish();
}

Task<void> WebAppHost::start() {
    // Set before the first suspension, the flag turns a second call away while one is waiting; a
    // stored server turns away later ones.
    if (server_ || isStarting_) co_return;
    isStarting_ = true;
    failureMessage_.reset();
    publish();

    auto& platform = Platform::current();
    auto index = webAppIndexURL(*platform.bundle);
    if (!index) {
        failureMessage_ = "应用资源缺失，请重新安装或联系技术支持";
        isStarting_ = false;
        publish();
        co_return;
    }

    // Stays local until it has started, so a failed or abandoned start destroys it and leaves the
    // host without a server.
    auto server = std::make_unique<LocalWebServer>(20, 500'000'000ull, platform.defaults,
                                                   platform.bundle->infoDictionary(),
                                                   index->parent_path().lexically_normal(),
                                                   makeAppLogger("LocalWebServer"));
    // The store is created here, on the main thread, before the server's queue may ask it.
    auto& store = NativePasteFileStore::shared();
    server->setPasteLookup([&store](const std::string& path) { return store.lookup(path); });
    // The host may be destroyed during the wait, so nothing after it touches members except
    // through this reference.
    auto weak = weakFactory_.weak();
    std::optional<std::string> url;
    std::exception_ptr error;
    try {
        url = co_await server->start();
    } catch (...) {
        error = std::current_exception();
    }
    auto* self = weak.get();
    if (!self) co_return;
    // Cleared on cancellation too, so a later call can start afresh.
    self->isStarting_ = false;
    if (url) {
        self->server_ = std::move(server);
        self->entryURL_ = std::move(url);
    } else if (!isCancellation(error)) {
        // A start cancelled because its view went away is not a failure to show.
        self->failureMessage_ = describe(error);
    }
    self->publish();
}

}  // namespace quillstar
