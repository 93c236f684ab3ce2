// Computer control on the real X11 desktop (Xvfb and openbox): the control panel, the desktop
// pointer's tag, the user's takeover, the bridge's teardown and the permission wizard, checked
// from outside with xprop, xwininfo, xdotool, gdbus and pyatspi.
//
// The host is the GTK platform's computer-control services as the application installs them
// (own windows, desktop-wide mouse monitor, the X11 window list), laid over the simulated rest
// of the platform; the grants are simulated except in the wizard's test. The bridge is made
// directly, as the page's web view makes it, and hears the page's commands at its script-message
// handler. Its engine is the scripted one from a QUILLSTAR_ENGINE_SCRIPT file that names the
// window fixture's real window; the box is tests/Computer/fixtures/box.py over TLS on the fixed
// relay port (hence the CTest resource lock "relay-port" on these tests).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Computer/RealBoxHarness.h"
#include "Computer/Support/NativeComputerBridgeTestAccess.h"
#include "Gtk/GtkTestFixture.h"
#include "Gtk/PrivateBusFixture.h"
#include "Platform/Gtk/GtkComputerPermissions.h"
#include "Platform/Gtk/GtkComputerWindows.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Platform/Gtk/X11GlobalMouseMonitor.h"
#include "Platform/OwnInputLedger.h"
#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/Computer/ComputerDesktopPointer.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Quillstar/Computer/ScriptedComputerEngine.h"
#include "Support/Net/TlsTrust.h"
#include "Support/Process/ChildProcess.h"
#include "TestSupport/PrivateBus.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/SourcePath.h"
#include "TestSupport/TempDir.h"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr const char* kFixtureApp = "org.quillstar.WindowFixture";
constexpr const char* kFixtureTitle = "Controlled";
constexpr const char* kPanelTitle = "Fernhill · 电脑控制";
constexpr const char* kAgentURL = "wss://localhost:16667/p/box-1/api/computer/agent";
constexpr int kPagePort = 49374;
constexpr const char* kPausedMessage = "目标窗口正在被操作，已撤销旧快照；请重新观察后继续";
using Access = NativeComputerBridgeTestAccess;

// ---- Reading the desktop from outside ----

// A command's standard output (its standard error is dropped).
std::string sh(const std::string& command) { return shell(command + " 2>/dev/null").out; }
std::string hex(std::uint32_t window) {
    std::ostringstream s;
    s << "0x" << std::hex << window;
    return s.str();
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // the client window, root coordinates
    int left = 0, right = 0, top = 0, bottom = 0;  // the manager's frame around it
    int frameX() const { return x - left; }
    int frameY() const { return y - top; }
    bool contains(double px, double py) const {
        return px >= frameX() && px < x + width + right && py >= frameY() && py < y + height + bottom;
    }
};

int field(const std::string& text, const std::string& name) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(name + ":\\s+(-?\\d+)"))) return std::stoi(m[1]);
    return -1;
}

// xwininfo's view of a client window, with _NET_FRAME_EXTENTS.
Geometry geometry(std::uint32_t window) {
    std::string info = sh("xwininfo -id " + std::to_string(window));
    Geometry g{field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"), field(info, "Width"),
               field(info, "Height")};
    std::string extents = sh("xprop -id " + std::to_string(window) + " -notype _NET_FRAME_EXTENTS");
    std::smatch m;
    if (std::regex_search(extents, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)")))
        g.left = std::stoi(m[1]), g.right = std::stoi(m[2]), g.top = std::stoi(m[3]), g.bottom = std::stoi(m[4]);
    return g;
}

// The work area of the desktop: x, y, width, height.
std::vector<int> workArea() {
    std::string text = sh("xprop -root -notype _NET_WORKAREA");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) return {};
    return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// On every desktop: openbox says so with the desktop "all" rather than the sticky state.
bool sticky(const std::string& props) {
    return props.find("_NET_WM_STATE_STICKY") != std::string::npos ||
           props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
}

// Top to bottom is the end of the list.
std::vector<std::uint32_t> stacking() {
    std::string text = sh("xprop -root -notype _NET_CLIENT_LIST_STACKING");
    std::vector<std::uint32_t> out;
    std::regex id("0x[0-9a-fA-F]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
        out.push_back(static_cast<std::uint32_t>(std::stoul(it->str(), nullptr, 16)));
    return out;
}
long stackIndex(std::uint32_t window) {
    auto list = stacking();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == window) return static_cast<long>(i);
    return -1;
}

std::uint32_t activeWindow() { return static_cast<std::uint32_t>(std::strtoul(sh("xdotool getactivewindow").c_str(), nullptr, 10)); }

// The window xdotool names under the pointer at (x, y).
std::uint32_t windowUnderPointer(int x, int y) {
    // The server finds the window under the pointer again only when the pointer moves, so a
    // shape changed since it got here would go unseen: it arrives afresh every time.
    sh("xdotool mousemove --sync " + std::to_string(x + 1) + " " + std::to_string(y) + " mousemove --sync " +
       std::to_string(x) + " " + std::to_string(y));
    std::smatch m;
    std::string where = sh("xdotool getmouselocation");
    if (!std::regex_search(where, m, std::regex("window:(\\d+)"))) return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1]));
}

