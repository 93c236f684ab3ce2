// The computer bridge's check of the approved browser window on the real desktop: the window
// fixture (tests/Computer/fixtures/window.py) is started as a launcher starts the browser's
// desktop entry, the bridge reads it through the X11 window list and program lookup installed
// in its platform table, and the outcome is checked against xdotool. Everything else the bridge
// needs is simulated (engine, relay link, page); the check's pause runs on the GLib main loop.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Computer/ScriptedRelaySocket.h"
#include "Computer/Support/NativeComputerBridgeTestAccess.h"
#include "Desktop/DesktopSession.h"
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

std::filesystem::path windowFixture() {
    const char* source = std::getenv("QUILLSTAR_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "tests/Computer/fixtures/window.py";
}

// The browser's desktop entry in the session's private data folder, where GIO looks for it.
std::filesystem::path writeChromeEntry() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path folder = std::filesystem::path(data ? data : "/nonexistent") / "applications";
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / "com.google.Chrome.desktop";
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/python3 " << windowFixture().string()
                        << "\nName=Google Chrome\nName[zh_CN]=谷歌浏览器\n";
    return file;
}

std::int32_t activePid() { return std::atoi(shell("xdotool getactivewindow getwindowpid 2>/dev/null").out.c_str()); }
std::uint32_t activeWindow() {
    return static_cast<std::uint32_t>(std::strtoul(shell("xdotool getactivewindow 2>/dev/null").out.c_str(), nullptr, 10));
}

// One run of the window fixture: its windows by title.
class WindowProgram {
public:
    WindowProgram(DesktopTest& test, std::vector<std::string> titles, std::map<std::string, std::string> environment)
        : test_(test) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/python3";
        options.arguments = {windowFixture().string()};
        options.arguments.insert(options.arguments.end(), titles.begin(), titles.end());
        options.inheritEnvironment = true;
        options.environment = std::move(environment);
        options.environment["GSK_RENDERER"] = "cairo";
        options.error = ChildProcess::Stream::Inherit;
        auto child = ChildProcess::spawn(std::move(options), {.output = [this](std::string_view bytes) {
                                             partial_.append(bytes);
                                             for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                                                 lines_.push_back(partial_.substr(0, nl));
                                                 partial_.erase(0, nl + 1);
                                             }
                                         }});
        if (child) process_ = std::move(*child);
    }
    ~WindowProgram() {
        if (process_) process_->kill();
    }

    // Until its starting windows are mapped and managed.
    bool ready() { return process_ && test_.spinUntil([&] { return has("ready"); }) && managed(); }
    bool command(const std::string& line) {
        std::size_t seen = lines_.size();
        if (process_->write(line + "\n")) return false;
        std::string ok = "ok " + line.substr(0, line.find(' '));
        return test_.spinUntil([&] {
            for (std::size_t i = seen; i < lines_.size(); ++i)
                if (lines_[i] == ok) return true;
            return false;
        }) && managed();
    }
    std::uint32_t window(const std::string& title) const {
        std::string prefix = "shown " + title + " ";
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
        return 0;
    }
    std::int32_t pid() const { return static_cast<std::int32_t>(process_->pid()); }
    // Brings the window to the front as the user would, and waits until it is the active one.
    bool activate(const std::string& title) {
        shell("xdotool windowactivate --sync " + std::to_string(window(title)) + " 2>/dev/null");
        return test_.spinUntil([&] { return activeWindow() == window(title); });
    }
    void kill() { process_->kill(); }

private:
    bool has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
    bool managed() {
        return test_.spinUntil([&] {
            std::string list = shell("xprop -root -notype _NET_CLIENT_LIST").out;
            for (const auto& line : lines_)
                if (line.rfind("shown ", 0) == 0) {
                    std::ostringstream hex;
                    hex << "0x" << std::hex << std::stoul(line.substr(line.rfind(' ') + 1));
                    if (list.find(hex.str()) == std::string::npos) return false;
                }
            return true;
        });
    }

    DesktopTest& test_;
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> lines_;
    std::string partial_;
};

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
        QUILLSTAR_REQUIRE(std::filesystem::exists(windowFixture()), "the window fixture is not found (QUILLSTAR_SOURCE_DIR)");
        QUILLSTAR_REQUIRE(shell("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"4.0\"); "
                                "from gi.repository import Gtk' 2>/dev/null")
                                  .status == 0,
                          "python3-gi with gir1.2-gtk-4.0 is not installed");
        chromeEntry_ = writeChromeEntry();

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
