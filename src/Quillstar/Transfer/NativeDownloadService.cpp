/*
 * Runs the downloads: each body is written to a temporary file beside the chosen place and renamed
 * over it once the response is accepted. The start method files a Context in contexts_ under a new
 * id and spawns the fetch; progress and finish find it again by that id. Finish takes the context
 * out, has receive check and move the file, and reports the result. A result goes to the bridge
 * that asked, else to the active one, else it waits in queuedResults_ until setActiveBridge is
 * called. No lock guards this state, so calls belong on the main thread.
 */
#include "Quillstar/Transfer/NativeDownloadService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "Platform/Platform.h"
#include "Quillstar/Transfer/DownloadURL.h"
#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Support/AtomicFile.h"
#include "Support/Crypto.h"

namespace quillstar {

namespace {

constexpr const char* kWriteFailed = "下载失败：无法写入所选位置";
constexpr const char* kKnowledgeInterrupted = "下载中断，请检查连接后重试";
constexpr const char* kKnowledgeResponseInvalid = "下载失败：原件响应无效或文件不完整，请刷新后重试";
constexpr const char* kKnowledgeIncomplete = "下载失败：未收到完整原件";

NativeDownloadService* sharedOverride = nullptr;

// Whether the platform says the machine has a network; true when it cannot tell.
std::shared_ptr<NetworkMonitor> networkMonitor() {
    if (!Platform::isInstalled()) return nullptr;
    return Platform::current().networkMonitor;
}

// Resumes with true once the network is back, false when `deadline` (uptime) came first.
Task<bool> networkReturns(double deadline) {
    auto monitor = networkMonitor();
    if (!monitor || monitor->isNetworkAvailable()) co_return true;
    // Lives in the coroutine's frame, so the timer is cancelled both when the wait ends and when
    // the task is dropped while suspended.
    struct Waiting {
        Connection connection;
        TimerHandle timer;
        ~Waiting() { timer.cancel(); }
    };
    Waiting waiting;
    auto awaiter = suspendUntil<bool>([&](Resolver<bool> resolver) {
        // A change that still reports no network is ignored and the wait goes on until the timer
        // ends it.
        waiting.connection = monitor->onChange([resolver](bool available) {
            if (available) resolver.resolve(true);
        });
        waiting.timer =
            MainLoop::main().schedule(deadline - MainLoop::main().uptime(), [resolver] { resolver.resolve(false); });
    });
    const bool online = co_await std::move(awaiter);
    co_return online;
}

// The request, once the network allows it, with what is left of the total time.
Task<net::HttpResponse> fetch(net::HttpClient& client, net::HttpRequest request, bool needsNetwork, double deadline) {
    // Waiting for the network counts against the total: with a deadline 100 seconds ahead and 30
    // spent waiting, the request gets 70. The lower bound keeps the time-out positive when the
    // deadline has just passed. Without the wait, the time-out set by start stands.
    if (needsNetwork) {
        const bool online = co_await networkReturns(deadline);
        if (!online) throw net::HttpError(net::HttpError::Kind::TimedOut, "no network before the time-out");
        request.timeoutSeconds = std::max(0.001, deadline - MainLoop::main().uptime());
    }
    net::HttpResponse response = co_await client.send(std::move(request));
    co_return response;
}

}  // namespace

// Falls back to the fixed subsystem when there is no platform, no bundle or no usable identifier,
// so it can be called before a platform is installed.
Logger nativeDownloadLogger() {
    std::string subsystem = "cn.ostrovan.app";
    if (Platform::isInstalled() && Platform::current().bundle)
        if (auto identifier = Platform::current().bundle->identifier(); identifier && !identifier->empty())
            subsystem = *identifier;
    return Logger(subsystem, "NativeDownload");
}

// The hidden file the body goes into; deleted unless it was renamed into place.
struct NativeDownloadService::TemporaryFile {
    std::filesystem::path path;
    int fd = -1;
    ~TemporaryFile() {
        closeDescriptor();
        if (!path.empty()) ::unlink(path.c_str());
    }
    // The descriptor is set to -1 as it is closed, so a second call does nothing. Closing the same
    // number twice could close a file opened since.
    void closeDescriptor() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

// State of one download from start to finish. It is filed under a numeric id rather than the
// page's key, because nothing here stops two downloads from having the same key.
struct NativeDownloadService::Context {
    std::string jobID;
    std::string key;
    std::filesystem::path destination;
    std::optional<std::string> downloadID;
    std::weak_ptr<NativeDownloadBridge> bridge;
    // Not owned: the index must outlive the download, since receive uses it at the very end.
    MacSavedDownloads* saved = nullptr;
    std::string url;
    // Once set, the download has failed and finish rejects it with this text, whether the cause
    // was the file, the HTTP status or the response check.
    std::optional<std::string> moveError;
    // Starts at -1 so that 0 percent differs from it and is reported.
    int lastProgress = -1;
    std::optional<KnowledgeDownload> knowledge;
    bool cancelled = false;
    bool isSaved = false;
    std::unique_ptr<TemporaryFile> temporary;
    // Last, so that it goes first: the transfer stops before its file is closed.
    ScopedTask task;

