// Whole observations of the fixture application on the real desktop, as the computer-control
// session asks for them (binding check, stage and diagnostic reporters, window context on),
// checked against ImageMagick, wmctrl, xwininfo and xdotool.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Desktop/DesktopSession.h"
#include "Observation/Support/ObservationFixture.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Execution/ComputerAutomationEngine.h"
#include "Support/Crypto.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The id handed to both engines, expected back as the reply's appId, and used by TearDown to find
// processes the engine launched.
const std::string kAppId = "org.quillstar.DesktopFixture";
const std::string kMainTitle = "Quillstar Fixture";
// Compared as one whole string: counted 0 times for a still window and once while the label ticks.
// If the wording in the engine changes, the still check goes on passing and the ticker check is
// the one that fails.
const std::string kDynamicNote =
    "窗口包含动态内容；本快照只提供两次完整安全扫描中身份、语义和位置均一致的交互控件。动态区不提供操作引用，"
    "坐标只可命中这些稳定控件；浏览器可用 cmd+l 聚焦地址栏。";

using Access = ComputerAutomationTestAccess;

// The fixture's top-level windows in `wmctrl -lpG`, by their (hexadecimal) ids.
std::vector<std::uint32_t> wmctrlWindowsOf(std::int32_t pid) {
    std::vector<std::uint32_t> found;
    std::istringstream in(shell("wmctrl -lpG").out);
    // The first three columns of a line are window id, desktop and process id; the geometry and
    // title after them stay unread. A line that doesn't parse, or that belongs to another process,
    // is passed over. The id is read in base 16 with its prefix, so 0x03400007 becomes 54525959,
    // the form the X ids have elsewhere in these tests.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string hexId;
        long desktop = 0, owner = 0;
        if (fields >> hexId >> desktop >> owner && owner == pid)
            found.push_back(static_cast<std::uint32_t>(std::stoul(hexId, nullptr, 16)));
    }
    return found;
}

// A missing or non-numeric field gives -1e9, which no test expects, so the comparison fails and
// prints it where a direct read would throw.
double number(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : -1e9;
}

