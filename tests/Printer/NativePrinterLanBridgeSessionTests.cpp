// Sessions of the printer bridge: "open" (hosts, families, the limit of eight and a changed
// token), "close", and a session command around the scripted `perform`: what a close, a new
// page generation or a changed identity meanwhile does to its answer, and the texts of its
// errors.

#include <gtest/gtest.h>

#include "Printer/PrinterLanTestSupport.h"
#include "Support/Logger.h"

namespace quillstar::test::printer {
namespace {

// sha256 of "u-1\nT1".
constexpr const char* kIdentityU1T1 = "ff54acbcf7c632595fe695462b6f6a06cc4de59838c2f5353daac1a9d528f968";

// The tests here open sessions as the page would, by posting requests, and look at both the reply
// and the bridge's session map. For commands, holdPerform stops the scripted perform midway; the
// test then changes the session, the generation or the sign-in, lets the command finish and checks
// what the page is told.
class PrinterLanSessionTest : public PrinterLanFixture {
protected:
    std::vector<std::string> openMany(int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(openSession("10.0.0." + std::to_string(i + 1)));
        return out;
    }
};

TEST_F(PrinterLanSessionTest, OpenTakesPrivateIPv4HostsInCanonicalFormOnly) {
    struct Case {
        Json host;
        bool opens;
    };
    const Case cases[] = {
        {"10.0.0.5", true},        {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.1.20", true},
        {"10.255.255.255", true},  {"192.168.0.0", true},    {"010.0.0.5", false},     {"10.0.0", false},
        {"10.0.0.5.", false},      {"+10.0.0.5", false},     {" 10.0.0.5", false},     {"10.0.0.5 ", false},
        {"10.0.0.256", false},     {"10..0.5", false},       {"10.0.0.5.1", false},    {"10.0.0.-1", false},
        {"172.15.255.255", false}, {"172.32.0.1", false},    {"192.169.0.1", false},   {"127.0.0.1", false},
        {"8.8.8.8", false},        {"", false},              {"0x0a.0.0.5", false},    {"10.0.0.05", false},
        {"１0.0.0.5", false},      {Json(10), false},        {Json(nullptr), false},   {Json::array({"10.0.0.5"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::compact(c.host));
        const auto id = nextId();
        post(openBody(id, c.host));
        auto reply = replyTo(id);
        ASSERT_TRUE(reply);
        if (!c.opens) {
            EXPECT_EQ(*reply, (Reply{id, false, kLanError}));
            EXPECT_TRUE(bridge->sessions().empty());
            // The validator is also called directly, which ties the refusal to the host and not to
            // something else in the request.
            EXPECT_THROW(Bridge::validatedPrivateHost(c.host), PrinterLanError);
            continue;
        }
        ASSERT_TRUE(reply->ok);
        // The session id is all the page gets back; the digest and the account stay in the bridge.
        ASSERT_EQ(reply->payload.size(), 1u);
        const auto sessionId = reply->payload.value("sessionId", "");
        EXPECT_TRUE(isUpperUuid(sessionId)) << sessionId;
        ASSERT_TRUE(hasSession(sessionId));
        const auto& session = *bridge->sessions().at(sessionId);
        EXPECT_EQ(session.host, c.host.get<std::string>());
        EXPECT_EQ(session.account, "u-1");
        EXPECT_EQ(session.identity, kIdentityU1T1);
        // The body names no protocol, so this is the default family.
        EXPECT_EQ(session.protocolKind, PrinterLanProtocol::anycubic);
        EXPECT_FALSE(session.cc2DeviceKey);
        EXPECT_TRUE(session.sockets.empty());
        EXPECT_EQ(Bridge::validatedPrivateHost(c.host), c.host.get<std::string>());
        // Refused rows expect an empty session map, so an accepted row must clean up after itself.
        bridge->closeAllSessions();
    }
    // Opening is handled by the bridge itself and never goes through perform, whether it succeeds
    // or not.
    EXPECT_TRUE(performCalls.empty());
    EXPECT_TRUE(bridge->pendingRequests().empty());
}

TEST_F(PrinterLanSessionTest, TheFamilyIsNamedInExactCase) {
    struct Case {
        std::optional<Json> protocol;
        std::optional<PrinterLanProtocol> family;
    };
    // Leaving the key out means anycubic, but a key that is present must be one of the two exact
    // strings. An empty string or a wrong type is refused and does not fall back to the default.
    const Case cases[] = {
        {std::nullopt, PrinterLanProtocol::anycubic},
        {Json("anycubic"), PrinterLanProtocol::anycubic},
        {Json("elegoo-cc2"), PrinterLanProtocol::elegooCC2},
        {Json("Elegoo-CC2"), std::nullopt},
        {Json("Anycubic"), std::nullopt},
        {Json("elegoo-cc2 "), std::nullopt},
        {Json(""), std::nullopt},
        {Json(1), std::nullopt},
        {Json(true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol ? json::compact(*c.protocol) : "(none)");
        const auto id = nextId();
        auto body = openBody(id);
        // The row without a protocol leaves the body as it is, with no key instead of a null.
        if (c.protocol) body["protocol"] = *c.protocol;
        post(body);
        auto reply = replyTo(id);
        ASSERT_TRUE(reply);
        if (!c.family) {
            EXPECT_EQ(*reply, (Reply{id, false, kLanError}));
            EXPECT_TRUE(bridge->sessions().empty());
            continue;
        }
        ASSERT_TRUE(reply->ok);
        const auto sessionId = reply->payload.value("sessionId", "");
        ASSERT_TRUE(hasSession(sessionId));
        EXPECT_EQ(bridge->sessions().at(sessionId)->protocolKind, *c.family);
        bridge->closeAllSessions();
    }
}

// The limit counts sessions of the current sign-in only. The test fills it, is refused, changes
// the token, and then does the same with the account.
TEST_F(PrinterLanSessionTest, ANinthSessionOpensOnlyOnceTheTokenHasChanged) {
    const auto first = openMany(8);
    ASSERT_EQ(bridge->sessions().size(), 8u);
    const auto ninth = nextId();
    post(openBody(ninth, "192.168.1.9"));
    EXPECT_EQ(replyTo(ninth), (Reply{ninth, false, kLanError}));
    // The refused ninth open must not push out one of the eight to make room.
    EXPECT_EQ(sessionIds(), std::set<std::string>(first.begin(), first.end()));

    // Signed in again: the eight of the old token no longer count and are closed first.
    token = "T2";
    const auto again = nextId();
    post(openBody(again, "192.168.1.9"));
    auto reply = replyTo(again);
    ASSERT_TRUE(reply && reply->ok) << (reply ? json::compact(reply->payload) : "no reply");
    const auto sessionId = reply->payload.value("sessionId", "");
    // One session remains, not nine: all eight old ones are gone and only the new one is there.
    EXPECT_EQ(sessionIds(), (std::set<std::string>{sessionId}));
    EXPECT_NE(bridge->sessions().at(sessionId)->identity, kIdentityU1T1);

    // Another account with the same token counts as another sign-in too.
    bridge->closeAllSessions();
    // The token is still "T2" here, so these eight belong to u-1 with T2, and only the account
    // differs in the open that follows.
    openMany(8);
    account = "u-2";
    const auto other = nextId();
    post(openBody(other, "172.20.0.1"));
    ASSERT_TRUE(replyTo(other) && replyTo(other)->ok);
    EXPECT_EQ(bridge->sessions().size(), 1u);
    EXPECT_EQ(bridge->sessions().begin()->second->account, "u-2");
    EXPECT_TRUE(events().empty()) << "closing sends nothing";
}

TEST_F(PrinterLanSessionTest, CloseWithAStringIdClosesThatOneAndAnythingElseClosesAll) {
    struct Case {
        std::string name;
        std::optional<Json> sessionId;  // none: the key is left out
        bool closesAll;
    };
    // The type decides, not whether the id matches. A string closes at most that one session, so
    // an unknown or empty one closes nothing; a number, null or a missing key closes all three.
    const Case cases[] = {
        {"numeric id", Json(1), true},
        {"no id", std::nullopt, true},
        {"null id", Json(nullptr), true},
        {"unknown string id", Json("8D2A1E44-0000-4000-8000-000000000000"), false},
        {"empty string id", Json(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that close nothing leave three sessions behind. Without this, the count of three
        // would be wrong in the next row and the limit of eight would soon be reached.
        bridge->closeAllSessions();
        openMany(3);
        const auto id = nextId();
        auto body = request("close", id);
        if (c.sessionId) body["sessionId"] = *c.sessionId;
        post(body);
        // Closing is answered as a success whatever it matched, so the page cannot tell from the
        // reply whether a session was closed.
        EXPECT_EQ(replyTo(id), (Reply{id, true, Json::object()}));
        EXPECT_EQ(bridge->sessions().size(), c.closesAll ? 0u : 3u);
    }

    bridge->closeAllSessions();
    const auto open = openMany(3);
    const auto id = nextId();
    auto body = request("close", id);
    // The middle one of three is chosen, so closing by position at either end would leave the
    // wrong pair.
    body["sessionId"] = open[1];
    post(body);
    EXPECT_EQ(replyTo(id), (Reply{id, true, Json::object()}));
    EXPECT_EQ(sessionIds(), (std::set<std::string>{open[0], open[2]}));
    EXPECT_TRUE(events().empty());
}

TEST_F(PrinterLanSessionTest, ACommandIsAnsweredWithWhatPerformReturnsOrTheTextOfItsError) {
    const auto sessionId = openSession();
    ASSERT_FALSE(sessionId.empty());
    const auto id = nextId();
    auto body = command("md5", id, sessionId);
    body["fileId"] = "F-1";
    post(body);
    EXPECT_EQ(replyTo(id), (Reply{id, true, {{"did", "md5"}}}));
    ASSERT_EQ(performCalls.size(), 1u);
    EXPECT_EQ(performCalls[0].action, "md5");
    EXPECT_EQ(performCalls[0].id, id);
    // The body reaches perform whole, with fields such as fileId that the bridge does not need for
    // its own checks.
    EXPECT_EQ(performCalls[0].body, body);
    EXPECT_EQ(performCalls[0].sessionId, sessionId);
    // Pointers are compared here, so a copy with equal contents would fail. What perform changes
    // on the session is then seen by the bridge as well.
    EXPECT_EQ(performCalls[0].session, bridge->sessions().at(sessionId)) << "the session object itself";

    struct Case {
        std::string name;
        std::exception_ptr error;
        std::string text;
    };
    // The text depends on the type of the error and not on its kind: network and file errors share
    // one, access-code errors have their own, and anything else, even a plain std::runtime_error,
    // gets the general text. The message "socket reset" never reaches the page.
    const Case cases[] = {
        {"printer error", std::make_exception_ptr(PrinterLanError(PrinterLanError::Kind::network)), kLanError},
        {"file error", std::make_exception_ptr(PrinterLanError(PrinterLanError::Kind::file)), kLanError},
        {"access-code error",
         std::make_exception_ptr(PrinterLanCredentialError(PrinterLanCredentialError::Kind::invalid)), kCredentialError},
        {"other error", std::make_exception_ptr(TextError("socket reset")), kOtherError},
        {"not even an Error", std::make_exception_ptr(std::runtime_error("bad")), kOtherError},
    };
    // Hosts, ids and identities stay out of the journal: failures are the page's alone.
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        performFailure = c.error;
        const auto failing = nextId();
        post(command("tcpRead", failing, sessionId));
        EXPECT_EQ(replyTo(failing), (Reply{failing, false, c.text}));
        // A failed command does not cost the session, and the next row goes on using the same one.
        EXPECT_TRUE(hasSession(sessionId));
    }
    EXPECT_TRUE(bridge->pendingRequests().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Two things are matched for a command: the ids in its body, and the digest the session was opened
// with against the page's present one. Either mismatch must stop it before perform is called.
TEST_F(PrinterLanSessionTest, ACommandForNoSessionOfThisSignInFailsBeforePerform) {
    const auto sessionId = openSession();
    ASSERT_FALSE(sessionId.empty());
    // The bodies are built once with the placeholder id "x"; the loop gives each a fresh id before
    // posting, so replies cannot be confused.
    Json numeric = command("tcpWrite", "x", sessionId);
    numeric["sessionId"] = 3;
    Json missing = command("tcpWrite", "x", sessionId);
    missing.erase("sessionId");
    Json noAccount = command("tcpWrite", "x", sessionId);
    noAccount.erase("accountUuid");
    Json numericAccount = command("tcpWrite", "x", sessionId);
    numericAccount["accountUuid"] = 1;
    Json otherAccount = command("tcpWrite", "x", sessionId);
    otherAccount["accountUuid"] = "u-2";
    struct Case {
        std::string name;
        Json body;
    };
    const Case cases[] = {
        {"unknown session", command("tcpWrite", "x", "8D2A1E44-0000-4000-8000-000000000000")},
        {"numeric session id", numeric},
        {"no session id", missing},
        {"no account", noAccount},
        {"numeric account", numericAccount},
        {"other account", otherAccount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = c.body;
        body["id"] = nextId();
        post(body);
        // All six rows give the same text, so the page is not told whether the session or the
        // account was wrong.
        EXPECT_EQ(replyTo(body["id"]), (Reply{body["id"], false, kLanError}));
    }

    // Opened under a token the page no longer has (before the 1 s check noticed).
    token = "T2";
    // No tick has run since the token changed, so it is the command's own read that finds the
    // mismatch.
    const auto stale = nextId();
    post(command("tcpWrite", stale, sessionId));
    EXPECT_EQ(replyTo(stale), (Reply{stale, false, kLanError}));
    EXPECT_TRUE(performCalls.empty());
    EXPECT_TRUE(bridge->pendingRequests().empty());
}

TEST_F(PrinterLanSessionTest, ASessionClosedDuringPerformAnswersThePrinterErrorText) {
    const auto sessionId = openSession();
    // A second session shows that the close below takes away only the one it names.
    const auto other = openSession("10.0.0.7");
    holdPerform = holdAll;
    const auto id = nextId();
    post(command("httpRequest", id, sessionId));
    ASSERT_TRUE(performHeld(id));

    const auto close = nextId();
    post(Json{{"id", close}, {"action", "close"}, {"sessionId", sessionId}});
    EXPECT_EQ(replyTo(close), (Reply{close, true, Json::object()}));
    // Counted after the close and before perform returns, which leaves only the reads made on the
    // way to the answer.
    const int reads = identityReads;
    finishPerform(id);
    // Perform itself succeeded, but its result is thrown away, because a result counts only while
    // its session is still open.
    EXPECT_EQ(replyTo(id), (Reply{id, false, kLanError}));
    EXPECT_EQ(identityReads, reads) << "no second read for a session that is gone";
    EXPECT_EQ(sessionIds(), (std::set<std::string>{other}));
    EXPECT_TRUE(bridge->pendingRequests().empty());
}

// A new generation means the page that asked is no longer there, so silence is right where a
// closed session would give an error. The request must still leave the pending set.
TEST_F(PrinterLanSessionTest, ANewGenerationDuringPerformLeavesTheCommandUnanswered) {
    const auto sessionId = openSession();
    holdPerform = holdAll;
    const auto id = nextId();
    post(command("udpQuery", id, sessionId));
    ASSERT_TRUE(performHeld(id));
    const auto before = bridge->pageGeneration();

    bridge->renewPageGeneration();
    EXPECT_NE(bridge->pageGeneration(), before);
    finishPerform(id);
    EXPECT_FALSE(replyTo(id));
    EXPECT_TRUE(bridge->pendingRequests().empty());

    // Failing after the change says nothing either; neither does a closed session.
    const auto failing = nextId();
    // The session opened under the earlier generation still takes commands, since renewing the
    // generation closes no sessions.
    post(command("udpQuery", failing, sessionId));
    bridge->renewPageGeneration();
    bridge->closeAllSessions();
    // Three reasons to report an error come together here: perform fails, the session is closed
    // and the error is of the stopped kind. The changed generation outweighs them all.
    failPerform(failing, std::make_exception_ptr(PrinterLanError(PrinterLanError::Kind::stopped)));
    EXPECT_FALSE(replyTo(failing));
    EXPECT_TRUE(bridge->pendingRequests().empty());
}

TEST_F(PrinterLanSessionTest, AnOpenWhoseReadOutlivesItsGenerationOpensNothing) {
    view->holdEvaluations(true);
    const auto id = nextId();
    post(openBody(id));
    ASSERT_EQ(identityReadsHeld(), 1u);
    // The open is waiting for its identity read when the generation changes. The read then brings
    // a perfectly good sign-in, so only the generation can stop the open.
    bridge->renewPageGeneration();
    answerHeldRead();
    EXPECT_FALSE(replyTo(id));
    // A session made here would belong to a page that never learns its id and so could not close
    // it by name.
    EXPECT_TRUE(bridge->sessions().empty());
    EXPECT_TRUE(bridge->pendingRequests().empty());
}

// The identity is read a second time when perform returns, before the result is given out. A
// sign-in that is readable but different closes the session; one that cannot be read only refuses
// the answer.
TEST_F(PrinterLanSessionTest, TheReadAfterPerformDecidesWhetherTheSessionStays) {
    struct Case {
        std::string name;
        std::string account;                // the page's storage by the time perform returns
        std::string token;
        std::optional<ScriptResult> value;  // or what the read gives instead
        std::optional<std::string> text;    // none: answered with the result
        bool sessionStays;
    };
    // With T1 changed to T2 the digests differ, so the command fails and its session goes. With an
    // empty array there is no digest to compare, so the command fails but the session stays until
    // the periodic check deals with it. An evaluation error does the same with the general text.
    const Case cases[] = {
        {"unchanged", "u-1", "T1", std::nullopt, std::nullopt, true},
        {"token changed", "u-1", "T2", std::nullopt, kLanError, false},
        {"account changed", "u-2", "T1", std::nullopt, kLanError, false},
        {"evaluation error", "u-1", "T1", ScriptResult::failure("ReferenceError: localStorage"), kOtherError, true},
        {"signed out", "u-1", "T1", ScriptResult::success(Json::array()), kLanError, true},
        {"token gone", "u-1", "T1", ScriptResult::success(Json::array({"u-1", ""})), kLanError, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->closeAllSessions();
        account = "u-1";
        token = "T1";
        // An override left from the row before would make the open below fail, so the ordinary
        // sign-in is restored first.
        identityValue.reset();
        holdPerform = holdNone;
        const auto sessionId = openSession();
        holdPerform = holdAll;
        const auto id = nextId();
        post(command("downloadFile", id, sessionId));
        ASSERT_TRUE(performHeld(id));

        // Changed only now, while the command is held, so the read before perform saw u-1 with T1
        // and just the second read sees the new state.
        account = c.account;
        token = c.token;
        identityValue = c.value;
        // Every row finishes with the same good result, so a refusal can come only from the second
        // read.
        finishPerform(id, {{"fileId", "F-9"}});
        if (c.text) EXPECT_EQ(replyTo(id), (Reply{id, false, *c.text}));
        else EXPECT_EQ(replyTo(id), (Reply{id, true, {{"fileId", "F-9"}}}));
        EXPECT_EQ(hasSession(sessionId), c.sessionStays);
        // Guards against a second answer, for instance the result being sent after the error.
        EXPECT_EQ(repliesTo(id).size(), 1u);
    }
    EXPECT_TRUE(bridge->pendingRequests().empty());
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quillstar::test::printer
