// The printer bridge's gate: which messages it takes, the table of pending requests and the
// order of access-code requests.

#include <gtest/gtest.h>

#include "Printer/PrinterLanTestSupport.h"

namespace quillstar::test::printer {
namespace {

using Replies = std::vector<Reply>;
using Ids = std::vector<std::string>;

// Works on bytes, so a piece of several bytes stays whole in each copy. Zero or negative times
// give an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Replies are compared with this as a whole, so a key added to or dropped from the capabilities
// answer fails the tests until it is changed here too.
const Json kCapabilities = {
    {"version", 1}, {"elegooCc2", true}, {"elegooCc2UploadSession", true}, {"elegooCc2AccessCodeStore", true}};

// Adds nothing to the shared fixture; it only gives the gate's tests a suite name of their own.
class PrinterLanGateTest : public PrinterLanFixture {};

TEST_F(PrinterLanGateTest, MessagesFailingACheckAreDroppedWithoutAReply) {
    // The limit is counted in bytes. The character takes three bytes in UTF-8, so 42 of them and
    // "ab" make 3 * 42 + 2 = 128, and one more letter is too long. A limit on characters would let
    // both through.
    const std::string id128 = repeat("打", 42) + "ab";
    ASSERT_EQ(id128.size(), 128u);
    // Builds a message that is valid apart from the id it is given, so each case below fails for
    // one reason only.
    auto open = [&](Json id) {
        return Json{{"id", std::move(id)}, {"action", "open"}, {"accountUuid", account}, {"host", "192.168.1.20"}};
    };
    Json noAction = open("r1");
    noAction.erase("action");
    Json numericAction = open("r1");
    numericAction["action"] = 1;
    Json noId = open("r1");
    noId.erase("id");
    // A default Sender passes the gate. Each variant changes a single field, so a dropped message
    // points to the check on that field.
    Sender subframe;
    subframe.mainFrame = false;
    Sender otherScheme;
    otherScheme.scheme = "https";
    Sender otherHost;
    otherHost.host = "localhost";
    Sender otherPort;
    otherPort.port = kEntryPort + 1;
    Sender defaultPort;
    defaultPort.port = 0;
    struct Case {
        std::string name;
        Json body;
        Sender sender;
    };
    const Case cases[] = {
        {"id of 129 bytes", open(id128 + "c"), {}},
        {"empty id", open(""), {}},
        {"numeric id", open(7), {}},
        {"no id", noId, {}},
        {"string body", Json("open"), {}},
        {"array body", Json::array({open("r1")}), {}},
        {"null body", Json(nullptr), {}},
        {"no action", noAction, {}},
        {"numeric action", numericAction, {}},
        {"subframe", open("r1"), subframe},
        {"other scheme", open("r1"), otherScheme},
        {"other host", open("r1"), otherHost},
        {"other port", open("r1"), otherPort},
        {"no port", open("r1"), defaultPort},
    };
    // Held reads keep an accepted "open" pending, so a slip shows in both checks.
    view->holdEvaluations(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(post(c.body, c.sender));
        // No script at all means that the bridge neither read the page nor sent it a reply, not
        // even a refusal.
        EXPECT_TRUE(view->scripts().empty());
        EXPECT_TRUE(bridge->pendingRequests().empty());
    }

    // The page itself, while the view shows another origin.
    for (const char* shown : {"http://127.0.0.1:49373/index.html", "https://127.0.0.1:49372/index.html",
                              "http://localhost:49372/index.html", "http://127.0.0.1/index.html", "about:blank", ""}) {
        SCOPED_TRACE(shown);
        // The message and its sender stay valid here. The address the view shows is checked as
        // well, and it alone causes the drop.
        view->setURL(shown);
        post(open("r1"));
        EXPECT_TRUE(view->scripts().empty());
        EXPECT_TRUE(bridge->pendingRequests().empty());
    }

    // The longest id, from another page of the same origin, is taken.
    view->holdEvaluations(false);
    // Path and query differ from the entry page, while scheme, host and port are the same; only
    // those three decide.
    view->setURL("http://127.0.0.1:49372/printers/list.html?tab=2");
    post({{"id", id128}, {"action", "capabilities"}});
    EXPECT_EQ(replies(), (Replies{{id128, true, kCapabilities}}));
    EXPECT_TRUE(bridge->pendingRequests().empty());
}

TEST_F(PrinterLanGateTest, AnEntryWithoutAPortOrNoAttachTakesNothing) {
    // The entry address, the shown page and the sender's frame all agree, and still nothing is
    // taken: without an explicit port the bridge does not fall back on 80, whichever of the two
    // ports the sender reports.
    build("http://127.0.0.1/index.html");
    view->setURL("http://127.0.0.1/index.html");
    for (int port : {0, 80}) {
        Sender sender;
        sender.port = port;
        sender.frameURL = "http://127.0.0.1/index.html";
        post(request("capabilities", nextId()), sender);
    }
    EXPECT_TRUE(view->scripts().empty());

    auto loose = std::make_shared<Bridge>();
    // The message is well formed and comes from the right origin, so the only thing wrong is that
    // this bridge was never attached. The loop runs afterwards so that any deferred work would
    // show.
    loose->didReceiveScriptMessage({request("capabilities", "r1"), true, kEntryURL, {"http", "127.0.0.1", kEntryPort}});
    loop.runUntilIdle();
    EXPECT_TRUE(loose->pendingRequests().empty());
}

TEST_F(PrinterLanGateTest, ThirtyTwoPendingRequestsAndAPendingIdAreRefusedAsBusy) {
    view->holdEvaluations(true);
    Ids ids;
    // Fills the table to its limit. Each open stops at its held identity read, so all 32 stay
    // pending until the test answers them.
    for (int i = 0; i < 32; ++i) {
        ids.push_back(nextId());
        send(openBody(ids.back()));
    }
    loop.runUntilIdle();
    ASSERT_EQ(bridge->pendingRequests().size(), 32u);
    ASSERT_EQ(identityReadsHeld(), 32u);
    EXPECT_TRUE(replies().empty());

    const auto extra = nextId();
    post(openBody(extra));
    // This id belongs to a request that is still pending. It is refused even for an action that
    // would finish at once, and the first request keeps its place in the table.
    post(request("capabilities", ids[5]));
    EXPECT_EQ(replies(), (Replies{{extra, false, kBusy}, {ids[5], false, kBusy}}));
    EXPECT_EQ(bridge->pendingRequests().size(), 32u);
    EXPECT_FALSE(bridge->pendingRequests().contains(extra));
    EXPECT_EQ(identityReadsHeld(), 32u) << "a refused request does nothing else";

    // One ends (its read finds nobody signed in); the next is taken, and so is its id again.
    answerHeldRead(ScriptResult::success(Json::array()));
    EXPECT_EQ(replyTo(ids[0]), (Reply{ids[0], false, kLanError}));
    EXPECT_FALSE(bridge->pendingRequests().contains(ids[0]));
    post(openBody(extra));
    EXPECT_TRUE(bridge->pendingRequests().contains(extra));
    EXPECT_EQ(identityReadsHeld(), 32u);
    // With extra taken the table is at 32 again, so even a capabilities request, which needs no
    // read, is refused.
    post(request("capabilities", nextId()));
    EXPECT_EQ(replies().back().payload, kBusy);
    answerHeldRead(ScriptResult::success(Json::array()));  // ids[1]
    post(request("capabilities", ids[0]));
    // An id is reserved only while its request is pending. After the error reply it can be used
    // again, and the second reply answers the new request.
    EXPECT_EQ(repliesTo(ids[0]), (Replies{{ids[0], false, kLanError}, {ids[0], true, kCapabilities}}));

    // Every held request still gets its own one answer; the refused duplicate left no trace.
    while (view->heldEvaluationCount() > 0) answerHeldRead(ScriptResult::success(Json::array()));
    EXPECT_TRUE(bridge->pendingRequests().empty());
    // The busy reply went to the duplicate and the error to the original request, so two replies
    // under one id are right here.
    EXPECT_EQ(repliesTo(ids[5]), (Replies{{ids[5], false, kBusy}, {ids[5], false, kLanError}}));
    // Starts after ids[5] because that id and ids[0] were both used twice; the ids from 6 on were
    // sent once and must have one reply each.
    for (std::size_t i = 6; i < ids.size(); ++i) EXPECT_EQ(repliesTo(ids[i]).size(), 1u) << ids[i];
}

TEST_F(PrinterLanGateTest, AccessCodeRequestsRunStrictlyInTurnWhileOtherRequestsPass) {
    const auto sessionId = openSession();
    ASSERT_FALSE(sessionId.empty());
    // Only access-code actions are held, so the write can finish while the save ahead of it is
    // stuck.
    holdPerform = [](const std::string& action) { return action.starts_with("accessCode"); };
    const int readsBefore = identityReads;
    const auto save = nextId(), write = nextId(), load = nextId(), remove = nextId();
    send(command("accessCodeSave", save, sessionId));
    send(command("tcpWrite", write, sessionId));
    send(command("accessCodeLoad", load, sessionId));
    send(command("accessCodeDelete", remove, sessionId));
    loop.runUntilIdle();

    // The write went through while the first access-code request is held; the other two have
    // not even read the page yet.
    EXPECT_EQ(performedIds(), (Ids{save, write}));
    EXPECT_EQ(replies().back(), (Reply{write, true, {{"did", "tcpWrite"}}}));
    EXPECT_FALSE(replyTo(save));
    // The write has run through and read the identity twice. The save is held in its perform after
    // one read, and the load and the delete have made none: 1 + 2 = 3.
    EXPECT_EQ(identityReads - readsBefore, 3) << "the save's first read and both of the write's";
    // Requests waiting for their turn count as pending too, so they take up room in the table; the
    // write has been answered and is gone.
    EXPECT_EQ(bridge->pendingRequests(), (std::set<std::string>{save, load, remove}));

    // Each starts only once the one before has answered and finished, a failure included.
    failPerform(save, std::make_exception_ptr(PrinterLanCredentialError(PrinterLanCredentialError::Kind::unavailable)));
    EXPECT_EQ(replyTo(save), (Reply{save, false, kCredentialError}));
    ASSERT_EQ(performedIds(), (Ids{save, write, load}));
    ASSERT_TRUE(replyPosition(save));
    // The reply's position is compared with the number of scripts present when the load was
    // performed. A smaller position means that the save's reply was already sent by then.
    EXPECT_LT(*replyPosition(save), performCalls[2].scriptsBefore);
    EXPECT_FALSE(replyTo(remove));

    finishPerform(load, {{"code", "12345678"}});
    ASSERT_EQ(performedIds(), (Ids{save, write, load, remove}));
    ASSERT_TRUE(replyPosition(load));
    EXPECT_LT(*replyPosition(load), performCalls[3].scriptsBefore);
    // The delete's own reply comes last, so the order checked below is write, save, load, delete,
    // although the save was sent first.
    finishPerform(remove);

    ASSERT_TRUE(replyPosition(write) && replyPosition(save) && replyPosition(load) && replyPosition(remove));
    EXPECT_LT(*replyPosition(write), *replyPosition(save));
    EXPECT_LT(*replyPosition(save), *replyPosition(load));
    EXPECT_LT(*replyPosition(load), *replyPosition(remove));
    EXPECT_EQ(replyTo(load), (Reply{load, true, {{"code", "12345678"}}}));
    EXPECT_TRUE(bridge->pendingRequests().empty());

    // With the chain run out, the next access-code request starts at once.
    const auto again = nextId();
    post(command("accessCodeLoad", again, sessionId));
    EXPECT_EQ(performedIds().back(), again);
}

// The first request is already being performed and the second waits behind it when the page
// generation changes. The first one's result must then be discarded, and the second must leave the
// chain without being performed.
TEST_F(PrinterLanGateTest, ARequestWaitingInTheChainEndsSilentlyAfterANewGeneration) {
    const auto sessionId = openSession();
    ASSERT_FALSE(sessionId.empty());
    holdPerform = holdAll;
    const auto first = nextId(), second = nextId();
    send(command("accessCodeSave", first, sessionId));
    send(command("accessCodeLoad", second, sessionId));
    loop.runUntilIdle();
    ASSERT_TRUE(performHeld(first));

    bridge->renewPageGeneration();
    // Finishing the old request is still needed, as this is what lets the chain move on to the
    // second one, which then finds its generation out of date.
    finishPerform(first);
    loop.runUntilIdle();
    EXPECT_FALSE(replyTo(first));
    EXPECT_FALSE(replyTo(second));
    // Only the first was ever performed. Both leave the table without a reply, so no stale id
    // stays behind to take up room.
    EXPECT_EQ(performedIds(), (Ids{first}));
    EXPECT_TRUE(bridge->pendingRequests().empty());
    EXPECT_TRUE(hasSession(sessionId)) << "a new generation alone closes nothing";
}

}  // namespace
}  // namespace quillstar::test::printer
