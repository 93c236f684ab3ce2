// The drop view on the simulated web view: which drags it takes, what it answers the platform
// while they hover, and what the page hears about refusals.

#include <gtest/gtest.h>

#include "Transfer/FileDropTestSupport.h"

namespace quillstar::test::drop {
namespace {

using Bridge = NativeFileDropBridge;

// Plays simulated drags on the view and compares three records of each: the operation returned to
// the platform, the scripts evaluated for the page, and the captured log lines. A drag passes from
// the view to the bridge, which accepts or refuses it according to the receiver switch, the view's
// URL, the number of waiting batches and the source's actions. Scripts pile up on a view for as
// long as it lives, so the tables rebuild the fixture for each row to count from zero. Dropped
// files are staged on the loop, so tests that expect a drop event must settle first.
class FileDropViewTest : public FileDropFixture {};

// Rebuilds the drag-enter log line from its fields. One test compares it with the whole captured
// list, so wording, order and spacing must match the logged text exactly.
std::string enterLine(bool supported, bool enabled, bool recipient, bool trusted, int active, bool copy,
                      bool generic) {
    // Spells flags as words, because std::to_string on a bool would give 1 or 0.
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return "drag-enter supported=" + b(supported) + " enabled=" + b(enabled) + " recipient=" + b(recipient) +
           " trusted=" + b(trusted) + " active=" + std::to_string(active) + " copy=" + b(copy) +
           " generic=" + b(generic);
}

// The receiver is never switched on here. Refusals are counted per entry, not per callback: the
// first two entries make five calls each, an enter and four moves, yet add only one event each.
TEST_F(FileDropViewTest, ReceiverOffRefusesOncePerDragEntry) {
    LogCapture log;
    auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("a.txt", "A")).build());
    for (int entry = 0; entry < 2; ++entry) {
        EXPECT_EQ(view->dragEnter(drag), DragOperation::none);
        for (int update = 0; update < 4; ++update) EXPECT_EQ(view->dragMove(drag), DragOperation::none);
        view->dragLeave(drag);
    }
    // A third entry that ends in a drop: prepare refuses, and the entry's one event is already out.
    view->dragEnter(drag);
    EXPECT_FALSE(view->drop(drag));

    auto rejected = events(Bridge::kRejectedEvent);
    ASSERT_EQ(rejected.size(), 3u);
    for (const auto& event : rejected) EXPECT_EQ(event.detail, Json({{"reason", "receiver_disabled"}}));
    EXPECT_TRUE(events(Bridge::kDragEvent).empty());
    EXPECT_FALSE(bridge->isOver());
    // While the receiver is off, the recipient field is expected to be false too, although the
    // page is still trusted.
    EXPECT_EQ(log.count(enterLine(true, false, false, true, 0, true, false)), 3u);
    EXPECT_EQ(log.count("rejected reason=receiver_disabled"), 3u);
    EXPECT_EQ(log.count("prepare accepted=false"), 1u);
    EXPECT_TRUE(handshakes().empty());
    // A refused file drag must not fall through to the web view's own drag handling.
    EXPECT_EQ(view->ownDragHandlingCount(), 0);
}