// Gives each test its own automation engine on the base class's windows and accessibility, plus a
// temporary folder for the screenshot. The fixture application is not started here: tests that
// need it running call startFixture, and the launch test leaves that to the engine.
class ObserveDesktop : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // A skip or fatal failure in the base's SetUp returns from that function alone, so it has
        // to be asked for here before windows_ and ax_ are used.
        if (IsSkipped() || HasFatalFailure()) return;
        applications_ = std::make_shared<gtk::X11Applications>(windows_);
        // The deleter does nothing: ax_ keeps the ownership and the engine gets a shared_ptr that
        // merely points at it. The engine must therefore be gone before the base class takes ax_
        // down.
        std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
        engine_ = std::make_unique<ComputerAutomation>(ComputerAutomation::Services{
            borrowed, std::make_shared<SimUserDefaults>(), {}, windows_, applications_});
        // mkdtemp replaces the six X's in the string itself, so pattern holds the real path
        // afterwards. When it fails folder_ stays empty, which decodedSize and TearDown both
        // check.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillstar-observe-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    // Processes are looked up while applications_ still exists. The fixture this test started
    // itself is left out, as the base class ends it; without a fixture_ there is no such process
    // and each one found is killed.
    void TearDown() override {
        // What the engine launched is no child of this test: it goes by its pid.
        if (applications_)
            for (const DesktopRunningApplication& app : applications_->running(kAppId))
                if (!fixture_ || app.pid != pid_) ::kill(app.pid, SIGKILL);
        // The engine goes first because it holds the borrowed ax_; the base's TearDown comes last
        // for the same reason.
        engine_.reset();
        applications_.reset();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
        DesktopTest::TearDown();
    }

    // What one observation reported and how it ended.
    struct Observed {
        // An observation that ended with an error fills failure, any other end fills reply. Both
        // stay empty when the wait ran out.
        std::optional<Json> reply;
        std::optional<Failure> failure;
        std::vector<std::string> stages;
        std::vector<std::string> diagnostics;
    };

    // One observation as the session makes it: `isRequest` false is the one after an action.
    Observed observe(bool isRequest = true) {
        auto result = std::make_shared<Observed>();
        bool ended = false;
        // The third argument asks for the window context, which the pid and position checks read.
        // The binding check answers true throughout, so the session counts as bound from start to
        // end.
        auto task = engine_->observe(
            kAppId, isRequest, true, [] { return true; },
            [result](const std::string& stage) { result->stages.push_back(stage); },
            [result](const ComputerReadDiagnostic& d) { result->diagnostics.push_back(d.stage()); });
        // The outcome arrives through this callback, possibly after spawn has returned, so the
        // flag it sets is what the wait below looks at.
        spawn<Json>(std::move(task), [result, &ended](Outcome<Json> o) {
            ended = true;
            if (o.error) result->failure = failureOf(o.error);
            else result->reply = std::move(o.value);
        });
        EXPECT_TRUE(spinUntil([&] { return ended; }, 90)) << "the observation never ended";
        return *result;
    }

    // The reply of an observation that must succeed.
    Json expectReply(const Observed& o) {
        // The message is evaluated only when the expectation fails, that is when failure is set,
        // so the dereference is valid.
        EXPECT_FALSE(o.failure) << ::testing::PrintToString(*o.failure);
        EXPECT_TRUE(o.diagnostics.empty());
        // After a failure the caller gets an empty object: its later lookups then fail as plain
        // expectations, with no empty optional dereferenced.
        return o.reply.value_or(Json::object());
    }

    // The screenshot's size as ImageMagick reads its bytes.
    std::pair<int, int> decodedSize(const Json& reply) {
        const std::string prefix = "data:image/jpeg;base64,";
        const std::string text = reply.value("screenshot", std::string());
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text.substr(0, 40);
        // The expectation above records a miss but does not leave the function, so the prefix is
        // tested again. A size of 0 by 0 matches no window here and makes the caller's comparison
        // fail too.
        if (text.rfind(prefix, 0) != 0 || folder_.empty()) return {0, 0};
        const auto bytes = base64Decode(std::string_view(text).substr(prefix.size()));
        EXPECT_TRUE(bytes);
        if (!bytes) return {0, 0};
        const auto file = folder_ / "screenshot.jpg";
        // The stream is a temporary, destroyed at the end of this statement; that flushes and
        // closes the file before identify opens it.
        std::ofstream(file, std::ios::binary) << *bytes;
        // For a good screenshot this prints "JPEG 800 600". If identify fails, the output doesn't
        // parse and the sizes stay 0.
        Ran r = shell("identify -format '%m %w %h' " + quoted(file.string()));
        std::istringstream in(r.out);
        std::string format;
        int width = 0, height = 0;
        in >> format >> width >> height;
        EXPECT_EQ(format, "JPEG");
        return {width, height};
    }

    // The fixture's main window, active and drawn, with the pointer away from it.
    std::uint32_t activeMainWindow() {
        const std::uint32_t xid = xWindow(kMainTitle);
        EXPECT_NE(xid, 0u);
        // The window context test expects the window to be frontmost, which rests on this
        // activation.
        EXPECT_TRUE(windows_->activateWindow(xid));
        EXPECT_TRUE(command("drawn"));
        return xid;
    }

    // Stops the fixture and starts it again; the new one has its own process.
    void restartFixture() {
        fixture_->kill();
        // Single instance: a new one started while this one holds its bus name would hand over.
        ASSERT_TRUE(spinUntil([&] { return !fixture_->isRunning(); }, 10));
        fixture_.reset();
        // What the old process printed is dropped, so a wait on the new one can't be met by an old
        // line.
        lines_.clear();
        partial_.clear();
        ASSERT_NO_FATAL_FAILURE(startFixture());
    }

    // Shared with the engines, and asked directly by the tests and TearDown for what is running.
    std::shared_ptr<gtk::X11Applications> applications_;
    std::unique_ptr<ComputerAutomation> engine_;
    std::filesystem::path folder_;
};

}  // namespace

