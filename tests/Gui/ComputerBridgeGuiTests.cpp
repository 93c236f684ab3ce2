// Computer control in the real application under Xvfb: the page's "nativeComputer" commands from
// a fixture page, the relay link to the box stand-in (tests/Computer/fixtures/box.py on the
// relay port, with the test's own authority), the accessibility grant read from a real
// accessibility bus on a private session bus, sleep notices from a stand-in logind on a private
// system bus, the real observation engine reading an allowed application it launched on the same
// display and accessibility bus, and the settings pane when no settings application exists.
//
// The fixture page runs the commands the test queues on its own HTTP server (polled every
// 100 ms) and reports every reply and state event back there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "Computer/RealBoxHarness.h"
#include "Gui/FixturePageChannel.h"
#include "Support/Crypto.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LineProcess.h"
#include "TestSupport/PrivateBus.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr double kStartSeconds = 30;
constexpr const char* kEditor = "org.gnome.TextEditor";
constexpr const char* kAgentURL = "wss://localhost:16667/p/gui/api/computer/agent";
constexpr const char* kFixtureApp = "org.quillstar.DesktopFixture";

class ComputerBridgeGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (auto why = boxUnavailableReason()) QUILLSTAR_MISSING(*why);
        if (auto why = PrivateBus::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (auto why = AccessibilityBus::unavailableReason()) QUILLSTAR_MISSING(*why);
        for (auto* folder : {"home", "config", "runtime"}) std::filesystem::create_directories(dir_ / folder);
        ::chmod((dir_ / "runtime").c_str(), 0700);

        // The session bus: nothing but the accessibility bus on it, switched on.
        ASSERT_EQ(sessionBus_.start("session", helperEnvironment()), std::nullopt);
        ASSERT_EQ(a11y_.start(sessionBus_.address(), helperEnvironment()), std::nullopt);
        ASSERT_EQ(a11y_.setEnabled(true), std::nullopt);

        commands_.serve(server_, "application/json");
        server_.route("/frame.html", FixtureHttpServer::html(reporterScript(server_) + R"(<script>
  var h = window.webkit && window.webkit.messageHandlers;
  var has = !!(h && h.nativeComputer);
  if (has) h.nativeComputer.postMessage({id: 'sub-status', operation: 'status'});
  report('sub', {has: has});
</script>)"));
    }

    void TearDown() override {
        app_.reset();
        // An application the engine launched runs in the application's process group, and so
        // has gone with it; this is for one that left it.
        if (launchedFixture_) {
            const auto [pid, program] = *launchedFixture_;
            std::error_code ignored;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == program)
                ::kill(pid, SIGKILL);
        }
        box_.stop();
        logind_.stop();
        a11y_.stop();
        systemBus_.stop();
        sessionBus_.stop();
    }

    std::map<std::string, std::string> helperEnvironment() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    }

    std::string mainPage() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript(server_) +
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

    // With `scriptedEngine` false the application observes through its own real engine.
    void startApp(std::map<std::string, std::string> environment = {}, bool scriptedEngine = true) {
        AppUnderTest::Options options;
        options.indexHtml = mainPage();
        options.extraInfoPlist = "<key>FernhillRelayHost</key><string>localhost</string>\n";
        options.environment = {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_.address()},
                               {"QUILLSTAR_EXTRA_CA_FILE", certificates_.ca.string()}};
        if (scriptedEngine) {
            auto script =
                dir_.write("engine.json", json::compact(Json{{"apps", {{{"appId", kEditor}, {"name", "文本编辑器"}}}}}));
            options.environment["QUILLSTAR_ENGINE_SCRIPT"] = script.string();
        }
        for (auto& [k, v] : environment) options.environment[k] = v;
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
    }

    void send(const Json& command) { commands_.push(json::compact(command)); }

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

    // The application up, its page polling, and control switched on for `allowed`.
    void startAndEnable(std::map<std::string, std::string> environment = {}, const std::string& allowed = kEditor,
                        bool scriptedEngine = true) {
        startApp(std::move(environment), scriptedEngine);
        ASSERT_TRUE(app_->waitForServer(kStartSeconds)) << app_->log();
        auto status = run({{"id", "s1"}, {"operation", "status"}});
        ASSERT_EQ(status.value("ok", false), true) << status;
        auto enabled = run({{"id", "e1"}, {"operation", "enable"}, {"allowedApps", {allowed}}});
        ASSERT_EQ(enabled.value("ok", false), true) << enabled << "\n" << app_->log();
    }

    // The page's "connect"; the box's first message (the hello), or null when none came.
    Json connectToTheBox() {
        auto connected = run({{"id", "c1"},
                              {"operation", "connect"},
                              {"url", kAgentURL},
                              {"accountId", "account-1"},
                              {"deviceId", "device-1"},
                              {"connectToken", "token-gui"}});
        EXPECT_EQ(connected.value("ok", false), true) << connected;
        if (!waitUntil([&] { return !box_.messages().empty(); }, 20)) return nullptr;
        return box_.messages().front();
    }
    // The box acknowledges the hello: true once the page sees control connected.
    bool acknowledgeHello() {
        box_.command({{"do", "ack"}, {"accountId", "account-1"}, {"deviceId", "device-1"}});
        return waitUntil(
            [&] {
                auto states = reports("state");
                return !states.empty() && states.back().value("connected", false);
            },
            10);
    }

    TempDir dir_;
    FixtureHttpServer server_;
    PageCommandQueue commands_;
    BoxCertificates certificates_;
    RealBox box_;
    PrivateBus sessionBus_;
    PrivateBus systemBus_;
    AccessibilityBus a11y_;
    LineProcess logind_;
    std::unique_ptr<AppUnderTest> app_;
    std::optional<std::pair<pid_t, std::filesystem::path>> launchedFixture_;  // its process and program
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

    Json hello = connectToTheBox();
    ASSERT_TRUE(hello.is_object()) << app_->log();
    EXPECT_EQ(hello.value("kind", ""), "hello");
    EXPECT_EQ(hello.value("connectToken", ""), "token-gui");
    EXPECT_EQ(hello["allowedApps"], Json({kEditor}));

    ASSERT_TRUE(acknowledgeHello()) << app_->log();

    // The grant goes: the heartbeat (every 3 s) switches control off at its next tick.
    ASSERT_EQ(a11y_.setEnabled(false), std::nullopt);
    EXPECT_TRUE(stateShowsError("电脑控制权限已撤销", 3.0 + 1.0)) << app_->log();
    ASSERT_TRUE(waitUntil([&] { return !box_.closeCodes().empty(); }, 10));
    EXPECT_EQ(box_.closeCodes(), std::vector<int>{1001});
    Json lastState;
    for (const auto& m : box_.messages())
        if (m.value("kind", "") == "state") lastState = m;
    EXPECT_EQ(lastState, (Json{{"v", 1}, {"kind", "state"}, {"enabled", false}, {"allowedApps", Json::array()}}));
}

