/*
 * Brings up the loopback listener on the page's port and ties its life to a shared state. start()
 * hands that state to run(), which checks the root folder, picks one port and calls
 * startListener() until it binds, fails for good or runs out of attempts; only a busy port leads
 * to another attempt. A successful port is written back to the defaults, where the next start
 * reads it. The start coroutine owns the state while the listener's connection handler holds it
 * weakly, so `closed` is what tells a start still running that the server object is gone.
 */
#include "Quillstar/LocalServer/LocalWebServer.h"

#include "Platform/Platform.h"
#include "Support/Net/IoQueue.h"
#include "Support/Net/TcpListener.h"

namespace quillstar {

namespace {

// Takes the full 64-bit value so that the range is checked before any narrowing: 65537 cast first
// would become port 1. The 0 that stands for nothing stored fails here too.
bool isValidPort(std::int64_t port) { return port >= 1024 && port <= 65535; }

// Only a Boolean true counts, not the integer 1.
bool isTrue(const PropertyValue::Dictionary& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->second.kind() == PropertyValue::Kind::Boolean && it->second.asBool().value_or(false);
}

// The page's origin includes host and port, so "localhost" here would be a different origin to the
// web view.
std::string entryURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }

}  // namespace

std::string LocalWebServer::ServerError::description() const {
    switch (kind_) {
    case Kind::ListenerFailed: return "本地服务启动失败：" + text_;
    case Kind::RootNotFound: return "应用资源缺失，请重新安装或联系技术支持";
    case Kind::StartTimeout: return "本地服务启动超时";
    case Kind::PortBusy: return "本地服务地址暂时被占用，请关闭其他应用副本，稍后重试";
    }
    return {};
}

// Members are destroyed in reverse order of declaration, so `listener` is released before the
// queue it was created on. Keep `queue` above it in the struct.
LocalWebServer::State::~State() = default;

void LocalWebServer::State::dropListener() {
    // The field is emptied before cancel() runs, so a repeated or nested call finds null and does
    // nothing, while the local keeps the listener alive through the call.
    if (auto l = std::exchange(listener, nullptr)) l->cancel();
}

LocalWebServer::LocalWebServer(int bindAttempts, std::uint64_t bindRetryDelayNanoseconds,
                               std::shared_ptr<UserDefaults> defaults, PropertyValue::Dictionary bundleInfo,
                               std::filesystem::path rootURL, Logger logger)
    : state_(std::make_shared<State>(std::move(logger))) {
    auto& s = *state_;
    s.bindAttempts = bindAttempts;
    s.bindRetryDelayNanoseconds = bindRetryDelayNanoseconds;
    s.defaults = std::move(defaults);
    s.bundleInfo = std::move(bundleInfo);
    s.rootURL = std::move(rootURL);
    // Reads the field, not the parameter, which has just been moved from.
    s.rootText = rootTextOf(s.rootURL);
    s.bundleVersion = "0";
    if (auto it = s.bundleInfo.find("CFBundleVersion"); it != s.bundleInfo.end())
        if (auto* text = it->second.asString()) s.bundleVersion = *text;
    // Taken here, on the main thread: the queue must never reach into the platform table.
    if (Platform::isInstalled()) s.typeRegistry = Platform::current().typeRegistry;
    s.queue = std::make_unique<net::IoQueue>("cn.ostrovan.app.localwebserver");
}

LocalWebServer::~LocalWebServer() {
    // Set before the listener is cancelled: a pending bind that then fails with StartTimeout is
    // turned into CancelledError by run(), and a start that is sleeping stops instead of binding
    // again.
    state_->closed = true;
    state_->dropListener();
    state_->queue->shutDown();
}

void LocalWebServer::setPasteLookup(PasteLookup lookup) {
    std::lock_guard lock(state_->pasteMutex);
    state_->pasteLookup = std::move(lookup);
}

const std::string& LocalWebServer::bundleVersion() const { return state_->bundleVersion; }

std::uint16_t LocalWebServer::preferredOriginPort(std::int64_t stored) const {
    return preferredPort(*state_, stored);
}

// Order of precedence: test port, stored port, any free port (0), default. In test mode, a test
// port of 50000 beats a stored 49400, but a test port of 80 is out of range and falls through to
// 49400. Outside test mode with nothing stored the result is 49372.
std::uint16_t LocalWebServer::preferredPort(const State& s, std::int64_t stored) {
    const auto& info = s.bundleInfo;
    const bool testMode = isTrue(info, "FernhillLocalTest");
    if (testMode) {
        // Only an integer (not a Boolean, not a real) counts as a port.
        auto port = info.find("FernhillLocalTestOriginPort");
        if (port != info.end() && port->second.kind() == PropertyValue::Kind::Integer) {
            auto value = *port->second.asInteger();
            if (isValidPort(value)) return static_cast<std::uint16_t>(value);
        }
    }
    if (isValidPort(stored)) return static_cast<std::uint16_t>(stored);
    if (testMode && isTrue(info, kAnyPortForTestingKey)) return 0;
    return kDefaultPort;
}

LocalWebServer::ServerError LocalWebServer::mapListenerError(const net::NetError& error) {
    if (error.isAddressInUse()) return ServerError(ServerError::Kind::PortBusy);
    return ServerError::listenerFailed(error.description);
}

