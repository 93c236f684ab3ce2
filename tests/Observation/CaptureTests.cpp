// The verified capture of one window: the capture service's image, or once the window server's,
// with the window's identity confirmed around each, and the evidence of which one it was.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Observation/Support/ScreenReadEnding.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Read = SimDesktop::ScreenRead;
using Script = SimDesktop::ScreenScript;

// The process, window and frame that targetRow() and target() share, so an untouched request
// matches the untouched desktop exactly. Cases break the match by changing one side only.
constexpr std::int32_t kPid = 500;
constexpr std::uint32_t kWindow = 77;
const DesktopRect kFrame{100, 100, 800, 500};

// The scripted desktop, with a capture service whose list may leave windows out.
class CaptureServiceDesktop final : public DesktopWindows {
public:
    explicit CaptureServiceDesktop(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}
    // Windows dropped from the capture service's list alone. windowList() still reports them, so
    // the window's identity can be confirmed while the capture service does not offer it.
    std::set<std::uint32_t> unlisted;

    std::optional<std::vector<DesktopWindowRow>> windowList(bool onScreenOnly) override {
        return desktop_->windowList(onScreenOnly);
    }
    std::optional<std::int32_t> frontmostPid() override { return desktop_->frontmostPid(); }
    std::optional<DesktopPoint> pointerLocation() override { return desktop_->pointerLocation(); }
    bool activateWindow(std::uint32_t windowId) override { return desktop_->activateWindow(windowId); }
    void shareableWindows(std::function<void(ScreenAnswer<std::vector<DesktopWindowRow>>)> done) override {
        // The set is copied when the list is asked for, so a later change to unlisted does not
        // alter an answer still on its way.
        desktop_->shareableWindows([hidden = unlisted, done = std::move(done)](auto answer) {
            // An answer without a value is passed on as it is, which keeps a scripted failure or
            // an empty answer distinct from a list that merely lacks the window.
            if (answer.value) std::erase_if(*answer.value, [&](const auto& r) { return hidden.contains(r.windowId); });
            done(std::move(answer));
        });
    }
    void captureWindow(std::uint32_t windowId, int width, int height,
                       std::function<void(ScreenAnswer<Bitmap>)> done) override {
        desktop_->captureWindow(windowId, width, height, std::move(done));
    }
    void captureWindowServerImage(std::uint32_t windowId, std::function<void(ScreenAnswer<Bitmap>)> done) override {
        desktop_->captureWindowServerImage(windowId, std::move(done));
    }

private:
    // The same scripted desktop the fixture holds: answers queued there come out through this
    // wrapper, and every forwarded screen read is recorded there.
    std::shared_ptr<SimDesktop> desktop_;
};

// Rows made with different ids but default bounds agree in process and frame, which is how the
// cases get two windows that cannot be told apart without a preferred one.
DesktopWindowRow targetRow(std::uint32_t id = kWindow, DesktopRect bounds = kFrame) {
    DesktopWindowRow r;
    r.windowId = id;
    r.pid = kPid;
    r.layer = 0;
    r.bounds = bounds;
    r.alpha = 1;
    r.onScreen = true;
    return r;
}

Bitmap white(int width, int height) {
    Bitmap image(width, height, false);
    image.fill({255, 255, 255, 255});
    return image;
}

// Evidence of a window server image: the stage of the capture service that gave none, and why. The
// comparison is on the whole object, so a missing or extra key fails as well.
Json fallback(const char* stage, const char* reason) {
    return {{"provider", "windowserver"}, {"fallbackStage", stage}, {"fallbackReason", reason}};
}

// A marker that reset() puts into the engine. A capture that ends in an error has to leave it
// untouched, and one that succeeds has to replace it completely.
const Json kEarlier = {{"provider", "earlier"}, {"fallbackStage", "kept"}};
const Json kCaptureService = {{"provider", "screencapturekit"}};
const std::string kImage = "window 77 image 400x250";
// The ending for no matching window as well as for several. The cases with this ending expect no
// screen call at all, so identity is settled before anything is read.
const std::string kUnresolved = "WINDOW_IDENTITY_UNRESOLVED 同一PID与窗口边界无法唯一匹配，未截图";
const std::string kChangedDuring = "WINDOW_CHANGED 截图时目标窗口身份已变化";
// One text for two causes: a window server read that takes too long, and one that is not begun
// because its stage is still held. The list of calls tells them apart.
const std::string kFallbackUnanswered =
    "SCREEN_CAPTURE_FAILED 同一窗口兼容截图超时或仍在等待原回调，未取得画面 @screenshot_windowserver_capture";