// The box asks to observe an allowed application that is installed but not running: the
// application's own engine launches it from its desktop entry, reads its window over the
// accessibility bus, captures it from the X display, and the box gets the stages as log records
// and then one response with the snapshot. An approved click on that snapshot then goes out
// through the application's own input.
TEST_F(ComputerBridgeGuiTest, ObservesAnAllowedApplicationAndActsOnItsWindow) {
    QUILLSTAR_REQUIRE_TOOL("identify");
    QUILLSTAR_REQUIRE_TOOL("xwininfo");
    const auto fixture = std::filesystem::path(std::getenv("QUILLSTAR_BINARY_DIR")) / "tests" / "desktop_fixture";
    QUILLSTAR_REQUIRE(::access(fixture.c_str(), X_OK) == 0, "the desktop fixture application is not built");
    ASSERT_EQ(certificates_.make(), std::nullopt);
    ASSERT_TRUE(box_.start(certificates_.localhost)) << box_.errorLog();

    // An ordinary menu entry of this home, so the catalogue lists it and it can be allowed.
    dir_.write(std::string("data/applications/") + kFixtureApp + ".desktop",
               "[Desktop Entry]\nType=Application\nName=Quillstar Fixture\nExec=\"" + fixture.string() +
                   "\"\nTerminal=false\n");
    // The launched fixture inherits the application's environment, so both meet on this test's
    // accessibility bus whatever an earlier launcher left on the display.
    auto a11yBus = a11y_.busAddress();
    ASSERT_TRUE(a11yBus);
    startAndEnable({{"XDG_DATA_HOME", (dir_ / "data").string()}, {"AT_SPI_BUS_ADDRESS", *a11yBus}}, kFixtureApp,
                   false);
    if (HasFatalFailure()) return;

    Json hello = connectToTheBox();
    ASSERT_TRUE(hello.is_object()) << app_->log();
    EXPECT_EQ(hello["allowedApps"], Json({kFixtureApp}));
    ASSERT_TRUE(acknowledgeHello()) << app_->log();

    box_.command({{"do", "request"},
                  {"id", "o1"},
                  {"operation", "observe"},
                  {"taskId", "t1"},
                  {"sessionId", "s1"},
                  {"args", {{"appId", kFixtureApp}}}});
    auto responseTo = [&](const std::string& id) -> Json {
        for (const auto& m : box_.messages())
            if (m.value("kind", "") == "response" && m.value("id", "") == id) return m;
        return nullptr;
    };
    Json response;
    EXPECT_TRUE(waitUntil([&] { return !(response = responseTo("o1")).is_null(); }, 90)) << app_->log();
    ASSERT_FALSE(response.is_null());
    ASSERT_EQ(response.value("ok", false), true) << response.dump().substr(0, 2000) << "\n" << app_->log();

    // The window read is the launched fixture's main window on this display.
    const Json& result = response["result"];
    EXPECT_EQ(result["appId"], kFixtureApp);
    ASSERT_TRUE(result["windowId"].is_string());
    const std::string xid = result["windowId"];
    EXPECT_EQ(runCommand({"xdotool", "getwindowname", xid}).output, "Quillstar Fixture\n");
    const pid_t owner = std::atoi(runCommand({"xdotool", "getwindowpid", xid}).output.c_str());
    ASSERT_GT(owner, 0);
    launchedFixture_ = {owner, fixture};
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(owner) + "/exe", ignored), fixture);
    ASSERT_TRUE(result["snapshot"].is_string());
    EXPECT_FALSE(result["snapshot"].get<std::string>().empty());
    EXPECT_EQ(result["width"], 800);
    EXPECT_EQ(result["height"], 600);
    ASSERT_TRUE(result["elements"].is_array());
    EXPECT_FALSE(result["elements"].empty());

    // The screenshot is a JPEG of the window's size, as an independent decoder reads it.
    const std::string prefix = "data:image/jpeg;base64,";
    const std::string screenshot = result.value("screenshot", std::string());
    ASSERT_EQ(screenshot.rfind(prefix, 0), 0u) << screenshot.substr(0, 40);
    auto bytes = base64Decode(std::string_view(screenshot).substr(prefix.size()));
    ASSERT_TRUE(bytes);
    auto image = dir_.write("screenshot.jpg", *bytes);
    EXPECT_EQ(runCommand({"identify", "-format", "%m %w %h", image.string()}).output, "JPEG 800 600");

    // The box heard the request start, the stages of a launch in their order (whatever else the
    // preparation reported between them), and its completion, all before the response.
    std::vector<std::string> story;
    for (const auto& m : box_.messages()) {
        if (m.value("kind", "") == "log" && m.value("requestId", "") == "o1")
            story.push_back(m.value("status", "") + " " + m.value("message", ""));
        if (m.value("kind", "") == "response" && m.value("id", "") == "o1") story.push_back("response");
    }
    ASSERT_GE(story.size(), 3u) << ::testing::PrintToString(story);
    EXPECT_EQ(story.front(), "started 开始读取允许的应用窗口");
    EXPECT_EQ(story[story.size() - 2], "completed 窗口读取完成");
    EXPECT_EQ(story.back(), "response");
    auto at = story.begin();
    for (const char* stage : {"started 正在启动允许的应用", "started 正在读取目标窗口控件（有界扫描）",
                              "started 正在截取目标窗口（系统调用有超时限制）", "started 正在核对窗口与控件是否变化"}) {
        auto found = std::find(at, story.end(), stage);
        ASSERT_NE(found, story.end()) << stage << " not after the stages before it in "
                                      << ::testing::PrintToString(story);
        at = found + 1;
    }

    // An approved click on that snapshot, with the application's own window in front: the window
    // is checked again and brought forward, the click goes out, and the box hears how it went
    // together with a new observation of the window.
    const std::string own =
        runCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_->pid()), "--name", "."}).output;
    ASSERT_FALSE(own.empty());
    runCommand({"xdotool", "windowactivate", "--sync", own.substr(0, own.find('\n'))});
    ASSERT_NE(runCommand({"xdotool", "getactivewindow"}).output, std::to_string(std::stoul(xid, nullptr, 0)) + "\n");
    box_.command({{"do", "request"},
                  {"id", "e1"},
                  {"operation", "execute"},
                  {"taskId", "t1"},
                  {"sessionId", "s1"},
                  {"args",
                   {{"appId", kFixtureApp},
                    {"grant", {{"id", "g1"}, {"taskId", "t1"}, {"ttlMs", 30000}}},
                    {"action",
                     {{"type", "click"}, {"x", 400}, {"y", 300}, {"snapshotId", result["snapshot"]},
                      {"appId", kFixtureApp}}}}}});
    Json executed;
    EXPECT_TRUE(waitUntil([&] { return !(executed = responseTo("e1")).is_null(); }, 60)) << app_->log();
    ASSERT_FALSE(executed.is_null());
    ASSERT_EQ(executed.value("ok", false), true) << executed.dump().substr(0, 2000) << "\n" << app_->log();
    const Json& done = executed["result"];
    EXPECT_EQ(done["nativeEffect"], (Json{{"path", "windowserver_mouse"}, {"effect", "dispatched"}}));
    ASSERT_TRUE(done["observation"].is_object()) << executed.dump().substr(0, 2000);
    EXPECT_EQ(done["observation"]["windowId"], result["windowId"]);
    ASSERT_TRUE(done["observation"]["snapshot"].is_string());
    EXPECT_NE(done["observation"]["snapshot"], result["snapshot"]);
    EXPECT_EQ(runCommand({"xdotool", "getactivewindow"}).output, std::to_string(std::stoul(xid, nullptr, 0)) + "\n");
    // The pointer went to the pixel it was aimed at.
    const std::string info = runCommand({"xwininfo", "-id", xid}).output;
    auto corner = [&](const std::string& key) {
        auto found = info.find(key);
        return found == std::string::npos ? -100000 : std::atoi(info.c_str() + found + key.size());
    };
    const std::string pointer = runCommand({"xdotool", "getmouselocation"}).output;
    EXPECT_EQ(pointer.rfind("x:" + std::to_string(corner("Absolute upper-left X:") + 400) +
                                " y:" + std::to_string(corner("Absolute upper-left Y:") + 300) + " ",
                            0),
              0u)
        << pointer << info;
    // The start of the dispatch was on record before the click went out, and the box heard it
    // before the outcome (whatever stages the new observation reported between them).
    std::vector<std::string> steps;
    for (const auto& m : box_.messages()) {
        if (m.value("kind", "") == "log" && m.value("requestId", "") == "e1")
            steps.push_back(m.value("status", "") + " " + m.value("message", ""));
        if (m.value("kind", "") == "response" && m.value("id", "") == "e1") steps.push_back("response");
    }
    auto step = steps.begin();
    for (const char* wanted : {"started 开始执行已批准的应用内操作", "started 已通过执行前检查，开始派发动作",
                               "completed 操作完成，已返回新画面供核验", "response"}) {
        auto found = std::find(step, steps.end(), wanted);
        ASSERT_NE(found, steps.end()) << wanted << " not after the steps before it in "
                                      << ::testing::PrintToString(steps);
        step = found + 1;
    }
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "started 已通过执行前检查，开始派发动作"), 1);

    // Text for the entry of the new observation: written through the accessibility bus, read back
    // whole, and seen in the observation that comes with the outcome.
    auto entryOf = [](const Json& observation) {
        for (const Json& element : observation.value("elements", Json::array()))
            if (element.value("role", std::string()) == "AXTextField" && element.value("label", std::string()) == "Name")
                return element;
        return Json(nullptr);
    };
    const Json entry = entryOf(done["observation"]);
    ASSERT_TRUE(entry.is_object()) << done["observation"].dump().substr(0, 2000);
    const std::string text = "Grüße aus 東京 😀";
    box_.command({{"do", "request"},
                  {"id", "e2"},
                  {"operation", "execute"},
                  {"taskId", "t1"},
                  {"sessionId", "s1"},
                  {"args",
                   {{"appId", kFixtureApp},
                    {"grant", {{"id", "g2"}, {"taskId", "t1"}, {"ttlMs", 30000}}},
                    {"action",
                     {{"type", "type"}, {"text", text}, {"editMode", "replace"}, {"elementId", entry["id"]},
                      {"snapshotId", done["observation"]["snapshot"]}, {"appId", kFixtureApp}}}}}});
    Json typed;
    EXPECT_TRUE(waitUntil([&] { return !(typed = responseTo("e2")).is_null(); }, 60)) << app_->log();
    ASSERT_FALSE(typed.is_null());
    ASSERT_EQ(typed.value("ok", false), true) << typed.dump().substr(0, 2000) << "\n" << app_->log();
    const Json& written = typed["result"]["nativeEffect"];
    EXPECT_EQ(written.value("path", ""), "ax_write") << written.dump();
    EXPECT_EQ(written.value("effect", ""), "confirmed");
    EXPECT_EQ(written.value("afterHash", ""), sha256Hex(text));
    const Json after = entryOf(typed["result"]["observation"]);
    ASSERT_TRUE(after.is_object()) << typed.dump().substr(0, 2000);
    EXPECT_EQ(after.value("valueHash", ""), sha256Hex(text));
}

TEST_F(ComputerBridgeGuiTest, SleepSwitchesControlOff) {
    QUILLSTAR_REQUIRE(std::filesystem::exists("/usr/lib/python3/dist-packages/gi"), "python3-gi is not installed");
    ASSERT_EQ(certificates_.make(), std::nullopt);
    ASSERT_EQ(systemBus_.start("system", helperEnvironment()), std::nullopt);
    auto env = helperEnvironment();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
    const auto logind = std::filesystem::path(__FILE__).parent_path().parent_path() / "Gtk" / "fixtures" / "fake-logind.py";
    ASSERT_TRUE(logind_.start({"/usr/bin/python3", logind.string()}, env));
    ASSERT_TRUE(waitUntil([&] { return logind_.has("ready"); }, 15));

    startAndEnable({{"DBUS_SYSTEM_BUS_ADDRESS", systemBus_.address()}});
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
