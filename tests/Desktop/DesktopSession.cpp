/*
 * Drives a fixture program through three channels: commands and replies over its standard streams,
 * its accessibility tree through ax_, and X tools run in a shell. Output is cut into lines_, which
 * grows through the test, so callers remember its size before an action and look at what follows.
 * Waiting goes through spinUntil, which keeps the GLib main context running so that replies can
 * arrive. The engine fixture adds an automation engine on top, turns its asynchronous observe and
 * execute calls into blocking ones, and is torn down before the desktop objects it borrows.
 */
#include "Desktop/DesktopSession.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

#include "Platform/Sim/SimUserDefaults.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "TestSupport/Requirements.h"

namespace quillstar::test {

void DesktopTest::SetUp() {
    QUILLSTAR_REQUIRE(std::getenv("QUILLSTAR_DESKTOP_SESSION"), "not in a desktop session (scripts/desktop-session.sh)");
    QUILLSTAR_REQUIRE(std::getenv("DISPLAY"), "no X display");
    for (const char* tool : {"xdotool", "xwininfo", "wmctrl", "import", "compare", "convert", "gdbus", "xprop"})
        QUILLSTAR_REQUIRE_TOOL(tool);
    QUILLSTAR_REQUIRE(shell("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").status == 0,
                      "python3-pyatspi is not installed");
    loop_ = std::make_unique<gtk::GLibMainLoop>();
    MainLoop::setMain(loop_.get());
    windows_ = std::make_shared<gtk::X11Desktop>();
    ax_ = std::make_unique<gtk::AtspiAccessibility>(windows_);
}

// Runs after a skipped or failed SetUp too, so members may still be null. The objects go in
// reverse order of creation, with the main loop last.
void DesktopTest::TearDown() {
    if (fixture_) {
        fixture_->kill();
        // Its window goes with its connection: a dying fixture's window can still take the next
        // test's first click.
        spinUntil([&] { return !fixture_->isRunning(); }, 10);
        fixture_.reset();
    }
    ax_.reset();
    windows_.reset();
    if (loop_) {
        loop_->close();
        MainLoop::setMain(nullptr);
    }
}

// The assertions return from this function alone, so a test that must not go on without a fixture
// has to check for a fatal failure itself.
void DesktopTest::startFixture(int rows, const std::vector<std::string>& more) {
    ChildProcess::Options options;
    options.executable = QUILLSTAR_DESKTOP_FIXTURE;
    options.arguments = {"--rows", std::to_string(rows)};
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    options.inheritEnvironment = true;
    // GL under Xvfb compiles its shaders first, which delays the window by seconds.
    options.environment["GSK_RENDERER"] = "cairo";
    options.error = ChildProcess::Stream::Inherit;
    // Output comes in pieces that need not end at a line break, so the unfinished tail waits in
    // partial_: "rea" and then "dy\nok" adds the line "ready" and keeps "ok".
    auto child = ChildProcess::spawn(std::move(options), {.output = [this](std::string_view bytes) {
                                         partial_.append(bytes);
                                         for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                                             lines_.push_back(partial_.substr(0, nl));
                                             partial_.erase(0, nl + 1);
                                         }
                                     }});
    ASSERT_TRUE(child) << "the fixture did not start";
    fixture_ = std::move(*child);
    // Set before the first accessibility query, since application() and xWindow() find the fixture
    // by this number.
    pid_ = static_cast<std::int32_t>(fixture_->pid());
    ASSERT_TRUE(waitForLine("ready")) << "the fixture's window did not come up";
    ASSERT_EQ(windowsOfFixture(1).size(), 1u) << "the fixture did not appear on the accessibility bus";
}

// Sends one line and waits for its acknowledgement, "ok" and the first word: "size 3 4" is
// answered by "ok size". Lines from before the write are not looked at, so an earlier reply to the
// same command cannot pass for this one. A truthy result from write() counts as failure.
bool DesktopTest::command(const std::string& line, double seconds) {
    std::size_t seen = lines_.size();
    if (fixture_->write(line + "\n")) return false;
    std::string ok = "ok " + line.substr(0, line.find(' '));
    return spinUntil(
        [&] {
            for (std::size_t i = seen; i < lines_.size(); ++i)
                if (lines_[i] == ok) return true;
            return false;
        },
        seconds);
}

// Searches from the first line ever printed, unlike command(), so a line that has already arrived
// is found at once and the earliest match wins.
std::optional<std::string> DesktopTest::waitForLine(const std::string& prefix, double seconds) {
    std::optional<std::string> found;
    spinUntil(
        [&] {
            for (const auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) {
                    found = l;
                    return true;
                }
            return false;
        },
        seconds);
    return found;
}

std::map<std::string, Rect> DesktopTest::bounds() {
    std::size_t seen = lines_.size();
    std::map<std::string, Rect> out;
    if (!command("bounds")) return out;
    // The rows precede the acknowledgement, so they are complete here. "bounds list 10 20 300 200"
    // becomes the entry "list"; "ok bounds" has no numbers and drops out, as would a name
    // containing a space.
    for (std::size_t i = seen; i < lines_.size(); ++i) {
        std::istringstream in(lines_[i]);
        std::string word, name;
        Rect r;
        if (in >> word >> name >> r.x >> r.y >> r.width >> r.height && word == "bounds") out[name] = r;
    }
    return out;
}