// Whether `under` (what xdotool names under the pointer: the window manager's frame on a
// reparenting window manager) is `client` or one of its ancestors below the root.
bool isTopLevelOf(std::uint32_t under, std::uint32_t client) {
    for (std::uint32_t w = client; w != 0;) {
        if (w == under) return true;
        std::smatch m;
        std::string tree = sh("xwininfo -tree -id " + std::to_string(w));
        if (!std::regex_search(tree, m, std::regex("Parent window id: (0x[0-9a-f]+)( \\(the root window\\))?")) ||
            m[2].matched)
            return false;
        w = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    }
    return false;
}

void userClick(int x, int y) {
    sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// The window fixture: one window of the fixture's application id.
class FixtureWindow {
public:
    bool start() {
        ChildProcess::Options options;
        options.executable = "/usr/bin/python3";
        options.arguments = {test::sourcePath("tests/Computer/fixtures/window.py").string(),
                             "--app-id", kFixtureApp, kFixtureTitle};
        options.inheritEnvironment = true;
        options.environment["GSK_RENDERER"] = "cairo";
        options.error = ChildProcess::Stream::Inherit;
        auto child = ChildProcess::spawn(std::move(options), {.output = [this](std::string_view bytes) {
                                             partial_.append(bytes);
                                             for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                                                 lines_.push_back(partial_.substr(0, nl));
                                                 partial_.erase(0, nl + 1);
                                             }
                                         }});
        if (!child) return false;
        process_ = std::move(*child);
        return true;
    }
    ~FixtureWindow() {
        if (process_) process_->kill();
    }
    bool ready() const {
        for (const auto& line : lines_)
            if (line == "ready") return window() != 0;
        return false;
    }
    std::uint32_t window() const {
        std::string prefix = std::string("shown ") + kFixtureTitle + " ";
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
        return 0;
    }
    std::int32_t pid() const { return static_cast<std::int32_t>(process_->pid()); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> lines_;
    std::string partial_;
};

// Presses and releases a button at (x, y) through XTest from this process, noted in the
// application's ledger first when `noted`.
void postPress(int x, int y, bool noted) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    if (noted) OwnInputLedger::shared().notePress(1, MainLoop::main().uptime());
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

// ---- The host ----

class ComputerOnScreenTest : public GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"xdotool", "xprop", "xwininfo", "wmctrl"})
            if (sh(std::string("command -v ") + tool).empty()) QUILLSTAR_MISSING(std::string(tool) + " is not installed");
        QUILLSTAR_REQUIRE(sh("wmctrl -m").find("Openbox") != std::string::npos, "the display runs no openbox");
        writeBundle(bundleDir_, true,
                    {{"FernhillLocalTest", true}, {"QuillstarLocalTestAnyPort", true}, {"FernhillRelayHost", "localhost"}});
        sim_ = std::make_unique<SimPlatform>(bundleDir_.path());
        installComputerServices();
        saved_.emplace_back("XDG_DATA_HOME", dataDir_.path() / "data");
        saved_.emplace_back("QUILLSTAR_ENGINE_SCRIPT", dataDir_.path() / "engine.json");
    }
    void TearDown() override {
        bridge_.reset();
        view_.reset();
        box_.stop();
        fixture_.reset();
        settle(0.2);
        sim_.reset();
        saved_.clear();
        GtkTestFixture::TearDown();
    }

    // What GtkRunner puts in the platform table for computer control.
    void installComputerServices() {
        Platform table = Platform::current();
        desktop_ = std::make_shared<gtk::X11Desktop>();
        table.desktopWindows = desktop_;
        table.desktopApplications = std::make_shared<gtk::X11Applications>(desktop_);
        table.mouseMonitor = std::make_shared<gtk::X11GlobalMouseMonitor>(loop_->context());
        table.computerWindows = std::make_shared<gtk::GtkComputerWindows>();
        Platform::install(table);
    }

    // The box, linked: the certificates, the box script, the bridge switched on for the fixture's
    // application and acknowledged.
    void startBox() {
        if (auto why = boxUnavailableReason()) QUILLSTAR_MISSING(*why);
        ASSERT_EQ(certificates_.make(), std::nullopt);
        saved_.emplace_back(net::TlsTrust::kExtraCaFileVariable, certificates_.ca);
        ASSERT_TRUE(box_.start(certificates_.localhost)) << box_.errorLog();
    }
    void startFixture() {
        fixture_ = std::make_unique<FixtureWindow>();
        ASSERT_TRUE(fixture_->start());
        ASSERT_TRUE(spinUntil([&] { return fixture_->ready(); }, 30)) << "the window fixture did not show";
        ASSERT_TRUE(spinUntil([&] { return sh("xprop -root -notype _NET_CLIENT_LIST").find(hex(fixture_->window())) !=
                                           std::string::npos; }));
        activateFixture();
    }
    void activateFixture() {
        sh("xdotool windowactivate --sync " + std::to_string(fixture_->window()));
        ASSERT_TRUE(spinUntil([&] { return activeWindow() == fixture_->window(); }));
    }

    // The engine's script: every observation is of the fixture's window as it is now; every
    // action marks the window's centre and takes `afterMarker` seconds to land.
    void writeScript(double afterMarker, std::optional<DesktopPoint> keepClear = std::nullopt) {
        auto rows = desktop_->windowList(true);
        ASSERT_TRUE(rows);
        std::optional<DesktopRect> bounds;
        for (const auto& row : *rows)
            if (row.windowId == fixture_->window()) bounds = row.bounds;
        ASSERT_TRUE(bounds) << "the fixture's window is not in the window list";
        const double width = std::round(bounds->width), height = std::round(bounds->height);
        Json reply{{"appId", kFixtureApp},
                   {"width", width},
                   {"height", height},
                   {"windowId", std::to_string(fixture_->window())},
                   {"windowContext",
                    {{"x", bounds->x}, {"y", bounds->y}, {"width", width}, {"height", height}, {"pid", fixture_->pid()}}}};
        Json execute{{"marker", {{"method", "mouse"}, {"x", width / 2}, {"y", height / 2}}},
                     {"delayAfterMarker", afterMarker},
                     {"lastExecution", {{"path", "mouse"}}}};
        if (keepClear) execute["keepClear"] = {{"x", keepClear->x}, {"y", keepClear->y}};
        Json script{{"apps", Json::array({{{"appId", kFixtureApp}, {"name", "窗口样例"}}})},
                    {"observe", Json::array({{{"stages", Json::array({"capture_window"})},
                                              {"window", {{"windowId", fixture_->window()}, {"pid", fixture_->pid()}}},
                                              {"reply", reply}}})},
                    {"execute", Json::array({execute})}};
        dataDir_.write("engine.json", json::compact(script));
    }

    // A bridge as the page's web view makes it, with the engine of the script file.
    void makeBridge() {
        sim_->defaults->set(std::string("FernhillDesktopV2Enabled.") + kFixtureApp, true);
        bridge_ = std::make_shared<NativeComputerBridge>(entry_);
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge_, SenderPolicy::anyFrame());
        view_ = std::make_shared<SimPlatformWebView>(configuration);
        bridge_->setWebView(view_);
    }
    ScriptedComputerEngine& engine() { return dynamic_cast<ScriptedComputerEngine&>(bridge_->automation()); }

    void page(Json body) {
        view_->postMessage(NativeComputerBridge::kMessageName,
                           ScriptMessage{std::move(body), true, entry_, SecurityOrigin{"http", "127.0.0.1", kPagePort}});
    }
    std::vector<Json> pageEvents(const std::string& name) const {
        const std::string head = "window.dispatchEvent(new CustomEvent('" + name + "',{detail:";
        std::vector<Json> out;
        for (const auto& s : view_->scripts())
            if (s.rfind(head, 0) == 0) out.push_back(Json::parse(s.substr(head.size(), s.size() - head.size() - 4)));
        return out;
    }

    // Control on for the fixture's application, linked to the box and acknowledged.
    void linkBridge() {
        makeBridge();
        page({{"id", "e"}, {"operation", "enable"}, {"allowedApps", {kFixtureApp}}});
        ASSERT_TRUE(bridge_->isEnabled());
        page({{"id", "c"}, {"operation", "connect"}, {"url", kAgentURL}, {"accountId", "account-1"},
              {"deviceId", "device-1"}, {"connectToken", "token-1"}});
        ASSERT_TRUE(spinUntil([&] { return box_.count("message") > 0; })) << box_.errorLog();
        boxDoes({{"do", "ack"}, {"accountId", "account-1"}, {"deviceId", "device-1"}});
        ASSERT_TRUE(spinUntil([&] { return bridge_->isConnected(); }));
    }
    void boxDoes(const Json& command) {
        auto before = box_.commandsFinished();
        box_.command(command);
        ASSERT_TRUE(spinUntil([&] { return box_.commandsFinished() > before; })) << command;
        ASSERT_NE(box_.events().back().value("event", ""), "error") << json::compact(box_.events().back());
    }
    void boxRequests(const std::string& id, const std::string& operation, const Json& args) {
        boxDoes({{"do", "request"}, {"id", id}, {"operation", operation}, {"taskId", "t1"}, {"sessionId", "s1"},
                 {"args", args}});
    }
    Json responseTo(const std::string& id) const {
        for (const auto& m : box_.messages())
            if (m.value("kind", "") == "response" && m.value("id", "") == id) return m;
        return nullptr;
    }
    bool answered(const std::string& id) { return spinUntil([&] { return !responseTo(id).is_null(); }, 30); }
    std::vector<Json> logsWithStatus(const std::string& status) const {
        std::vector<Json> out;
        for (const auto& m : box_.messages())
            if (m.value("kind", "") == "log" && m.value("status", "") == status) out.push_back(m);
        return out;
    }

    // Observes the fixture's window; the snapshot's id.
    std::string observe(const std::string& id) {
        boxRequests(id, "observe", {{"appId", kFixtureApp}});
        EXPECT_TRUE(answered(id));
        auto response = responseTo(id);
        EXPECT_TRUE(response.value("ok", false)) << response;
        return response.is_null() ? "" : response["result"].value("snapshot", "");
    }
    // The box linked, the fixture window observed and an approved click landed in it, the engine
    // then waiting `seconds` before the action returns: the time a takeover can happen in.
    void actionUnderWay(double seconds) {
        startBox();
        startFixture();
        writeScript(seconds);
        linkBridge();
        startAction("e1", observe("o1"));
    }
    // Starts an approved click on `snapshot` and waits until it has landed in the window (the
    // engine's wait after the marker is under way).
    void startAction(const std::string& id, const std::string& snapshot) {
        ++grants_;
        boxRequests(id, "execute",
                    {{"action", {{"type", "click"}, {"appId", kFixtureApp}, {"snapshotId", snapshot}}},
                     {"grant", {{"id", "g" + std::to_string(grants_)}, {"taskId", "t1"}, {"ttlMs", 60000}}},
                     {"skipPostVerification", true}});
        ASSERT_TRUE(spinUntil([&] {
            return Access::hasComputerAction(*bridge_) && !engine().snapshot() &&
                   !logsWithStatus("started").empty() && bridge_->panel() &&
                   bridge_->panel()->previewState().context.has_value();
        })) << "the action did not land";
    }

    std::uint32_t panelWindow() {
        std::string found = sh("xdotool search --all --pid " + std::to_string(::getpid()) + " --name '电脑控制'");
        return static_cast<std::uint32_t>(std::strtoul(found.c_str(), nullptr, 10));
    }
    std::uint32_t tagWindow() const {
        auto& numbers = ComputerDesktopPointer::pointerWindowNumbers();
        return numbers.empty() ? 0 : *numbers.begin();
    }

    TempDir bundleDir_;
    TempDir dataDir_;
    std::unique_ptr<SimPlatform> sim_;
    std::shared_ptr<gtk::X11Desktop> desktop_;
    std::list<ScopedEnv> saved_;
    BoxCertificates certificates_;
    RealBox box_;
    std::unique_ptr<FixtureWindow> fixture_;
    std::shared_ptr<NativeComputerBridge> bridge_;
    std::shared_ptr<SimPlatformWebView> view_;
    const std::string entry_ = "http://127.0.0.1:" + std::to_string(kPagePort) + "/index.html";
    int grants_ = 0;
};

}  // namespace