const std::string kSizeMismatch = "SCREEN_CAPTURE_FAILED 兼容截图尺寸与已核验窗口不一致 @screenshot_windowserver_capture";
const DesktopScreenError kRefused{8, "BadMatch"};

// Runs one capture at a time against the scripted desktop. reset() restores the starting state, a
// case then scripts answers and moves, captureNow() drives the coroutine to its end, and the
// ending, the evidence, the screen calls and the stage reports are compared.
class VerifiedCapture : public ObservationTest {
protected:
    // present records each stage, absent hands the engine an empty function, and refusing records
    // the stage and then throws.
    enum class Reporter { present, absent, refusing };

    // Only the window service is exchanged, for the wrapper that can hide windows from the list.
    // The rest stays as the base fixture supplies it.
    ComputerAutomation::Services captureServices() {
        auto s = services();
        s.windows = windows;
        return s;
    }

    // A fresh engine, the target window alone on the desktop, earlier evidence.
    void reset() {
        // This has to come before the desktop is set up again, or a move still scheduled by the
        // last case could overwrite the window placed below.
        loop.advance(60);  // late answers and moves of an earlier case are over
        desktop->setWindows({targetRow()});
        // Exactly the frame's size, so the window server's image passes the shape check unless a
        // case replaces it.
        desktop->setWindowImage(kWindow, white(800, 500));
        windows->unlisted.clear();
        bound = true;
        reports.clear();
        // A new engine also drops a stage left held in the read gate. The evidence is kept inside
        // the engine, so it can only be seeded after this line.
        capture = std::make_unique<ComputerAutomation>(captureServices());
        Access::captureEvidence(*capture) = kEarlier;
        // The desktop's record of calls keeps growing from case to case, so the current length is
        // noted as the starting point for screenCalls().
        callsBefore = desktop->screenCalls().size();
    }

    // Asks for half the frame, 400 x 250 for 800 x 500, with no preferred window. The same shape
    // lets the expected size hold for both sources of the image.
    ComputerAutomation::CaptureTarget target() const { return {kPid, kFrame, std::nullopt, 400, 250}; }

    // The target is taken by value, so the coroutine owns it while the capture is suspended.
    Task<std::string> captured(ComputerAutomation::CaptureTarget t, double deadline, Reporter reporter) {
        ComputerAutomation::StageReporter report;
        if (reporter != Reporter::absent)
            report = [this, reporter](const std::string& stage) {
                // Recorded before the refusal is thrown, so the refusing case still expects to
                // find "capture_fallback" in the reports.
                reports.push_back(stage);
                if (reporter == Reporter::refusing) throw ComputerControlError("应用准备步骤无效", "INVALID_ACTION");
            };
        auto shot = co_await capture->captureVerifiedWindow(t, deadline, isBound(), std::move(report));
        // The text returned below carries only the size, so the pixels are kept here for tests
        // that look at them. A capture that throws leaves the previous image in place.
        lastImage = shot.image;
        co_return "window " + std::to_string(shot.windowId) + " image " + std::to_string(shot.image.width()) + "x" +
            std::to_string(shot.image.height());
    }

    // Turns the seconds left into an absolute deadline on the manual loop's clock. Success and
    // failure both come back as one string, so a table column can hold either.
    std::string captureNow(ComputerAutomation::CaptureTarget t, double left = 60,
                           Reporter reporter = Reporter::present) {
        return screenEnding(run(captured(t, loop.uptime() + left, reporter)));
    }

