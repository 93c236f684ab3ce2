// The printer bridge on a real WebKitGTK view with the project's web-process extension, against a
// loopback page: the identity script reads the page's real storage, and the page's own messages
// under "printerLan" get their replies through window.__fernhillPrinterLan, which the page
// defines and passes on to the test. Needs an X display (skipped without).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Support/Crypto.h"
#include "Support/Json.h"
#include "Support/Task.h"
#include "TestSupport/FixtureHttpServer.h"

using namespace quillstar;
using namespace quillstar::test;
using quillstar::gtk::GtkPlatformWebView;

namespace {

struct Recorded : ScriptMessageHandler {
    std::vector<Json> bodies;
    void didReceiveScriptMessage(const ScriptMessage& message) override { bodies.push_back(message.body); }
    std::vector<Json> from(const std::string& who) const {
        std::vector<Json> out;
        for (const auto& b : bodies)
            if (b.is_object() && b.value("from", "") == who) out.push_back(b);
        return out;
    }
    // The page's replies to request `id`, in arrival order.
    std::vector<Json> repliesTo(const std::string& id) const {
        std::vector<Json> out;
        for (const auto& b : from("reply"))
            if (b["id"] == id) out.push_back(b);
        return out;
    }
};

struct PageLoad : WebViewDelegate {
    bool finished = false;
    void didFinishNavigation() override { finished = true; }
};

// useCase(name) replaces what the page has stored (and whether it has a storage framework).
// send(body) posts a request under "printerLan" as the page would; the bridge's answers come back
// through window.__fernhillPrinterLan.reply and are handed on to the test's "report" handler.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><body><script>
  var h = window.webkit.messageHandlers;
  window.__fernhillPrinterLan = {
    reply: function (id, ok, payload) {
      h.report.postMessage({from: 'reply', arguments: arguments.length, id: id, ok: ok, payload: payload});
    },
    event: function (name, payload) { h.report.postMessage({from: 'event', name: name, payload: payload}); }
  };
  function send(body) { h.printerLan.postMessage(body); }
  function useCase(name) {
    localStorage.clear();
    delete window.uni;
    var user = JSON.stringify({data: 'u-1'});
    if (name === 'json-data') { localStorage.setItem('user_uuid', user); localStorage.setItem('auth_token', 'tok'); }
    if (name === 'number') { localStorage.setItem('user_uuid', '42'); localStorage.setItem('auth_token', 'tok'); }
    if (name === 'missing-token') { localStorage.setItem('user_uuid', user); }
    if (name === 'uni' || name === 'uni-without-token') {
      localStorage.setItem('user_uuid', user);
      localStorage.setItem('auth_token', 'tok');
      var store = {user_uuid: 'uni-user', auth_token: 'uni-token'};
      if (name === 'uni-without-token') delete store.auth_token;
      window.uni = {getStorageSync: function (key) { return store[key]; }};
    }
  }
  h.report.postMessage({from: 'ready'});
</script>)";

SecurityOrigin loopback(int port) { return {"http", "127.0.0.1", port}; }

class GtkPrinterLanIdentityTest : public GtkWebExtensionFixture {
protected:
    void TearDown() override {
        // The view holds its handlers; both go before the loop the bridge's timer runs on.
        view.reset();
        bridge.reset();
        GtkTestFixture::TearDown();
    }

    // The page, attached and registered as the web host does it.
    void openPage() {
        page.route("/index.html", FixtureHttpServer::html(kPage));
        bridge = std::make_shared<NativePrinterLanBridge>();
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativePrinterLanBridge::kMessageName, bridge,
                                              SenderPolicy::mainFrameOf(loopback(page.port())));
        configuration.addScriptMessageHandler("report", report, SenderPolicy::anyFrame());
        view = std::make_shared<GtkPlatformWebView>(configuration);
        view->setDelegate(&load);
        bridge->attach(view, page.url("/index.html"));
        view->load(page.url("/index.html"), 30);
        ASSERT_TRUE(spinUntil([&] { return load.finished && !report->from("ready").empty(); }, 30))
            << "the page did not load";
    }

    Json pageValue(const std::string& script) {
        std::optional<ScriptResult> result;
        view->evaluateJavaScript(script, [&](ScriptResult r) { result = std::move(r); });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        if (result && result->errorText) ADD_FAILURE() << *result->errorText;
        return result ? result->value : Json();
    }

    using IdentityOutcome = Outcome<NativePrinterLanBridge::PageIdentity>;
    IdentityOutcome readIdentity() {
        std::optional<IdentityOutcome> outcome;
        spawn(bridge->refreshPageIdentity(),
              std::function<void(IdentityOutcome)>([&](IdentityOutcome o) { outcome = std::move(o); }));
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }));
        return outcome ? std::move(*outcome) : IdentityOutcome{};
    }

    // Posts `body` from the page and waits for its one reply.
    std::optional<Json> request(const Json& body) {
        const std::string id = body["id"].get<std::string>();
        pageValue("send(" + json::compact(body) + "); true");
        if (!spinUntil([&] { return !report->repliesTo(id).empty(); })) {
            ADD_FAILURE() << "no reply to " << id << "; all so far: " << Json(report->from("reply"));
            return std::nullopt;
        }
        Json reply = report->repliesTo(id).front();
        EXPECT_EQ(reply["arguments"], 3) << "the reply's array is spread into the page's call";
        return reply;
    }

    // Replies are evaluated in the order they are sent, so once a main-frame request sent after
    // the one under test has its reply, anything the earlier one was going to get is here too.
    void awaitLaterReply() {
        auto later = request({{"id", "later-" + std::to_string(++laterRequests)}, {"action", "capabilities"}});
        ASSERT_TRUE(later);
        EXPECT_EQ((*later)["ok"], true);
    }

    FixtureHttpServer page;
    std::shared_ptr<Recorded> report = std::make_shared<Recorded>();
    PageLoad load;
    std::shared_ptr<NativePrinterLanBridge> bridge;
    std::shared_ptr<GtkPlatformWebView> view;
    int laterRequests = 0;
};