// ---- Teardown ----

TEST_F(ComputerOnScreenTest, DroppingTheLinkedBridgeClosesWith1001AndRecordsNothing) {
    startBox();
    startFixture();
    writeScript(0);
    linkBridge();
    auto outbox = dataDir_.path() / "data" / "Fernhill" / "computer-control" / "text-outbox";
    auto files = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(outbox, ec)) n += e.is_regular_file();
        return n;
    };
    const auto recordsBefore = files();
    const auto messagesBefore = box_.messages().size();
    view_.reset();
    bridge_.reset();
    ASSERT_TRUE(spinUntil([&] { return !box_.closeCodes().empty(); }));
    EXPECT_EQ(box_.closeCodes(), std::vector<int>{1001});
    EXPECT_EQ(box_.messages().size(), messagesBefore) << "nothing more went to the box";
    EXPECT_EQ(files(), recordsBefore) << "no record was written";
}

// ---- The control panel ----

TEST_F(ComputerOnScreenTest, PanelFloatsWithoutTakingTheFocusAndKeepsClearOfTheAction) {
    startBox();
    startFixture();
    auto area = workArea();
    ASSERT_EQ(area.size(), 4u);
    const int expectedX = area[0] + area[2] - 436, expectedY = area[1] + 20;
    // The action's point lies inside the panel where it first stands.
    const DesktopPoint inside{expectedX + 210.0, expectedY + 300.0};
    writeScript(0, inside);
    linkBridge();

    std::uint32_t panel = 0;
    ASSERT_TRUE(spinUntil([&] { return (panel = panelWindow()) != 0; })) << "no panel on screen";
    std::string props;
    ASSERT_TRUE(spinUntil([&] {
        props = sh("LC_ALL=C.UTF-8 xprop -id " + std::to_string(panel));
        return props.find("_NET_WM_STATE_ABOVE") != std::string::npos;
    })) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
    EXPECT_TRUE(sticky(props)) << props;
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
    EXPECT_NE(props.find(std::string("_NET_WM_NAME(UTF8_STRING) = \"") + kPanelTitle + "\""), std::string::npos)
        << props;

    Geometry g;
    EXPECT_TRUE(spinUntil([&] {
        g = geometry(panel);
        return g.frameX() == expectedX && g.frameY() == expectedY;
    })) << "frame at " << g.frameX() << "," << g.frameY() << ", expected " << expectedX << "," << expectedY;
    EXPECT_EQ(g.width, 420);
    EXPECT_EQ(g.height, 620);

    // Approving on the panel leaves the controlled window in front and tells the page once; the
    // pressed button stays disabled until the next update.
    activateFixture();
    page({{"id", "p1"},
          {"operation", "panel_update"},
          {"steps", Json::array({{{"label", "点击"}, {"summary", "保存文件"}}})},
          {"approval", {{"id", "a1"}, {"summary", "点击“保存”"}, {"appName", "窗口样例"}}}});
    settle(0.5);
    // "批准这一步": 306, 252, 98 × 30 from the content's bottom-left.
    const int approveX = g.x + 306 + 49, approveY = g.y + (620 - 252 - 30) + 15;
    userClick(approveX, approveY);
    ASSERT_TRUE(spinUntil([&] { return !pageEvents("fernhill-computer-approval").empty(); }))
        << "the press did not reach the page";
    userClick(approveX, approveY);
    settle(0.5);
    EXPECT_EQ(pageEvents("fernhill-computer-approval"), (std::vector<Json>{{{"id", "a1"}, {"decision", "approve"}}}));
    EXPECT_EQ(activeWindow(), fixture_->window()) << "the click took the focus from the controlled window";

    // An action whose point lies under the panel moves it to the first free corner.
    auto snapshot = observe("o1");
    boxRequests("e1", "execute",
                {{"action", {{"type", "click"}, {"appId", kFixtureApp}, {"snapshotId", snapshot}}},
                 {"grant", {{"id", "g-keep"}, {"taskId", "t1"}, {"ttlMs", 60000}}},
                 {"skipPostVerification", true}});
    ASSERT_TRUE(answered("e1"));
    EXPECT_TRUE(spinUntil([&] {
        g = geometry(panel);
        return g.frameX() != expectedX || g.frameY() != expectedY;
    })) << "the panel stayed over the action's point";
    const int frameWidth = g.left + g.width + g.right, frameHeight = g.top + g.height + g.bottom;
    EXPECT_FALSE(inside.x >= g.frameX() - 12 && inside.x <= g.frameX() + frameWidth + 12 &&
                 inside.y >= g.frameY() - 12 && inside.y <= g.frameY() + frameHeight + 12);
    // The bottom-left corner of the work area, 12 points in.
    EXPECT_EQ(g.frameX(), area[0] + 12);
    EXPECT_EQ(g.frameY() + frameHeight, area[1] + area[3] - 12);
}

