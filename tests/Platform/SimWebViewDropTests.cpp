// The scripted drags, promises, held evaluations and file coordinator behave as the GTK view and
// the platform services they stand for, so the drop bridge's tests on them mean something.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Sim/SimDropPasteboard.h"
#include "Platform/Sim/SimPlatform.h"
#include "Platform/Sim/SimPlatformWebView.h"
#include "TestSupport/RecordingDropDelegate.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

namespace {

using test::RecordingDropDelegate;
using Calls = RecordingDropDelegate::Calls;

// Every test starts with a view that has a recording delegate, plus two drags. One carries two
// files, which the delegate handles, and the other only plain text, which the view treats as its
// own. The delegate logs the names of its calls, so a test can compare the whole sequence.
class SimWebViewDropTest : public ::testing::Test {
protected:
    void SetUp() override { view->setDropDelegate(delegate); }

    std::shared_ptr<SimPlatformWebView> view = std::make_shared<SimPlatformWebView>(WebViewConfiguration{});
    // The fixture's pointer is what keeps the delegate alive. The view does not own it, so
    // resetting this one in the middle of a drag leaves the view with nobody to ask.
    std::shared_ptr<RecordingDropDelegate> delegate = std::make_shared<RecordingDropDelegate>();
    SimDrag files = SimDrag::of(SimDropPasteboardBuilder().file("/tmp/a.txt").file("/tmp/b.txt").build());
    SimDrag text = SimDrag::of(SimDropPasteboardBuilder().type("text/plain").build());
};

TEST_F(SimWebViewDropTest, AnUnsupportedDragIsTheViewsOwnAndTheDelegateHearsOnlyItsEntry) {
    delegate->enteredAnswer = DragOperation::copy;  // ignored: the drag is not the delegate's
    EXPECT_EQ(view->dragEnter(text), DragOperation::none);
    EXPECT_EQ(view->dragMove(text), DragOperation::none);
    EXPECT_EQ(view->dragMove(text), DragOperation::none);
    EXPECT_FALSE(view->drop(text));
    EXPECT_EQ(delegate->calls, Calls{"entered"});
    // The count goes up once for each drag, not for each event: the entry, two moves and the drop
    // together make one.
    EXPECT_EQ(view->ownDragHandlingCount(), 1) << "one drag";
    EXPECT_FALSE(view->dragInProgress());

    // Leaving instead of dropping: still nothing but the entry for the delegate.
    view->dragEnter(text);
    view->dragLeave(text);
    EXPECT_EQ(delegate->calls, (Calls{"entered", "entered"}));
    EXPECT_EQ(view->ownDragHandlingCount(), 2);
    // Both drags were the view's own from entry to end, so no event of either may be marked as the
    // delegate's.
    for (const auto& event : view->dragEvents()) EXPECT_TRUE(event.ownHandling);
}

// The entry and the move get different answers, generic and then copy, so a view that kept
// returning the first answer would fail. The drop then asks prepare, asks perform and finally
// tells the delegate that the drag has ended.
TEST_F(SimWebViewDropTest, ASupportedDropPreparesPerformsWithTheDragsPasteboardThenEnds) {
    delegate->enteredAnswer = DragOperation::generic;
    delegate->updatedAnswer = DragOperation::copy;
    EXPECT_EQ(view->dragEnter(files), DragOperation::generic);
    EXPECT_EQ(view->dragMove(files), DragOperation::copy);
    EXPECT_TRUE(view->drop(files));
    EXPECT_EQ(delegate->calls, (Calls{"entered", "updated", "prepare", "perform", "ended"}));
    // Compares pointers: perform must receive the very pasteboard the drag carries, not a copy
    // with the same contents.
    EXPECT_EQ(delegate->performed, files.pasteboard);
    EXPECT_EQ(view->ownDragHandlingCount(), 0);

    const auto& events = view->dragEvents();
    // The four are entry, move, prepare and perform. The closing "ended" is a call to the delegate
    // and is not recorded as an event of its own.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].operation, DragOperation::generic);
    EXPECT_EQ(events[2].step, SimPlatformWebView::DragStep::prepare);
    EXPECT_EQ(events[2].accepted, true);
    EXPECT_EQ(events[3].step, SimPlatformWebView::DragStep::perform);
    EXPECT_EQ(events[3].accepted, true);
}

// A refusal in prepare skips perform, while a refusal in perform comes after both were asked.
// Either way the drop reports false and the delegate still hears the end, so it can clean up in
// one place.
TEST_F(SimWebViewDropTest, EachRefusalEndsTheDropAsTheViewWould) {
    struct Case {
        const char* name;
        bool prepare, perform;
        Calls calls;
        bool dropped;
    } cases[] = {
        {"prepare refused", false, true, {"entered", "prepare", "ended"}, false},
        {"perform refused", true, false, {"entered", "prepare", "perform", "ended"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delegate's log grows across drags, so it is emptied to compare each case by itself.
        delegate->calls.clear();
        delegate->prepareAnswer = c.prepare;
        delegate->performAnswer = c.perform;
        view->dragEnter(files);
        EXPECT_EQ(view->drop(files), c.dropped);
        EXPECT_EQ(delegate->calls, c.calls);
    }
}

TEST_F(SimWebViewDropTest, LeavingExitsThenEndsAndTheNextDragEntersAnew) {
    view->dragEnter(files);
    view->dragMove(files);
    view->dragLeave(files);
    view->dragLeave(files);  // no drag over the view: nothing
    EXPECT_EQ(delegate->calls, (Calls{"entered", "updated", "exited", "ended"}));

    // A move without an entry first enters there; the drag's types decide anew.
    delegate->calls.clear();
    EXPECT_EQ(view->dragMove(text), DragOperation::none);
    view->dragLeave(text);
    // This one move makes two delegate calls, an entry and then an update, because the text drag
    // has left. The text move before it stopped at the entry, since its types are not supported.
    EXPECT_EQ(view->dragMove(files), DragOperation::copy);
    EXPECT_EQ(delegate->calls, (Calls{"entered", "entered", "updated"}));
    // Only the text drag counts here; neither of the file drags was the view's own.
    EXPECT_EQ(view->ownDragHandlingCount(), 1);
}

TEST_F(SimWebViewDropTest, WithoutADelegateEveryDragIsTheViewsOwn) {
    view->dragEnter(files);
    delegate.reset();  // gone in the middle of the drag: nobody to answer
    EXPECT_EQ(view->dragMove(files), DragOperation::none);
    EXPECT_FALSE(view->drop(files));

    EXPECT_EQ(view->dragEnter(files), DragOperation::none);
    EXPECT_FALSE(view->drop(files));
    // The first drag entered while the delegate existed, so losing the delegate midway does not
    // turn it into one of the view's own.
    EXPECT_EQ(view->ownDragHandlingCount(), 1) << "the drag that entered with no delegate";
}

TEST(SimWebViewEvaluationTest, HeldEvaluationsWaitForTheirAnswersInAnyOrder) {
    SimPlatformWebView view{WebViewConfiguration{}};
    std::vector<std::string> answers;
    auto record = [&](std::string tag) {
        // The tag is captured by value because this lambda outlives the call to record that made
        // it; the answers vector lives as long as the test and can be taken by reference.
        return [&answers, tag](ScriptResult r) {
            // An error text takes precedence over the value, so a failure shows as
            // "first=error:boom" and a success as "second=true".
            answers.push_back(tag + "=" + (r.errorText ? "error:" + *r.errorText : json::compact(r.value)));
        };
    };
    view.evaluateJavaScript("now()", record("now"));  // not held: answered at once
    view.holdEvaluations(true);
    view.evaluateJavaScript("first()", record("first"));
    view.evaluateJavaScript("second()", record("second"));
    view.evaluateJavaScript("fire()");  // no completion: only recorded
    EXPECT_EQ(answers, std::vector<std::string>{"now=null"});
    // Two and not three, because an evaluation without a completion has nobody waiting for an
    // answer and is never held.
    ASSERT_EQ(view.heldEvaluationCount(), 2u);
    EXPECT_EQ(view.heldEvaluationScript(1), "second()");
    EXPECT_EQ(view.scripts(), (std::vector<std::string>{"now()", "first()", "second()", "fire()"}));

    view.holdEvaluations(false);  // what is held stays held
    EXPECT_EQ(view.heldEvaluationCount(), 2u);
    // The later evaluation is answered first. Answering removes an entry, so taking index 1 before
    // index 0 keeps first() at index 0 for the next line.
    EXPECT_TRUE(view.answerHeldEvaluation(1, ScriptResult::success(true)));
    EXPECT_TRUE(view.answerHeldEvaluation(0, ScriptResult::failure("boom")));
    // Nothing is held any more, so the index is out of range and the call reports false without
    // adding an answer.
    EXPECT_FALSE(view.answerHeldEvaluation(0, ScriptResult::success(nullptr)));
    EXPECT_EQ(answers, (std::vector<std::string>{"now=null", "second=true", "first=error:boom"}));
}

// The completion adds a new held evaluation while the outer one is still being answered, so the
// list has to cope with growing in the middle of an answer.
TEST(SimWebViewEvaluationTest, AHeldCompletionMayEvaluateAgain) {
    SimPlatformWebView view{WebViewConfiguration{}};
    view.holdEvaluations(true);
    int answered = 0;
    view.evaluateJavaScript("outer()", [&](ScriptResult) {
        ++answered;
        view.evaluateJavaScript("inner()", [&](ScriptResult) { ++answered; });
    });
    ASSERT_TRUE(view.answerHeldEvaluation(0, ScriptResult::success(nullptr)));
    // Holding is still on, so the inner evaluation waits too. The outer one has left the list,
    // which puts inner() at index 0.
    ASSERT_EQ(view.heldEvaluationCount(), 1u);
    EXPECT_EQ(view.heldEvaluationScript(0), "inner()");
    view.answerHeldEvaluation(0, ScriptResult::success(nullptr));
    EXPECT_EQ(answered, 2);
}

// Three sources of an answer are ranked here. Holding comes first, then the answer function, and
// the fixed result is used only when neither applies.
TEST(SimWebViewEvaluationTest, AnAnswerFunctionWinsOverTheResultAndHeldEvaluationsStayHeld) {
    SimPlatformWebView view{WebViewConfiguration{}};
    view.setEvaluationResult(ScriptResult::success("fixed"));
    int reads = 0;
    view.setEvaluationAnswer([&](const std::string& script) {
        // The counter makes each answer different, "read()#1" and then "read()#2", which shows
        // that the function runs for every evaluation and that its result is not reused.
        return ScriptResult::success(script + "#" + std::to_string(++reads));
    });
    std::vector<std::string> answers;
    auto record = [&](ScriptResult r) { answers.push_back(r.errorText ? "error" : r.value.get<std::string>()); };
    view.evaluateJavaScript("read()", record);
    view.evaluateJavaScript("read()", record);
    view.holdEvaluations(true);
    view.evaluateJavaScript("held()", record);
    EXPECT_EQ(reads, 2) << "a held evaluation waits for the test's answer";
    view.answerHeldEvaluation(0, ScriptResult::success("by hand"));
    view.holdEvaluations(false);
    // A null function removes the earlier one, and the fixed result set at the start, which was
    // never cleared, applies again.
    view.setEvaluationAnswer(nullptr);
    view.evaluateJavaScript("read()", record);
    EXPECT_EQ(answers, (std::vector<std::string>{"read()#1", "read()#2", "by hand", "fixed"}));
}

TEST(SimFilePromiseTest, DeliversFilesAndFailuresToItsReaderOnTheCallingThread) {
    SimFilePromise promise({"public.jpeg", "public.png"});
    EXPECT_EQ(promise.fileTypes().size(), 2u);
    // There is no reader before receive(), so the delivery is refused and not kept for later;
    // "/tmp/early.jpg" never appears in heard.
    EXPECT_FALSE(promise.deliver("/tmp/early.jpg")) << "nobody asked yet";
    EXPECT_FALSE(promise.requestedDestination());

    std::vector<std::string> heard;
    std::thread::id readerThread;
    // One request may be answered several times, by a file or by a failure, so the callback
    // appends to the list and does not expect a single result.
    promise.receive("/tmp/batch", [&](Expected<std::filesystem::path, DropPromiseFailure> r) {
        readerThread = std::this_thread::get_id();
        heard.push_back(r ? r->string() : "errno " + std::to_string(r.error().errorNumber));
    });
    EXPECT_EQ(promise.requestedDestination(), std::filesystem::path("/tmp/batch"));
    EXPECT_EQ(promise.receiveCount(), 1);

    // The join finishes the delivery before this thread reads readerThread and heard, so neither
    // needs a lock.
    std::thread([&] { EXPECT_TRUE(promise.deliver("/tmp/batch/a.jpg")); }).join();
    // Had the promise passed the delivery on to the thread that called receive(), the two ids
    // would be equal.
    EXPECT_NE(readerThread, std::this_thread::get_id());
    EXPECT_TRUE(promise.fail(ENOENT));
    EXPECT_EQ(heard, (std::vector<std::string>{"/tmp/batch/a.jpg", "errno " + std::to_string(ENOENT)}));
}

// The second file adds an item but no second type, so the file list stays first and the promise
// second. An image without data still announces its type but leaves no entry in imageData.
TEST(SimDropPasteboardBuilderTest, TypesComeOnceInTheOrderFirstOfferedAndImagesMayLackData) {
    auto promise = std::make_shared<SimFilePromise>(std::vector<std::string>{"public.data"});
    auto board = SimDropPasteboardBuilder()
                     .file("/a")
                     .promise(promise)
                     .file("/b")
                     .legacyFileNames(Json::array({"/a", "b"}))
                     .image(DropPasteboard::kTiffType, std::nullopt)
                     .image(DropPasteboard::kPngType, std::string("\x89PNG"))
                     .build();
    EXPECT_EQ(board->types,
              (std::vector<std::string>{DropPasteboard::kFileListType, DropPasteboard::kFilePromiseType,
                                        DropPasteboard::kLegacyFileNamesType, DropPasteboard::kTiffType,
                                        DropPasteboard::kPngType}));
    // The items are "/a", the promise and "/b", in the order they were added. Legacy names and
    // images add types without adding items.
    ASSERT_EQ(board->items.size(), 3u);
    EXPECT_EQ(std::get<std::filesystem::path>(board->items[2]), "/b");
    EXPECT_EQ(board->imageData.count(DropPasteboard::kTiffType), 0u);
    EXPECT_EQ(board->imageData.at(DropPasteboard::kPngType), "\x89PNG");

    // The drag's change count is shared by every copy of the snapshot's pointer.
    SimDrag drag = SimDrag::of(board);
    EXPECT_EQ(drag.info.types, board->types);
    // A drag made from a pasteboard alone offers copy and not generic, so a test that needs
    // generic offered has to set it.
    EXPECT_TRUE(drag.info.actions.copy);
    EXPECT_FALSE(drag.info.actions.generic);
    drag.pasteboard->bumpChangeCount();
    EXPECT_EQ(board->changeCount(), 1);
}

// Each setting stays in force until the next one replaces it. The four calls go through no access,
// a redirect, a cancel and no access again, and only the redirected one runs the accessor.
TEST(SimFileCoordinatorTest, GivesNoAccessUntilToldThenRedirectsOrCancelsAndIsInstalled) {
    test::TempDir dir;
    SimPlatform platform{dir.path()};
    ASSERT_EQ(Platform::current().fileCoordinator, platform.fileCoordinator);
    SimFileCoordinator& coordinator = *platform.fileCoordinator;

    std::vector<std::filesystem::path> ran;
    auto accessor = [&](const std::filesystem::path& p) { ran.push_back(p); };
    EXPECT_EQ(coordinator.coordinateReading("/refused", accessor), FileCoordinator::Result::notRun);
    coordinator.redirect("/copy");
    std::thread([&] {
        // The request names "/refused", but the accessor gets "/copy"; code under test must
        // therefore read from the path it is handed. The join makes ran readable here afterwards.
        EXPECT_EQ(coordinator.coordinateReading("/refused", accessor), FileCoordinator::Result::ran);
    }).join();
    coordinator.cancel();
    EXPECT_EQ(coordinator.coordinateReading("/other", accessor), FileCoordinator::Result::cancelled);
    coordinator.giveNoAccess();
    EXPECT_EQ(coordinator.coordinateReading("/other", accessor), FileCoordinator::Result::notRun);

    EXPECT_EQ(ran, std::vector<std::filesystem::path>{"/copy"});
    EXPECT_EQ(coordinator.callCount(), 4);
    // The log keeps the path that was asked for, also where the accessor was sent elsewhere or did
    // not run.
    EXPECT_EQ(coordinator.requestedPaths().front(), "/refused");
}

}  // namespace