bool isStopped(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const PrinterLanError& e) {
        return e.kind() == PrinterLanError::Kind::stopped;
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST_F(GtkPrinterLanIdentityTest, TheIdentityComesFromThePagesRealStorage) {
    ASSERT_NO_FATAL_FAILURE(openPage());
    struct Case {
        const char* name;
        Json read;  // what the script gives back
        bool signedIn;
    } cases[] = {
        {"json-data", Json::array({"u-1", "tok"}), true},
        {"number", Json::array({"42", "tok"}), true},
        {"missing-token", Json::array({"u-1", ""}), false},
        {"uni", Json::array({"uni-user", "uni-token"}), true},
        // The page's storage framework is asked alone, even for a key only localStorage holds.
        {"uni-without-token", Json::array({"uni-user", ""}), false},
    };
    const std::regex sessionId("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pageValue(std::string("useCase('") + c.name + "'); true");
        EXPECT_EQ(pageValue(NativePrinterLanBridge::pageIdentityScript()), c.read);

        auto identity = readIdentity();
        const std::string account = c.read[0].get<std::string>();
        if (c.signedIn) {
            ASSERT_TRUE(identity.ok()) << identity.errorDescription();
            EXPECT_EQ(identity.value->account, account);
            EXPECT_EQ(identity.value->identity, sha256Hex(account + "\n" + c.read[1].get<std::string>()));
        } else {
            EXPECT_TRUE(isStopped(identity.error)) << identity.errorDescription();
        }

        // The page's own "open" under the account it stores.
        auto opened = request({{"id", std::string("open-") + c.name},
                               {"action", "open"},
                               {"accountUuid", account},
                               {"host", "192.168.1.20"}});
        ASSERT_TRUE(opened);
        if (c.signedIn) {
            ASSERT_EQ((*opened)["ok"], true) << opened->dump();
            ASSERT_TRUE((*opened)["payload"]["sessionId"].is_string()) << opened->dump();
            EXPECT_TRUE(std::regex_match((*opened)["payload"]["sessionId"].get<std::string>(), sessionId));
        } else {
            EXPECT_EQ((*opened)["ok"], false);
            EXPECT_EQ((*opened)["payload"], NativePrinterLanBridge::kLanErrorText);
            // Not signed in, the page still learns what the bridge can do.
            auto capabilities = request({{"id", std::string("caps-") + c.name}, {"action", "capabilities"}});
            ASSERT_TRUE(capabilities);
            EXPECT_EQ((*capabilities)["ok"], true);
            EXPECT_EQ((*capabilities)["payload"]["version"], 1);
        }
    }
    ASSERT_NO_FATAL_FAILURE(awaitLaterReply());
    for (const auto& c : cases) EXPECT_EQ(report->repliesTo(std::string("open-") + c.name).size(), 1u) << c.name;
    EXPECT_TRUE(bridge->pendingRequests().empty());
    EXPECT_TRUE(report->from("event").empty());
}

TEST_F(GtkPrinterLanIdentityTest, OnlyTheMainFrameOfThePagesOriginIsAnswered) {
    FixtureHttpServer other;  // another loopback origin: another port
    other.route("/frame.html", FixtureHttpServer::html(R"(<!doctype html><script>
      var h = window.webkit.messageHandlers;
      var posted = false;
      try { h.printerLan.postMessage({id: 'same', action: 'capabilities'}); posted = true; } catch (e) {}
      h.report.postMessage({from: 'sub-posted', posted: posted});
    </script>)"));
    ASSERT_NO_FATAL_FAILURE(openPage());
    pageValue("useCase('json-data'); true");

    pageValue("var f = document.createElement('iframe'); f.src = '" + other.url("/frame.html") +
              "'; document.body.appendChild(f); true");
    ASSERT_TRUE(spinUntil([&] { return !report->from("sub-posted").empty(); })) << "the subframe did not load";
    EXPECT_EQ(report->from("sub-posted").front()["posted"], true) << "the subframe could not post at all";
    ASSERT_NO_FATAL_FAILURE(awaitLaterReply());
    EXPECT_TRUE(report->repliesTo("same").empty());
    EXPECT_TRUE(bridge->pendingRequests().empty());

    // The identical message from the page itself is answered, once.
    auto answered = request({{"id", "same"}, {"action", "capabilities"}});
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, (Json{{"from", "reply"},
                               {"arguments", 3},
                               {"id", "same"},
                               {"ok", true},
                               {"payload",
                                {{"version", 1},
                                 {"elegooCc2", true},
                                 {"elegooCc2UploadSession", true},
                                 {"elegooCc2AccessCodeStore", true}}}}));
    ASSERT_NO_FATAL_FAILURE(awaitLaterReply());
    EXPECT_EQ(report->repliesTo("same").size(), 1u);
}
