#pragma once
// The workbench service: an executable in the application's resources, run as a child process
// for one account at a time, and the page's "saltgroveRuntime" messages that control it.
//
//   auto runtime = std::make_shared<SaltgroveRuntime>(entryURL, bundle.resourcesPath());
//   configuration.addScriptMessageHandlerWithReply("saltgroveRuntime", runtime,
//       SenderPolicy::mainFrameOf(origin, SaltgroveRuntime::kRefusedSender));
//   runtime->setWebView(view);
//   ...
//   runtime->start("id:42", [](auto record, auto error) { ... });   // answered exactly once
//   runtime->close("Saltgrove 工作台已关闭");
//
// A launch hands the service three per-launch secrets on its standard input (never argv or the
// environment, which /proc shows) and waits up to 45 s for its ready line on standard output.
// The ready line announces the service's loopback listeners; their HTTP Basic challenges are
// answered from `credential` with the secret of the listener's role, for this challenge only
// (the engine stores none, so nothing outlives a close). Closing closes the service's standard
// input, then SIGTERM after 4 s and SIGKILL after 7 s; starts that come meanwhile wait for the
// exit. Every failure is a close whose reason reaches every waiter; nothing is logged.
//
// Main thread only: the child's events, the time-outs and the escalation all arrive on the
// main loop and check that their process is still the current (or closing) one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Account/SaltgroveEnvironment.h"
#include "Support/Json.h"
#include "Support/MainLoop.h"

namespace quillstar {

class ChildProcess;

class SaltgroveRuntime final : public ScriptMessageHandlerWithReply,
                               public std::enable_shared_from_this<SaltgroveRuntime> {
public:
    static constexpr const char* kMessageName = "saltgroveRuntime";
    static constexpr const char* kExecutablePath = "saltgrove-runtime/x86_64/saltgrove-service/saltgrove-service";
    static constexpr const char* kCredentialUser = "fernhill";
    static constexpr std::size_t kMaxReadyLineBytes = 4096;
    static constexpr double kStartTimeoutSeconds = 45;
    static constexpr double kTerminateAfterSeconds = 4;
    static constexpr double kKillAfterSeconds = 7;

    // Close reasons and page texts.
    static constexpr const char* kSwitchedAccount = "已切换工作台账号";
    static constexpr const char* kClosed = "Saltgrove 工作台已关闭";
    static constexpr const char* kStartCancelled = "工作台启动已取消";
    static constexpr const char* kMissingService = "当前安装包缺少本机 Saltgrove 服务，请重新安装完整版本";
    static constexpr const char* kCannotLaunch = "无法启动本机 Saltgrove 服务";
    static constexpr const char* kStartFailed = "本机 Saltgrove 服务启动失败";
    static constexpr const char* kInvalidStartInfo = "Saltgrove 服务返回了无效的启动信息";
    static constexpr const char* kInvalidAddress = "Saltgrove 服务地址无效";
    static constexpr const char* kStartTimedOut = "本机 Saltgrove 服务启动超时，请重试";
    static constexpr const char* kExited = "本机 Saltgrove 服务已退出，请重新进入";
    static constexpr const char* kRefusedSender = "仅 Fernhill 主页面可打开 Saltgrove 工作台";
    static constexpr const char* kInvalidAccount = "本机档案账号无效";
    static constexpr const char* kUnknownAction = "无法识别的工作台操作";

    // role ("workspace", "ssh", "ble") → 64 lower-case hexadecimal digits.
    using Secrets = std::map<std::string, std::string>;
    // {"url", "account", "generation"}: the service's workspace and this run's realm.
    using ReadyRecord = std::map<std::string, std::string>;
    // Exactly once: a record and no error, or no record and the error.
    using Reply = std::function<void(std::optional<ReadyRecord>, std::optional<std::string>)>;

    struct Listener {
        std::string realm;
        std::string password;
        bool operator==(const Listener&) const = default;
    };
    using AccessList = std::map<int, Listener>;  // by port

    struct Options {
        // The service's environment; built afresh before every launch.
        std::function<ServiceEnvironment()> environment;  // empty: serviceEnvironment()
        // The per-launch secrets; none when the random source fails.
        std::function<std::optional<Secrets>()> secrets;  // empty: randomSecrets()
        MainLoop* loop = nullptr;                         // null: MainLoop::main()
    };

    SaltgroveRuntime(std::string entryURL, std::optional<std::filesystem::path> resourceURL);
    SaltgroveRuntime(std::string entryURL, std::optional<std::filesystem::path> resourceURL, Options options);
    // Stops the events of every child it still holds and ends the input of a running one; does
    // not wait for them, but one that ignores that is still terminated after 4 s and killed
    // after 7 s, as after a close.
    ~SaltgroveRuntime() override;
    SaltgroveRuntime(const SaltgroveRuntime&) = delete;
    SaltgroveRuntime& operator=(const SaltgroveRuntime&) = delete;

    // ---- The runner ----

    // The executable when it is present and executable.
    std::optional<std::filesystem::path> executableURL() const;
    void start(const std::string& account, Reply reply);
    bool isAlive(const std::string& account, const std::string& generation) const;
    void close(const std::string& reason);

    // Three secrets from the system's secure random source; none when it fails.
    static std::optional<Secrets> randomSecrets();
    // "http://127.0.0.1:<port>/workspace/" exactly, the port 1-65535 without a leading zero.
    static bool isValidReadyURL(std::string_view url);
    // The port of a valid ready URL.
    static std::optional<int> readyURLPort(std::string_view url);
    // The listeners of the ready line's "access" value, checked against the URL's port and the
    // launch's secrets; none when any rule fails.
    static std::optional<AccessList> parseAccess(const Json& access, int port, const Secrets& secrets);
    // The secrets line: compact JSON with the three secrets and a line feed.
    static std::optional<std::string> secretsLine(const Secrets& secrets);

    // ---- The page ----

    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) override;
    // The account of a message: "" for none or ""; the string itself when it is at most 160
    // bytes and is "uuid:<[A-Za-z0-9._:-]+>" or "id:<digits>"; none (invalid) otherwise.
    // `value` null means absent.
    static std::optional<std::string> accountId(const Json* value);
    // The credential for a challenge of one of the service's listeners, used for that challenge
    // only; none when any condition fails.
    std::optional<AuthenticationAnswer> credential(const AuthenticationChallenge& challenge,
                                                   const std::optional<std::string>& pageURL) const;