TEST_F(ObserveDesktop, AnApplicationThatIsNotRunningIsLaunchedAndItsWindowObserved) {
    // A process left from elsewhere would leave the engine nothing to launch, and the test would
    // check the wrong path.
    ASSERT_TRUE(applications_->running(kAppId).empty());
    Observed o = observe();
    Json reply = expectReply(o);
    ASSERT_TRUE(o.reply);

    // In this order, whatever else the preparation reported between them.
    std::size_t at = 0;
    // Each search starts just past the previous match. With launch_app at 0 and read_controls at
    // 3, at goes from 0 to 1 to 4, so a capture_window at 2 would not count.
    for (const char* stage : {"launch_app", "read_controls", "capture_window", "verify_controls"}) {
        auto found = std::find(o.stages.begin() + static_cast<std::ptrdiff_t>(at), o.stages.end(), stage);
        ASSERT_NE(found, o.stages.end()) << stage << " not after the stages before it in "
                                         << ::testing::PrintToString(o.stages);
        at = static_cast<std::size_t>(found - o.stages.begin()) + 1;
    }

    EXPECT_EQ(reply["appId"], kAppId);
    EXPECT_EQ(number(reply, "width"), 800);
    EXPECT_EQ(number(reply, "height"), 600);
    // The reply's numbers and the picture's own pixels are checked separately, so an image scaled
    // differently from what the reply says is caught.
    EXPECT_EQ(decodedSize(reply), (std::pair<int, int>{800, 600}));

    // The window it read is the launched fixture's one window.
    ASSERT_TRUE(reply.contains("windowContext"));
    // The test did not start this process, so its pid is known from the reply alone. A missing pid
    // becomes -1000000000, which fits the type and owns no window, so the list below comes out
    // empty.
    const auto pid = static_cast<std::int32_t>(number(reply["windowContext"], "pid"));
    const auto listed = wmctrlWindowsOf(pid);
    ASSERT_EQ(listed.size(), 1u) << shell("wmctrl -lpG").out;
    ASSERT_TRUE(reply["windowId"].is_string());
    // The reply writes the id as a decimal string while wmctrl writes it in hexadecimal; both are
    // compared as numbers.
    EXPECT_EQ(std::stoul(reply["windowId"].get<std::string>()), listed[0]);

    // Every offered element can be acted on through the snapshot.
    const auto& snapshot = Access::snapshot(*engine_);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->id, reply["snapshot"]);
    EXPECT_EQ(snapshot->pid, pid);
    EXPECT_EQ(snapshot->windowId, listed[0]);
    ASSERT_TRUE(reply["elements"].is_array());
    EXPECT_FALSE(reply["elements"].empty());
    for (const Json& element : reply["elements"]) {
        ASSERT_TRUE(element.contains("id") && element["id"].is_string()) << element.dump();
        // An id offered in the reply but absent from the snapshot would be a control that no
        // action could refer to.
        EXPECT_TRUE(snapshot->elements.contains(element["id"].get<std::string>())) << element.dump();
    }
    // Nothing in the fixture changes by itself until the ticker command, so the full set of
    // controls is expected.
    EXPECT_FALSE(snapshot->stableOnly);
    EXPECT_TRUE(o.diagnostics.empty());
}