    std::string fileName() const { return destination.filename().string(); }
};

NativeDownloadService& NativeDownloadService::shared() {
    if (sharedOverride) return *sharedOverride;
    // Lives as long as the process: downloads run on after any page has gone.
    static NativeDownloadService* instance = new NativeDownloadService(net::HttpClient::shared());
    return *instance;
}

void NativeDownloadService::setSharedForTesting(NativeDownloadService* instance) { sharedOverride = instance; }

NativeDownloadService::NativeDownloadService(net::HttpClient& client)
    : client_(client), logger_(nativeDownloadLogger()) {}

// The weak references are invalidated first, so a transfer stopped by clearing the contexts cannot
// call back into an object that is being destroyed.
NativeDownloadService::~NativeDownloadService() {
    weakFactory_.invalidate();
    contexts_.clear();
}

// Affects downloads started afterwards; start copies the value into each request.
void NativeDownloadService::setIdleTimeouts(double plainSeconds, double knowledgeSeconds) {
    plainIdleSeconds_ = plainSeconds;
    knowledgeIdleSeconds_ = knowledgeSeconds;
}

void NativeDownloadService::start(Request request, const std::shared_ptr<NativeDownloadBridge>& bridge,
                                  MacSavedDownloads& saved) {
    const std::uint64_t id = ++nextID_;
    auto context = std::make_unique<Context>();
    context->jobID = makeUuid();
    context->key = std::move(request.key);
    context->destination = std::move(request.destination);
    context->downloadID = std::move(request.downloadID);
    context->bridge = bridge;
    context->saved = &saved;
    context->url = request.url;
    context->knowledge = std::move(request.knowledge);

    // The body goes beside the chosen place, so that the place changes only by a rename.
    auto temporary = openTemporaryBeside(context->destination);
    if (temporary) {
        context->temporary = std::make_unique<TemporaryFile>();
        context->temporary->path = temporary->path;
        context->temporary->fd = temporary->fd;
    } else {
        logger_.error("保存下载文件失败: %{public}s", {temporary.error().message()});
        context->moveError = kWriteFailed;
    }

    // The reference stays valid after the move into the map, because only the pointer moves and
    // not the Context.
    Context& running = *context;
    contexts_[id] = std::move(context);
    if (bridge) bridge->callPage("start", Json::array({running.key, running.fileName()}));

    // An outcome with neither error nor value takes finish straight to the rejection with
    // moveError. It also erases the context, so `running` must not be used after that call.
    if (running.moveError) {
        // Nothing could take the body: the download ends before its request.
        finish(id, Outcome<net::HttpResponse>{});
        return;
    }

    const bool knowledge = running.knowledge.has_value();
    net::HttpRequest http;
    http.url = running.url;
    // A knowledge download must be answered by the very URL that was asked for, which receive
    // checks, so redirects are not followed.
    http.followRedirects = !knowledge;
    http.idleTimeoutSeconds = knowledge ? knowledgeIdleSeconds_ : plainIdleSeconds_;
    http.timeoutSeconds = kTotalTimeoutSeconds;
    http.maxResponseBytes = -1;
    // The transfer writes to this descriptor, so the temporary file must stay open until the
    // transfer has ended.
    http.bodySink = running.temporary->fd;
    if (knowledge) {
        http.headers.push_back({"X-Expected-Account-Uuid", expectedAccountUUID(running.url).value_or("")});
        // Asks for the body without compression, so that the size on disk, which receive has
        // checked, is that of the original itself.
        http.headers.push_back({"Accept-Encoding", "identity"});
    }
    // The callbacks hold a weak reference and the id, never the Context, so one that arrives after
    // the download has ended finds nothing to touch.
    auto weak = weakFactory_.weak();
    http.onProgress = [weak, id](std::int64_t written, std::int64_t expected) {
        if (auto* self = weak.get()) self->progress(id, written, expected);
    };
    const auto parsed = DownloadURL::parse(running.url);
    // A loopback host is reachable without a network, so such a download does not wait for one. An
    // address that cannot be parsed counts as needing it.
    const bool needsNetwork = !parsed || !parsed->host || !isLoopbackHost(*parsed->host);
    const double deadline = MainLoop::main().uptime() + kTotalTimeoutSeconds;
    TaskHandle handle = spawn<net::HttpResponse>(fetch(client_, std::move(http), needsNetwork, deadline),
                                                 [weak, id](Outcome<net::HttpResponse> outcome) {
                                                     if (auto* self = weak.get()) self->finish(id, std::move(outcome));
                                                 });
    // The context is looked up again because the download may already have finished within spawn,
    // which would leave `running` dangling.
    if (auto it = contexts_.find(id); it != contexts_.end()) it->second->task = ScopedTask(handle);
}

void NativeDownloadService::progress(std::uint64_t id, std::int64_t written, std::int64_t expected) {
    auto it = contexts_.find(id);
    if (it == contexts_.end() || it->second->cancelled) return;
    Context& context = *it->second;
    double percent = 0;
    if (context.knowledge) {
        // The size announced by the page's description takes precedence over the one the transfer
        // reports, and it is also what the page is sent.
        if (context.knowledge->expectedBytes) expected = *context.knowledge->expectedBytes;
        if (expected < 1) return;
        percent = std::min(double(written) / double(expected) * 100.0, double(KnowledgeDownload::kHighestPercent));
    } else {
        if (expected < 1) return;
        percent = std::min(double(written) / double(expected) * 100.0, 100.0);
    }
    // Truncated, not rounded: 399 of 400 bytes is 99.75 percent and shows as 99, so a plain
    // download reaches 100 only with its last byte.
    const int whole = static_cast<int>(std::trunc(percent));
    // The page gets a call only when the whole percentage changes, however often the transfer
    // reports.
    if (whole == context.lastProgress) return;
    context.lastProgress = whole;
    // Progress is for the page that is there now; nobody keeps it.
    if (auto bridge = bridgeFor(context.bridge))
        bridge->callPage("progress", Json::array({context.key, context.fileName(), whole, written, expected}));
}

// Ends with either moveError or isSaved set. The chosen place is not touched until all checks have
// passed; on failure the temporary file is deleted along with the context.
void NativeDownloadService::receive(Context& context, const net::HttpResponse& response) {
    if (response.status < 200 || response.status > 299) {
        context.moveError = "下载失败：服务器返回 HTTP " + std::to_string(response.status);
        return;
    }
    if (context.knowledge) {
        const auto requested = serialisedURL(context.url);
        const auto answered = serialisedURL(response.effectiveUrl);
        struct stat info {};
        // The size is read through the descriptor, so this has to come before it is closed below.
        const bool sized = ::fstat(context.temporary->fd, &info) == 0;
        if (!requested || !answered || *requested != *answered || !sized ||
            !context.knowledge->isValidKnowledgeResponse(&response, static_cast<std::int64_t>(info.st_size))) {
            context.moveError = kKnowledgeResponseInvalid;
            return;
        }
    }
    context.temporary->closeDescriptor();
    // The rename replaces an existing file in one step, so the old one stays whole until then. It
    // needs both paths on one file system, hence the temporary file beside the destination.
    if (::rename(context.temporary->path.c_str(), context.destination.c_str()) != 0) {
        logger_.error("保存下载文件失败: %{public}s", {std::strerror(errno)});
        context.moveError = kWriteFailed;
        return;
    }
    // The path no longer names our file; clearing it leaves the destructor nothing to delete.
    context.temporary->path.clear();
    // Called even without a download identifier, so that older identifiers pointing at the
    // replaced file are forgotten. A failure is only logged, as the file itself is in place.
    if (auto remembered = context.saved->remember(context.downloadID, context.destination); !remembered)
        logger_.error("文件已保存，记录下载位置失败: %{public}s", {remembered.error()});
    context.isSaved = true;
}

void NativeDownloadService::finish(std::uint64_t id, Outcome<net::HttpResponse> outcome) {
    auto it = contexts_.find(id);
    // Without a context neither key nor bridge is known, so the rejection has an empty key and
    // goes to the active bridge or into the queue.
    if (it == contexts_.end()) {
        reject("", "下载失败：下载任务状态丢失", {});
        return;
    }
    // Taken out of the map before the page or the index is called. The local pointer keeps the
    // context until this method returns, and a temporary file that was not renamed goes with it.
    std::unique_ptr<Context> context = std::move(it->second);
    contexts_.erase(it);

    // Checked before the outcome: a transfer that completed just as it was cancelled is still
    // discarded and its file never moved.
    if (context->cancelled) {
        // The page asked for it: told now if it is there, never later.
        if (auto bridge = bridgeFor(context->bridge)) bridge->callPage("cancel", Json::array({context->key}));
        return;
    }

    if (outcome.error) {
        const auto failure = errorAs<net::HttpError>(outcome.error);
        // A failed write is a local fault, so it gets the write text even for a knowledge
        // download, by way of moveError below, instead of the interrupted one.
        if (failure && failure->kind() == net::HttpError::Kind::WriteFailed) {
            logger_.error("保存下载文件失败: %{public}s", {failure->detail()});
            context->moveError = kWriteFailed;
        } else {
            logger_.error("文件下载失败");
            const std::string described = failure ? failure->description() : outcome.errorDescription();
            reject(context->key, context->knowledge ? kKnowledgeInterrupted : "下载失败：" + described, context->bridge);
            return;
        }
    } else if (outcome.value) {
        receive(*context, *outcome.value);
    }

    // Reached when the outcome held neither error nor response, since receive always sets one of
    // the two.
    if (context->knowledge && !context->isSaved && !context->moveError) context->moveError = kKnowledgeIncomplete;
    if (context->moveError) {
        reject(context->key, *context->moveError, context->bridge);
        return;
    }
    logger_.info("文件下载完成: %{public}s", {context->destination.string()});
    deliver({true, context->key, context->fileName(), "files"}, context->bridge);
}

void NativeDownloadService::cancelTask(const std::string& key) {
    for (auto& [id, context] : contexts_) {
        if (context->key != key || !context->knowledge) continue;
        if (!context->cancelled && !context->isSaved) {
            // The flag is set before the task is cancelled, so that finish, whenever it runs, sees
            // a cancellation and not an error. The context stays in the map until then, and finish
            // tells the page.
            context->cancelled = true;
            context->task.cancel();
        }
        return;
    }
}

void NativeDownloadService::reject(const std::string& key, const std::string& message,
                                   const std::weak_ptr<NativeDownloadBridge>& bridge) {
    deliver({false, key, message, ""}, bridge);
}

std::shared_ptr<NativeDownloadBridge> NativeDownloadService::bridgeFor(
    const std::weak_ptr<NativeDownloadBridge>& bridge) const {
    if (auto own = bridge.lock()) return own;
    return activeBridge_.lock();
}

// On success `value` is the file name and goes out with the destination; on failure it is the
// error text. With no bridge left the result is kept, unlike progress and cancel calls, which are
// dropped.
void NativeDownloadService::deliver(QueuedResult result, const std::weak_ptr<NativeDownloadBridge>& bridge) {
    auto target = bridgeFor(bridge);
    if (!target) {
        queuedResults_.push_back(std::move(result));
        return;
    }
    if (result.success)
        target->callPage("resolve", Json::array({result.key, result.value, result.destination}));
    else
        target->callPage("reject", Json::array({result.key, result.value}));
}

void NativeDownloadService::setActiveBridge(const std::shared_ptr<NativeDownloadBridge>& bridge) {
    activeBridge_ = bridge;
    // The queue is emptied before delivery, because deliver appends to it again when no bridge can
    // be reached. Results go out in the order they were queued.
    auto waiting = std::exchange(queuedResults_, {});
    for (auto& result : waiting) deliver(std::move(result), bridge);
}

}  // namespace quillstar
