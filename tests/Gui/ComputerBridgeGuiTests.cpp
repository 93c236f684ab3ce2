// Computer control in the real application under Xvfb: the page's "nativeComputer" commands from
// a fixture page, the relay link to the box stand-in (tests/Computer/fixtures/box.py on the
// relay port, with the test's own authority), the accessibility grant read from a real
// accessibility bus on a private session bus, sleep notices from a stand-in logind on a private
// system bus, and the settings pane when no settings application exists.
//
// The fixture page runs the commands the test queues on its own HTTP server (polled every
// 100 ms) and reports every reply and state event back there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Computer/RealBoxHarness.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"

extern char** environ;

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr double kStartSeconds = 30;
constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kEditor = "org.gnome.TextEditor";
constexpr const char* kAgentURL = "wss://localhost:16667/p/gui/api/computer/agent";

// A helper process with its environment given whole, whose standard output is kept as lines.
class LineProcess {
public:
    ~LineProcess() { stop(); }

    bool start(std::vector<std::string> argv, const std::map<std::string, std::string>& environment) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return false;
        std::vector<std::string> env;
        for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
        auto cArgs = cStrings(argv);
        auto cEnv = cStrings(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // A group of its own, so stopping it reaches what it started (the launcher's bus).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        int spawned = ::posix_spawn(&pid_, cArgs[0], &actions, &attributes, cArgs.data(), cEnv.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(input[1]);
            ::close(output[0]);
            return false;
        }
        input_ = input[1];
        reader_ = std::thread([this, fd = output[0]] {
            std::string buffer;
            char chunk[1024];
            for (;;) {
                // Polled, so that stopping never waits for a grandchild that still holds the pipe.
                pollfd p{fd, POLLIN, 0};
                int ready = ::poll(&p, 1, 100);
                if (stopping_) break;
                if (ready <= 0) continue;
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(buffer.substr(0, nl));
                    buffer.erase(0, nl + 1);
                }
            }
            ::close(fd);
        });
        return true;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    void write(const std::string& line) {
        std::string text = line + "\n";
        if (input_ >= 0) [[maybe_unused]] auto written = ::write(input_, text.data(), text.size());
    }
    void stop() {
        if (input_ >= 0) ::close(std::exchange(input_, -1));
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5)) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
    }