// ---- The desktop pointer's tag ----

TEST_F(ComputerOnScreenTest, TagFloatsAbovePanelPassesClicksAndFollowsTheWindow) {
    startBox();
    startFixture();
    writeScript(0);
    linkBridge();
    observe("o1");
    std::uint32_t tag = 0, panel = 0;
    ASSERT_TRUE(spinUntil([&] { return (tag = tagWindow()) != 0 && (panel = panelWindow()) != 0; }))
        << "no tag on screen";
    std::string props;
    ASSERT_TRUE(spinUntil([&] {
        props = sh("xprop -id " + std::to_string(tag));
        return props.find("_NET_WM_STATE_ABOVE") != std::string::npos && stackIndex(tag) >= 0;
    })) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << props;
    EXPECT_TRUE(sticky(props)) << props;
    EXPECT_TRUE(spinUntil([&] { return stackIndex(tag) > stackIndex(panel); }))
        << "tag at " << stackIndex(tag) << ", panel at " << stackIndex(panel);

    // Beside the window's centre, and transparent to the pointer.
    Geometry window = geometry(fixture_->window());
    Geometry at = geometry(tag);
    EXPECT_EQ(at.width, 120);
    EXPECT_EQ(at.height, 32);
    EXPECT_NEAR(at.x, window.x + window.width / 2.0, 1);
    EXPECT_NEAR(at.y, window.y + window.height / 2.0 - 8, 1);
    // openbox gives the tag's frame the tag's empty input shape only after it has framed the tag.
    std::uint32_t under = 0;
    EXPECT_TRUE(spinUntil([&] {
        under = windowUnderPointer(at.x + 60, at.y + 16);
        return isTopLevelOf(under, fixture_->window());
    })) << hex(under) << " is not " << hex(fixture_->window()) ;

    // The window moves; the tag follows on its next look at the window list.
    sh("xdotool windowmove --sync " + std::to_string(fixture_->window()) + " " + std::to_string(window.frameX() + 90) +
       " " + std::to_string(window.frameY() + 70));
    Geometry moved;
    ASSERT_TRUE(spinUntil([&] {
        moved = geometry(fixture_->window());
        return moved.x != window.x || moved.y != window.y;
    })) << "the window did not move";
    EXPECT_TRUE(spinUntil(
        [&] {
            Geometry now = geometry(tag);
            return now.x == at.x + (moved.x - window.x) && now.y == at.y + (moved.y - window.y);
        },
        5))
        << "the tag did not follow";
}