    // ---- State, for the coordinator and tests ----

    bool hasProcess() const;       // a current process exists (running or not)
    bool isClosing() const;        // a closed process has not exited yet
    std::optional<ReadyRecord> workspace() const { return workspace_; }
    const AccessList& access() const { return access_; }
    std::uint64_t generation() const { return generation_; }
    std::optional<pid_t> processId() const;

private:
    struct Launch;  // one child and what its late events need to recognise it

    void launch(Reply reply);
    void parseReadyLine(const std::shared_ptr<Launch>& launch, std::string_view chunk);
    void resolveWaiters(const std::optional<ReadyRecord>& result, const std::optional<std::string>& error);
    void finishClose(const std::shared_ptr<Launch>& exited);
    void handleTermination(const std::shared_ptr<Launch>& ended);
    void startTimedOut(const std::shared_ptr<Launch>& launch);
    bool isRunning(const std::shared_ptr<Launch>& launch) const;
    // SIGTERM after 4 s, SIGKILL after 7 s, for a closed child that has not exited by then.
    void escalate(const std::shared_ptr<Launch>& launch);
    MainLoop& loop() const;

    std::string entryURL_;
    std::optional<std::filesystem::path> resourceURL_;
    Options options_;
    std::optional<std::string> account_;
    std::shared_ptr<Launch> process_;
    std::shared_ptr<Launch> closing_;
    std::vector<std::function<void()>> afterClose_;
    std::uint64_t generation_ = 0;
    std::string buffer_;
    std::optional<ReadyRecord> workspace_;
    AccessList access_;
    std::vector<Reply> waiting_;
    // Children closed but not yet exited (the escalation timers and the exit event need them).
    std::vector<std::shared_ptr<Launch>> ending_;
    std::weak_ptr<PlatformWebView> webView_;
};

}  // namespace quillstar