private:
    static std::vector<char*> cStrings(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& s : strings) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::atomic<bool> stopping_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ComputerBridgeGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (auto why = boxUnavailableReason()) QUILLSTAR_MISSING(*why);
        QUILLSTAR_REQUIRE_TOOL("dbus-daemon");
        QUILLSTAR_REQUIRE_TOOL("gdbus");
        QUILLSTAR_REQUIRE(::access(kLauncher, X_OK) == 0, "at-spi2-core is not installed");
        for (auto* folder : {"home", "config", "runtime"}) std::filesystem::create_directories(dir_ / folder);
        ::chmod((dir_ / "runtime").c_str(), 0700);

        // The session bus: nothing but the accessibility bus on it, switched on.
        sessionBus_ = startBus("session");
        ASSERT_FALSE(sessionBus_.empty());
        auto env = helperEnvironment();
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus_;
        env["GSETTINGS_BACKEND"] = "memory";  // IsEnabled stays in memory, never in dconf
        ASSERT_TRUE(launcher_.start({kLauncher, "--launch-immediately"}, env));
        ASSERT_TRUE(waitUntil([&] { return nameHasOwner(sessionBus_, "org.a11y.Bus"); }, 15));
        setAccessibility(true);

        server_.route("/command", [this](const std::string&) {
            FixtureHttpServer::Response r;
            r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"},
                         {"Access-Control-Allow-Origin", "*"}};
            std::lock_guard lock(commandsMutex_);
            if (!commands_.empty()) {
                r.body = commands_.front();
                commands_.pop_front();
            }
            return r;
        });
        server_.route("/frame.html", FixtureHttpServer::html(reporterScript() + R"(<script>
  var h = window.webkit && window.webkit.messageHandlers;
  var has = !!(h && h.nativeComputer);
  if (has) h.nativeComputer.postMessage({id: 'sub-status', operation: 'status'});
  report('sub', {has: has});
</script>)"));
    }

    void TearDown() override {
        app_.reset();
        box_.stop();
        logind_.stop();
        launcher_.stop();
        for (auto& bus : buses_) bus->stop();
    }

    std::map<std::string, std::string> helperEnvironment() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    }

    // A dbus-daemon of `type` without service folders; its address, or "".
    std::string startBus(const std::string& type) {
        auto folder = dir_ / ("bus-" + type);
        std::filesystem::create_directories(folder);
        auto config = dir_.write("bus-" + type + ".conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" + type + R"(</type>
  <listen>unix:dir=)" + folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        buses_.push_back(std::make_unique<LineProcess>());
        auto& bus = *buses_.back();
        if (!bus.start({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                       helperEnvironment()))
            return "";
        if (!waitUntil([&] { return !bus.lines().empty(); }, 10)) return "";
        return bus.lines().front();
    }

    static bool nameHasOwner(const std::string& address, const std::string& name) {
        auto r = runCommand({"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
        return r.status == 0 && r.output.find("true") != std::string::npos;
    }

    void setAccessibility(bool on) {
        auto r = runCommand({"gdbus", "call", "--address", sessionBus_, "--dest", "org.a11y.Bus", "--object-path",
                             "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                             "IsEnabled", on ? "<true>" : "<false>"});
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::string reporterScript() const {
        return "<script>function report(kind, value) { fetch('" + server_.url("/report") +
               "?' + kind + '=' + encodeURIComponent(JSON.stringify(value)), {mode: 'no-cors'}); }</script>";
    }

    std::string mainPage() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript() +
               R"(<script>
  window.__nativeComputerResult = function (id, reply) { report('reply', {id: id, reply: reply}); };
  window.addEventListener('fernhill-computer-state', function (e) { report('state', e.detail); });
  async function poll() {
    for (;;) {
      try {
        var text = await (await fetch(')" + server_.url("/command") + R"(')).text();
        if (text) window.webkit.messageHandlers.nativeComputer.postMessage(JSON.parse(text));
      } catch (e) {}
      await new Promise(function (done) { setTimeout(done, 100); });
    }
  }
</script></head><body><script>
  poll();
  var f = document.createElement('iframe');
  f.src = ')" + server_.url("/frame.html") + R"(';
  document.body.appendChild(f);
</script></body></html>)";
    }

    void startApp(std::map<std::string, std::string> environment = {}) {
        auto script = dir_.write("engine.json", json::compact(Json{{"apps", {{{"appId", kEditor}, {"name", "文本编辑器"}}}}}));
        AppUnderTest::Options options;
        options.indexHtml = mainPage();
        options.extraInfoPlist = "<key>FernhillRelayHost</key><string>localhost</string>\n";
        options.environment = {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
                               {"QUILLSTAR_ENGINE_SCRIPT", script.string()},
                               {"QUILLSTAR_EXTRA_CA_FILE", certificates_.ca.string()}};
        for (auto& [k, v] : environment) options.environment[k] = v;
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
    }

    void send(const Json& command) {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back(json::compact(command));
    }

    // Every report of `kind`, decoded, in arrival order.
    std::vector<Json> reports(const std::string& kind) const {
        std::vector<Json> out;
        const std::string prefix = "/report?" + kind + "=";
        for (const auto& target : server_.requestsStartingWith(prefix)) {
            auto parsed = json::parse(percentDecoded(target.substr(prefix.size())));
            if (parsed) out.push_back(*parsed);
        }
        return out;
    }
    std::optional<Json> reply(const std::string& id) const {
        for (const auto& r : reports("reply"))
            if (r.value("id", "") == id) return r["reply"];
        return std::nullopt;
    }
    std::optional<Json> waitForReply(const std::string& id, double seconds = 15) const {
        std::optional<Json> found;
        waitUntil([&] { return (found = reply(id)).has_value(); }, seconds);
        return found;
    }
    // Sends a command and waits for its reply.
    Json run(const Json& command) {
        send(command);
        auto r = waitForReply(command.value("id", ""));
        EXPECT_TRUE(r) << "no reply to " << command << "\n" << app_->log();
        return r.value_or(Json());
    }
    bool stateShowsError(const std::string& text, double seconds) const {
        return waitUntil(
            [&] {
                auto states = reports("state");
                return !states.empty() && states.back().value("error", "") == text &&
                       !states.back().value("enabled", true);
            },
            seconds);
    }

    // The application up, its page polling, and control switched on.
    void startAndEnable(std::map<std::string, std::string> environment = {}) {
        startApp(std::move(environment));
        ASSERT_TRUE(app_->waitForServer(kStartSeconds)) << app_->log();
        auto status = run({{"id", "s1"}, {"operation", "status"}});
        ASSERT_EQ(status.value("ok", false), true) << status;
        auto enabled = run({{"id", "e1"}, {"operation", "enable"}, {"allowedApps", {kEditor}}});
        ASSERT_EQ(enabled.value("ok", false), true) << enabled;
    }

    TempDir dir_;
    FixtureHttpServer server_;
    BoxCertificates certificates_;
    RealBox box_;
    std::string sessionBus_;
    LineProcess launcher_;
    LineProcess logind_;
    std::vector<std::unique_ptr<LineProcess>> buses_;
    std::unique_ptr<AppUnderTest> app_;
    std::mutex commandsMutex_;
    std::deque<std::string> commands_;
};

}  // namespace

TEST_F(ComputerBridgeGuiTest, LinksToTheBoxAndStopsWhenTheAccessibilityGrantIsWithdrawn) {
    ASSERT_EQ(certificates_.make(), std::nullopt);
    ASSERT_TRUE(box_.start(certificates_.localhost)) << box_.errorLog();
    startAndEnable();

    // The main frame's "status" was answered with the grants as the buses tell them; the
    // subframe of another loopback port reached no handler that answers.
    auto status = reply("s1");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["result"]["permissions"], (Json{{"accessibility", true}, {"screenRecording", true}}));
    EXPECT_EQ((*status)["result"]["platform"], "macos");
    ASSERT_TRUE(waitUntil([&] { return !reports("sub").empty(); }, 10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(reply("sub-status")) << "a subframe's command was answered";

    auto connected = run({{"id", "c1"},
                          {"operation", "connect"},
                          {"url", kAgentURL},
                          {"accountId", "account-1"},
                          {"deviceId", "device-1"},
                          {"connectToken", "token-gui"}});
    ASSERT_EQ(connected.value("ok", false), true) << connected;
    ASSERT_TRUE(waitUntil([&] { return !box_.messages().empty(); }, 20)) << app_->log();
    auto hello = box_.messages().front();
    EXPECT_EQ(hello.value("kind", ""), "hello");
    EXPECT_EQ(hello.value("connectToken", ""), "token-gui");
    EXPECT_EQ(hello["allowedApps"], Json({kEditor}));

    box_.command({{"do", "ack"}, {"accountId", "account-1"}, {"deviceId", "device-1"}});
    ASSERT_TRUE(waitUntil(
        [&] {
            auto states = reports("state");
            return !states.empty() && states.back().value("connected", false);
        },
        10));

    // The grant goes: the heartbeat (every 3 s) switches control off at its next tick.
    setAccessibility(false);
    EXPECT_TRUE(stateShowsError("电脑控制权限已撤销", 3.0 + 1.0)) << app_->log();
    ASSERT_TRUE(waitUntil([&] { return !box_.closeCodes().empty(); }, 10));
    EXPECT_EQ(box_.closeCodes(), std::vector<int>{1001});
    Json lastState;
    for (const auto& m : box_.messages())
        if (m.value("kind", "") == "state") lastState = m;
    EXPECT_EQ(lastState, (Json{{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}}));
}

TEST_F(ComputerBridgeGuiTest, SleepSwitchesControlOff) {
    QUILLSTAR_REQUIRE(std::filesystem::exists("/usr/lib/python3/dist-packages/gi"), "python3-gi is not installed");
    ASSERT_EQ(certificates_.make(), std::nullopt);
    auto systemBus = startBus("system");
    ASSERT_FALSE(systemBus.empty());
    auto env = helperEnvironment();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus;
    const auto logind = std::filesystem::path(__FILE__).parent_path().parent_path() / "Gtk" / "fixtures" / "fake-logind.py";
    ASSERT_TRUE(logind_.start({"/usr/bin/python3", logind.string()}, env));
    ASSERT_TRUE(waitUntil([&] { return logind_.has("ready"); }, 15));

    startAndEnable({{"DBUS_SYSTEM_BUS_ADDRESS", systemBus}});
    // Control on holds a delay lock, so the application hears the notice before the system sleeps.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& l : logind_.lines())
                if (l.rfind("inhibit ", 0) == 0) return true;
            return false;
        },
        10))
        << app_->log();
    logind_.write("sleep");
    EXPECT_TRUE(stateShowsError("电脑即将休眠，控制已停止", 10)) << app_->log();
}

TEST_F(ComputerBridgeGuiTest, SettingsPaneWithoutASettingsApplication) {
    ASSERT_EQ(certificates_.make(), std::nullopt);
    // No settings program can be found: the application's PATH holds an empty folder only.
    std::filesystem::create_directories(dir_ / "empty-bin");
    startApp({{"PATH", (dir_ / "empty-bin").string()}});
    ASSERT_TRUE(app_->waitForServer(kStartSeconds)) << app_->log();
    auto opened = run({{"id", "p1"}, {"operation", "open_permission_settings"}, {"permission", "accessibility"}});
    EXPECT_EQ(opened, (Json{{"ok", false},
                            {"error", "无法打开系统设置。请手动前往“系统设置 → 隐私与安全 → 辅助功能”为 Fernhill 授权，再返回重新检查。"}}));
}