// The condition is tested before the deadline, so it runs at least once even with zero seconds,
// and once more after the last sleep. Each round handles what is pending without blocking, then
// sleeps 5 ms. Conditions may spin again themselves, as windowsOfFixture() does through settle().
bool DesktopTest::spinUntil(const std::function<bool()>& done, double seconds) {
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(5000);
    }
    return true;
}

void DesktopTest::settle(double seconds) {
    gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    // The deadline lies a second beyond the wanted time, so the wait ends by its condition and not
    // by running out.
    spinUntil([&] { return g_get_monotonic_time() >= until; }, seconds + 1);
}

AXElement DesktopTest::application() {
    AXElement app = ax_->applicationElement(pid_);
    app.setMessagingTimeout(2.0f);
    return app;
}

// On a timeout the result holds what the last attempt saw, possibly fewer than count, so callers
// check the size.
std::vector<AXElement> DesktopTest::windowsOfFixture(std::size_t count) {
    std::vector<AXElement> found;
    spinUntil([&] {
        found.clear();
        AXOutcome windows = ax_->copyValue(application(), "AXWindows");
        if (auto* list = windows.value.get<AXValue::List>())
            for (const auto& w : *list)
                if (auto* e = w.get<AXElement>()) found.push_back(*e);
        if (found.size() >= count) return true;
        settle(0.1);
        return false;
    });
    for (auto& w : found) w.setMessagingTimeout(2.0f);
    return found;
}

std::string DesktopTest::title(const AXElement& element) {
    AXOutcome t = ax_->copyValue(element, "AXTitle");
    auto* s = t.value.get<std::string>();
    return s ? *s : std::string();
}

// Depth first, parent before children, so the first match in tree order is returned, and root
// itself can be it. The title is asked for only where the role already fits, which saves a query
// on the other elements. An empty element means nothing matched.
AXElement DesktopTest::find(const AXElement& root, const std::string& role, const std::string& wanted) {
    AXOutcome r = ax_->copyValue(root, "AXRole");
    if (auto* s = r.value.get<std::string>(); s && *s == role && title(root) == wanted) return root;
    AXOutcome children = ax_->copyValue(root, "AXChildren");
    if (auto* list = children.value.get<AXValue::List>())
        for (const auto& c : *list)
            if (auto* e = c.get<AXElement>()) {
                e->setMessagingTimeout(2.0f);
                if (AXElement hit = find(*e, role, wanted)) return hit;
            }
    return {};
}

// The title is put into an anchored regular expression, so characters special to one act as
// pattern, and a longer title that merely contains it does not match. No output converts to 0,
// which keeps the search going for up to 10 seconds.
std::uint32_t DesktopTest::xWindow(const std::string& windowTitle) {
    std::uint32_t id = 0;
    spinUntil(
        [&] {
            Ran r = shell("xdotool search --all --pid " + std::to_string(pid_) + " --name " +
                          test::quoted("^" + windowTitle + "$") + " 2>/dev/null | head -1");
            id = static_cast<std::uint32_t>(std::strtoul(r.out.c_str(), nullptr, 10));
            return id != 0;
        },
        10);
    return id;
}

std::pair<int, int> DesktopTest::xOrigin(std::uint32_t window) {
    Ran r = shell("xwininfo -id " + std::to_string(window));
    auto value = [&](const std::string& key) {
        auto at = r.out.find(key);
        // atoi skips the blanks after the key. A missing key gives -100000, far off any screen, so
        // it cannot be mistaken for a real origin such as 0 or -1.
        return at == std::string::npos ? -100000 : std::atoi(r.out.c_str() + at + key.size());
    };
    return {value("Absolute upper-left X:"), value("Absolute upper-left Y:")};
}

std::vector<std::string> DesktopTest::printed(const std::string& prefix, std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) out.push_back(lines_[i]);
    return out;
}

// Clicks the middle of the control, so x 100 with width 50 gives 125, and then waits until the
// application reports this very control as focused. It therefore suits controls that take the
// focus on a click.
void DesktopTest::clickInto(const AXElement& control) {
    AXOutcome frame = ax_->copyMultipleValues(control, {"AXPosition", "AXSize"});
    ASSERT_EQ(frame.error, AXError::success);
    const auto& v = *frame.value.get<AXValue::List>();
    const AXPoint p = *v[0].get<AXPoint>();
    const AXSize size = *v[1].get<AXSize>();
    shell("xdotool mousemove " + std::to_string(static_cast<int>(p.x + size.width / 2)) + " " +
          std::to_string(static_cast<int>(p.y + size.height / 2)) + " click 1");
    AXElement app = application();
    ASSERT_TRUE(spinUntil([&] { return ax_->copyValue(app, "AXFocusedUIElement").value == AXValue(control); }));
}

void DesktopTest::expectWrites(const char* attribute, std::initializer_list<Write> writes) {
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(ax_->setValue(w.element, attribute, w.value), w.expected);
    }
}

