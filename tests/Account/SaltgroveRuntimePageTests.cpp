// The page's side of the workbench runtime on the simulated platform: a page view registering
// the runtime as the web host does, messages from the page and from elsewhere, and the
// loopback credentials, against a real child (a small shell service written per test).

#include "Quillstar/Account/SaltgroveRuntime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Sim/SimPlatformWebView.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkbenchServiceScript.h"

using namespace quillstar;
using test::kSshListenerPort;
using test::kWorkspaceListenerPort;

namespace {

constexpr int kPagePort = 49372;
const std::string kEntry = "http://127.0.0.1:" + std::to_string(kPagePort) + "/index.html";

using Slot = std::optional<ScriptResult>;

std::optional<std::string> errorOf(const Slot* slot) {
    if (!slot || !*slot) return std::nullopt;
    return (*slot)->errorText;
}

class SaltgroveRuntimePageTest : public test::ShellFixture {
protected:
    static SecurityOrigin pageOrigin() { return {"http", "127.0.0.1", kPagePort}; }

    SaltgroveRuntimePageTest() {
        SaltgroveRuntime::Options options;
        options.environment = [] { return ServiceEnvironment{{"PATH", "/usr/bin:/bin"}}; };
        runtime = std::make_shared<SaltgroveRuntime>(kEntry, resources.path(), options);
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandlerWithReply(
            SaltgroveRuntime::kMessageName, runtime,
            SenderPolicy::mainFrameOf(pageOrigin(), SaltgroveRuntime::kRefusedSender));
        page = std::make_shared<SimPlatformWebView>(configuration);
        page->setURL(kEntry);
        runtime->setWebView(page);
    }

    // No child outlives its test.
    ~SaltgroveRuntimePageTest() override {
        runtime->close(SaltgroveRuntime::kClosed);
        test::waitForReal(loop, [&] { return !runtime->isClosing(); });
    }

    static ScriptMessage fromPage(Json body) { return {std::move(body), true, kEntry, pageOrigin()}; }

    // Posts through the page view (the platform's sender policy first); the reply, whenever it
    // comes, lands in the returned slot.
    Slot* post(const ScriptMessage& message) {
        Slot* slot = &replies.emplace_back();
        page->postMessageWithReply(SaltgroveRuntime::kMessageName, message, slot);
        return slot;
    }
    Slot* send(Json body) { return post(fromPage(std::move(body))); }
    // Straight to the handler, as a sender the platform did not filter.
    Slot* direct(const ScriptMessage& message) {
        Slot* slot = &replies.emplace_back();
        runtime->didReceiveScriptMessage(message, [slot](ScriptResult result) { *slot = std::move(result); });
        return slot;
    }
    bool waitFor(const Slot* slot) {
        return test::waitForReal(loop, [slot] { return slot->has_value(); });
    }

    // A ready service for `account`; its ready record.
    Json startService(const std::string& account) {
        Slot* slot = send({{"action", "start"}, {"account", account}});
        EXPECT_TRUE(waitFor(slot));
        EXPECT_FALSE(errorOf(slot)) << errorOf(slot).value_or("");
        return *slot ? (*slot)->value : Json();
    }
    // What the service read on its standard input.
    Json receivedSecrets() const {
        auto folder = (resources.path() / SaltgroveRuntime::kExecutablePath).parent_path();
        return Json::parse(test::readFile(folder / "received-secrets"));
    }

    test::TempDir resources;
    std::shared_ptr<SaltgroveRuntime> runtime;
    std::shared_ptr<SimPlatformWebView> page;
    std::deque<Slot> replies;  // stable addresses
};

}  // namespace

