// The workbench service runner: launch, ready line, access list and the stop escalation.

#include "Quillstar/Account/SaltgroveRuntime.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "Support/Crypto.h"
#include "Support/Process/ChildProcess.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr std::array<const char*, 3> kRoles{"workspace", "ssh", "ble"};
constexpr std::string_view kReadyType = "saltgrove:ready";
constexpr std::string_view kReadyURLPrefix = "http://127.0.0.1:";
constexpr std::string_view kReadyURLSuffix = "/workspace/";
constexpr std::string_view kRealmPrefix = "saltgrove-";
constexpr std::size_t kSecretBytes = 32;

bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isRealm(std::string_view realm) {
    return realm.size() == kRealmPrefix.size() + 32 && realm.starts_with(kRealmPrefix) &&
           isLowerHex(realm.substr(kRealmPrefix.size()), 32);
}

struct ReadyLine {
    std::string url;
    int port = 0;
    SaltgroveRuntime::AccessList access;
};

// The ready line's JSON: its type, its URL and the access list checked against the URL's port.
std::optional<ReadyLine> readReadyLine(std::string_view line, const SaltgroveRuntime::Secrets& secrets) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto type = json::readString(*parsed, "type");
    auto url = json::readString(*parsed, "url");
    if (type != kReadyType || !url) return std::nullopt;
    auto port = SaltgroveRuntime::readyURLPort(*url);
    auto access = parsed->find("access");
    if (!port || access == parsed->end()) return std::nullopt;
    auto list = SaltgroveRuntime::parseAccess(*access, *port, secrets);
    if (!list || !list->contains(*port)) return std::nullopt;
    return ReadyLine{*url, *port, std::move(*list)};
}

// The service's command line, folder and streams. Nothing secret goes here: /proc shows the
// arguments and the environment; the secrets follow on standard input.
ChildProcess::Options serviceProcess(const std::filesystem::path& executable, int pagePort, const std::string& account,
                                     ServiceEnvironment environment) {
    ChildProcess::Options spawn;
    spawn.executable = executable;
    spawn.arguments = {"--port", "0", "--parent-origin", "http://127.0.0.1:" + std::to_string(pagePort),
                       "--archive-account", account, "--stop-on-stdin-close"};
    spawn.workingDirectory = executable.parent_path();
    spawn.environment = std::move(environment);
    spawn.inheritEnvironment = false;
    spawn.input = ChildProcess::Stream::Pipe;
    spawn.output = ChildProcess::Stream::Pipe;
    spawn.error = ChildProcess::Stream::Null;
    return spawn;
}

}  // namespace

// One child and what its late events need to recognise it.
struct SaltgroveRuntime::Launch {
    std::unique_ptr<ChildProcess> child;
    Secrets secrets;
    std::string account;
    TimerHandle startTimer;
    TimerHandle terminateTimer;
    TimerHandle killTimer;

    void cancelTimers() {
        startTimer.cancel();
        terminateTimer.cancel();
        killTimer.cancel();
    }
    // Stops its events and closes our ends of its pipes; the child is still reaped.
    void release() {
        cancelTimers();
        if (child) child->close();
    }
};

SaltgroveRuntime::SaltgroveRuntime(std::string entryURL, std::optional<std::filesystem::path> resourceURL)
    : SaltgroveRuntime(std::move(entryURL), std::move(resourceURL), Options{}) {}

SaltgroveRuntime::SaltgroveRuntime(std::string entryURL, std::optional<std::filesystem::path> resourceURL,
                                   Options options)
    : entryURL_(std::move(entryURL)), resourceURL_(std::move(resourceURL)), options_(std::move(options)) {}

SaltgroveRuntime::~SaltgroveRuntime() {
    // A child still running is stopped as a close would stop it: its input ends and the
    // escalation, which holds the launch, goes on without us. Only its events stop here.
    if (process_ && isRunning(process_)) {
        process_->startTimer.cancel();
        process_->secrets.clear();
        process_->child->closeInput();
        escalate(process_);
        process_->child->close();
    } else if (process_) {
        process_->release();
    }
    // `closing_` is one of these; their escalation is armed already.
    for (auto& launch : ending_) launch->child->close();
}

MainLoop& SaltgroveRuntime::loop() const { return options_.loop ? *options_.loop : MainLoop::main(); }

std::optional<std::filesystem::path> SaltgroveRuntime::executableURL() const {
    if (!resourceURL_) return std::nullopt;
    auto path = *resourceURL_ / kExecutablePath;
    struct stat info {};
    // A folder is "executable" too; only a regular file counts.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    return path;
}

bool SaltgroveRuntime::isRunning(const std::shared_ptr<Launch>& launch) const {
    return launch && launch->child && launch->child->isRunning();
}

bool SaltgroveRuntime::hasProcess() const { return static_cast<bool>(process_); }

bool SaltgroveRuntime::isClosing() const { return static_cast<bool>(closing_); }

std::optional<pid_t> SaltgroveRuntime::processId() const {
    if (!process_ || !process_->child) return std::nullopt;
    return process_->child->pid();
}