Task<std::string> LocalWebServer::start() { return run(state_); }

Task<std::string> LocalWebServer::run(std::shared_ptr<State> s) {
    std::error_code ec;
    // With an error code, exists() returns false instead of throwing, so a folder that cannot be
    // examined is also reported as RootNotFound.
    if (!std::filesystem::exists(s->rootURL / "index.html", ec)) throw ServerError(ServerError::Kind::RootNotFound);

    std::int64_t stored = s->defaults ? s->defaults->integer(kOriginPortKey) : 0;
    // Chosen once, outside the loop, so that each retry asks for the same port.
    const std::uint16_t port = preferredPort(*s, stored);
    co_await checkCancellation();

    for (int attempt = 1;; ++attempt) {
        if (s->closed) throw CancelledError();
        std::optional<std::string> url;
        auto bind = startListener(s, port);
        try {
            url = co_await std::move(bind);
        } catch (const ServerError& error) {
            s->dropListener();
            // Tested before the kind, because a listener cancelled by the destructor shows up here
            // as StartTimeout.
            if (s->closed) throw CancelledError();
            // PortBusy leaves the handler with `url` still empty and goes on to the attempt count
            // below.
            if (error.kind() != ServerError::Kind::PortBusy) throw;
        } catch (...) {
            s->dropListener();
            throw;
        }
        if (url) {
            // Cancellation can arrive after the listener became ready but before this coroutine
            // resumed; the resolver ignores it by then, so it has to be looked for here.
            auto cancel = co_await currentCancelState();
            if (s->closed || (cancel && cancel->isCancelled())) {
                s->dropListener();
                throw CancelledError();
            }
            const std::uint16_t bound = port != 0 ? port : s->listener->port();
            if (s->defaults) s->defaults->set(kOriginPortKey, PropertyValue(static_cast<std::int64_t>(bound)));
            s->logger.info("本地服务已启动: %{public}s", {*url});
            co_return *url;
        }
        // Tested after the attempt, so at least one bind is made even for a count of 0. With 20
        // attempts and 0.5 s pauses there are 19 pauses, 9.5 s of sleep in all.
        if (attempt >= s->bindAttempts) {
            s->logger.error("原本地服务地址仍被占用，保留已有地址并等待用户重试");
            throw ServerError(ServerError::Kind::PortBusy);
        }
        s->logger.notice("本地服务地址被占用，第 %{public}s 次尝试失败，稍后重试", {std::to_string(attempt)});
        co_await sleepFor(static_cast<double>(s->bindRetryDelayNanoseconds) / 1e9);
        co_await checkCancellation();
    }
}

Task<std::string> LocalWebServer::startListener(std::shared_ptr<State> s, std::uint16_t port) {
    auto created = net::TcpListener::loopback(*s->queue, port);
    // Uses the same mapping as the state handler, so a busy port is retried whether it is noticed
    // at creation or after start().
    if (!created) throw mapListenerError(created.error());
    auto listener = created.value();
    // Stored before start(), so that dropListener() can cancel an attempt that is still pending.
    s->listener = listener;
    // The state owns the listener and the listener owns this handler; a strong reference would
    // form a cycle that keeps both alive.
    std::weak_ptr<State> weakState = s;
    listener->setNewConnectionHandler(
        [weakState](std::shared_ptr<net::TcpConnection> connection) { accept(weakState, std::move(connection)); });

    // The resolver lets only the first of ready, failed or cancelled finish the attempt;
    // anything the listener reports later is ignored.
    std::weak_ptr<net::TcpListener> weakListener = listener;
    // A named awaiter: g++ 12 destroys a temporary one twice when its result is an error.
    auto attempt = suspendUntil<std::uint16_t>(
        [listener, weakListener](Resolver<std::uint16_t> resolver) {
            listener->setStateHandler([resolver, weakListener](net::TcpListener::State state,
                                                               const std::optional<net::NetError>& error) {
                switch (state) {
                case net::TcpListener::State::Ready: {
                    auto l = weakListener.lock();
                    resolver.resolve(l ? l->port() : 0);
                    break;
                }
                case net::TcpListener::State::Failed:
                    if (error) resolver.fail(mapListenerError(*error));
                    else resolver.fail(ServerError::listenerFailed({}));
                    break;
                case net::TcpListener::State::Cancelled:
                    resolver.fail(ServerError(ServerError::Kind::StartTimeout));
                    break;
                case net::TcpListener::State::Setup: break;
                }
            });
            resolver.setOnCancel([weakListener] {
                if (auto l = weakListener.lock()) l->cancel();
            });
            // Started last, once the connection, state and cancel handlers are in place, so no
            // early event is missed.
            listener->start();
        },
        /*external=*/true);
    std::uint16_t bound = co_await std::move(attempt);

    // A port of 0 means the listener had gone when it reported ready. If 49372 was asked for, only
    // 49372 is accepted; if 0 was asked for, whatever port was bound is.
    if (bound != 0 && (bound == port || port == 0)) co_return entryURL(bound);
    s->dropListener();
    throw ServerError(ServerError::Kind::StartTimeout);
}

}  // namespace quillstar
