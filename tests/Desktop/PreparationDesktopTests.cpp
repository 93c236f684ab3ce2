// Preparing the fixture application on the real desktop: launched from its desktop entry when it
// is not running, its minimized window shown again, its closed window reopened, each time with
// the stage the session would report and the window's X id, checked with xdotool and xwininfo.

#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/DesktopSession.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

const std::string kAppId = "org.quillstar.DesktopFixture";
const std::string kMainTitle = "Quillstar Fixture";
const std::string kNotInstalled = "找不到已允许的目标应用，请确认应用已安装";

using PreparedWindow = ComputerAutomation::PreparedWindow;

// Reads the leading decimal digits, so the newline after a tool's output does no harm: "4711\n"
// gives 4711. Output without a number gives 0, which the tests treat as no window.
std::uint32_t number(const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// Runs the engine's window preparation against real X11 applications. Each call of prepare()
// starts one preparation and waits for its end; the pids it meets are collected in launched_ so
// that TearDown can end those processes.
class PreparationDesktop : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be looked for here before its members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        applications_ = std::make_shared<gtk::X11Applications>(windows_);
        // The harness owns the accessibility; the engine only borrows it.
        std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
        engine_ = std::make_unique<ComputerAutomation>(ComputerAutomation::Services{
            borrowed, std::make_shared<SimUserDefaults>(), {}, windows_, applications_});
    }
    void TearDown() override {
        // What the engine launched is no child of this test: it goes by its pid.
        if (applications_)
            for (const DesktopRunningApplication& app : applications_->running(kAppId)) launched_.insert(app.pid);
        for (std::int32_t pid : launched_) ::kill(pid, SIGKILL);
        engine_.reset();
        applications_.reset();
        DesktopTest::TearDown();
    }

    // What one preparation left behind: a window, a ComputerControlError or the text of another
    // exception, with the stages in the order they were reported.
    struct Preparation {
        std::optional<PreparedWindow> window;
        std::optional<ComputerControlError> error;
        std::string otherError;
        std::vector<std::string> stages;
        bool ended = false;
    };

    // One preparation for an "observe" request, as the observe entry starts it.
    Preparation prepare(const std::string& appId = kAppId) {
        auto opened = std::make_shared<ComputerAutomation::OpenResult>();
        auto probe = engine_->makeProbe({opened, appId, true, std::nullopt});
        // Shared with both callbacks, so that one arriving after the wait below has given up still
        // writes to a live object.
        auto result = std::make_shared<Preparation>();
        auto task = engine_->ensureApplicationWindow(
            appId, true, [] { return true; }, probe,
            [result](const std::string& stage) { result->stages.push_back(stage); }, opened);
        spawn<PreparedWindow>(std::move(task), [result](Outcome<PreparedWindow> o) {
            result->ended = true;
            if (!o.error) {
                result->window = std::move(o.value);
                return;
            }
            try {
                // The outcome carries its error as an exception pointer; rethrowing it is how its
                // type is found. The more specific type is caught first, so that its code is kept.
                std::rethrow_exception(o.error);
            } catch (const ComputerControlError& e) {
                result->error = e;
            } catch (const std::exception& e) {
                result->otherError = e.what();
            }
        });
        EXPECT_TRUE(spinUntil([&] { return result->ended; }, 40)) << "the preparation never ended";
        if (result->window) {
            launched_.insert(result->window->app.pid);
            pid_ = result->window->app.pid;
        }
        return *result;
    }

    // Prepared, with the window the loop answered being the fixture's main window.
    PreparedWindow expectMainWindow(const Preparation& p) {
        // The message is evaluated only when the check fails, which is just when p.error holds a
        // value to read.
        EXPECT_FALSE(p.error) << p.error->errorDescription().value_or(p.error->code());
        EXPECT_EQ(p.otherError, "");
        // The failures above do not stop the calling test. It gets an empty window instead, whose
        // id it reads with value_or(0).
        if (!p.window) return {};
        const PreparedWindow& w = *p.window;
        EXPECT_TRUE(w.captureId);
        const std::uint32_t xid = w.captureId.value_or(0);
        EXPECT_EQ(xid, xWindow(kMainTitle));
        EXPECT_EQ(shell("xdotool getwindowname " + std::to_string(xid)).out, kMainTitle + "\n");
        EXPECT_EQ(static_cast<std::int32_t>(number(shell("xdotool getwindowpid " + std::to_string(xid)).out)),
                  w.app.pid);
        EXPECT_EQ(w.app.appId, kAppId);
        EXPECT_EQ(title(w.window), kMainTitle);
        EXPECT_GT(w.frame.width, 0);
        EXPECT_GT(w.frame.height, 0);
        return w;
    }

    bool viewable(std::uint32_t xid) {
        // IsViewable means that the window and all its ancestors are mapped. When xwininfo fails,
        // the text is missing too, and the answer is false.
        return shell("xwininfo -id " + std::to_string(xid)).out.find("Map State: IsViewable") != std::string::npos;
    }
    // Until the window manager has no window of that id any more.
    bool gone(std::uint32_t xid) {
        return spinUntil([&] { return shell("xwininfo -id " + std::to_string(xid) + " 2>/dev/null").status != 0; },
                         10);
    }

    std::shared_ptr<gtk::X11Applications> applications_;
    std::unique_ptr<ComputerAutomation> engine_;
    std::set<std::int32_t> launched_;
};

}  // namespace

