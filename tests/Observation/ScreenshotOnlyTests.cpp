// The screenshot-only observation of a window whose tree could not be read: the screenshot, no
// elements, the accessibility block naming the failed read, one note, and a snapshot that carries
// no element at all.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Observation/Support/PreparationFixture.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Diagnostic = ComputerControlError::Diagnostic;
using Read = SimDesktop::ScreenRead;
using Script = SimDesktop::ScreenScript;

// The test compares this text whole with the reply's limitations, so a changed or added note fails
// it.
const std::string kNote = "截图可读，但完整角色与安全子角色树未通过读取；本轮仅提供画面描述，不提供可执行控件引用。";
const std::string kJpegPrefix = "data:image/jpeg;base64,";
constexpr std::uint32_t kWindowId = 7;
// 2880 points wide: the screenshot is 1440 × 900 at scale 0.5.
constexpr DesktopRect kFrame{100, 50, 2880, 1800};

// One window with the same frame on both sides: an accessibility element in the application's
// AXWindows and a system window row with id 7. The tests then disturb the window, the time or the
// binding and look at what the reader returns and stores.
class ScreenshotOnly : public PreparationTest {
protected:
    // runApp must come before setWindows, because it gives the application an empty AXWindows
    // list. The fixture's setWindows fills that list; the desktop's own setWindows fills the
    // separate list of system windows.
    ScreenshotOnly() {
        const AXElement application = runApp();
        win = window({kFrame});
        setWindows(application, {win});
        desktop->setWindows({row(kWindowId, kFrame)});
    }

    // Runs while the member reader is initialised, before the constructor body. The encoder looks
    // at encoderAnswer at each call, so a test can set or clear the answer after the reader
    // exists; with none set, the real encoder runs.
    ComputerAutomation::Services shotServices() {
        ComputerAutomation::Services s = preparationServices();
        s.encodeJpeg = [this](const Bitmap& image, int quality) -> std::optional<std::string> {
            if (encoderAnswer) return encoderAnswer;
            return ImageCodec::jpeg(image, quality);
        };
        return s;
    }

    // left is the distance in seconds from the current virtual time to the deadline, so 0 puts the
    // deadline at now. The binding check goes in as a function, which lets a scheduled change of
    // bound take effect during the read.
    Outcome<Json> read(std::optional<Diagnostic> diagnostic, bool windowContext = false, double left = 60) {
        return run(reader.readScreenshotOnly(kAppId, prepared(win, kFrame, kWindowId), loop.uptime() + left,
                                                 isBound(), windowContext, std::move(diagnostic)));
    }

    AXElement win;
    std::optional<std::string> encoderAnswer;
    ComputerAutomation reader{shotServices()};
};

// Unwraps a successful outcome. After a failure the test is marked failed with the decoded error,
// and an empty object comes back instead of dereferencing a value that may not be there.
Json reply(const Outcome<Json>& outcome) {
    EXPECT_FALSE(outcome.error) << ::testing::PrintToString(failureOf(outcome.error));
    return outcome.error ? Json::object() : *outcome.value;
}

TEST_F(ScreenshotOnly, RepliesWithTheScreenshotAloneAndStoresASnapshotWithoutElements) {
    // Counters of this observation's children reads add none of the full chain's notes here.
    Access::indexedChildReads(reader) = 2;
    Access::alternateChildReads(reader) = 1;
    desktop->setPointer(DesktopPoint{200, 100});  // inside the window: still no cursor position

    const Json r = reply(read(Diagnostic{"children_page", -25200}));

    // The whole key list is compared, so an added key, such as windowContext, fails the test just
    // like a missing one.
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "appId", "capturedAt", "elements", "height",
                                              "limitations", "screenshot", "snapshot", "width", "windowId"}));
    EXPECT_EQ(r["appId"], kAppId);
    EXPECT_EQ(r["windowId"], "7");
    EXPECT_EQ(r["width"], 1440);
    EXPECT_EQ(r["height"], 900);
    // capturedAt is whole milliseconds, while the snapshot's createdAt below is seconds as a
    // double. Both can be compared with loop.now() after the read because virtual time stands
    // still between these lines.
    EXPECT_EQ(r["capturedAt"], static_cast<std::int64_t>(loop.now() * 1000));
    EXPECT_EQ(r["elements"], Json::array());
    EXPECT_EQ(r["limitations"], Json::array({kNote}));
    EXPECT_EQ(r["accessibility"], (Json{{"available", false},
                                        {"diagnostic", {{"stage", "children_page"}, {"status", -25200}}}}));
    const std::string screenshot = r["screenshot"];
    ASSERT_EQ(screenshot.rfind(kJpegPrefix, 0), 0u);
    const std::optional<std::string> jpeg = base64Decode(screenshot.substr(kJpegPrefix.size()));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");

    const auto& snapshot = Access::snapshot(reader);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->id, r["snapshot"]);
    EXPECT_EQ(snapshot->id.size(), 36u);
    EXPECT_EQ(snapshot->appId, kAppId);
    EXPECT_EQ(snapshot->pid, kPid);
    EXPECT_EQ(snapshot->windowId, kWindowId);
    EXPECT_EQ(snapshot->window, win);
    EXPECT_EQ(snapshot->frame, kFrame);
    EXPECT_EQ(snapshot->width, 1440);
    EXPECT_EQ(snapshot->height, 900);
    EXPECT_DOUBLE_EQ(snapshot->createdAt, loop.now());
    EXPECT_DOUBLE_EQ(snapshot->scale, 0.5);
    EXPECT_EQ(snapshot->state, "AX_UNAVAILABLE");
    EXPECT_TRUE(snapshot->elements.empty());
    EXPECT_TRUE(snapshot->targetStates.empty());
    EXPECT_TRUE(snapshot->targetIdentifiers.empty());
    EXPECT_TRUE(snapshot->stableOnly);
    EXPECT_TRUE(snapshot->modalState.empty());
}