TEST_F(ObserveDesktop, TheWindowContextFollowsThePointerTheFrontAndAMove) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const std::uint32_t xid = activeMainWindow();
    const auto origin = xOrigin(xid);
    ASSERT_EQ(shell("xdotool mousemove " + std::to_string(origin.first + 120) + " " + std::to_string(origin.second + 80))
                  .status,
              0);

    Json reply = expectReply(observe());
    // The default "0" keeps stoul from throwing when the id is missing, and no window has the id
    // 0.
    EXPECT_EQ(std::stoul(reply.value("windowId", std::string("0"))), xid);
    ASSERT_TRUE(reply.contains("cursorPosition")) << reply.dump().substr(0, 400);
    // Screenshot pixels from the window's top-left corner; the scale is 1 at 800 × 600.
    EXPECT_EQ(number(reply["cursorPosition"], "x"), 120);
    EXPECT_EQ(number(reply["cursorPosition"], "y"), 80);
    const Json& context = reply["windowContext"];
    EXPECT_EQ(context.value("frontmost", false), true);
    EXPECT_EQ(number(context, "pid"), pid_);
    EXPECT_EQ(number(context, "x"), origin.first);
    EXPECT_EQ(number(context, "y"), origin.second);
    EXPECT_EQ(number(context, "width"), 800);
    EXPECT_EQ(number(context, "height"), 600);

    // Outside the window there is no pointer to report.
    ASSERT_EQ(shell("xdotool mousemove 0 0").status, 0);
    // The pointer is parked in the screen's corner first and the window then moves right and down,
    // away from it, so the move can't bring the window under the pointer.
    ASSERT_EQ(shell("xdotool windowmove --sync " + std::to_string(xid) + " " + std::to_string(origin.first + 90) +
                    " " + std::to_string(origin.second + 60))
                  .status,
              0);
    ASSERT_TRUE(spinUntil([&] { return xOrigin(xid) != origin; }, 10));
    ASSERT_TRUE(command("drawn"));
    // Read back, not computed as 90 and 60 more: the window manager's frame may put the content
    // somewhere else than the position asked for.
    const auto moved = xOrigin(xid);

    Json after = expectReply(observe());
    EXPECT_FALSE(after.contains("cursorPosition"));
    EXPECT_EQ(number(after["windowContext"], "x"), moved.first);
    EXPECT_EQ(number(after["windowContext"], "y"), moved.second);
    EXPECT_EQ(number(after["windowContext"], "width"), 800);
    // Each observation makes a snapshot of its own, even of the same window.
    EXPECT_NE(after["snapshot"], reply["snapshot"]);
}

TEST_F(ObserveDesktop, ALabelThatKeepsChangingLeavesOnlyTheStableControls) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    activeMainWindow();
    // The baseline: the same window without the ticker carries no note, so the note further down
    // comes from the changing label.
    Json still = expectReply(observe());
    ASSERT_TRUE(still["limitations"].is_array());
    EXPECT_EQ(std::count(still["limitations"].begin(), still["limitations"].end(), Json(kDynamicNote)), 0);

    ASSERT_TRUE(command("ticker"));
    Json reply = expectReply(observe());
    const auto& snapshot = Access::snapshot(*engine_);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->stableOnly);
    ASSERT_TRUE(reply["limitations"].is_array());
    EXPECT_EQ(std::count(reply["limitations"].begin(), reply["limitations"].end(), Json(kDynamicNote)), 1)
        << reply["limitations"].dump();
    // The controls that stood still are still offered, each with its reference.
    ASSERT_TRUE(reply["elements"].is_array());
    // Checked before the search for the label's text, which would succeed on an empty list without
    // proving anything.
    EXPECT_FALSE(reply["elements"].empty());
    EXPECT_EQ(reply["elements"].dump().find("Tick "), std::string::npos) << "the changing label is not offered";
    for (const Json& element : reply["elements"])
        EXPECT_TRUE(snapshot->elements.contains(element.value("id", std::string()))) << element.dump();
}

TEST_F(ObserveDesktop, AWindowShowingAPasswordEntryIsLeftToTheUser) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    // The entry has to be showing before the window is drawn and observed.
    ASSERT_TRUE(command("password"));
    activeMainWindow();
    Observed o = observe();
    EXPECT_FALSE(o.reply);
    ASSERT_TRUE(o.failure);
    // Code and message are compared together, so a refusal for another reason does not pass.
    EXPECT_EQ(*o.failure, failure("HUMAN_REQUIRED", "密码窗口需要您亲自操作"));
    EXPECT_FALSE(Access::snapshot(*engine_)) << "no snapshot of a password window";
}

TEST_F(ObserveDesktop, AfterAnActionOnlyTheProcessTheActionVerifiedIsObserved) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    activeMainWindow();
    // The process the action verified is still there: observed.
    Access::verificationProcess(*engine_) = pid_;
    Json same = expectReply(observe(false));
    EXPECT_EQ(number(same["windowContext"], "pid"), pid_);

    // The application was started anew since.
    const std::int32_t verified = pid_;
    ASSERT_NO_FATAL_FAILURE(restartFixture());
    // With the same pid for both processes the engine could see no change, and the failure
    // expected below would not come.
    ASSERT_NE(pid_, verified);
    // Set again before each observation, so that no step depends on what the one before left in
    // this field.
    Access::verificationProcess(*engine_) = verified;
    Observed o = observe(false);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(*o.failure, failure("WINDOW_CHANGED", "动作后的目标应用进程已变化，结果需要重新核验"));
    EXPECT_FALSE(Access::snapshot(*engine_));

    // An "observe" request looks at whatever process runs now.
    Access::verificationProcess(*engine_) = verified;
    Json fresh = expectReply(observe(true));
    EXPECT_EQ(number(fresh["windowContext"], "pid"), pid_);
}

