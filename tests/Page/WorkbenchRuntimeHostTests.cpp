// The workbench runtime as the page's web view hosts it: registered for the page with its own
// refusal text, closed by a new main-page load, a lost content process and the tear-down, and
// asked first for authentication challenges. A small shell service in the bundle's resources
// plays the service.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "PageWebViewFixture.h"
#include "Quillstar/Account/SaltgroveRuntime.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/WorkbenchServiceScript.h"

using namespace quillstar;

namespace {

using Slot = std::optional<ScriptResult>;

class WorkbenchRuntimeHost : public test::PageWebViewFixture {
protected:
    WorkbenchRuntimeHost() { sim->setURL(entry); }
    ~WorkbenchRuntimeHost() override {
        if (auto runtime = webView->saltgroveRuntime()) {
            runtime->close(SaltgroveRuntime::kClosed);
            test::waitForReal(loop, [&] { return !runtime->isClosing(); });
        }
    }

    Slot* post(const ScriptMessage& message) {
        Slot* slot = &replies.emplace_back();
        sim->postMessageWithReply(SaltgroveRuntime::kMessageName, message, slot);
        return slot;
    }
    bool waitFor(const Slot* slot) {
        return test::waitForReal(loop, [slot] { return slot->has_value(); });
    }
    static std::optional<std::string> errorOf(const Slot* slot) {
        return *slot ? (*slot)->errorText : std::nullopt;
    }

    std::deque<Slot> replies;
};

}  // namespace

TEST_F(WorkbenchRuntimeHost, ThePageIsAnsweredAndOtherSendersGetTheRuntimesText) {
    ASSERT_TRUE(webView->saltgroveRuntime());
    Slot* available = post(fromPage({{"action", "available"}}));
    ASSERT_TRUE(*available);
    EXPECT_EQ((*available)->value, (Json{{"available", false}})) << "no service in the bundle";

    test::writeWorkbenchService(bundleDir.path());
    available = post(fromPage({{"action", "available"}}));
    ASSERT_TRUE(*available);
    EXPECT_EQ((*available)->value, (Json{{"available", true}})) << "found under the bundle's resources";

    ScriptMessage subframe = fromPage({{"action", "available"}});
    subframe.isMainFrame = false;
    EXPECT_EQ(errorOf(post(subframe)), "仅 Fernhill 主页面可打开 Saltgrove 工作台");
}

// Each of the three ends the service: a start still waiting hears "Saltgrove 工作台已关闭" and
// the service exits. The tear-down also removes the registration.
TEST_F(WorkbenchRuntimeHost, ALoadStartAContentProcessEndAndTheTearDownCloseTheRuntime) {
    const std::vector<std::pair<const char*, std::function<void()>>> triggers{
        {"provisional start", [&] { sim->startProvisionalNavigation(); }},
        {"content process ended", [&] { sim->terminateContentProcess(); }},
        {"tear-down", [&] { webView->dismantle(); }},
    };
    for (const auto& [what, trigger] : triggers) {
        SCOPED_TRACE(what);
        build();
        sim->setURL(entry);
        test::writeWorkbenchService(bundleDir.path());
        auto runtime = webView->saltgroveRuntime();
        Slot* start = post(fromPage({{"action", "start"}, {"account", "id:42"}}));
        EXPECT_FALSE(*start);
        ASSERT_TRUE(runtime->hasProcess());
        trigger();
        EXPECT_EQ(errorOf(start), "Saltgrove 工作台已关闭");
        EXPECT_FALSE(runtime->hasProcess());
        EXPECT_TRUE(test::waitForReal(loop, [&] { return !runtime->isClosing(); })) << "the service exits";
    }
    EXPECT_FALSE(sim->hasHandler(SaltgroveRuntime::kMessageName));
}

// The runtime's listeners get its credential, for this challenge only; everything else keeps
// the coordinator's own rules (the service's realms never get a password dialog).
TEST_F(WorkbenchRuntimeHost, ChallengesOfTheRuntimesListenersAreAnsweredFromIt) {
    test::writeWorkbenchService(bundleDir.path());
    Slot* start = post(fromPage({{"action", "start"}, {"account", "id:42"}}));
    ASSERT_TRUE(waitFor(start));
    ASSERT_FALSE(errorOf(start)) << *errorOf(start);
    std::string realm = (*start)->value.value("generation", "");
    auto folder = (bundleDir.path() / SaltgroveRuntime::kExecutablePath).parent_path();
    Json secrets = Json::parse(test::readFile(folder / "received-secrets"));

    AuthenticationChallenge challenge{"127.0.0.1", test::kWorkspaceListenerPort, realm, "basic", "http", false, 0};
    AuthenticationAnswer answer = sim->challenge(challenge);
    EXPECT_EQ(answer.disposition, AuthenticationAnswer::Disposition::UseCredential);
    EXPECT_EQ(answer.user, "fernhill");
    EXPECT_EQ(answer.password, secrets.value("workspace", "-"));
    EXPECT_EQ(answer.persistence, AuthenticationAnswer::Persistence::None);

    AuthenticationChallenge retry = challenge;
    retry.previousFailureCount = 1;
    EXPECT_EQ(sim->challenge(retry).disposition, AuthenticationAnswer::Disposition::Cancel);
    sim->setURL("https://example.com/");
    EXPECT_EQ(sim->challenge(challenge).disposition, AuthenticationAnswer::Disposition::Cancel);
    AuthenticationChallenge elsewhere{"example.com", 443, "members", "basic", "https", false, 0};
    EXPECT_EQ(sim->challenge(elsewhere).disposition, AuthenticationAnswer::Disposition::PerformDefaultHandling);
}
