// Screen reads under the deadline and each stage's longest wait, and the single-flight gate that
// keeps one system call per stage in the air until the system itself answers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Observation/Support/ObservationFixture.h"
#include "Observation/Support/ScreenReadEnding.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Read = SimDesktop::ScreenRead;
using Script = SimDesktop::ScreenScript;
using A = ComputerAutomation;

// The stage string is both the key a single-flight read holds in the gate and, in several expected
// failures, the text after "@". Two reads under different stage strings therefore never block each
// other.
constexpr const char* kList = "screenshot_window_list";
constexpr const char* kCapture = "screenshot_capture";
constexpr const char* kServer = "screenshot_windowserver_capture";

class ScreenRead : public ObservationTest {
protected:
    // The desktop holds exactly one window, so a successful list read sums up as "windows 1". Its
    // 200 by 100 bounds are what the window-server row expects back as the image size. The row is
    // also kept in the fixture because both capture reads name their target from it.
    ScreenRead() {
        DesktopWindowRow row;
        row.windowId = 7;
        row.pid = 40;
        row.layer = 0;
        row.bounds = DesktopRect{10, 10, 200, 100};
        row.alpha = 1;
        row.onScreen = true;
        window = row;
        desktop->setWindows({row});
    }

    // One read of the kind's start function, its value summarised.
    Task<std::string> readOf(A& on, Read kind, double deadline, std::string stage, double maxWait, bool single) {
        // Each case differs only in the result type and the start function handed to screenRead,
        // which calls `done` with the answer. The strings are taken by value so that they live in
        // the coroutine's frame across the wait; `on` is a reference, so the engine must outlive
        // the task.
        switch (kind) {
        case Read::shareableWindows: {
            auto rows = co_await on.screenRead<A::ShareableContent>(
                deadline, stage, maxWait, single, [&on](auto done) { on.shareableWindows(std::move(done)); });
            co_return "windows " + std::to_string(rows.size());
        }
        case Read::captureWindow: {
            // The window row is copied into the start function. The requested size is 40 by 20,
            // smaller than the window, so "image 40x20" tells this path apart from the
            // window-server one.
            auto image = co_await on.screenRead<Bitmap>(deadline, stage, maxWait, single,
                                                        [&on, w = window](auto done) {
                                                            on.captureWindowImage(w, 40, 20, std::move(done));
                                                        });
            co_return "image " + std::to_string(image.width()) + "x" + std::to_string(image.height());
        }
        // Only the window id is passed and no size, so the image comes back at the window's own
        // 200 by 100.
        case Read::windowServerImage: {
            auto image = co_await on.screenRead<Bitmap>(
                deadline, stage, maxWait, single,
                [&on, id = window.windowId](auto done) { on.captureWindowServerImage(id, std::move(done)); });
            co_return "image " + std::to_string(image.width()) + "x" + std::to_string(image.height());
        }
        }
        // Reached only by a value outside the three cases; without it the coroutine would run off
        // its end with no result.
        co_return "?";
    }

    // Runs one read from now with `left` seconds of deadline; answers how it ended.
    std::string read(Read kind, double left, std::string stage, double maxWait, bool single) {
        // screenRead takes an absolute deadline on the loop's clock, so the remaining seconds are
        // added to the current uptime here.
        return screenEnding(run(readOf(engine, kind, loop.uptime() + left, std::move(stage), maxWait, single)));
    }

    // This is a reference to the engine's own map, not a copy, so each check sees the stages held
    // at that moment.
    std::map<std::string, std::string>& gate() { return Access::screenReadGate(engine).active; }

    DesktopWindowRow window;
};

}  // namespace