    // The screen calls since the reset: "list", "capture <window> <w>x<h>", "server <window>".
    std::vector<std::string> screenCalls() const {
        std::vector<std::string> names;
        const auto& calls = desktop->screenCalls();
        // Starts at the noted position, so earlier calls are left out. The order is kept, because
        // the cases check that the fallback comes after the capture service's reads.
        for (auto i = callsBefore; i < calls.size(); ++i) {
            const auto& c = calls[i];
            switch (c.read) {
            case Read::shareableWindows: names.push_back("list"); break;
            case Read::captureWindow:
                names.push_back("capture " + std::to_string(c.windowId) + " " + std::to_string(c.width) + "x" +
                                std::to_string(c.height));
                break;
            case Read::windowServerImage: names.push_back("server " + std::to_string(c.windowId)); break;
            }
        }
        return names;
    }

    // Moves the target window by `dx` after `seconds`, or takes it away.
    void moveLater(double seconds, std::optional<double> dx) {
        // Runs on the same loop as the delayed screen answers. A move at 0.5 s with an answer at 1
        // s therefore falls while the read is waiting. Only x changes, so the size still matches.
        loop.schedule(seconds, [this, dx] {
            if (dx) desktop->setWindows({targetRow(kWindow, {kFrame.x + *dx, kFrame.y, kFrame.width, kFrame.height})});
            else desktop->setWindows({});
        });
    }

    std::shared_ptr<CaptureServiceDesktop> windows = std::make_shared<CaptureServiceDesktop>(desktop);
    std::unique_ptr<ComputerAutomation> capture;
    std::vector<std::string> reports;
    std::size_t callsBefore = 0;
    Bitmap lastImage;
};

}  // namespace

