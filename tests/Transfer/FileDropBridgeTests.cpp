// The drop bridge's page protocol and the life of its batches: which messages it takes, the
// receiver's generations, the handshake, release, the time-out, page changes, tear-down and its
// log lines. Real files in a store of the test's own; virtual time.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>

#include "Transfer/FileDropTestSupport.h"

namespace quillstar::test::drop {
namespace {

using Bridge = NativeFileDropBridge;

// A batch leaves traces in three places: its folder on disk, the bridge's set of owned ids and the
// store's table of served URLs. The helpers check all three together, because a batch that is gone
// from one and still present in another would be half ended.
class FileDropBridgeTest : public FileDropFixture {
protected:
    // The page descriptors' URLs of a batch's drop event.
    std::vector<std::string> urlsOf(const std::string& batchId) const {
        // Without a drop event the list is empty, and a loop over it checks nothing. Tests that
        // rely on the URLs therefore assert their number first.
        std::vector<std::string> urls;
        if (auto event = dropEvent(batchId))
            for (const auto& file : event->detail["files"]) urls.push_back(file.value("url", ""));
        return urls;
    }
    // A batch has ended in the store: no folder, none of its files served.
    void expectEnded(const std::string& batchId, const std::vector<std::string>& urls) const {
        EXPECT_FALSE(exists(batchFolder(batchId))) << batchId;
        EXPECT_FALSE(bridge->ownedBatchIDs().contains(batchId)) << batchId;
        for (const auto& url : urls) EXPECT_FALSE(store->lookup(url)) << url;
    }
    // Batches whose drop event hasn't gone out have no URLs known to the test. For them callers
    // pass an empty list, and the check covers just the folder and the ownership.
    void expectHeld(const std::string& batchId, const std::vector<std::string>& urls) const {
        EXPECT_TRUE(exists(batchFolder(batchId))) << batchId;
        EXPECT_TRUE(bridge->ownedBatchIDs().contains(batchId)) << batchId;
        for (const auto& url : urls) EXPECT_TRUE(store->lookup(url)) << url;
    }
    std::vector<PageEvent> cancelEvents() const { return events(Bridge::kCancelEvent); }
};

TEST(FileDropOrigin, SameOriginTable) {
    const std::string entry = kEntryURL;
    struct Case {
        std::optional<std::string> url;
        std::string entry;
        bool expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:49372/index.html", entry, true},
        {"http://127.0.0.1:49372/", entry, true},
        {"http://127.0.0.1:49372/index.html?x=1#top", entry, true},
        {"http://127.0.0.1:49372/?x=1", entry, true},
        {"http://127.0.0.1:49372/other.html", entry, false},
        {"http://127.0.0.1:49372/index.html/", entry, false},
        {"http://127.0.0.1:49372", entry, false},
        {"http://127.0.0.1:49373/index.html", entry, false},
        {"http://127.0.0.1/index.html", entry, false},
        {"http://localhost:49372/index.html", entry, false},
        {"https://127.0.0.1:49372/index.html", entry, false},
        {"about:blank", entry, false},
        {"", entry, false},
        {std::nullopt, entry, false},
        // Without a port on both sides the ports are equal; the entry itself must be loopback http.
        {"http://127.0.0.1/index.html", "http://127.0.0.1/index.html", true},
        {"http://127.0.0.1:80/index.html", "http://127.0.0.1/index.html", false},
        {"https://127.0.0.1:49372/", "https://127.0.0.1:49372/", false},
        {"http://localhost:49372/", "http://localhost:49372/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bridge::isSameOrigin(c.url, c.entry), c.expected) << c.url.value_or("(none)") << " vs " << c.entry;
}

TEST_F(FileDropBridgeTest, MessagesFailingACheckAreDroppedSilently) {
    struct Case {
        std::string name;
        Json body;
        Sender sender;
    };
    // Each sender departs from the valid page in a single property, so a case can fail only by the
    // check it is meant for.
    Sender subframe;
    subframe.mainFrame = false;
    Sender otherPort;
    otherPort.port = 49373;
    Sender defaultPort;  // the scheme's default port: 80, not the page's
    defaultPort.port = 0;
    Sender otherHost;
    otherHost.host = "localhost";
    Sender otherScheme;
    otherScheme.scheme = "https";
    // The origin stays right here while the frame's address is wrong. The bridge has to look at
    // both, since the origin carries no path.
    Sender otherPath;
    otherPath.frameURL = "http://127.0.0.1:49372/other.html";
    Sender otherFramePort;
    otherFramePort.frameURL = "http://127.0.0.1:49373/index.html";
    // From a proper sender this message would switch the receiver on, so in the sender cases the
    // sender alone is the reason for the refusal.
    const Json on = setEnabledBody(1);
    const Case cases[] = {
        {"subframe", on, subframe},
        {"other port", on, otherPort},
        {"default port", on, defaultPort},
        {"other host", on, otherHost},
        {"other scheme", on, otherScheme},
        {"frame URL of another path", on, otherPath},
        {"frame URL of another port", on, otherFramePort},
        {"string body", Json("setEnabled"), {}},
        {"array body", Json::array({on}), {}},
        {"numeric action", Json({{"action", 1}, {"generation", 1}, {"enabled", true}}), {}},
        {"no action", Json({{"generation", 1}, {"enabled", true}}), {}},
        {"generation -1", setEnabledBody(-1), {}},
        {"generation 1.5", Json({{"action", "setEnabled"}, {"generation", 1.5}, {"enabled", true}}), {}},
        {"generation \"1\"", Json({{"action", "setEnabled"}, {"generation", "1"}, {"enabled", true}}), {}},
        {"generation true", Json({{"action", "setEnabled"}, {"generation", true}, {"enabled", true}}), {}},
        {"generation missing", Json({{"action", "setEnabled"}, {"enabled", true}}), {}},
        {"diagnostic from a subframe", Json({{"action", "diagnostic"}, {"event", "init"}}), subframe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Posting succeeds because the handler did receive the message. The refusal shows only in
        // what stays unchanged: no receiver state, no log line and no script run in the page.
        EXPECT_TRUE(post(c.body, c.sender));
        EXPECT_FALSE(bridge->enabled());
        EXPECT_FALSE(bridge->recipientGeneration());
        EXPECT_TRUE(fileDropLines(log).empty());
        EXPECT_TRUE(view->scripts().empty());
    }

    // The view showing another page refuses what the page itself sends.
    view->setURL("http://127.0.0.1:49372/other.html");
    {
        LogCapture log;
        // The sender is valid by default, so it is the view's current address that makes the
        // difference. The bridge compares that as well as what the message says about its frame.
        post(on);
        EXPECT_FALSE(bridge->enabled());
        EXPECT_TRUE(fileDropLines(log).empty());
    }

    // The same message from the page itself, from its root and at its largest generation.
    view->setURL("http://127.0.0.1:49372/");
    Sender root;
    root.frameURL = "http://127.0.0.1:49372/?from=root";
    LogCapture log;
    // The largest 64-bit value, 9223372036854775807, has no exact double. Getting it back
    // unchanged shows that the generation is read as an integer and not by way of floating point.
    post(setEnabledBody(std::numeric_limits<std::int64_t>::max()), root);
    EXPECT_TRUE(bridge->enabled());
    EXPECT_EQ(bridge->recipientGeneration(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fileDropLines(log), std::vector<std::string>{"receiver enabled=true recipient=true"});
}

TEST_F(FileDropBridgeTest, ReceiverGenerationsEndOwnedBatchesWithACancelEvent) {
    LogCapture log;
    enable(1);
    const auto dispatched = dropAndSettle({source("a.txt", "A"), source("b.txt", "B")});
    ASSERT_TRUE(dropEvent(dispatched));
    const auto dispatchedURLs = urlsOf(dispatched);
    ASSERT_EQ(dispatchedURLs.size(), 2u);
    // From here script answers are held back, so the next batch is staged but stays stuck in its
    // handshake. That gives one batch already dispatched and one still waiting.
    view->holdEvaluations(true);
    const auto waiting = dropAndSettle({source("c.txt", "C")});
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(bridge->waitingBatchCount(), 1u);

    // The same generation again, switched on: nothing ends.
    enable(1);
    EXPECT_TRUE(cancelEvents().empty());
    expectHeld(dispatched, dispatchedURLs);
    // This batch has had no drop event, so there are no URLs to check.
    expectHeld(waiting, {});
    // The repeated message is logged again although it changes nothing.
    EXPECT_EQ(log.count("receiver enabled=true recipient=true"), 2u);

    // A new generation: every owned batch, dispatched or not, ends with an event without reason.
    enable(2);
    auto cancelled = cancelEvents();
    ASSERT_EQ(cancelled.size(), 2u);
    // A set, because the order in which the batches end isn't part of the contract.
    std::set<std::string> ids;
    for (const auto& event : cancelled) {
        // A single field, the batch id. A time-out would add a reason next to it.
        EXPECT_EQ(event.detail.size(), 1u) << event;
        ids.insert(event.detail.value("batchId", ""));
    }
    EXPECT_EQ(ids, (std::set<std::string>{dispatched, waiting}));
    expectEnded(dispatched, dispatchedURLs);
    expectEnded(waiting, {});
    EXPECT_EQ(log.count("cancel timeout=false notify=true"), 2u);
    EXPECT_EQ(bridge->recipientGeneration(), 2);
    EXPECT_TRUE(bridge->enabled());

    // The handshake of the ended batch comes back true: too late, nothing goes out.
    ASSERT_EQ(view->heldEvaluationCount(), 1u);
    // The two cancel events sent meanwhile aren't among the held evaluations, so index 0 is still
    // the handshake of the ended batch.
    view->answerHeldEvaluation(0, ScriptResult::success(true));
    settle();
    EXPECT_FALSE(dropEvent(waiting));
    EXPECT_EQ(log.count("handshake accepted=true"), 1u);  // the first batch's only
}

TEST_F(FileDropBridgeTest, SwitchingOffWhileHoveringClearsTheDragAndEndsBatches) {
    enable(5);
    const auto first = dropAndSettle({source("a.txt", "A")});
    const auto urls = urlsOf(first);
    ASSERT_EQ(urls.size(), 1u);
    auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("b.txt", "B")).build());
    EXPECT_EQ(view->dragEnter(drag), DragOperation::copy);
    ASSERT_TRUE(bridge->isOver());
    // Events pile up over the life of the view. Remembering the count lets the test cut off
    // everything from before the switch and check the exact order of what follows.
    const auto before = events().size();

    // The generation is the same as before, so it is the switching off itself that ends the
    // batches here.
    post(setEnabledBody(5, false));
    auto after = events();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    // The page first hears that nothing hovers any more and then that its batch is gone.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, Bridge::kDragEvent);
    EXPECT_EQ(after[0].detail, Json({{"over", false}}));
    EXPECT_EQ(after[1].name, Bridge::kCancelEvent);
    EXPECT_EQ(after[1].detail, Json({{"batchId", first}}));
    expectEnded(first, urls);
    EXPECT_FALSE(bridge->isOver());
    EXPECT_FALSE(bridge->enabled());
    // The generation survives being switched off, unlike after a page change, which clears it.
    EXPECT_EQ(bridge->recipientGeneration(), 5);
    // The drag goes on over a switched-off receiver.
    EXPECT_EQ(view->dragMove(drag), DragOperation::none);
    EXPECT_FALSE(view->drop(drag));
    // The drag was accepted when it entered, so the refusal is decided anew from the receiver's
    // state at the time of the drop.
    EXPECT_EQ(events(Bridge::kRejectedEvent).back().detail, Json({{"reason", "receiver_disabled"}}));
}

TEST_F(FileDropBridgeTest, AcceptedHandshakeSendsDescriptorsTheServerServes) {
    LogCapture log;
    enable(7);
    const std::string bytesA = "first file\n";
    // A larger second file of one repeated byte, so a shortened copy shows both in the reported
    // size and in the fetched bytes.
    const std::string bytesB(200'000, 'b');
    const auto id = dropAndSettle({source("a.txt", bytesA), source("sub/b.bin", bytesB)});
    ASSERT_EQ(handshakes().size(), 1u);
    EXPECT_EQ(handshakes()[0].generation, 7);
    EXPECT_TRUE(store->isUuidText(id));

    auto event = dropEvent(id);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->detail["errors"], Json::array());
    ASSERT_EQ(event->detail["files"].size(), 2u);
    EXPECT_EQ(event->detail["files"][0].value("name", ""), "a.txt");
    // The page gets the last part of the path and learns nothing of the folder the file came from.
    EXPECT_EQ(event->detail["files"][1].value("name", ""), "b.bin");
    EXPECT_EQ(event->detail["files"][1].value("size", 0), 200'000);
    // Reads the files back through the URLs in the event, which checks that the descriptors lead
    // to the staged bytes and in the right order.
    EXPECT_EQ(fetch(event->detail["files"][0].value("url", "")), bytesA);
    EXPECT_EQ(fetch(event->detail["files"][1].value("url", "")), bytesB);

    // One "prepared" line for each file, counting up to the expected two, and a single dispatch
    // once both are there.
    for (const char* line : {"inputs count=2 expected=2 overflow=false", "handshake accepted=true",
                             "prepared success=true received=1 expected=2", "prepared success=true received=2 expected=2",
                             "dispatch files=2 errors=0"})
        EXPECT_EQ(log.count(line), 1u) << line;
    // After dispatch the batch no longer waits but is still owned: its files must stay available
    // until the page has read and released them.
    EXPECT_EQ(bridge->waitingBatchCount(), 0u);
    EXPECT_TRUE(bridge->ownedBatchIDs().contains(id));
}

TEST_F(FileDropBridgeTest, AnyOtherHandshakeAnswerRefusesTheBatchWithoutACancelEvent) {
    struct Case {
        std::string name;
        ScriptResult answer;
        bool failed;  // the evaluation itself failed
    };
    // Only the Boolean true accepts. Values that JavaScript would treat as true, such as 1, the
    // text "true" or an object, are refused like false and null.
    const Case cases[] = {
        {"false (a page without the global)", ScriptResult::success(false), false},
        {"1", ScriptResult::success(1), false},
        {"\"true\"", ScriptResult::success("true"), false},
        {"null", ScriptResult::success(nullptr), false},
        {"an object", ScriptResult::success(Json({{"ok", true}})), false},
        {"evaluation error", ScriptResult::failure("ReferenceError: begin is not a function"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bridge and view for each case, because the event counts below would otherwise
        // include those of earlier cases.
        build();
        enable();
        LogCapture log;
        view->setEvaluationResult(c.answer);
        const auto id = dropAndSettle({source("a.txt", "A")});
        ASSERT_FALSE(id.empty());
        auto rejected = events(Bridge::kRejectedEvent);
        ASSERT_EQ(rejected.size(), 1u);
        // The page is told by the rejection alone. A cancel event would name a batch it never
        // accepted.
        EXPECT_EQ(rejected[0].detail, Json({{"reason", "handshake"}}));
        EXPECT_TRUE(cancelEvents().empty());
        EXPECT_TRUE(events(Bridge::kDropEvent).empty());
        expectEnded(id, {});
        EXPECT_EQ(bridge->waitingBatchCount(), 0u);
        EXPECT_EQ(log.count("handshake accepted=false"), 1u);
        EXPECT_EQ(log.count("cancel timeout=false notify=false"), 1u);
        // Only a failed evaluation adds an error line. An answer other than true is an ordinary
        // refusal and isn't logged as an error.
        EXPECT_EQ(log.count("error stage=handshake domain=other code=0"), c.failed ? 1u : 0u);
        // A late staging outcome or time-out finds nothing.
        loop.advance(Bridge::kBatchTimeoutSeconds + 1);
        EXPECT_TRUE(cancelEvents().empty());
    }

    // A drag that was already refused once since it entered gets no second rejection.
    build();
    view->setEvaluationResult(ScriptResult::success(false));
    auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("a.txt", "A")).build());
    // Entering while the receiver is off sends the one rejection this drag may cause. The later
    // handshake refusal must then stay quiet, which is why the reason found at the end is still
    // "receiver_disabled".
    EXPECT_EQ(view->dragEnter(drag), DragOperation::none);  // still switched off
    enable();
    EXPECT_EQ(view->dragMove(drag), DragOperation::copy);
    // The drop is taken at this point because the handshake is answered later; its refusal can no
    // longer change what the drag source was told.
    EXPECT_TRUE(view->drop(drag));
    settle();
    auto rejected = events(Bridge::kRejectedEvent);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].detail, Json({{"reason", "receiver_disabled"}}));
    EXPECT_TRUE(bridge->ownedBatchIDs().empty());
}

TEST_F(FileDropBridgeTest, ADropWithNothingToReadIsRefusedAsEmpty) {
    struct Case {
        std::string name;
        std::shared_ptr<const DropPasteboard> pasteboard;
    };
    // Both pasteboards look like file drops by their types, so the hover is accepted, and only
    // reading them shows that there is no usable path. In the second, "b" and "c/d" are relative
    // and are left out.
    const Case cases[] = {
        // A link dragged from a browser offers the file-list type without a local file.
        {"a file list without files", SimDropPasteboardBuilder().type(DropPasteboard::kFileListType).build()},
        {"legacy names without an absolute path", SimDropPasteboardBuilder().legacyFileNames({"b", "c/d"}).build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        enable();
        LogCapture log;
        // Refused within the drop call itself, since the inputs are counted before any handshake
        // starts.
        EXPECT_FALSE(dropPasteboard(c.pasteboard));
        settle();
        auto rejected = events(Bridge::kRejectedEvent);
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].detail, Json({{"reason", "empty"}}));
        EXPECT_EQ(events(Bridge::kDragEvent).back().detail, Json({{"over", false}}));
        EXPECT_FALSE(bridge->isOver());
        // The accepted "prepare" comes before the count of zero: types are judged first and
        // contents only at the drop.
        for (const char* line : {"prepare accepted=true", "inputs count=0 expected=0 overflow=false",
                                 "rejected reason=empty"})
            EXPECT_EQ(log.count(line), 1u) << line;
        EXPECT_TRUE(handshakes().empty());
        EXPECT_TRUE(bridge->ownedBatchIDs().empty());
        EXPECT_EQ(bridge->waitingBatchCount(), 0u);
        // No batch folder may remain, not even an empty one.
        EXPECT_TRUE(std::filesystem::is_empty(store->directory()));
    }
}

TEST_F(FileDropBridgeTest, AFailedDropEventEndsTheBatchSilently) {
    LogCapture log;
    enable();
    view->holdEvaluations(true);
    const auto id = dropAndSettle({source("a.txt", "A")});
    // The file is already staged, so the handshake answer is all that the batch waits for.
    ASSERT_EQ(view->heldEvaluationCount(), 1u);
    view->answerHeldEvaluation(0, ScriptResult::success(true));  // the handshake
    // No loop run is needed in between: answering the handshake sends the drop event straight
    // away.
    ASSERT_TRUE(dropEvent(id));
    const auto urls = urlsOf(id);
    // The answered handshake left the list, and the drop event's own evaluation took its place at
    // index 0.
    ASSERT_EQ(view->heldEvaluationCount(), 1u);
    expectHeld(id, urls);
    // The batch was held until this answer. A failed evaluation means that the page may not have
    // received the URLs and so might not release them; the bridge ends the batch itself, and
    // without an event, as the page has just failed to take one.
    view->answerHeldEvaluation(0, ScriptResult::failure("page gone"));  // the drop event
    expectEnded(id, urls);
    EXPECT_TRUE(cancelEvents().empty());
    EXPECT_EQ(log.count("error stage=dispatch domain=other code=0"), 1u);
    EXPECT_EQ(log.count("cancel timeout=false notify=false"), 1u);
}

TEST_F(FileDropBridgeTest, ReleaseEndsABatchOnlyWhenEveryURLIsItsOwn) {
    enable();
    const auto a = dropAndSettle({source("a1.txt", "1"), source("a2.txt", "2")});
    const auto b = dropAndSettle({source("b1.txt", "3")});
    const auto aURLs = urlsOf(a);
    const auto bURLs = urlsOf(b);
    ASSERT_EQ(aURLs.size(), 2u);
    ASSERT_EQ(bURLs.size(), 1u);
    // Released URLs are paths that begin with this prefix. Two cases below leave it out or put a
    // host in front of it.
    const std::string prefix(NativePasteFileStore::kPastePrefix);

    struct Case {
        std::string name;
        Json body;
    };
    // One bad entry refuses the whole release, even next to a URL that does belong to the batch.
    // The first case holds just the batch's own URLs, repeated to six, so there it is the length
    // of the list that is refused.
    const Case refused[] = {
        {"six URLs", releaseBody(a, {aURLs[0], aURLs[1], aURLs[0], aURLs[1], aURLs[0], aURLs[1]})},
        {"another batch's URL", releaseBody(a, {aURLs[0], bURLs[0]})},
        {"an unknown batch", releaseBody("00000000-0000-4000-8000-000000000000", {})},
        {"without the prefix", releaseBody(a, {aURLs[0].substr(prefix.size())})},
        {"an unknown token", releaseBody(a, {prefix + "00000000-0000-4000-8000-000000000000"})},
        {"a full URL", releaseBody(a, {"http://127.0.0.1:49372" + aURLs[0]})},
        {"a URL that is not text", Json({{"action", "release"}, {"batchId", a}, {"urls", {aURLs[0], 1}}})},
        {"urls not a list", Json({{"action", "release"}, {"batchId", a}, {"urls", aURLs[0]}})},
        {"batchId not text", Json({{"action", "release"}, {"batchId", 1}, {"urls", Json::array()}})},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        post(c.body);
        // Both batches are checked after every refusal, as a message naming one could wrongly end
        // the other, above all where their URLs are mixed.
        expectHeld(a, aURLs);
        expectHeld(b, bURLs);
    }

    // Naming one of the two URLs is enough to end the whole batch; files aren't released one by
    // one.
    post(releaseBody(a, {aURLs[1]}));
    expectEnded(a, aURLs);
    expectHeld(b, bURLs);
    // An empty list is valid too: with no URL to contradict it, the batch id alone decides.
    post(releaseBody(b, {}));
    expectEnded(b, bURLs);
    EXPECT_TRUE(cancelEvents().empty());
    // Released twice: nothing more.
    LogCapture log;
    post(releaseBody(b, {}));
    // The batch is already unknown, so a repeated release isn't even logged.
    EXPECT_TRUE(fileDropLines(log).empty());
}

TEST_F(FileDropBridgeTest, ThePageCancelsABatchWithoutAnEvent) {
    enable();
    view->holdEvaluations(true);
    const auto id = dropAndSettle({source("a.txt", "A")});
    // Sent while the handshake is unanswered, so the page can give up a batch before it has
    // accepted it. It asked for this itself and needs no event about it.
    post(cancelBody(id));
    expectEnded(id, {});
    EXPECT_EQ(bridge->waitingBatchCount(), 0u);
    EXPECT_TRUE(cancelEvents().empty());
    // Its handshake answer and time-out come to nothing.
    view->answerHeldEvaluation(0, ScriptResult::success(true));
    // Runs past the batch's deadline to show that its timer has no effect once it is cancelled.
    loop.advance(Bridge::kBatchTimeoutSeconds);
    settle();
    EXPECT_TRUE(events(Bridge::kDropEvent).empty());
    EXPECT_TRUE(cancelEvents().empty());
}

TEST_F(FileDropBridgeTest, ABatchNotCompleteAfter120SecondsTimesOut) {
    LogCapture log;
    enable();
    // A promised file that isn't delivered keeps the batch incomplete: one of two inputs is ready,
    // and the drop event waits for both.
    auto promise = std::make_shared<SimFilePromise>(std::vector<std::string>{"public.data"});
    EXPECT_TRUE(dropPasteboard(SimDropPasteboardBuilder().file(source("a.txt", "A")).promise(promise).build()));
    settle();
    const auto id = lastBatchId();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(log.count("prepared success=true received=1 expected=2"), 1u);

    // Virtual time, so nothing is really waited for. One second before the limit the batch must be
    // untouched, and the next second has to end it.
    loop.advance(Bridge::kBatchTimeoutSeconds - 1);
    EXPECT_TRUE(cancelEvents().empty());
    EXPECT_TRUE(exists(batchFolder(id)));
    loop.advance(1);
    auto cancelled = cancelEvents();
    ASSERT_EQ(cancelled.size(), 1u);
    // Here the event does carry a reason, so the page can tell a time-out from a change of
    // receiver.
    EXPECT_EQ(cancelled[0].detail, Json({{"batchId", id}, {"reason", "timeout"}}));
    expectEnded(id, {});
    EXPECT_EQ(log.count("cancel timeout=true notify=true"), 1u);

    // The promise delivers after all: dropped.
    if (promise->requestedDestination()) {
        // Written among the test's own sources, because the batch folder the promise was meant for
        // no longer exists. It is guarded by the requested destination, as there is nothing to
        // deliver unless the bridge asked for the file.
        promise->deliver(sources.write("late/b.txt", "B"));
        settle();
    }
    EXPECT_TRUE(events(Bridge::kDropEvent).empty());

    // A dispatched batch has no time-out: it lives until the page lets it go.
    const auto kept = dropAndSettle({source("c.txt", "C")});
    ASSERT_TRUE(dropEvent(kept));
    // Ten times the limit, to show that dispatching really took the timer away and didn't merely
    // extend it.
    loop.advance(10 * Bridge::kBatchTimeoutSeconds);
    expectHeld(kept, urlsOf(kept));
    // Still just the one from the batch that timed out.
    EXPECT_EQ(cancelEvents().size(), 1u);
}

TEST_F(FileDropBridgeTest, APageChangeEndsEveryBatchSilently) {
    LogCapture log;
    enable(3);
    const auto dispatched = dropAndSettle({source("a.txt", "A")});
    const auto urls = urlsOf(dispatched);
    // The undelivered promise keeps the second batch waiting, so the page change meets one
    // dispatched batch, one incomplete batch and a hovering drag at once.
    auto promise = std::make_shared<SimFilePromise>(std::vector<std::string>{"public.data"});
    EXPECT_TRUE(dropPasteboard(SimDropPasteboardBuilder().promise(promise).build()));
    settle();
    const auto waiting = lastBatchId();
    ASSERT_NE(waiting, dispatched);
    auto drag = SimDrag::of(SimDropPasteboardBuilder().file(source("b.txt", "B")).build());
    view->dragEnter(drag);
    ASSERT_TRUE(bridge->isOver());
    // The bridge's own counter, separate from the generation that the page sends. It goes up by
    // one with a page change, while the page's value is cleared.
    const auto generation = bridge->generation();
    const auto before = events().size();

    bridge->pageDidChange();
    EXPECT_EQ(log.count("page-changed cancelled=2"), 1u);
    EXPECT_EQ(bridge->generation(), generation + 1);
    EXPECT_FALSE(bridge->enabled());
    EXPECT_FALSE(bridge->recipientGeneration());
    EXPECT_FALSE(bridge->isOver());
    expectEnded(dispatched, urls);
    expectEnded(waiting, {});
    // Both batches end without notice to the page: the document that knew their ids is the one
    // being replaced.
    EXPECT_EQ(log.count("cancel timeout=false notify=false"), 2u);
    // Only the drag's end reaches the page, which still shows the entry URL.
    ASSERT_EQ(events().size(), before + 1);
    EXPECT_EQ(events().back().detail, Json({{"over", false}}));

    // A late outcome is dropped; the new page switching on does not revive anything.
    if (promise->requestedDestination()) promise->deliver(*promise->requestedDestination() / "late.txt");
    // Uses the same number as the old page did. That must not connect the new page with batches
    // from before the change.
    enable(3);
    settle();
    // The count covers the whole test, so the single event is the one sent before the page change.
    EXPECT_EQ(events(Bridge::kDropEvent).size(), 1u);
    EXPECT_TRUE(dropEvent(dispatched));
    EXPECT_TRUE(cancelEvents().empty());
    // The second batch expected one file as well, so a late delivery that was still processed
    // would add a second line with the same text.
    EXPECT_EQ(log.count("prepared success=true received=1 expected=1"), 1u);  // the first batch's only
}

TEST_F(FileDropBridgeTest, TearDownEndsEveryBatchAndTellsThePageNothing) {
    enable();
    const auto dispatched = dropAndSettle({source("a.txt", "A")});
    const auto urls = urlsOf(dispatched);
    auto promise = std::make_shared<SimFilePromise>(std::vector<std::string>{"public.data"});
    dropPasteboard(SimDropPasteboardBuilder().promise(promise).build());
    settle();
    const auto waiting = lastBatchId();
    // The number of scripts run so far. Comparing it at the end catches anything sent to the page,
    // of whatever kind.
    const auto scripts = view->scripts().size();
    ASSERT_TRUE(exists(batchFolder(waiting)));

    // The fixture holds the owning reference, so this destroys the bridge. From here on the checks
    // go to the disk and the store directly, as the shared helper would ask the bridge that is
    // gone.
    bridge.reset();
    EXPECT_FALSE(exists(batchFolder(dispatched)));
    EXPECT_FALSE(exists(batchFolder(waiting)));
    for (const auto& url : urls) EXPECT_FALSE(store->lookup(url));
    // The view refers to the bridge weakly. Expiry proves that nothing else, such as a pending
    // promise or timer, keeps it alive.
    EXPECT_TRUE(dropView->nativeFileDrop.expired());
    // Passes the deadline of the waiting batch, whose timer must do nothing now that its bridge is
    // destroyed.
    loop.advance(Bridge::kBatchTimeoutSeconds + 1);
    EXPECT_EQ(view->scripts().size(), scripts);
}

TEST_F(FileDropBridgeTest, DiagnosticMessagesBecomeOneLine) {
    struct Case {
        std::string name;
        Json body;
        std::optional<std::string> line;
    };
    // The flags as they read when the message leaves them out or gives them another type.
    const std::string zero = " enabled=false mac=false native=false";
    // Message values are fitted to fixed bounds before they reach the log. Counts are limited to 0
    // through 5, so 9 becomes 5 and -4 becomes 0, while fractions and text count as 0. A reason
    // outside the list becomes "unknown", and flags that aren't Booleans become false. The event
    // name has no such fallback: without a known one there is no line.
    const Case cases[] = {
        {"the page's example",
         {{"event", "upload_start"}, {"reason", "offline"}, {"count", 9}, {"success", true}},
         "h5 event=upload_start enabled=false mac=false native=false reason=offline count=5 success=true"},
        {"every flag",
         {{"event", "init"}, {"enabled", true}, {"mac", true}, {"native", true}, {"count", 3}, {"reason", "none"}},
         "h5 event=init enabled=true mac=true native=true reason=none count=3 success=false"},
        {"a reason outside the list", {{"event", "rejected"}, {"reason", "busy"}},
         "h5 event=rejected" + zero + " reason=unknown count=0 success=false"},
        {"a reason that is not text", {{"event", "read"}, {"reason", 1}},
         "h5 event=read" + zero + " reason=unknown count=0 success=false"},
        {"a negative count", {{"event", "deliver"}, {"count", -4}, {"reason", "no_device"}},
         "h5 event=deliver" + zero + " reason=no_device count=0 success=false"},
        {"a fractional count", {{"event", "dom_drop"}, {"count", 2.5}},
         "h5 event=dom_drop" + zero + " reason=unknown count=0 success=false"},
        {"a count in text", {{"event", "begin"}, {"count", "3"}},
         "h5 event=begin" + zero + " reason=unknown count=0 success=false"},
        {"flags that are not Booleans", {{"event", "upload_end"}, {"success", "true"}, {"enabled", 1}},
         "h5 event=upload_end" + zero + " reason=unknown count=0 success=false"},
        {"an unknown event", {{"event", "explode"}, {"reason", "offline"}}, std::nullopt},
        {"an event that is not text", {{"event", 1}}, std::nullopt},
        {"no event", {{"reason", "offline"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The formatter is checked directly first and then through a posted message, which shows
        // that the bridge logs exactly that text and nothing more.
        EXPECT_EQ(Bridge::diagnosticLine(c.body), c.line);
        LogCapture log;
        Json body = c.body;
        body["action"] = "diagnostic";
        // The receiver was never switched on in this test; diagnostics are taken regardless.
        post(body);
        EXPECT_EQ(fileDropLines(log), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
        for (const auto& line : log.lines()) EXPECT_EQ(line.level, LogLevel::Info);
        EXPECT_TRUE(view->scripts().empty());
    }
}

// The logged stage is the caller's word, followed by an underscore and the inner stage if the
// error has one: "file" with a failed source open gives "file_source_open". A drop-file failure is
// unwrapped first, so "image" around a failed destination mode gives "image_destination_mode".
// Without an inner stage the caller's word stands alone. Domain and code come from the underlying
// error.
TEST(FileDropLog, FailureLines) {
    LogCapture log;
    Logger logger("cn.ostrovan.app", Bridge::kLogCategory);
    Bridge::logFailure(logger, "file", NativeFileStageError(NativeFileStage::sourceOpen, NativeFileError::posix(EACCES)));
    Bridge::logFailure(logger, "file",
                       NativePasteFileStore::DropFileFailure(NativeFileError::cocoa(NativeFileError::kNoPermission)));
    Bridge::logFailure(logger, "image",
                       NativePasteFileStore::DropFileFailure(
                           NativeFileStageError(NativeFileStage::destinationMode, NativeFileError::posix(EPERM))));
    Bridge::logFailure(logger, "destination", NativeFileError::posix(ENOENT));
    Bridge::logFailure(logger, "promise", NativeFileError::cocoa(NativeFileError::kUserCancelled));
    // A failed script evaluation brings no system error with it, so it is logged with the domain
    // "other" and code 0.
    Bridge::logEvaluationFailure(logger, "dispatch");
    std::vector<std::string> messages;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, LogLevel::Error);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "error stage=file_source_open domain=NSPOSIXErrorDomain code=13",
                            "error stage=file domain=NSCocoaErrorDomain code=257",
                            "error stage=image_destination_mode domain=NSPOSIXErrorDomain code=1",
                            "error stage=destination domain=NSPOSIXErrorDomain code=2",
                            "error stage=promise domain=NSCocoaErrorDomain code=3072",
                            "error stage=dispatch domain=other code=0",
                        }));
}

TEST(FileDropScripts, HandshakeAndEventTexts) {
    // The id goes in as a JSON string, so its quotation mark is escaped and can't end the argument
    // early. The double negation turns a missing global into false, which the bridge reads as a
    // refusal instead of a script error.
    EXPECT_EQ(Bridge::handshakeScript("0A1B-\"x", 12),
              "!!(window.__fernhillFileDrop && window.__fernhillFileDrop.begin(\"0A1B-\\\"x\",12))");
    // The detail is placed in the script as JSON, which is also valid as a JavaScript object.
    EXPECT_EQ(Bridge::pageEventScript(Bridge::kDragEvent, {{"over", true}}),
              "window.dispatchEvent(new CustomEvent(\"fernhill-native-file-drag\",{detail:{\"over\":true}}));");
    // A line separator inside a name would end the script's line in older engines.
    auto script = Bridge::pageEventScript(Bridge::kDropEvent, {{"errors", {"a\u2028b"}}});
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    // Reading the script back shows that the separator was escaped and not removed: the page still
    // gets the name with the character in it.
    auto parsed = pageEvents({script});
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].detail["errors"][0], "a\u2028b");
}

}  // namespace
}  // namespace quillstar::test::drop