bool SaltgroveRuntime::isAlive(const std::string& account, const std::string& generation) const {
    if (!isRunning(process_) || !workspace_) return false;
    auto a = workspace_->find("account");
    auto g = workspace_->find("generation");
    return a != workspace_->end() && g != workspace_->end() && a->second == account && g->second == generation;
}

// ---- Pure steps ----

std::optional<SaltgroveRuntime::Secrets> SaltgroveRuntime::randomSecrets() {
    Secrets secrets;
    for (const char* role : kRoles) {
        std::array<unsigned char, kSecretBytes> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
        secrets[role] = hexString(bytes.data(), bytes.size());
    }
    return secrets;
}

std::optional<std::string> SaltgroveRuntime::secretsLine(const Secrets& secrets) {
    if (secrets.size() != kRoles.size()) return std::nullopt;
    Json object = Json::object();
    for (const char* role : kRoles) {
        auto it = secrets.find(role);
        if (it == secrets.end() || !isLowerHex(it->second, 2 * kSecretBytes)) return std::nullopt;
        object[role] = it->second;
    }
    return json::compact(object) + "\n";
}

std::optional<int> SaltgroveRuntime::readyURLPort(std::string_view url) {
    if (!url.starts_with(kReadyURLPrefix) || !url.ends_with(kReadyURLSuffix)) return std::nullopt;
    if (url.size() < kReadyURLPrefix.size() + kReadyURLSuffix.size()) return std::nullopt;
    auto digits = url.substr(kReadyURLPrefix.size(), url.size() - kReadyURLPrefix.size() - kReadyURLSuffix.size());
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

bool SaltgroveRuntime::isValidReadyURL(std::string_view url) { return readyURLPort(url).has_value(); }

std::optional<SaltgroveRuntime::AccessList> SaltgroveRuntime::parseAccess(const Json& access, int port,
                                                                          const Secrets& secrets) {
    if (!access.is_array() || access.empty() || access.size() > 3) return std::nullopt;
    AccessList list;
    std::set<std::string> roles;
    bool hasWorkspace = false;
    for (const auto& entry : access) {
        if (!entry.is_object()) return std::nullopt;
        auto role = json::readString(entry, "role");
        if (!role || roles.contains(*role)) return std::nullopt;
        auto secret = secrets.find(*role);
        if (secret == secrets.end()) return std::nullopt;
        auto entryPort = json::readInt(entry, "port");
        if (!entryPort || *entryPort < 1 || *entryPort > 65535 || list.contains(static_cast<int>(*entryPort)))
            return std::nullopt;
        const bool isWorkspace = *role == "workspace";
        if ((*entryPort == port) != isWorkspace) return std::nullopt;
        auto realm = json::readString(entry, "realm");
        if (!realm || !isRealm(*realm)) return std::nullopt;
        roles.insert(*role);
        hasWorkspace = hasWorkspace || isWorkspace;
        list[static_cast<int>(*entryPort)] = Listener{*realm, secret->second};
    }
    if (!hasWorkspace) return std::nullopt;
    return list;
}

// ---- The runner ----

void SaltgroveRuntime::start(const std::string& account, Reply reply) {
    // A reply called from in here may drop the last outside reference.
    auto keep = weak_from_this().lock();
    if (account_ && *account_ != account) {
        close(kSwitchedAccount);
        // From the top: a waiter answered by that close may have started something itself.
        start(account, std::move(reply));
        return;
    }
    if (process_ && !isRunning(process_)) {
        close(kClosed);
        start(account, std::move(reply));
        return;
    }
    account_ = account;

    if (closing_) {
        afterClose_.push_back([weak = weak_from_this(), generation = generation_, account,
                               reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (self->generation_ == generation) self->start(account, std::move(reply));
            else reply(std::nullopt, std::string(kStartCancelled));
        });
        return;
    }
    if (workspace_ && isRunning(process_)) {
        reply(workspace_, std::nullopt);
        return;
    }
    if (process_) {
        waiting_.push_back(std::move(reply));
        return;
    }
    launch(std::move(reply));
}

void SaltgroveRuntime::launch(Reply reply) {
    waiting_.push_back(std::move(reply));

    auto executable = executableURL();
    auto entry = WebURL::parse(entryURL_);
    if (!executable || !entry || !entry->port) {
        close(kMissingService);
        return;
    }
    // Secrets first: when the random source fails nothing is launched at all.
    auto secrets = options_.secrets ? options_.secrets() : randomSecrets();
    std::optional<std::string> line;
    if (secrets) line = secretsLine(*secrets);
    if (!line) {
        close(kCannotLaunch);
        return;
    }

    auto spawn = serviceProcess(*executable, *entry->port, account_.value_or(""),
                                options_.environment ? options_.environment() : serviceEnvironment());
    auto launch = std::make_shared<Launch>();
    launch->secrets = std::move(*secrets);
    launch->account = account_.value_or("");

    // Neither the runtime nor the launch is held by the child's events: the launch owns the child.
    std::weak_ptr<SaltgroveRuntime> weakSelf = weak_from_this();
    std::weak_ptr<Launch> weakLaunch = launch;
    auto onChunk = [weakSelf, weakLaunch](std::string_view chunk) {
        auto self = weakSelf.lock();
        auto current = weakLaunch.lock();
        if (self && current) self->parseReadyLine(current, chunk);
    };
    ChildProcess::Handlers handlers;
    handlers.output = onChunk;
    // The end of output is the empty chunk.
    handlers.outputEnded = [onChunk] { onChunk({}); };
    handlers.exit = [weakSelf, weakLaunch](ChildProcess::Exit) {
        auto self = weakSelf.lock();
        auto ended = weakLaunch.lock();
        if (self && ended) self->handleTermination(ended);
    };

    auto child = ChildProcess::spawn(std::move(spawn), std::move(handlers), loop());
    if (!child.hasValue()) {
        close(kCannotLaunch);
        return;
    }
    launch->child = std::move(child.value());
    process_ = launch;

    // Standard input stays open after the line: its end is the service's signal to stop.
    if (launch->child->write(*line)) {
        close(kCannotLaunch);
        return;
    }
    launch->startTimer = loop().schedule(kStartTimeoutSeconds, [weakSelf, weakLaunch] {
        auto self = weakSelf.lock();
        auto current = weakLaunch.lock();
        if (self && current) self->startTimedOut(current);
    });
}

void SaltgroveRuntime::parseReadyLine(const std::shared_ptr<Launch>& launch, std::string_view chunk) {
    // Output after the ready line, and of a closed process, is read and dropped.
    if (launch != process_ || workspace_) return;
    if (chunk.empty()) {
        close(kStartFailed);
        return;
    }
    buffer_.append(chunk);
    auto end = buffer_.find('\n');
    // The limit is the ready line's: what follows its line feed in the same read does not count.
    if (end == std::string::npos ? buffer_.size() > kMaxReadyLineBytes : end > kMaxReadyLineBytes) {
        close(kInvalidStartInfo);
        return;
    }
    if (end == std::string::npos) return;

    auto ready = readReadyLine(std::string_view(buffer_).substr(0, end), launch->secrets);
    if (!ready) {
        close(kInvalidAddress);
        return;
    }
    buffer_.clear();
    launch->startTimer.cancel();
    const std::string generation = ready->access.at(ready->port).realm;
    access_ = std::move(ready->access);
    workspace_ = ReadyRecord{{"url", ready->url}, {"account", launch->account}, {"generation", generation}};
    resolveWaiters(workspace_, std::nullopt);
}

void SaltgroveRuntime::startTimedOut(const std::shared_ptr<Launch>& launch) {
    if (launch == process_ && !workspace_) close(kStartTimedOut);
}

void SaltgroveRuntime::handleTermination(const std::shared_ptr<Launch>& ended) {
    auto closed = std::find(ending_.begin(), ending_.end(), ended);
    if (closed != ending_.end()) {
        ending_.erase(closed);
        ended->release();
        finishClose(ended);
        return;
    }
    if (ended == process_) close(kExited);
}

void SaltgroveRuntime::finishClose(const std::shared_ptr<Launch>& exited) {
    // A newer close took over: its process runs the list when it exits.
    if (exited != closing_) return;
    auto keep = weak_from_this().lock();
    closing_.reset();
    auto actions = std::move(afterClose_);
    afterClose_.clear();
    for (auto& action : actions) action();
}

void SaltgroveRuntime::resolveWaiters(const std::optional<ReadyRecord>& result, const std::optional<std::string>& error) {
    auto keep = weak_from_this().lock();
    auto waiters = std::move(waiting_);
    waiting_.clear();
    for (auto& waiter : waiters) waiter(result, error);
}

void SaltgroveRuntime::escalate(const std::shared_ptr<Launch>& launch) {
    // The timers hold the launch, so a runtime destroyed right after its close still ends a
    // service that ignores the closed input; the exit cancels them (`release`).
    launch->terminateTimer = loop().schedule(kTerminateAfterSeconds, [launch] { launch->child->terminate(); });
    launch->killTimer = loop().schedule(kKillAfterSeconds, [launch] { launch->child->kill(); });
}

void SaltgroveRuntime::close(const std::string& reason) {
    auto keep = weak_from_this().lock();
    ++generation_;
    account_.reset();

    auto taken = std::move(process_);
    process_.reset();
    const bool running = isRunning(taken);
    if (running) {
        // An earlier closing process is forgotten here, but it stays in `ending_` until it exits.
        closing_ = taken;
        ending_.push_back(taken);
        taken->startTimer.cancel();
    }

    // Nothing to remove from a credential store: every loopback credential is handed to the
    // engine for one challenge with no persistence, so none was ever stored.

    access_.clear();
    workspace_.reset();
    buffer_.clear();
    if (taken && taken->child) taken->child->closeInput();

    // Only the current process's output needs them.
    if (taken) taken->secrets.clear();

    if (running) {
        // Armed before the waiters hear of the close, so nothing they do can skip the escalation.
        escalate(taken);
    } else if (taken) {
        taken->release();
    }

    resolveWaiters(std::nullopt, reason);
}

}  // namespace quillstar