// Each row switches the receiver first and moves the view afterwards, so the URL is judged when
// the drag arrives, not when the page enabled drops. Root and entry page both pass, with or
// without query and fragment; a different scheme, host name, port or path does not.
TEST_F(FileDropViewTest, AcceptanceFollowsTheReceiverAndThePage) {
    struct Case {
        std::string name;
        std::optional<Json> setEnabled;  // none: the page never switched the receiver
        std::string viewURL;             // where the view is when the drag comes
        std::optional<std::string> refusal;
    };
    const std::string origin = "http://127.0.0.1:49372";
    const Case cases[] = {
        {"never switched on", std::nullopt, kEntryURL, "receiver_disabled"},
        {"switched off", setEnabledBody(1, false), kEntryURL, "receiver_disabled"},
        {"enabled not a Boolean", Json({{"action", "setEnabled"}, {"generation", 1}, {"enabled", 1}}), kEntryURL,
         "receiver_disabled"},
        {"on, entry page", setEnabledBody(1), kEntryURL, std::nullopt},
        {"on, root", setEnabledBody(1), origin + "/", std::nullopt},
        {"on, entry with query and fragment", setEnabledBody(1), origin + "/index.html?a=1#b", std::nullopt},
        {"on, another path", setEnabledBody(1), origin + "/other.html", "page_changed"},
        {"on, another port", setEnabledBody(1), "http://127.0.0.1:49373/index.html", "page_changed"},
        {"on, another host name", setEnabledBody(1), "http://localhost:49372/index.html", "page_changed"},
        {"on, https", setEnabledBody(1), "https://127.0.0.1:49372/index.html", "page_changed"},
        {"on, no page", setEnabledBody(1), "", "page_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        LogCapture log;
        if (c.setEnabled) post(*c.setEnabled);
        // Must come after the post: this is what lets a receiver that was properly enabled meet a
        // changed page.
        view->setURL(c.viewURL);
        auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("a.txt", "A")).build());
        const auto entered = view->dragEnter(drag);
        view->dragMove(drag);
        const bool dropped = view->drop(drag);
        settle();

        EXPECT_EQ(entered, c.refusal ? DragOperation::none : DragOperation::copy);
        EXPECT_EQ(dropped, !c.refusal);
        EXPECT_EQ(log.count("prepare accepted=" + std::string(c.refusal ? "false" : "true")), 1u);
        EXPECT_EQ(handshakes().size(), c.refusal ? 0u : 1u);
        if (c.refusal) {
            EXPECT_EQ(log.count("rejected reason=" + *c.refusal), 1u);
            // The page hears of it only while the view shows the page.
            const bool pageShown = c.viewURL == kEntryURL;
            auto rejected = events(Bridge::kRejectedEvent);
            // The exact URL comparison is enough because only refused rows get here: the disabled
            // ones sit on the entry URL itself, and the page_changed ones sit elsewhere and expect
            // no event.
            ASSERT_EQ(rejected.size(), pageShown ? 1u : 0u);
            if (pageShown) {
                EXPECT_EQ(rejected[0].detail, Json({{"reason", *c.refusal}}));
            }
            EXPECT_TRUE(events(Bridge::kDragEvent).empty());
        } else {
            EXPECT_TRUE(events(Bridge::kRejectedEvent).empty());
            // Entering sends over=true and dropping sends over=false; the move in between adds
            // nothing.
            ASSERT_EQ(events(Bridge::kDragEvent).size(), 2u);
            EXPECT_EQ(events(Bridge::kDragEvent)[0].detail, Json({{"over", true}}));
            EXPECT_EQ(events(Bridge::kDragEvent)[1].detail, Json({{"over", false}}));
            EXPECT_EQ(events(Bridge::kDropEvent).size(), 1u);
        }
        EXPECT_FALSE(bridge->isOver());
    }
}

TEST_F(FileDropViewTest, FourWaitingBatchesMakeTheFifthDropBusyUntilOneIsDispatched) {
    LogCapture log;
    enable();
    // Keeps the handshakes unanswered. Otherwise the fixture's preset success would answer them
    // and the batches would not stay waiting.
    view->holdEvaluations(true);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(dropFiles({source("f" + std::to_string(i) + ".txt", "x")}));
    settle();
    // One held evaluation per drop, though staging has already finished: a batch waits for the
    // page's answer, not just for its copies.
    ASSERT_EQ(view->heldEvaluationCount(), 4u);
    EXPECT_EQ(bridge->waitingBatchCount(), 4u);

    auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("fifth.txt", "5")).build());
    // The limit already shows at entry, with active=4, so the user sees no drop offered. The drop
    // that follows adds neither a second refusal nor a handshake.
    EXPECT_EQ(view->dragEnter(drag), DragOperation::none);
    EXPECT_EQ(log.count(enterLine(true, true, true, true, 4, true, false)), 1u);
    EXPECT_FALSE(view->drop(drag));
    ASSERT_EQ(events(Bridge::kRejectedEvent).size(), 1u);
    EXPECT_EQ(events(Bridge::kRejectedEvent)[0].detail, Json({{"reason", "busy"}}));
    EXPECT_EQ(handshakes().size(), 4u);

    // The first page answer: its batch goes out and no longer counts, though its files stay.
    ASSERT_TRUE(view->answerHeldEvaluation(0, ScriptResult::success(true)));
    settle();
    ASSERT_EQ(events(Bridge::kDropEvent).size(), 1u);
    EXPECT_EQ(bridge->waitingBatchCount(), 3u);
    // Waiting and owned batches are counted apart. After one answer three wait but four are still
    // owned, and the next drop is accepted, so the limit applies to waiting batches only.
    EXPECT_EQ(bridge->ownedBatchIDs().size(), 4u);
    EXPECT_EQ(view->dragEnter(drag), DragOperation::copy);
    EXPECT_TRUE(view->drop(drag));
    EXPECT_EQ(handshakes().size(), 5u);
    EXPECT_EQ(bridge->waitingBatchCount(), 4u);
    EXPECT_EQ(events(Bridge::kRejectedEvent).size(), 1u);
}