TEST_F(ObserveDesktop, TheSessionsEngineObservesAndActsThroughTheAutomation) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const std::uint32_t xid = activeMainWindow();
    std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
    // A separate engine with its own automation; engine_ takes no part in this test. Being local,
    // it is destroyed before TearDown runs, while the borrowed ax_ is still there.
    ComputerAutomationEngine engine(
        ComputerAutomation::Services{borrowed, std::make_shared<SimUserDefaults>(), {}, windows_, applications_});

    // (fresh, diagnostic mode) reach the automation as (request, window context).
    for (bool diagnosticMode : {false, true}) {
        SCOPED_TRACE(diagnosticMode ? "diagnostic mode" : "plain");
        std::optional<Outcome<Json>> outcome;
        std::vector<std::string> stages;
        spawn<Json>(engine.observe(
                        kAppId, true, diagnosticMode, [] { return true; },
                        [&stages](const std::string& stage) { stages.push_back(stage); },
                        [](const ComputerReadDiagnostic&) {}),
                    [&outcome](Outcome<Json> o) { outcome = std::move(o); });
        ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 90));
        ASSERT_FALSE(outcome->error) << ::testing::PrintToString(failureOf(outcome->error));
        const Json& reply = *outcome->value;
        EXPECT_EQ(reply.contains("windowContext"), diagnosticMode);
        EXPECT_NE(std::find(stages.begin(), stages.end(), "read_controls"), stages.end());
        // The identity is the window and its process together, so a matching window id alone is
        // not enough.
        EXPECT_EQ(engine.snapshotWindowIdentity(), (ComputerTakeoverPolicy::WindowIdentity{xid, pid_}));
        // The region asked for reaches the decoration.
        const Json decorated = engine.decorateObservation(reply, std::string("window"));
        EXPECT_EQ(decorated["snapshot"], reply["snapshot"]);
        EXPECT_TRUE(decorated.contains("detail"));
        // The same reply without a region gets no detail, which shows that the region is what adds
        // it.
        EXPECT_FALSE(engine.decorateObservation(reply, std::nullopt).contains("detail"));
    }

    // An action on that snapshot goes through the execution's checks, which use the snapshot up,
    // and is carried out: a wait sends nothing and leaves no record, but names the process the
    // next observation must find.
    const std::string snapshotId = engine.automation().snapshot()->id;
    std::optional<Outcome<void>> executed;
    bool dispatched = false;
    ComputerExecutionBinding binding;
    binding.isBound = [] { return true; };
    // The action names both the snapshot and the application it was made for. Its deadline is 30
    // past the current uptime, far beyond the 10 milliseconds of the wait.
    spawn<void>(engine.execute(Json{{"type", "wait"}, {"durationMs", 10}, {"snapshotId", snapshotId}, {"appId", kAppId}},
                               std::nullopt, std::nullopt, MainLoop::main().uptime() + 30,
                               [&dispatched] { dispatched = true; }, binding),
                [&executed](Outcome<void> o) { executed = std::move(o); });
    ASSERT_TRUE(spinUntil([&] { return executed.has_value(); }, 30));
    // Comparing the whole optional, not just testing the error, prints the failure's code and
    // message when there is one.
    EXPECT_EQ(failureOf(executed->error), std::nullopt);
    EXPECT_FALSE(dispatched);
    EXPECT_FALSE(engine.snapshotWindowIdentity()) << "the action used the snapshot up";
    EXPECT_EQ(engine.lastExecution(), Json::object());
    EXPECT_EQ(Access::verificationProcess(engine.automation()), pid_);
}