void EngineDesktopTest::SetUp() {
    DesktopTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone; without this
    // check the lines below would run with windows_ possibly null.
    if (IsSkipped() || HasFatalFailure()) return;
    applications_ = std::make_shared<gtk::X11Applications>(windows_);
    home_ = std::make_unique<TempDir>();
}

void EngineDesktopTest::TearDown() {
    // The engine goes first because its accessibility pointer does not keep ax_ alive.
    engine_.reset();
    applications_.reset();
    home_.reset();
    DesktopTest::TearDown();
}

std::unique_ptr<ComputerAutomationEngine> EngineDesktopTest::makeEngine(std::shared_ptr<DesktopInput> input,
                                                                        BrowserRuntimeProcess::LocationProvider runtime) {
    // The empty deleter lends ax_ without giving up ownership, so an engine made here must be
    // destroyed before DesktopTest::TearDown resets ax_.
    std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
    ComputerAutomation::Services services{borrowed, std::make_shared<SimUserDefaults>(), {}, windows_, applications_};
    if (runtime) services.runtimeLocations = std::move(runtime);
    services.homeFolder = home_->path();
    services.input = std::move(input);
    return std::make_unique<ComputerAutomationEngine>(std::move(services));
}

void EngineDesktopTest::bringToFront() {
    const std::uint32_t xid = xWindow(kFixtureTitle);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(windows_->activateWindow(xid));
    // Activation is carried out by the window manager in its own time, so the test goes on only
    // when the active window has really changed.
    ASSERT_TRUE(spinUntil([&] { return activeXWindow() == xid; }));
}

// Starts the observation and spins the main loop until its outcome is stored. A timeout or an
// error is recorded as a test failure and gives an empty object, so the caller's lookups find
// nothing instead of failing on a null value.
Json EngineDesktopTest::observe() {
    std::optional<Outcome<Json>> outcome;
    spawn<Json>(engine_->observe(
                    appId_, true, false, [] { return true; }, [](const std::string&) {},
                    [](const ComputerReadDiagnostic&) {}),
                [&outcome](Outcome<Json> o) { outcome = std::move(o); });
    EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }, 90)) << "the observation never ended";
    if (!outcome) return Json::object();
    EXPECT_FALSE(outcome->error) << ::testing::PrintToString(failureOf(outcome->error));
    if (outcome->error) return Json::object();
    return *outcome->value;
}

// Ties the action to the snapshot in the reply, so the reply should be the one its element ids
// came from. The callbacks share ownership of the result and note the markers in order and whether
// dispatch began; the caller gets a copy.
EngineDesktopTest::Executed EngineDesktopTest::act(const Json& reply, Json action) {
    action["snapshotId"] = reply.value("snapshot", std::string());
    action["appId"] = appId_;
    auto result = std::make_shared<Executed>();
    std::optional<Outcome<void>> outcome;
    ComputerExecutionBinding binding;
    binding.isBound = [] { return true; };
    binding.markExecutedTarget = [result](const Json& marker) { result->markers.push_back(marker); };
    binding.keepPanelClear = [](ComputerPoint) {};
    spawn<void>(engine_->execute(std::move(action), std::nullopt, std::nullopt,
                                 MainLoop::main().uptime() + actionSeconds_,
                                 [result] { result->dispatchStarted = true; }, std::move(binding)),
                [&outcome](Outcome<void> o) { outcome = std::move(o); });
    // Past its deadline the action still has its failure to give.
    EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }, actionSeconds_ + 20)) << "the action never ended";
    if (outcome) result->failure = failureOf(outcome->error);
    return *result;
}

Json EngineDesktopTest::elementOf(const Json& reply, const std::string& role, const std::string& label) {
    if (reply.contains("elements"))
        for (const Json& element : reply["elements"])
            if (element.value("role", std::string()) == role && element.value("label", std::string()) == label)
                return element;
    // Records the failure without ending the test; the empty object then gives an empty id in
    // idOf().
    ADD_FAILURE() << "no " << role << " \"" << label << "\" observed";
    return Json::object();
}

std::string EngineDesktopTest::idOf(const Json& element) {
    return element.is_object() ? element.value("id", std::string()) : std::string();
}

std::vector<std::uint32_t> stackingBottomToTop() {
    std::vector<std::uint32_t> ids;
    std::string out = shell("xprop -root -notype _NET_CLIENT_LIST_STACKING").out;
    // The property lists windows from bottom to top, so the last id is the topmost. Searching on
    // from at + 2 steps over the prefix just read, and strtoul stops at the comma: "0x1400003,
    // 0x1600007" gives two ids.
    for (auto at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2))
        ids.push_back(static_cast<std::uint32_t>(std::strtoul(out.c_str() + at, nullptr, 16)));
    return ids;
}

// Gives 0 when the tool prints no number, which equals no real window.
std::uint32_t activeXWindow() {
    return static_cast<std::uint32_t>(std::strtoul(shell("xdotool getactivewindow").out.c_str(), nullptr, 10));
}

}  // namespace quillstar::test