// "start" takes "" for an absent or empty account and a well-formed account unchanged; it
// refuses anything else before the runner hears of it. With no service installed, an accepted
// account reaches the runner, which answers that the service is missing.
TEST_F(SaltgroveRuntimePageTest, AccountsAreCheckedBeforeTheRunnerHearsOfThem) {
    struct Case {
        std::optional<Json> value;  // none: no "account" member
        std::optional<std::string> account;
    };
    const std::string longest = "uuid:" + std::string(155, 'a');
    const std::vector<Case> cases{
        {std::nullopt, ""},
        {Json(""), ""},
        {Json("id:42"), "id:42"},
        {Json("uuid:a.b_c:d-e"), "uuid:a.b_c:d-e"},
        {Json("uuid:A9"), "uuid:A9"},
        {Json(longest), longest},
        {Json(longest + "a"), std::nullopt},
        {Json("id:4a"), std::nullopt},
        {Json("id:"), std::nullopt},
        {Json("uuid:"), std::nullopt},
        {Json("id:42\n"), std::nullopt},
        {Json("uuid:a\r\n"), std::nullopt},
        {Json("ID:42"), std::nullopt},
        {Json(" id:42"), std::nullopt},
        {Json("uuid:a b"), std::nullopt},
        {Json("uuid:\u00e9"), std::nullopt},
        {Json(42), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({"id:42"}), std::nullopt},
    };
    ASSERT_EQ(longest.size(), 160u);
    for (const auto& c : cases) {
        std::string label = c.value ? c.value->dump() : "(absent)";
        EXPECT_EQ(SaltgroveRuntime::accountId(c.value ? &*c.value : nullptr), c.account) << label;
        Json body{{"action", "start"}};
        if (c.value) body["account"] = *c.value;
        Slot* slot = send(body);
        loop.runUntilIdle();
        EXPECT_EQ(errorOf(slot), c.account ? SaltgroveRuntime::kMissingService : SaltgroveRuntime::kInvalidAccount)
            << label;
    }
}

// Only the page's main frame on its own origin, while the view still shows that origin, with
// an object body whose "action" is a text. The platform refuses other frames and origins with
// the runtime's text; the handler refuses the rest itself, and refuses them all when handed
// them directly. An action it does not know is answered as such.
TEST_F(SaltgroveRuntimePageTest, OnlyThePageItselfIsAnswered) {
    const Json available{{"action", "available"}};
    ScriptMessage subframe = fromPage(available);
    subframe.isMainFrame = false;
    ScriptMessage otherPort = fromPage(available);
    otherPort.origin.port = 8080;
    ScriptMessage otherScheme = fromPage(available);
    otherScheme.origin.scheme = "https";
    ScriptMessage otherHost = fromPage(available);
    otherHost.origin.host = "localhost";

    for (const auto& m : {subframe, otherPort}) {
        Slot* slot = &replies.emplace_back();
        EXPECT_FALSE(page->postMessageWithReply(SaltgroveRuntime::kMessageName, m, slot));
        EXPECT_EQ(errorOf(slot), SaltgroveRuntime::kRefusedSender);
    }
    for (const auto& m : {subframe, otherPort, otherScheme, otherHost})
        EXPECT_EQ(errorOf(direct(m)), SaltgroveRuntime::kRefusedSender) << m.origin.scheme << m.origin.host;

    for (const Json& body : {Json::array({available}), Json("available"), Json(nullptr), Json::object(),
                             Json{{"action", 1}}, Json{{"action", nullptr}}, Json{{"account", "id:1"}}})
        EXPECT_EQ(errorOf(send(body)), SaltgroveRuntime::kRefusedSender) << body.dump();

    // The view moved off the page's origin (or shows nothing) after the message was sent.
    for (const std::string url : {"http://127.0.0.1:8080/index.html", "https://127.0.0.1:49372/index.html",
                                  "http://localhost:49372/index.html", "http://127.0.0.1/index.html", "about:blank", ""}) {
        page->setURL(url);
        EXPECT_EQ(errorOf(send(available)), SaltgroveRuntime::kRefusedSender) << url;
    }
    page->setURL("http://127.0.0.1:49372/other/page?x=1");
    EXPECT_FALSE(errorOf(send(available)));

    // Without a view there is nothing to check the page against.
    auto unlinked = std::make_shared<SaltgroveRuntime>(kEntry, resources.path());
    Slot answer;
    unlinked->didReceiveScriptMessage(fromPage(available), [&](ScriptResult r) { answer = std::move(r); });
    EXPECT_EQ(errorOf(&answer), SaltgroveRuntime::kRefusedSender);

    for (const char* action : {"restart", "Available", ""})
        EXPECT_EQ(errorOf(send({{"action", action}})), SaltgroveRuntime::kUnknownAction) << action;
}