// Each row is one way through the capture: straight through the capture service, over to the
// window server after a failed list or image read, or ended by an error. Errors leave the earlier
// evidence standing, whichever step they come from.
TEST_F(VerifiedCapture, CaptureTable) {
    const std::vector<std::string> serviceCalls{"list", "capture 77 400x250"};
    const std::vector<std::string> listThenFallback{"list", "server 77"};
    const std::vector<std::string> imageThenFallback{"list", "capture 77 400x250", "server 77"};
    const std::vector<std::string> fallbackReport{"capture_fallback"};
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string ended;
        Json evidence;
        std::vector<std::string> calls;
        std::vector<std::string> reports;
        // Changes the request rather than the desktop, and is applied to a fresh target after
        // setup.
        std::function<void(ComputerAutomation::CaptureTarget&)> aim = {};
        // Seconds until the deadline, ample for the scripted delays. The deadline case uses 2 with
        // a list that never answers, so the capture ends with the spent budget instead of going to
        // the fallback.
        double left = 60;
        Reporter reporter = Reporter::present;
    };
    // Frames 3 points apart no longer match, so a request at x = 103 finds nothing for a window at
    // 100. A requested width of 0 is not turned away early: the window server is still asked, and
    // the result is then refused for its size.
    const std::vector<Case> cases{
        {"the capture service's image", [] {}, kImage, kCaptureService, serviceCalls, {}},
        {"no window of the process within 3 points", [] {}, kUnresolved, kEarlier, {}, {},
         [](auto& t) { t.frame.x += 3; }},
        {"two windows alike on screen", [&] { desktop->setWindows({targetRow(), targetRow(78)}); }, kUnresolved,
         kEarlier, {}, {}},
        {"the preferred one of two windows alike", [&] { desktop->setWindows({targetRow(), targetRow(78)}); },
         "window 78 image 400x250", kCaptureService, {"list", "capture 78 400x250"}, {},
         [](auto& t) { t.preferredWindow = 78; }},
        {"the list times out", [&] { desktop->queueScreenAnswer(Read::shareableWindows, Script::after(5)); }, kImage,
         fallback("screenshot_window_list", "timeout"), listThenFallback, fallbackReport},
        {"the list leaves the window out", [&] { windows->unlisted = {kWindow}; }, kImage,
         fallback("screenshot_window_list", "unavailable"), listThenFallback, fallbackReport},
        {"the list fails, without a stage reporter",
         [&] { desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused)); }, kImage,
         fallback("screenshot_window_list", "unavailable"), listThenFallback, {}, {}, 60, Reporter::absent},
        {"the image read fails with the system's error",
         [&] { desktop->queueScreenAnswer(Read::captureWindow, Script::failure(kRefused)); }, kImage,
         fallback("screenshot_capture", "unavailable"), imageThenFallback, fallbackReport},
        {"the image read times out", [&] { desktop->queueScreenAnswer(Read::captureWindow, Script::after(4)); },
         kImage, fallback("screenshot_capture", "timeout"), imageThenFallback, fallbackReport},
        {"the image read answers nothing",
         [&] { desktop->queueScreenAnswer(Read::captureWindow, Script::nothing()); }, kImage,
         fallback("screenshot_capture", "unavailable"), imageThenFallback, fallbackReport},
        {"the window moves 3 points during the capture",
         [&] {
             desktop->queueScreenAnswer(Read::captureWindow, Script::after(1));
             // From x = 100 to 103, a difference that already counts as another window. The image
             // has arrived by then but is thrown away, with no fallback attempted.
             moveLater(0.5, 3);
         },
         kChangedDuring, kEarlier, serviceCalls, {}},
        {"the window closes during the capture",
         [&] {
             desktop->queueScreenAnswer(Read::captureWindow, Script::after(1));
             moveLater(0.5, std::nullopt);
         },
         kChangedDuring, kEarlier, serviceCalls, {}},
        {"the window moves 2 points during the capture",
         [&] {
             desktop->queueScreenAnswer(Read::captureWindow, Script::after(1));
             // From x = 100 to 102, which is still within the tolerance, so the image is kept.
             moveLater(0.5, 2);
         },
         kImage, kCaptureService, serviceCalls, {}},
        {"unbound during the list read",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::after(2));
             // The binding goes at 1 s and the list answers at 2 s. It is checked again after the
             // wait, so neither an image read nor the fallback follows.
             loop.schedule(1, [this] { bound = false; });
         },
         "COMPUTER_NOT_BOUND " + kNotBound, kEarlier, {"list"}, {}},
        {"unbound from the start", [&] { bound = false; }, "COMPUTER_NOT_BOUND " + kNotBound, kEarlier, {}, {}},
        {"the deadline passes during the list read",
         [&] { desktop->queueScreenAnswer(Read::shareableWindows, Script::noAnswer()); },
         "ACCESSIBILITY_READ_FAILED " + kBudgetSpent + " @budget", kEarlier, {"list"}, {}, {}, 2},
        {"the window moves before the fallback",
         [&] {
             // The list fails only after 1 s, by which time the window has moved 5 points.
             // Identity is checked before the fallback is reported or started, hence no report and
             // no "server 77".
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused, 1));
             moveLater(0.5, 5);
         },
         "WINDOW_CHANGED 兼容截图前同一窗口已变化", kEarlier, {"list"}, {}},
        {"the window moves during the fallback",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             desktop->queueScreenAnswer(Read::windowServerImage, Script::after(1));
             // The list fails at once, so this move falls into the 1 s wait for the window server.
             // The stage is already reported and the call made, but the image is rejected
             // afterwards.
             moveLater(0.5, -4);
         },
         "WINDOW_CHANGED 兼容截图后窗口身份已变化", kEarlier, listThenFallback, fallbackReport},
        {"the stage reporter refuses",
         [&] { desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused)); },
         "INVALID_ACTION 应用准备步骤无效", kEarlier, {"list"}, fallbackReport, {}, 60, Reporter::refusing},
        {"the fallback times out",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             desktop->queueScreenAnswer(Read::windowServerImage, Script::after(4));
         },
         kFallbackUnanswered, kEarlier, listThenFallback, fallbackReport},
        {"the fallback's stage is still held",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             // Marks the stage as occupied by another read. The fallback is reported but the
             // window server is not called, so a second read never piles up on the first.
             Access::screenReadGate(*capture).active["screenshot_windowserver_capture"] = "earlier";
         },
         kFallbackUnanswered, kEarlier, {"list"}, fallbackReport},
        {"the window server has no image",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             desktop->queueScreenAnswer(Read::windowServerImage, Script::nothing());
         },
         "SCREEN_CAPTURE_FAILED 同一目标窗口的兼容截图未返回图像 @screenshot_windowserver_capture", kEarlier,
         listThenFallback, fallbackReport},
        {"a window-server image of nearly the frame's shape (1600 x 1010)",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             // Twice the width and 2.02 times the height of the 800 x 500 frame: scales one
             // percent apart still count as the same window.
             desktop->setWindowImage(kWindow, white(1600, 1010));
         },
         kImage, fallback("screenshot_window_list", "unavailable"), listThenFallback, fallbackReport},
        {"a window-server image of another shape (1600 x 1100)",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             // The scales are now 2 and 2.2, too far apart, so the image is refused rather than
             // squeezed into shape.
             desktop->setWindowImage(kWindow, white(1600, 1100));
         },
         kSizeMismatch, kEarlier, listThenFallback, fallbackReport},
        {"a window-server image of 1 x 600",
         [&] {
             desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
             desktop->setWindowImage(kWindow, white(1, 600));
         },
         kSizeMismatch, kEarlier, listThenFallback, fallbackReport},
        {"a requested size no image can have",
         [&] { desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused)); }, kSizeMismatch,
         kEarlier, listThenFallback, fallbackReport, [](auto& t) { t.width = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes before setup, since it would otherwise undo the windows, images and bindings the
        // case has just arranged.
        reset();
        c.setup();
        auto t = target();
        if (c.aim) c.aim(t);
        EXPECT_EQ(captureNow(t, c.left, c.reporter), c.ended);
        EXPECT_EQ(Access::captureEvidence(*capture), c.evidence);
        EXPECT_EQ(screenCalls(), c.calls);
        EXPECT_EQ(reports, c.reports);
    }
}