// A listed stage is passed on as it is; an unlisted one becomes children while its status
// survives: screenshot_capture with -25201 is reported as children with -25201. Without a
// diagnostic the block is still there, with children and a null status.
TEST_F(ScreenshotOnly, TheAccessibilityBlockNamesTheFailedRead) {
    struct Case {
        const char* name;
        std::optional<Diagnostic> diagnostic;
        Json expected;
    };
    const std::vector<Case> cases{
        {"a listed stage with its status", Diagnostic{"children_relations", -25200},
         {{"stage", "children_relations"}, {"status", -25200}}},
        {"a listed stage without status", Diagnostic{"budget", std::nullopt}, {{"stage", "budget"}, {"status", nullptr}}},
        {"another listed stage", Diagnostic{"window_list", -25204}, {{"stage", "window_list"}, {"status", -25204}}},
        {"an unlisted stage keeps its status", Diagnostic{"screenshot_capture", -25201},
         {{"stage", "children"}, {"status", -25201}}},
        {"stages are matched exactly", Diagnostic{"Children_Page", 0}, {{"stage", "children"}, {"status", 0}}},
        {"no diagnostic", std::nullopt, {{"stage", "children"}, {"status", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = reply(read(c.diagnostic));
        EXPECT_EQ(r["accessibility"], (Json{{"available", false}, {"diagnostic", c.expected}}));
    }
}

TEST_F(ScreenshotOnly, TheWindowContextHasItsSixKeysAndNeverTheFocus) {
    // The focused window is there to be read, and still not asked for.
    desktop->setAttribute(desktop->applicationElement(kPid), "AXFocusedWindow", win);
    struct Case {
        std::optional<std::int32_t> frontmost;
        bool flag;
    };
    // frontmost is true in the first case alone: another process in front and no known front
    // process both give false. The last case has the right process in front but the flag off,
    // which must drop the whole block.
    for (const Case& c : std::vector<Case>{{kPid, true}, {kPid + 1, true}, {std::nullopt, true}, {kPid, false}}) {
        SCOPED_TRACE(::testing::Message() << "frontmost " << c.frontmost.value_or(-1) << " flag " << c.flag);
        desktop->setFrontmostPid(c.frontmost);
        // Calls recorded in earlier rounds would otherwise be part of the check for
        // AXFocusedWindow below.
        desktop->clearCalls();
        const Json r = reply(read(Diagnostic{"children", -25200}, c.flag));
        if (!c.flag) {
            EXPECT_FALSE(r.contains("windowContext"));
            continue;
        }
        // The frame is expected in points, not in the 1440 × 900 of the screenshot. An empty
        // frontmost compares unequal to kPid, which makes the expected value false.
        EXPECT_EQ(r["windowContext"], (Json{{"pid", kPid},
                                            {"x", 100},
                                            {"y", 50},
                                            {"width", 2880},
                                            {"height", 1800},
                                            {"frontmost", c.frontmost == kPid}}));
        for (const auto& call : desktop->calls()) EXPECT_NE(call.attribute, "AXFocusedWindow");
    }
}

TEST_F(ScreenshotOnly, TheVisualFrameIsKeptOnlyWithDesktopV2) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        defaults->set("FernhillDesktopV2Enabled." + kAppId, on);
        // The first round leaves a frame behind, so without this reset the second could find it
        // and fail though its own read kept nothing.
        Access::visualFrame(reader).reset();
        const Json r = reply(read(std::nullopt));
        const auto& frame = Access::visualFrame(reader);
        ASSERT_EQ(frame.has_value(), on);
        if (on) {
            EXPECT_EQ(frame->id, r["snapshot"]);
            EXPECT_EQ(frame->image.width(), 1440);
            EXPECT_EQ(frame->image.height(), 900);
        }
    }
}

TEST_F(ScreenshotOnly, AWindowThatChangedAfterTheCaptureFailsWithTheShortMessage) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"moved by one point", [this] { place(win, {101, 50, 2880, 1800}); }},
        {"resized", [this] { place(win, {100, 50, 2880, 1799}); }},
        {"frame unreadable", [this] { desktop->removeAttribute(win, "AXPosition"); }},
        {"application ended",
         [this] {
             applications->setRunning(kAppId, {DesktopRunningApplication{.pid = kPid, .terminated = true}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case: place writes position and size again, also after AXPosition
        // was removed, and runApp registers a running process again after the terminated one.
        place(win, kFrame);
        runApp();
        Access::snapshot(reader).reset();
        // The change lands while the image is on its way.
        desktop->queueScreenAnswer(Read::captureWindow, Script::after(1));
        // The capture answers after 1 second and the change comes at 0.5, so the window still had
        // its old frame when the image was asked for, and a check after the capture has to notice
        // the change.
        loop.schedule(0.5, c.change);
        auto outcome = read(Diagnostic{"children", -25200});
        ASSERT_TRUE(outcome.error);
        // The code is the same as for a window missing from the system list in the last test, but
        // the message there is longer. Failure compares messages too, which keeps the two paths
        // apart.
        EXPECT_EQ(failureOf(outcome.error), failure("WINDOW_CHANGED", "目标窗口已变化"));
        EXPECT_FALSE(Access::snapshot(reader));
    }
}

TEST_F(ScreenshotOnly, ABindingLostDuringTheWindowListIsCaughtOnlyAfterTheImage) {
    // Unlike the full chain, nothing checks between the window list and the image: the image is
    // still asked for, and the checkpoint after the capture ends the read.
    desktop->queueScreenAnswer(Read::shareableWindows, Script::after(1));
    loop.schedule(0.5, [this] { bound = false; });
    // The screen calls are not cleared here, so the count below starts at this index and covers
    // this read alone.
    const std::size_t before = desktop->screenCalls().size();
    auto outcome = read(Diagnostic{"children", -25200});
    EXPECT_EQ(failureOf(outcome.error), notBound());
    std::size_t images = 0;
    for (std::size_t i = before; i < desktop->screenCalls().size(); ++i)
        if (desktop->screenCalls()[i].read == Read::captureWindow) ++images;
    EXPECT_EQ(images, 1u);
    EXPECT_FALSE(Access::snapshot(reader));
}

TEST_F(ScreenshotOnly, FailuresBeforeTheSnapshotLeaveNone) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        Failure expected;
        double left = 60;
    };
    const std::vector<Case> cases{
        {"unbound from the start", [this] { bound = false; }, notBound()},
        {"stopped during the capture",
         [this] {
             desktop->queueScreenAnswer(Read::captureWindow, Script::after(1));
             loop.schedule(0.5, [this] { bound = false; });
         },
         notBound()},
        {"no time left", [] {}, budgetSpent(), 0},
        {"no window of the process in the list", [this] { desktop->setWindows({row(kWindowId, kFrame, kPid + 1)}); },
         failure("WINDOW_CHANGED", "目标窗口已变化，请重新读取")},
        {"the image too large to send",
         [this] {
             // One byte over the limit is the smallest size that must be refused. The content
             // doesn't matter, since this answer replaces the encoder's output.
             encoderAnswer = std::string(ComputerAutomation::kMaxScreenshotBytes + 1, 'x');
         },
         failure("SCREEN_CAPTURE_FAILED", "无法生成窗口截图", "screenshot_encode", std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases leave their changes in the fixture, so binding, encoder and window rows go
        // back to the good state before setUp runs. Clearing the snapshot makes the last check
        // speak of this read.
        bound = true;
        encoderAnswer.reset();
        desktop->setWindows({row(kWindowId, kFrame)});
        Access::snapshot(reader).reset();
        c.setUp();
        auto outcome = read(std::nullopt, false, c.left);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(failureOf(outcome.error), c.expected);
        EXPECT_FALSE(Access::snapshot(reader));
    }
}

}  // namespace