TEST_F(SaltgroveRuntimePageTest, AvailableOnlyWithAnExecutableService) {
    auto availability = [&] {
        Slot* slot = send({{"action", "available"}});
        EXPECT_TRUE(*slot);
        return *slot ? (*slot)->value : Json();
    };
    EXPECT_EQ(availability(), (Json{{"available", false}}));
    auto file = test::writeWorkbenchService(resources.path());
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(availability(), (Json{{"available", false}})) << "not executable";
    ::chmod(file.c_str(), 0755);
    EXPECT_EQ(availability(), (Json{{"available", true}}));

    auto noResources = std::make_shared<SaltgroveRuntime>(kEntry, std::nullopt);
    noResources->setWebView(page);
    Slot answer;
    noResources->didReceiveScriptMessage(fromPage({{"action", "available"}}),
                                         [&](ScriptResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, (Json{{"available", false}}));
}

// A start answers with the ready record; "alive" holds for exactly that account and run while
// the service runs; "stop" answers once the service has exited, and a second stop right after
// the first is answered by that same exit. A stop with nothing running answers at once.
TEST_F(SaltgroveRuntimePageTest, StartAliveAndStopFollowTheService) {
    Slot* idleStop = send({{"action", "stop"}});
    ASSERT_TRUE(*idleStop);
    EXPECT_EQ((*idleStop)->value, Json::object());

    test::writeWorkbenchService(resources.path());
    Json record = startService("id:42");
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(record.value("url", ""), "http://127.0.0.1:" + std::to_string(kWorkspaceListenerPort) + "/workspace/");
    EXPECT_EQ(record.value("account", ""), "id:42");
    std::string generation = record.value("generation", "");
    EXPECT_EQ(generation.size(), 42u);
    EXPECT_TRUE(generation.starts_with("saltgrove-"));

    Slot* again = send({{"action", "start"}, {"account", "id:42"}});
    ASSERT_TRUE(*again) << "a ready service answers at once";
    EXPECT_EQ((*again)->value, record);

    auto alive = [&](Json body) {
        body["action"] = "alive";
        Slot* slot = send(body);
        EXPECT_TRUE(*slot && !(*slot)->errorText);
        return *slot ? (*slot)->value : Json();
    };
    const Json yes{{"alive", true}}, no{{"alive", false}};
    EXPECT_EQ(alive({{"account", "id:42"}, {"generation", generation}}), yes);
    EXPECT_EQ(alive({{"account", "id:43"}, {"generation", generation}}), no);
    EXPECT_EQ(alive({{"account", "id:42"}, {"generation", test::sshRealmOf(generation)}}), no);
    EXPECT_EQ(alive({{"account", "id:42"}}), no);
    EXPECT_EQ(alive({{"generation", generation}}), no);
    EXPECT_EQ(alive({{"account", "id:42"}, {"generation", 1}}), no);
    EXPECT_EQ(alive({{"account", Json::array({"id:42"})}, {"generation", generation}}), no);

    Slot* first = send({{"action", "stop"}});
    Slot* second = send({{"action", "stop"}});
    EXPECT_FALSE(*first) << "answered only once the service has exited";
    EXPECT_FALSE(*second);
    EXPECT_EQ(alive({{"account", "id:42"}, {"generation", generation}}), no);
    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(waitFor(second));
    EXPECT_EQ((*first)->value, Json::object());
    EXPECT_EQ((*second)->value, Json::object());
    EXPECT_FALSE(runtime->isClosing());

    // The next start is a new run: the old one's generation is no longer alive.
    Json next = startService("id:42");
    std::string nextGeneration = next.value("generation", "");
    EXPECT_NE(nextGeneration, generation);
    EXPECT_EQ(alive({{"account", "id:42"}, {"generation", generation}}), no);
    EXPECT_EQ(alive({{"account", "id:42"}, {"generation", nextGeneration}}), yes);
}

// A start still waiting for the ready line hears the stop's reason; the stop itself is
// answered after the exit.
TEST_F(SaltgroveRuntimePageTest, AStopEndsAStartStillWaiting) {
    test::writeWorkbenchService(resources.path());
    Slot* start = send({{"action", "start"}, {"account", "uuid:a"}});
    EXPECT_FALSE(*start);
    Slot* stop = send({{"action", "stop"}});
    EXPECT_EQ(errorOf(start), SaltgroveRuntime::kClosed);
    EXPECT_FALSE(*stop);
    ASSERT_TRUE(waitFor(stop));
    EXPECT_EQ((*stop)->value, Json::object());
}

// The secret of a listener goes only to its own challenge, for the page itself, while the
// service that announced it runs; never after a failed attempt.
TEST_F(SaltgroveRuntimePageTest, CredentialsOnlyForTheAnnouncedListenersOfThePage) {
    test::writeWorkbenchService(resources.path());
    const AuthenticationChallenge noRealm{"127.0.0.1", kWorkspaceListenerPort, "", "basic", "http", false, 0};
    EXPECT_FALSE(runtime->credential(noRealm, kEntry)) << "nothing running";

    std::string realm = startService("id:7").value("generation", "");
    Json secrets = receivedSecrets();
    const AuthenticationChallenge workspace{"127.0.0.1", kWorkspaceListenerPort, realm, "basic", "http", false, 0};
    const AuthenticationChallenge ssh{"127.0.0.1", kSshListenerPort, test::sshRealmOf(realm), "basic", "http", false, 0};

    struct Given {
        AuthenticationChallenge challenge;
        std::optional<std::string> pageURL;
        std::string secret;
    };
    for (const auto& g : std::vector<Given>{{workspace, kEntry, secrets.value("workspace", "")},
                                            {workspace, "http://127.0.0.1:49372/other?x#y", secrets.value("workspace", "")},
                                            {ssh, kEntry, secrets.value("ssh", "")}}) {
        auto answer = runtime->credential(g.challenge, g.pageURL);
        ASSERT_TRUE(answer) << g.challenge.port << " " << g.pageURL.value_or("");
        EXPECT_EQ(answer->disposition, AuthenticationAnswer::Disposition::UseCredential);
        EXPECT_EQ(answer->user, "fernhill");
        EXPECT_EQ(answer->password, g.secret);
        EXPECT_EQ(answer->password.size(), 64u);
        EXPECT_EQ(answer->persistence, AuthenticationAnswer::Persistence::None);
    }

    struct Refused {
        const char* what;
        AuthenticationChallenge challenge;
        std::optional<std::string> pageURL;
    };
    auto with = [&](auto change) {
        AuthenticationChallenge c = workspace;
        change(c);
        return c;
    };
    const std::vector<Refused> refused{
        {"retry", with([](auto& c) { c.previousFailureCount = 1; }), kEntry},
        {"proxy", with([](auto& c) { c.isProxy = true; }), kEntry},
        {"digest", with([](auto& c) { c.scheme = "digest"; }), kEntry},
        {"https", with([](auto& c) { c.protocol = "https"; }), kEntry},
        {"localhost", with([](auto& c) { c.host = "localhost"; }), kEntry},
        {"unlisted port", with([](auto& c) { c.port = 40009; }), kEntry},
        {"page port", with([](auto& c) { c.port = kPagePort; }), kEntry},
        {"ssh realm on the workspace port", with([&](auto& c) { c.realm = test::sshRealmOf(realm); }), kEntry},
        {"no realm", noRealm, kEntry},
        {"upper-case realm", with([](auto& c) { for (auto& ch : c.realm) ch = static_cast<char>(std::toupper(ch)); }),
         kEntry},
        {"page on another port", workspace, "http://127.0.0.1:8080/index.html"},
        {"page over https", workspace, "https://127.0.0.1:49372/index.html"},
        {"page by name", workspace, "http://localhost:49372/index.html"},
        {"page on the listener", workspace, "http://127.0.0.1:40001/workspace/"},
        {"no page", workspace, std::nullopt},
    };
    for (const auto& r : refused) EXPECT_FALSE(runtime->credential(r.challenge, r.pageURL)) << r.what;

    // Closed: refused at once, though the service has not exited yet.
    runtime->close(SaltgroveRuntime::kClosed);
    EXPECT_FALSE(runtime->credential(workspace, kEntry));
    test::waitForReal(loop, [&] { return !runtime->isClosing(); });
    EXPECT_FALSE(runtime->credential(workspace, kEntry));
}