// Both captures use one engine. The first leaves its list read unanswered, and that read still
// occupies its stage when the second begins.
TEST_F(VerifiedCapture, AListStillOutstandingFromAnEarlierCaptureFallsBackAsPending) {
    reset();
    desktop->queueScreenAnswer(Read::shareableWindows, Script::noAnswer());
    EXPECT_EQ(captureNow(target()), kImage);
    EXPECT_EQ(Access::captureEvidence(*capture), fallback("screenshot_window_list", "timeout"));

    // Only the starting point for the calls moves on. A reset() here would build a new engine and
    // lose the outstanding read.
    callsBefore = desktop->screenCalls().size();
    EXPECT_EQ(captureNow(target()), kImage);
    EXPECT_EQ(Access::captureEvidence(*capture), fallback("screenshot_window_list", "pending"));
    // No "list": the second capture does not ask again or wait, and goes straight to the window
    // server.
    EXPECT_EQ(screenCalls(), (std::vector<std::string>{"server 77"}));
}

TEST_F(VerifiedCapture, TheWindowServerImageIsRedrawnToTheSizeWithoutAlpha) {
    reset();
    desktop->queueScreenAnswer(Read::shareableWindows, Script::failure(kRefused));
    // Half-covered red, premultiplied as a 32-bit window keeps it.
    Bitmap translucent(1600, 1000, true);
    translucent.fill({128, 0, 0, 128});
    desktop->setWindowImage(kWindow, translucent);

    EXPECT_EQ(captureNow(target()), kImage);
    ASSERT_EQ(lastImage.width(), 400);
    ASSERT_EQ(lastImage.height(), 250);
    EXPECT_FALSE(lastImage.hasAlpha());
    // The premultiplied red stays at 128 and alpha becomes 255, as over black. Drawn over white it
    // would have come out as 255, 127, 127.
    EXPECT_EQ(lastImage.pixel(0, 0), (Bitmap::Rgba{128, 0, 0, 255}));
    // The far corner shows that the 1600 x 1000 image was scaled over the whole 400 x 250 area.
    EXPECT_EQ(lastImage.pixel(399, 249), (Bitmap::Rgba{128, 0, 0, 255}));
}

TEST_F(VerifiedCapture, TheCaptureServicesImageIsTakenAsDelivered) {
    reset();
    // The service answers at the requested size by itself; nothing checks it again.
    EXPECT_EQ(captureNow({kPid, kFrame, kWindow, 123, 45}), "window 77 image 123x45");
    EXPECT_EQ(screenCalls(), (std::vector<std::string>{"list", "capture 77 123x45"}));
}
