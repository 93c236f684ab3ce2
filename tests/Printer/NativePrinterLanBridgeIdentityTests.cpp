// Who the page says is signed in, as the printer bridge reads it: the identity script and its
// values, what a page that is not signed in may still do, the one-second identity check and
// the sign-out notification.

#include <gtest/gtest.h>

#include "Printer/PrinterLanTestSupport.h"

namespace quillstar::test::printer {
namespace {

// Tests set what the page says through account and token, or put a ready-made script result in
// identityValue, which then stands in for both until it is reset. The counter identityReads shows
// how often the bridge asked. Time moves only when a test moves it, so the periodic check runs in
// tick() and not by surprise between two expectations.
class PrinterLanIdentityTest : public PrinterLanFixture {
protected:
    // One tick of the check, and what it set off.
    void tick() {
        // Advancing the clock by one interval makes the check due. Draining the loop afterwards
        // lets the read, its answer and any closing finish, so callers can look at the sessions
        // straight away.
        loop.advance(Bridge::kIdentityCheckSeconds);
        loop.runUntilIdle();
    }
};

TEST_F(PrinterLanIdentityTest, TheScriptIsEvaluatedVerbatimAndTheIdentityDigestsUuidAndToken) {
    EXPECT_EQ(Bridge::pageIdentityScript(), kIdentityScript);
    // The length is pinned apart from the text, so changing the script and the expected constant
    // together still fails here if the length moved.
    EXPECT_EQ(Bridge::pageIdentityScript().size(), 356u);

    struct Case {
        std::string account;
        std::string token;
        std::string identity;  // sha256 of account + "\n" + token
    };
    // The first two rows differ only in the token, so a digest that left the token out would fail
    // the second. For the first row the digested bytes are "u-1", a line feed and "T1". The third
    // row takes non-ASCII text through the same path.
    const Case cases[] = {
        {"u-1", "T1", "ff54acbcf7c632595fe695462b6f6a06cc4de59838c2f5353daac1a9d528f968"},
        {"u-1", "T2", "56d1cdea3dcfeace1733aab92e886eecd1ca76715c5a423b96cb39e6a6bbde7e"},
        {"用户", "令牌", "eab84eb35f4db304c2c2358d01345a8e2b34ba3358fa311324b5a725f30b67ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account + "/" + c.token);
        // Starting from no sessions keeps a row from meeting one opened under the previous row's
        // sign-in.
        bridge->closeAllSessions();
        account = c.account;
        token = c.token;
        // Counted just before the open, so the difference below is the cost of that single open:
        // one read.
        const auto reads = identityReads;
        const auto sessionId = openSession();
        ASSERT_TRUE(hasSession(sessionId));
        EXPECT_EQ(bridge->sessions().at(sessionId)->account, c.account);
        EXPECT_EQ(bridge->sessions().at(sessionId)->identity, c.identity);
        EXPECT_EQ(identityReads, reads + 1);
    }
    // The only scripts: the reads and the replies.
    for (const auto& script : pageScripts()) EXPECT_TRUE(script.starts_with(kReplyPrefix)) << script;
}

// The session is opened while the sign-in is still good. The later refusals of tcpWrite therefore
// come from the identity read and not from an unknown session id.
TEST_F(PrinterLanIdentityTest, AnIdentityThatIsNotTwoNonEmptyStringsRefusesOpenAndCommands) {
    const auto sessionId = openSession();
    ASSERT_FALSE(sessionId.empty());
    struct Case {
        std::string name;
        ScriptResult value;
        std::string text;
    };
    // A value of the wrong shape gives the printer text, while a script that fails to evaluate
    // gives the general one. The object with keys "0" and "1" can be indexed like the pair in a
    // script, but it is not an array and is refused as well.
    const Case cases[] = {
        {"[]", ScriptResult::success(Json::array()), kLanError},
        {"[\"u\",\"\"]", ScriptResult::success(Json::array({"u-1", ""})), kLanError},
        {"[\"\",\"t\"]", ScriptResult::success(Json::array({"", "T1"})), kLanError},
        {"[\"u\",\"t\",\"x\"]", ScriptResult::success(Json::array({"u-1", "T1", "x"})), kLanError},
        {"[\"u\"]", ScriptResult::success(Json::array({"u-1"})), kLanError},
        {"[1,\"t\"]", ScriptResult::success(Json::array({1, "T1"})), kLanError},
        {"[\"u\",2]", ScriptResult::success(Json::array({"u-1", 2})), kLanError},
        {"null", ScriptResult::success(nullptr), kLanError},
        {"a string", ScriptResult::success("u-1"), kLanError},
        {"an object", ScriptResult::success(Json{{"0", "u-1"}, {"1", "T1"}}), kLanError},
        {"evaluation error", ScriptResult::failure("TypeError: undefined is not an object"), kOtherError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From here the read yields this value and no longer the account and token, which still
        // hold a good sign-in.
        identityValue = c.value;
        const auto open = nextId();
        post(openBody(open, "10.0.0.9"));
        EXPECT_EQ(replyTo(open), (Reply{open, false, c.text}));
        const auto write = nextId();
        post(command("tcpWrite", write, sessionId));
        EXPECT_EQ(replyTo(write), (Reply{write, false, c.text}));
        // The same session serves all eleven rows, so a refusal that closed it would show up here
        // at once.
        EXPECT_EQ(sessionIds(), (std::set<std::string>{sessionId})) << "only the check closes on a failed read";
    }
    // Eleven writes were posted and none got as far as perform, so the identity is settled before
    // a command does any work.
    EXPECT_TRUE(performCalls.empty());
}

TEST_F(PrinterLanIdentityTest, CapabilitiesAndCloseAnswerWhileNotSignedIn) {
    const auto sessionId = openSession();
    // Signed out comes in two forms: the page answers with an empty array, or the script itself
    // fails.
    for (const auto& value : {ScriptResult::success(Json::array()), ScriptResult::failure("no storage")}) {
        identityValue = value;
        const auto reads = identityReads;
        const auto capabilities = nextId();
        post(request("capabilities", capabilities));
        // The payload is compared whole, so a capability that is added, dropped or renamed has to
        // be changed here too.
        EXPECT_EQ(replyTo(capabilities), (Reply{capabilities,
                                                true,
                                                {{"version", 1},
                                                 {"elegooCc2", true},
                                                 {"elegooCc2UploadSession", true},
                                                 {"elegooCc2AccessCodeStore", true}}}));
        const auto close = nextId();
        // No sessionId is sent, which means close all. The first pass closes the open session; the
        // second has nothing left to close and still gets a successful, empty answer.
        post(request("close", close));
        EXPECT_EQ(replyTo(close), (Reply{close, true, Json::object()}));
        // Because no read is made, a page whose storage has already been cleared can still close
        // its sessions.
        EXPECT_EQ(identityReads, reads) << "neither reads the page";
    }
    EXPECT_FALSE(hasSession(sessionId));
}

TEST_F(PrinterLanIdentityTest, OpenNeedsTheAccountUuidOfThePage) {
    struct Case {
        std::string name;
        std::optional<Json> accountUuid;
    };
    // The page says "u-1", and the comparison is exact: "U-1" fails on case alone, and an array
    // holding the right string is not unwrapped.
    const Case cases[] = {
        {"missing", std::nullopt}, {"other", Json("u-2")},      {"other case", Json("U-1")},
        {"empty", Json("")},       {"number", Json(1)},         {"array", Json::array({"u-1"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = nextId();
        auto body = openBody(id);
        // The key is removed first, so that the row without a value sends a body with no such key
        // at all instead of the default one.
        body.erase("accountUuid");
        if (c.accountUuid) body["accountUuid"] = *c.accountUuid;
        post(body);
        EXPECT_EQ(replyTo(id), (Reply{id, false, kLanError}));
        EXPECT_TRUE(bridge->sessions().empty());
    }
}

// The check compares the digest a session was opened with against the page's current one. The
// steps go from no sessions, through an unchanged sign-in, to a new token and then a session
// opened under it.
TEST_F(PrinterLanIdentityTest, TheCheckClosesSessionsOfAnOldTokenWithinOneTickWithoutAWord) {
    // Nothing open: the ticks read nothing.
    tick();
    tick();
    EXPECT_EQ(identityReads, 0);

    const auto first = openSession();
    const auto second = openSession("172.16.5.5");
    tick();
    EXPECT_EQ(sessionIds(), (std::set<std::string>{first, second})) << "the same sign-in stays";
    // Taken after the replies to both opens, so comparing with it later proves that the closing
    // tick sent the page nothing.
    const auto scripts = pageScripts();
    const auto reads = identityReads;

    // The check does not care about page generations.
    bridge->renewPageGeneration();
    token = "T2";
    tick();
    EXPECT_TRUE(bridge->sessions().empty());
    // Two sessions were open but the count rises by one: a tick reads once and judges all sessions
    // by that answer.
    EXPECT_EQ(identityReads, reads + 1);
    EXPECT_EQ(pageScripts(), scripts) << "no reply, no event";
    EXPECT_FALSE(bridge->isCheckingIdentity());

    // Sessions of the new token live on.
    const auto third = openSession();
    // These ticks would close the new session if the check still measured against the earlier "T1"
    // sign-in.
    tick();
    tick();
    EXPECT_EQ(sessionIds(), (std::set<std::string>{third}));
}

// The check is stricter than a command. A command that cannot read the identity is refused and
// leaves its session open, whereas the check closes them all.
TEST_F(PrinterLanIdentityTest, AFailedReadOfTheCheckClosesEverySession) {
    const ScriptResult failures[] = {
        ScriptResult::failure("ReferenceError"),
        ScriptResult::success(Json::array()),
        ScriptResult::success(Json::array({"u-1", ""})),
        ScriptResult::success(nullptr),
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.errorText.value_or(json::compact(failure.value)));
        // The failure left over from the previous row would make both opens below fail, so the
        // normal answer has to come back first.
        identityValue.reset();
        openSession();
        openSession("10.1.2.3");
        ASSERT_EQ(bridge->sessions().size(), 2u);
        identityValue = failure;
        tick();
        EXPECT_TRUE(bridge->sessions().empty());
        EXPECT_FALSE(bridge->isCheckingIdentity());
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(PrinterLanIdentityTest, ASlowReadOfTheCheckIsNotOverlapped) {
    const auto sessionId = openSession();
    // Evaluations now stay unanswered until the test releases them, which keeps the tick's read in
    // flight.
    view->holdEvaluations(true);
    tick();
    ASSERT_EQ(identityReadsHeld(), 1u);
    EXPECT_TRUE(bridge->isCheckingIdentity());
    // Four more intervals pass. Without the in-flight flag there would be five held reads instead
    // of one.
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(identityReadsHeld(), 1u) << "later ticks wait for the read in flight";

    // It ends with the page's answer; the next tick reads again.
    token = "T2";
    // The held read reports the token as it stands when answered, so the change to "T2" made just
    // before is what closes the session.
    answerHeldRead();
    EXPECT_FALSE(bridge->isCheckingIdentity());
    EXPECT_FALSE(hasSession(sessionId));
    // Opening needs an answered read of its own, so holding is lifted for the open and put back
    // before the next tick.
    view->holdEvaluations(false);
    openSession();
    view->holdEvaluations(true);
    tick();
    // One newly held read shows that the earlier answer cleared the flag; had it stayed set, the
    // check would never read again.
    EXPECT_EQ(identityReadsHeld(), 1u);
    EXPECT_TRUE(bridge->isCheckingIdentity());
}

TEST_F(PrinterLanIdentityTest, SignOutClosesEverySessionAndForgetsTheVerifiedCredential) {
    const auto first = openSession();
    openSession("192.168.7.7");
    // Set directly, so there is something for the sign-out to clear.
    bridge->setVerifiedCredentialIdentity("9f0c");
    holdPerform = holdAll;
    const auto running = nextId();
    post(command("uploadFile", running, first));
    // The command must already be inside perform, so that the sign-out takes the session away
    // underneath it.
    ASSERT_TRUE(performHeld(running));
    // Sign-out must leave the generation alone. A new one would let the running command end
    // without a word, while the page is still there and waiting for its answer.
    const auto generation = bridge->pageGeneration();

    // Any sender counts; the bridge ignores the object.
    int other = 0;
    NotificationCenter::defaultCenter().post(printerLanLogoutNotification(), &other);
    loop.runUntilIdle();
    EXPECT_TRUE(bridge->sessions().empty());
    EXPECT_FALSE(bridge->verifiedCredentialIdentity());
    EXPECT_EQ(bridge->pageGeneration(), generation);

    finishPerform(running);
    // The command finished normally, but its session is gone, so the page gets the printer text
    // and not the result.
    EXPECT_EQ(replyTo(running), (Reply{running, false, kLanError}));
    EXPECT_TRUE(bridge->pendingRequests().empty());
    EXPECT_TRUE(events().empty());

    // Other names are not heard; a bridge that is gone hears nothing.
    const auto third = openSession();
    NotificationCenter::defaultCenter().post("FernhillPrinterLanLogin");
    loop.runUntilIdle();
    EXPECT_TRUE(hasSession(third));
    // Nothing is expected after this point: the post below passes if it reaches no observer that
    // still uses the destroyed bridge.
    bridge.reset();
    NotificationCenter::defaultCenter().post(printerLanLogoutNotification());
    loop.runUntilIdle();
}

}  // namespace
}  // namespace quillstar::test::printer