// ---- The user takes the window over ----

TEST_F(ComputerOnScreenTest, AUserClickIntoTheWindowDuringTheActionPausesTheTaskOnce) {
    actionUnderWay(3);
    Geometry window = geometry(fixture_->window());
    userClick(window.x + 20, window.y + 20);
    ASSERT_TRUE(spinUntil([&] { return !logsWithStatus("paused").empty(); })) << "no takeover";
    ASSERT_TRUE(answered("e1"));
    auto paused = logsWithStatus("paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].value("message", ""), kPausedMessage);
    EXPECT_EQ(paused[0].value("taskId", ""), "t1");
    EXPECT_EQ(paused[0]["targetWindowId"], fixture_->window());
    EXPECT_EQ(paused[0]["clickedWindowId"], fixture_->window());
    EXPECT_FALSE(Access::snapshotTask(*bridge_)) << "the snapshot survived the takeover";
    EXPECT_FALSE(Access::interactionWindow(*bridge_));
    EXPECT_FALSE(bridge_->stoppedTasks().contains("t1")) << "the task was stopped";
    EXPECT_TRUE(bridge_->isBound("t1", bridge_->generation()));

    // After an action that returned on its own, a click into the window is the user's business.
    auto again = observe("o2");
    startAction("e2", again);
    ASSERT_TRUE(answered("e2"));
    userClick(window.x + 20, window.y + 20);
    settle(1);
    EXPECT_EQ(logsWithStatus("paused").size(), 1u);
    EXPECT_TRUE(Access::snapshotTask(*bridge_)) << "a click after the action revoked the snapshot";
}

TEST_F(ComputerOnScreenTest, OnlyTheUsersPressesIntoTheWindowTakeItOver) {
    actionUnderWay(60);
    std::uint32_t panel = 0;
    ASSERT_TRUE(spinUntil([&] { return (panel = panelWindow()) != 0; }));
    auto nothingHappened = [&](const char* what) {
        settle(1);
        EXPECT_TRUE(logsWithStatus("paused").empty()) << what;
        EXPECT_TRUE(Access::hasComputerAction(*bridge_)) << what;
    };

    // The panel over the window: the window lies under the panel's activity log.
    Geometry onPanel = geometry(panel);
    sh("xdotool windowmove --sync " + std::to_string(fixture_->window()) + " " + std::to_string(onPanel.frameX() - 100) +
       " " + std::to_string(onPanel.frameY() + 300));
    Geometry window;
    ASSERT_TRUE(spinUntil([&] {
        window = geometry(fixture_->window());
        return window.contains(onPanel.x + 100, onPanel.y + 450);
    })) << "the window is not under the panel";
    userClick(onPanel.x + 100, onPanel.y + 450);
    nothingHappened("a click on the panel");

    // The root window.
    auto area = workArea();
    ASSERT_EQ(area.size(), 4u);
    const int rootX = area[0] + 5, rootY = area[1] + area[3] - 5;
    ASSERT_EQ(sh("xdotool mousemove --sync " + std::to_string(rootX) + " " + std::to_string(rootY) +
                 " getmouselocation --shell | grep WINDOW="),
              "WINDOW=" + sh("xdotool search --maxdepth 0 --name '.*' | head -1"))
        << "something covers the root there";
    userClick(rootX, rootY);
    nothingHappened("a click on the root window");

    // A press this application posted and noted.
    const int inX = window.x + 20, inY = window.y + 20;
    postPress(inX, inY, true);
    nothingHappened("a noted press");
    EXPECT_EQ(OwnInputLedger::shared().size(), 0u) << "the monitor did not use up the note";

    // The same press, not noted: another program's, so the user's.
    postPress(inX, inY, false);
    ASSERT_TRUE(spinUntil([&] { return !logsWithStatus("paused").empty(); })) << "no takeover";
    ASSERT_TRUE(answered("e1"));
    settle(0.5);
    auto paused = logsWithStatus("paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["clickedWindowId"], fixture_->window());
}

TEST_F(ComputerOnScreenTest, AClickOnTheTagCountsAsAClickIntoTheWindowBelow) {
    actionUnderWay(60);
    std::uint32_t tag = 0;
    ASSERT_TRUE(spinUntil([&] { return (tag = tagWindow()) != 0; }));
    Geometry window = geometry(fixture_->window());
    Geometry at;
    ASSERT_TRUE(spinUntil([&] {
        at = geometry(tag);
        return std::abs(at.x - (window.x + window.width / 2)) <= 1;
    })) << "the tag is not on the action's target";
    userClick(at.x + 60, at.y + 16);
    ASSERT_TRUE(spinUntil([&] { return !logsWithStatus("paused").empty(); })) << "no takeover";
    ASSERT_TRUE(answered("e1"));
    auto paused = logsWithStatus("paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["targetWindowId"], fixture_->window());
    EXPECT_EQ(paused[0]["clickedWindowId"], fixture_->window());
}

// ---- The permission wizard ----

namespace {

constexpr const char* kWizardTitle = "开启电脑控制所需权限";

// The wizard on the real accessibility switch of a private session bus, its buttons pressed from
// outside through the accessibility bus.
class ComputerPermissionWizardOnScreenTest : public GtkTestFixture {
protected:
    void SetUp() override {
        if (auto why = PrivateBus::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (auto why = AccessibilityBus::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null") != 0)
            QUILLSTAR_MISSING("python3-pyatspi is not installed");
        for (auto* folder : {"home", "runtime"}) std::filesystem::create_directories(dir_.path() / folder);
        std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
        std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"},
                                                       {"HOME", (dir_.path() / "home").string()},
                                                       {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()}};
        ASSERT_EQ(session_.start("session", environment), std::nullopt);
        ASSERT_EQ(a11y_.start(session_.address(), environment), std::nullopt);
        ASSERT_EQ(a11y_.enabled(), false);
        std::string address = sh("gdbus call --address '" + session_.address() +
                                 "' --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(address, m, std::regex("\\('([^']+)',\\)"))) << address;
        a11yAddress_ = m[1];
        // This process's windows and the assistive tool meet on that bus.
        saved_.emplace_back("AT_SPI_BUS_ADDRESS", a11yAddress_);
        saved_.emplace_back("GTK_A11Y", "atspi");
        GtkTestFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;

        writeBundle(bundleDir_, true, {{"FernhillLocalTest", true}, {"QuillstarLocalTestAnyPort", true}});
        sim_ = std::make_unique<SimPlatform>(bundleDir_.path());
        Platform table = Platform::current();
        table.computerPermissions = std::make_shared<gtk::GtkComputerPermissions>(session_.address());
        table.computerWindows = std::make_shared<gtk::GtkComputerWindows>();
        Platform::install(table);
        bridge_ = std::make_shared<NativeComputerBridge>(entry_);
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge_, SenderPolicy::anyFrame());
        view_ = std::make_shared<SimPlatformWebView>(configuration);
        bridge_->setWebView(view_);
    }
    void TearDown() override {
        bridge_.reset();
        view_.reset();
        settle(0.2);
        sim_.reset();
        a11y_.stop();
        session_.stop();
        saved_.clear();
        GtkTestFixture::TearDown();
    }

    void askForPermissions() {
        view_->postMessage(NativeComputerBridge::kMessageName,
                           ScriptMessage{Json{{"id", "r"}, {"operation", "request_permissions"}}, true, entry_,
                                         SecurityOrigin{"http", "127.0.0.1", kPagePort}});
    }
    std::uint32_t wizardWindow() {
        std::string found = sh("xdotool search --onlyvisible --pid " + std::to_string(::getpid()) + " --name '" +
                               kWizardTitle + "'");
        return static_cast<std::uint32_t>(std::strtoul(found.c_str(), nullptr, 10));
    }

    // Runs the accessibility tool while this process answers its calls; its output.
    std::string atspi(std::vector<std::string> arguments) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/python3";
        options.arguments = {test::sourcePath("tests/Gtk/fixtures/atspi-window.py").string(),
                             std::to_string(::getpid()), kWizardTitle};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.inheritEnvironment = true;
        options.error = ChildProcess::Stream::Inherit;
        std::string out;
        bool exited = false;
        auto child = ChildProcess::spawn(std::move(options), {.output = [&](std::string_view b) { out.append(b); },
                                                              .exit = [&](ChildProcess::Exit) { exited = true; }});
        if (!child) return "";
        if (!spinUntil([&] { return exited; }, 60)) (*child)->kill();
        spinUntil([&] { return exited; }, 5);
        return out;
    }
    // The controls as the tool reads them: name or shown text → {"text", "enabled"}.
    std::vector<Json> controls() {
        std::vector<Json> out;
        std::istringstream lines(atspi({"dump"}));
        for (std::string line; std::getline(lines, line);)
            if (auto parsed = json::parse(line)) out.push_back(*parsed);
        return out;
    }
    static std::optional<Json> control(const std::vector<Json>& all, const std::string& text) {
        for (const auto& c : all)
            if (c.value("text", "") == text || c.value("name", "") == text) return c;
        return std::nullopt;
    }
    // The wizard's widget named `name`, in this process.
    static GtkWidget* widgetNamed(GtkWidget* root, const std::string& name) {
        if (!root) return nullptr;
        if (name == gtk_widget_get_name(root)) return root;
        for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
            if (GtkWidget* found = widgetNamed(child, name)) return found;
        return nullptr;
    }
    static GtkWidget* wizardWidget(const std::string& name) {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            g_object_unref(window);
            const char* title = gtk_window_get_title(window);
            if (title && std::string(title) == kWizardTitle)
                if (GtkWidget* found = widgetNamed(GTK_WIDGET(window), name)) return found;
        }
        return nullptr;
    }
    static std::string feedbackText() {
        GtkWidget* label = wizardWidget("computer-permission-feedback");
        return label && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
    }
    static bool feedbackIsRed() {
        GtkWidget* label = wizardWidget("computer-permission-feedback");
        return label && gtk_widget_has_css_class(label, "error");
    }

    TempDir dir_;
    TempDir bundleDir_;
    PrivateBus session_;
    AccessibilityBus a11y_;
    std::string a11yAddress_;
    std::list<ScopedEnv> saved_;
    std::unique_ptr<SimPlatform> sim_;
    std::shared_ptr<NativeComputerBridge> bridge_;
    std::shared_ptr<SimPlatformWebView> view_;
    const std::string entry_ = "http://127.0.0.1:" + std::to_string(kPagePort) + "/index.html";
};

}  // namespace

TEST_F(ComputerPermissionWizardOnScreenTest, GrantsAccessibilityFromOutsideAndKeepsItsStateWhenShownAgain) {
    askForPermissions();
    std::uint32_t wizard = 0;
    ASSERT_TRUE(spinUntil([&] { return (wizard = wizardWindow()) != 0; })) << "no wizard on screen";

    // 460 × 306, in the middle of the screen.
    Geometry g;
    ASSERT_TRUE(spinUntil([&] {
        g = geometry(wizard);
        return g.width == 460 && g.height == 306;
    })) << g.width << "×" << g.height;
    std::string root = sh("xwininfo -root");
    const int screenWidth = field(root, "Width"), screenHeight = field(root, "Height");
    EXPECT_TRUE(spinUntil([&] {
        g = geometry(wizard);
        const int frameWidth = g.left + g.width + g.right, frameHeight = g.top + g.height + g.bottom;
        return std::abs(g.frameX() + frameWidth / 2 - screenWidth / 2) <= 1 &&
               std::abs(g.frameY() + frameHeight / 2 - screenHeight / 2) <= 1;
    })) << "frame at " << g.frameX() << "," << g.frameY();

    // The assistive tool presses "授权辅助功能": the desktop's switch is on.
    std::vector<Json> all;
    ASSERT_TRUE(spinUntil([&] { return control(all = controls(), "授权辅助功能").has_value(); }, 30))
        << "the tool does not see the request button: " << atspi({"dump"});
    EXPECT_EQ(atspi({"press", "授权辅助功能"}), "pressed\n");
    ASSERT_TRUE(spinUntil([&] { return a11y_.enabled() == true; })) << "IsEnabled stayed false";
    EXPECT_NE(sh("gdbus call --address '" + session_.address() +
                 "' --dest org.a11y.Bus --object-path /org/a11y/bus --method org.freedesktop.DBus.Properties.Get "
                 "org.a11y.Status IsEnabled")
                  .find("<true>"),
              std::string::npos);
    const std::string bothGranted = "两项权限均已授权。请回到电脑控制设置，选择允许操作的 App 后开启。";
    ASSERT_TRUE(spinUntil([&] { return feedbackText() == bothGranted; })) << feedbackText();
    EXPECT_FALSE(feedbackIsRed());
    all = controls();
    auto granted = control(all, "已授权");
    ASSERT_TRUE(granted) << "no button reads 已授权";
    EXPECT_FALSE(granted->value("enabled", true)) << "已授权 is still pressable";
    auto feedback = control(all, bothGranted);
    EXPECT_TRUE(feedback) << "the tool does not read the message";

    // There is no screen-recording pane on this desktop.
    EXPECT_EQ(atspi({"press", "打开屏幕录制设置"}), "pressed\n");
    const std::string cannotOpen =
        "无法打开系统设置。请手动前往“系统设置 → 隐私与安全 → 屏幕录制”为 Fernhill 授权，再返回重新检查。";
    ASSERT_TRUE(spinUntil([&] { return feedbackText() == cannotOpen; })) << feedbackText();
    EXPECT_TRUE(feedbackIsRed());

    // Closed by the window manager, it only hides; asked for again, it shows with its state.
    sh("wmctrl -i -c " + std::to_string(wizard));
    ASSERT_TRUE(spinUntil([&] { return wizardWindow() == 0; })) << "the wizard did not close";
    askForPermissions();
    ASSERT_TRUE(spinUntil([&] { return wizardWindow() != 0; })) << "the wizard did not come back";
    all = controls();
    granted = control(all, "已授权");
    ASSERT_TRUE(granted);
    EXPECT_FALSE(granted->value("enabled", true));
    EXPECT_EQ(feedbackText(), bothGranted);
}
