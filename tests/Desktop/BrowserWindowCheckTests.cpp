// The computer bridge's check of the approved browser window on the real desktop: the window
// fixture (tests/Computer/fixtures/window.py) is started as a launcher starts the browser's
// desktop entry, the bridge reads it through the X11 window list and program lookup installed
// in its platform table, and the outcome is checked against xdotool. Everything else the bridge
// needs is simulated (engine, relay link, page); the check's pause runs on the GLib main loop.

#include <filesystem>

#include "Computer/ScriptedRelaySocket.h"
#include "Computer/Support/NativeComputerBridgeTestAccess.h"
#include "Desktop/DesktopSession.h"
#include "Desktop/WindowProgram.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Quillstar/Computer/ScriptedComputerEngine.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr const char* kChrome = "com.google.Chrome";
constexpr int kPort = 49373;
using Identity = ComputerTakeoverPolicy::WindowIdentity;
using Access = NativeComputerBridgeTestAccess;

const std::string kWindowChanged = "浏览器窗口身份已变化，动作未派发；请重新观察";
const std::string kFocusChanged = "批准后浏览器前台窗口身份未能确认，动作未派发";

// How a spawned window check ended.
struct CheckRun {
    std::optional<Outcome<void>> outcome;
    TaskHandle handle;
    bool done() const { return outcome.has_value(); }
    std::optional<ComputerControlError> error() const {
        if (!outcome || !outcome->error) return std::nullopt;
        try {
            std::rethrow_exception(outcome->error);
        } catch (const ComputerControlError& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
    std::string describe() const { return outcome ? outcome->errorDescription() : "<running>"; }
};

class BrowserWindowCheckTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto why = windowFixtureUnavailable()) QUILLSTAR_MISSING(*why);
        // The browser's desktop entry, where GIO looks for it.
        chromeEntry_ = writeDesktopEntry(kChrome, "Name=Google Chrome\nName[zh_CN]=谷歌浏览器\n");

        // The simulated platform, with the real desktop's windows and programs in its table.
        writeBundle(bundleDir_, true,
                    {{"FernhillLocalTest", true}, {"QuillstarLocalTestAnyPort", true}, {"FernhillRelayHost", "relay.test"}});
        sim_ = std::make_unique<SimPlatform>(bundleDir_.path());
        apps_ = std::make_shared<gtk::X11Applications>(windows_);
        Platform table = Platform::current();
        table.desktopWindows = windows_;
        table.desktopApplications = apps_;
        Platform::install(table);

        // Control on for the browser and linked, as the page and the box leave it.
        NativeComputerBridge::Options options;
        options.engine = std::make_shared<ScriptedComputerEngine>(
            Json{{"apps", Json::array({{{"appId", kChrome}, {"name", "Google Chrome"}}})}});
        bridge_ = std::make_shared<NativeComputerBridge>(entry_, std::move(options));
        bridge_->setRelaySocketFactory(sockets_.factory());
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge_, SenderPolicy::anyFrame());
        view_ = std::make_shared<SimPlatformWebView>(configuration);
        bridge_->setWebView(view_);
        post({{"id", "e"}, {"operation", "enable"}, {"allowedApps", {kChrome}}});
        ASSERT_TRUE(spinUntil([&] { return bridge_->isEnabled(); })) << "control did not go on";
        post({{"id", "c"},
              {"operation", "connect"},
              {"url", "wss://relay.test:16667/p/abc/api/computer/agent"},
              {"accountId", "account-1"},
              {"deviceId", "device-1"},
              {"connectToken", "token-1"}});
        ASSERT_EQ(sockets_.count(), 1u) << "no link was made";
        sockets_.last().open();
        sockets_.last().deliver(Json{{"v", 1},
                                     {"kind", "hello_ack"},
                                     {"computerId", bridge_->computerId()},
                                     {"accountId", "account-1"},
                                     {"deviceId", "device-1"}});
        ASSERT_TRUE(spinUntil([&] { return bridge_->isConnected(); })) << "the link was not acknowledged";
    }
    void TearDown() override {
        programs_.clear();
        bridge_.reset();
        view_.reset();
        apps_.reset();
        sim_.reset();
        DesktopTest::TearDown();
    }

    void post(Json body) {
        view_->postMessage(NativeComputerBridge::kMessageName,
                           ScriptMessage{std::move(body), true, entry_, SecurityOrigin{"http", "127.0.0.1", kPort}});
    }

    // The fixture as a launcher starts the browser's desktop entry.
    WindowProgram& startChrome(std::vector<std::string> titles) {
        return start(std::move(titles), {{"GIO_LAUNCHED_DESKTOP_FILE", chromeEntry_.string()}});
    }
    // A program of no allowed desktop entry.
    WindowProgram& startOther(std::vector<std::string> titles) { return start(std::move(titles), {}); }

    // The approved window, as observing the browser leaves it: the browser's front window.
    Identity approve(WindowProgram& chrome, const std::string& title) {
        EXPECT_TRUE(chrome.activate(title));
        auto front = bridge_->frontWindow(kChrome);
        EXPECT_EQ(front, (Identity{chrome.window(title), chrome.pid()}));
        Access::interactionWindow(*bridge_) = front;
        return front.value_or(Identity{});
    }

    // Runs the window check to its end on the GLib main loop.
    std::shared_ptr<CheckRun> check() {
        auto run = std::make_shared<CheckRun>();
        run->handle = spawn<void>(bridge_->prepareBrowserWindow(kChrome, "task-1", bridge_->generation()),
                                  [run](Outcome<void> o) { run->outcome = std::move(o); });
        EXPECT_TRUE(spinUntil([&] { return run->done(); })) << "the window check did not end";
        return run;
    }

    TempDir bundleDir_;
    std::unique_ptr<SimPlatform> sim_;
    std::shared_ptr<gtk::X11Applications> apps_;
    std::shared_ptr<NativeComputerBridge> bridge_;
    std::shared_ptr<SimPlatformWebView> view_;
    ScriptedRelaySockets sockets_;
    std::filesystem::path chromeEntry_;
    const std::string entry_ = "http://127.0.0.1:" + std::to_string(kPort) + "/index.html";