TEST_F(ScreenRead, OneReadTable) {
    const DesktopScreenError refused{11, "BadMatch"};
    struct Case {
        const char* name;
        Read kind;
        const char* stage;
        double left, maxWait;
        bool single;
        // Without a script nothing is queued: either the deadline has passed and the system must
        // not be asked, or the simulator's unscripted answer is the one wanted, as in the last
        // row.
        std::optional<Script> script;
        std::string ended;
        // The earliest of answer, stage wait and deadline decides. An answer due at 3 with a wait
        // of 2.5 and 10 seconds left ends at 2.5; no answer with a wait of 8 and 1 second left
        // ends at 1.
        double after;        // seconds the read took
        bool called = true;  // whether the system was asked
    } cases[] = {
        {"the answer in time", Read::shareableWindows, kList, 10, 2.5, true, Script::after(1), "windows 1", 1},
        {"a deadline already passed", Read::captureWindow, kCapture, -1, 8, false, std::nullopt,
         std::string("SCREEN_CAPTURE_FAILED 窗口截图读取预算已耗尽 @") + kCapture, 0, false},
        {"a deadline that is now, single flight", Read::shareableWindows, kList, 0, 2.5, true, std::nullopt,
         std::string("SCREEN_CAPTURE_FAILED 窗口截图读取预算已耗尽 @") + kList, 0, false},
        {"the stage's wait is shorter than the budget, single flight", Read::shareableWindows, kList, 10, 2.5, true,
         Script::after(3), "timeout", 2.5},
        {"the same without single flight", Read::captureWindow, kCapture, 10, 2.5, false, Script::after(3),
         std::string("SCREEN_CAPTURE_FAILED 窗口截图系统调用超时，未取得可用画面 @") + kCapture, 2.5},
        {"the deadline is shorter than the stage's wait", Read::captureWindow, kCapture, 1, 8, false,
         Script::noAnswer(), std::string("SCREEN_CAPTURE_FAILED 窗口截图系统调用超时，未取得可用画面 @") + kCapture, 1},
        {"content that comes with an error", Read::shareableWindows, kList, 10, 8, false,
         Script::valueWithError(refused), "windows 1", 0},
        {"an image that comes with an error", Read::captureWindow, kCapture, 10, 3, true,
         Script::valueWithError(refused), "image 40x20", 0},
        {"the system's error", Read::captureWindow, kCapture, 10, 3, true, Script::failure(refused, 0.5),
         "system error 11", 0.5},
        {"no list and no error", Read::shareableWindows, kList, 10, 8, false, Script::nothing(),
         "SCREEN_CAPTURE_FAILED 截图窗口枚举未返回内容", 0},
        {"no image and no error", Read::captureWindow, kCapture, 10, 8, false, Script::nothing(),
         "SCREEN_CAPTURE_FAILED 窗口截图未返回图像", 0},
        {"no window-server image", Read::windowServerImage, kServer, 10, 3, true, Script::nothing(),
         std::string("SCREEN_CAPTURE_FAILED 同一目标窗口的兼容截图未返回图像 @") + kServer, 0},
        {"a window-server error is no image all the same", Read::windowServerImage, kServer, 10, 3, true,
         Script::failure(refused), std::string("SCREEN_CAPTURE_FAILED 同一目标窗口的兼容截图未返回图像 @") + kServer, 0},
        {"the window-server image at the window's size", Read::windowServerImage, kServer, 10, 3, true,
         std::nullopt, "image 200x100", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerAutomation fresh{services()};  // an empty gate for each row
        if (c.script) desktop->queueScreenAnswer(c.kind, *c.script);
        // All rows share one desktop and its call list keeps growing, so a row is judged by the
        // difference.
        const auto callsBefore = desktop->screenCalls().size();
        const double start = loop.uptime();
        EXPECT_EQ(screenEnding(run(readOf(fresh, c.kind, start + c.left, c.stage, c.maxWait, c.single))), c.ended);
        EXPECT_DOUBLE_EQ(loop.uptime() - start, c.after);
        EXPECT_EQ(desktop->screenCalls().size() - callsBefore, c.called ? 1u : 0u);
        // Every answered call has freed its stage; a read that made none never took it.
        loop.advance(5);
        // The five seconds outlast the slowest scripted answer, due at 3. The row that is never
        // answered runs without single flight, so it leaves nothing held.
        EXPECT_TRUE(Access::screenReadGate(fresh).active.empty());
    }
}

// The answer is due 3 seconds after the start while the read gives up at 2.5, which leaves half a
// second in which the stage is held although nobody waits any more.
TEST_F(ScreenRead, TheLateAnswerAloneFreesASingleFlightStage) {
    desktop->queueScreenAnswer(Read::captureWindow, Script::after(3));
    EXPECT_EQ(read(Read::captureWindow, 10, kCapture, 2.5, true), "timeout");
    ASSERT_TRUE(gate().contains(kCapture));

    // Held: refused at once, without asking the system.
    EXPECT_EQ(read(Read::captureWindow, 10, kCapture, 3, true), "pending");
    // The count still includes only the first call, so the refusal came from the gate and not from
    // the system.
    EXPECT_EQ(desktop->screenCalls().size(), 1u);
    // Other stages and reads without single flight go on meanwhile.
    EXPECT_EQ(read(Read::shareableWindows, 10, kList, 2.5, true), "windows 1");
    EXPECT_EQ(read(Read::captureWindow, 10, kCapture, 8, false), "image 40x20");
    // The read without single flight used the same stage string, yet it neither waited for the
    // hold nor released it.
    EXPECT_TRUE(gate().contains(kCapture));

    // The late image reaches nobody, and the stage is free again.
    loop.advance(0.5);
    EXPECT_TRUE(gate().empty());
    EXPECT_EQ(read(Read::captureWindow, 10, kCapture, 3, true), "image 40x20");
}

// No amount of elapsed time releases a stage: after an hour the next read is still refused, and
// the one unanswered call remains the only one.
TEST_F(ScreenRead, AStageWhoseCallNeverAnswersStaysHeld) {
    desktop->queueScreenAnswer(Read::shareableWindows, Script::noAnswer());
    EXPECT_EQ(read(Read::shareableWindows, 10, kList, 2.5, true), "timeout");
    loop.advance(3600);
    EXPECT_EQ(read(Read::shareableWindows, 10, kList, 2.5, true), "pending");
    EXPECT_EQ(desktop->unansweredScreenReads(), 1u);
}

TEST_F(ScreenRead, AStoppedReadEndsAtOnceAndItsAnswerStillFreesTheStage) {
    desktop->queueScreenAnswer(Read::windowServerImage, Script::after(2));
    // Stays empty until the spawned task reports its end, which separates "not finished" from
    // "finished as cancelled". Shared ownership keeps it valid for as long as the callback exists.
    auto outcome = std::make_shared<std::optional<Outcome<std::string>>>();
    auto handle = spawn<std::string>(readOf(engine, Read::windowServerImage, loop.uptime() + 10, kServer, 3, true),
                                     [outcome](Outcome<std::string> o) { *outcome = std::move(o); });
    loop.advance(1);
    handle.cancel();
    // Lets the cancellation reach the task without moving on to the answer due at 2 seconds; the
    // stage must still be held at second 1.
    loop.runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE((*outcome)->cancelled());
    EXPECT_TRUE(gate().contains(kServer));
    loop.advance(1);
    EXPECT_TRUE(gate().empty());
    // No time-out is left to fire into the finished read.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ScreenRead, AnAnswerAfterTheEngineIsGoneIsDropped) {
    auto gone = std::make_unique<ComputerAutomation>(services());
    desktop->queueScreenAnswer(Read::shareableWindows, Script::after(3));
    EXPECT_EQ(screenEnding(run(readOf(*gone, Read::shareableWindows, loop.uptime() + 10, kList, 2.5, true))), "timeout");
    // Destroyed at 2.5 seconds, after the read has timed out and before its answer arrives at 3,
    // so the callback runs with its engine already gone.
    gone.reset();
    loop.advance(1);  // the late answer finds no engine and no waiting read
    EXPECT_EQ(desktop->screenCalls().size(), 1u);
}

// Drives the gate directly, without engine or loop. begin hands out a token, or nothing while the
// stage is held; end releases only when stage and token both match the current hold.
TEST(ComputerScreenReadGate, OnlyTheHoldersTokenFreesAStage) {
    ComputerScreenReadGate gate;
    auto first = gate.begin(kCapture);
    ASSERT_TRUE(first);
    EXPECT_FALSE(gate.begin(kCapture));
    auto other = gate.begin(kList);
    ASSERT_TRUE(other);
    EXPECT_NE(*first, *other);

    gate.end(kCapture, *other);
    EXPECT_FALSE(gate.begin(kCapture)) << "another read's token freed the stage";
    gate.end(kServer, *first);  // a stage nobody holds
    // Neither mismatched end removed anything: the capture and list stages are both still held.
    EXPECT_EQ(gate.active.size(), 2u);

    gate.end(kCapture, *first);
    auto again = gate.begin(kCapture);
    ASSERT_TRUE(again);
    // A stage taken again gets a new token, so a late end carrying the earlier one cannot release
    // the new holder.
    EXPECT_NE(*again, *first);
}