// Copy wins whenever the source offers it, generic is the fallback, and move or link alone gives
// no operation.
TEST_F(FileDropViewTest, SourceActionsChooseTheOperation) {
    struct Case {
        std::string name;
        DragSourceActions actions;
        DragOperation expected;
    };
    const Case cases[] = {
        {"copy", actions(true), DragOperation::copy},
        {"generic", actions(false, true), DragOperation::generic},
        {"copy and generic", actions(true, true), DragOperation::copy},
        {"copy and move", actions(true, false, true), DragOperation::copy},
        {"move only", actions(false, false, true), DragOperation::none},
        {"link only", actions(false, false, false, true), DragOperation::none},
        {"move and link", actions(false, false, true, true), DragOperation::none},
        {"nothing", actions(false), DragOperation::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        enable();
        LogCapture log;
        const bool offered = c.expected != DragOperation::none;
        auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("a.txt", "A")).build(), c.actions);
        EXPECT_EQ(view->dragEnter(drag), c.expected);
        // The platform asks again on each move, so the answer must stay the same throughout the
        // hover.
        for (int update = 0; update < 3; ++update) EXPECT_EQ(view->dragMove(drag), c.expected);
        EXPECT_EQ(bridge->isOver(), offered);
        view->dragLeave(drag);
        EXPECT_FALSE(bridge->isOver());

        EXPECT_EQ(log.count(enterLine(true, true, true, true, 0, c.actions.copy, c.actions.generic)), 1u);
        // Four answers, one enter and three moves, leave a single log line because the outcome is
        // reported once per entry.
        EXPECT_EQ(log.count(std::string("operation accepted=") + (offered ? "true" : "false")), 1u);
        auto rejected = events(Bridge::kRejectedEvent);
        if (offered) {
            EXPECT_TRUE(rejected.empty());
            // Here the closing over=false comes from the leave, as nothing is dropped.
            ASSERT_EQ(events(Bridge::kDragEvent).size(), 2u);
            EXPECT_EQ(events(Bridge::kDragEvent)[0].detail, Json({{"over", true}}));
            EXPECT_EQ(events(Bridge::kDragEvent)[1].detail, Json({{"over", false}}));
        } else {
            ASSERT_EQ(rejected.size(), 1u);
            EXPECT_EQ(rejected[0].detail, Json({{"reason", "operation_unavailable"}}));
            EXPECT_TRUE(events(Bridge::kDragEvent).empty());
        }

        // A new entry reports again.
        view->dragEnter(drag);
        view->dragLeave(drag);
        // The second entry raises the log count from one to two, and a refused row's events
        // likewise; leaving must therefore clear the once-per-entry state.
        EXPECT_EQ(log.count(std::string("operation accepted=") + (offered ? "true" : "false")), 2u);
        EXPECT_EQ(events(Bridge::kRejectedEvent).size(), offered ? 0u : 2u);
    }
}

TEST_F(FileDropViewTest, OtherDragsStayWithTheWebView) {
    enable();
    // Captured after enabling, so the exact list checked below holds only lines from the drags.
    LogCapture log;
    auto text = SimDrag::of(SimDropPasteboardBuilder().type("text/plain").type("text/html").build());
    view->dragEnter(text);
    view->dragMove(text);
    EXPECT_FALSE(view->drop(text));
    // Enter, move and drop of the text drag together count as one handling by the web view.
    EXPECT_EQ(view->ownDragHandlingCount(), 1);
    // Only the entry line: the bridge neither chooses an operation nor tells the page.
    EXPECT_EQ(fileDropLines(log), std::vector<std::string>{enterLine(false, true, true, true, 0, true, false)});
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(handshakes().empty());

    // A supported drag with the bridge gone: no operation, no drop, nothing logged or sent.
    bridge.reset();
    // The drop view refers to the bridge weakly, so resetting the fixture's pointer leaves it
    // without a delegate. Files are then refused rather than handed to the web view, and the
    // handling count stays at one.
    auto files = SimDrag::of(SimDropPasteboardBuilder().file(source("a.txt", "A")).build());
    EXPECT_EQ(view->dragEnter(files), DragOperation::none);
    EXPECT_EQ(view->dragMove(files), DragOperation::none);
    EXPECT_FALSE(view->drop(files));
    EXPECT_EQ(fileDropLines(log).size(), 1u);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(view->ownDragHandlingCount(), 1);
}

TEST_F(FileDropViewTest, InstallMakesTheViewTheDropDelegate) {
    LogCapture log;
    // The fixture's constructor has already installed a bridge before the capture began, so
    // building again is what puts the install line in the log.
    build();
    EXPECT_EQ(fileDropLines(log), std::vector<std::string>{"installed native-drop=true"});
    EXPECT_EQ(dropView->nativeFileDrop.lock(), bridge);
    enable();
    auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("a.txt", "A")).build());
    // Shows that the link works in practice: a drag entering the platform view reaches the
    // installed bridge and gets its answer.
    EXPECT_EQ(view->dragEnter(drag), DragOperation::copy);
    view->dragLeave(drag);
    EXPECT_EQ(view->ownDragHandlingCount(), 0);
}

}  // namespace
}  // namespace quillstar::test::drop