private:
    WindowProgram& start(std::vector<std::string> titles, std::map<std::string, std::string> environment) {
        programs_.push_back(std::make_unique<WindowProgram>(*this, std::move(titles), std::move(environment)));
        EXPECT_TRUE(programs_.back()->ready()) << "the window fixture did not come up";
        return *programs_.back();
    }

    std::vector<std::unique_ptr<WindowProgram>> programs_;
};

}  // namespace

TEST_F(BrowserWindowCheckTest, TheApprovedWindowIsBroughtBackFromBehindAnotherProgram) {
    auto& chrome = startChrome({"Approved Page"});
    ASSERT_FALSE(HasFailure());
    const Identity approved = approve(chrome, "Approved Page");
    ASSERT_FALSE(HasFailure());

    auto& other = startOther({"Someone Else"});
    ASSERT_TRUE(other.activate("Someone Else"));
    ASSERT_EQ(activePid(), other.pid());

    auto run = check();
    EXPECT_TRUE(run->done() && run->outcome->ok()) << run->describe();
    EXPECT_EQ(activeWindow(), approved.windowID);
    EXPECT_EQ(activePid(), chrome.pid());
    EXPECT_EQ(bridge_->frontWindow(kChrome), approved);

    // Already in front: passes again, and stays there.
    run = check();
    EXPECT_TRUE(run->done() && run->outcome->ok()) << run->describe();
    EXPECT_EQ(activeWindow(), approved.windowID);
}

TEST_F(BrowserWindowCheckTest, ASecondWindowOfTheBrowserInFrontIsNotTheApprovedOne) {
    auto& chrome = startChrome({"Approved Page"});
    ASSERT_FALSE(HasFailure());
    approve(chrome, "Approved Page");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(chrome.command("open Second Page"));
    const std::uint32_t second = chrome.window("Second Page");
    ASSERT_TRUE(chrome.activate("Second Page"));

    // The browser is the front program, but with another of its windows.
    auto run = check();
    auto error = run->error();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "WINDOW_FOCUS_CHANGED");
    EXPECT_EQ(error->errorDescription(), kFocusChanged);
    EXPECT_EQ(activeWindow(), second) << "nothing was raised";
    EXPECT_EQ(bridge_->frontWindow(kChrome), (Identity{second, chrome.pid()}));

    // Behind another program, activation raises the browser's front window, still the second.
    auto& other = startOther({"Someone Else"});
    ASSERT_TRUE(other.activate("Someone Else"));
    run = check();
    error = run->error();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "WINDOW_FOCUS_CHANGED");
    EXPECT_EQ(error->errorDescription(), kFocusChanged);
    EXPECT_EQ(activeWindow(), second);
}

TEST_F(BrowserWindowCheckTest, AKilledOrRestartedBrowserIsAnotherWindow) {
    auto& chrome = startChrome({"Approved Page"});
    ASSERT_FALSE(HasFailure());
    approve(chrome, "Approved Page");
    ASSERT_FALSE(HasFailure());

    chrome.kill();
    ASSERT_TRUE(spinUntil([&] { return apps_->running(kChrome).empty(); })) << "the killed browser's windows stayed";
    auto run = check();
    auto error = run->error();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "WINDOW_CHANGED");
    EXPECT_EQ(error->errorDescription(), kWindowChanged);
    EXPECT_EQ(bridge_->frontWindow(kChrome), std::nullopt);

    // Started again, the same page is a new process's window.
    auto& again = startChrome({"Approved Page"});
    ASSERT_TRUE(again.activate("Approved Page"));
    run = check();
    error = run->error();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "WINDOW_CHANGED");
    EXPECT_EQ(error->errorDescription(), kWindowChanged);
}