TEST_F(PreparationDesktop, AnApplicationThatIsNotRunningIsLaunchedAndItsWindowTaken) {
    ASSERT_TRUE(applications_->running(kAppId).empty());
    Preparation p = prepare();
    // The whole list is compared, so a further stage, such as a restore after the launch, would
    // fail as well.
    EXPECT_EQ(p.stages, std::vector<std::string>{"launch_app"});
    const PreparedWindow w = expectMainWindow(p);
    EXPECT_TRUE(viewable(w.captureId.value_or(0)));
}

TEST_F(PreparationDesktop, AMinimizedWindowIsShownAgain) {
    const PreparedWindow first = expectMainWindow(prepare());
    const std::uint32_t xid = first.captureId.value_or(0);
    ASSERT_NE(xid, 0u);
    ASSERT_EQ(shell("xdotool windowminimize --sync " + std::to_string(xid)).status, 0);
    // Makes sure there is something to restore: with the window still showing, the second
    // preparation would prove nothing.
    ASSERT_FALSE(viewable(xid));

    Preparation p = prepare();
    EXPECT_EQ(p.stages, std::vector<std::string>{"restore_window"});
    const PreparedWindow again = expectMainWindow(p);
    // The same X id and the same pid show that the old window came back, not a new one or a second
    // instance.
    EXPECT_EQ(again.captureId, first.captureId);
    EXPECT_EQ(again.app.pid, first.app.pid);
    EXPECT_TRUE(viewable(xid));
}

TEST_F(PreparationDesktop, AnApplicationWhoseOnlyWindowWasClosedIsReopened) {
    const PreparedWindow first = expectMainWindow(prepare());
    const std::uint32_t xid = first.captureId.value_or(0);
    ASSERT_NE(xid, 0u);
    // Closed the way a user closes it: the application keeps running without a window.
    ASSERT_EQ(shell("wmctrl -i -c " + std::to_string(xid)).status, 0);
    ASSERT_TRUE(gone(xid));
    // Signal 0 delivers nothing and only asks whether the process exists. If it had ended, the
    // next preparation would have to launch it, not reopen it.
    ASSERT_EQ(::kill(first.app.pid, 0), 0) << "the fixture ended with its window";

    Preparation p = prepare();
    EXPECT_EQ(p.stages, std::vector<std::string>{"reopen_app"});
    const PreparedWindow again = expectMainWindow(p);
    EXPECT_EQ(again.app.pid, first.app.pid) << "the running instance shows the new window";
    EXPECT_NE(again.captureId, first.captureId);
    EXPECT_TRUE(viewable(again.captureId.value_or(0)));
}

TEST_F(PreparationDesktop, AnIdWithoutAnInstalledApplicationCannotBeOpened) {
    Preparation p = prepare("org.quillstar.NotInstalled");
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->code(), "APP_LAUNCH_FAILED");
    EXPECT_EQ(p.error->errorDescription(), kNotInstalled);
    // The refusal comes before any stage is reported, so no launch_app stage is announced for an
    // application that cannot be started.
    EXPECT_TRUE(p.stages.empty());
    EXPECT_FALSE(p.window);
}
