// The page's printer bridge in the real application under Xvfb and openbox: the fixture page,
// signed in through its own localStorage, posts "printerLan" requests when the test tells it to
// and reports every answer that reaches window.__fernhillPrinterLan back to the test's server.
// No printer is involved: "open" only records a session, it never connects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Gui/FixturePageChannel.h"
#include "Support/Json.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Generous: the machine may be busy with other builds and tests.
constexpr double kStartSeconds = 60;
constexpr double kAnswerSeconds = 30;
constexpr const char* kAccount = "gui-user";
constexpr const char* kLanErrorText = "打印机连接或文件操作未完成，请检查局域网后重试";

class PrinterLanGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        commands_.serve(server_, "application/json");
        AppUnderTest::Options options;
        options.indexHtml = page();
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
        ASSERT_TRUE(app_->waitForWindow("Quillstar", kStartSeconds)) << "no main window";
        ASSERT_TRUE(firstReportOf(server_, "ready", kStartSeconds)) << "the page did not load";
    }

    void TearDown() override {
        if (HasFailure() && app_) std::cerr << "---- application log\n" << app_->log();
        app_.reset();
    }

    // "send" posts each body at once; "swapToken" stores another token for a while, then the
    // first one again, timed by the page itself and never before the application has read it.
    std::string page() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript(server_) +
               commandPollScript(server_) + R"(<script>
  window.__fernhillPrinterLan = {
    reply: function (id, ok, payload) {
      report('reply', {arguments: arguments.length, id: id, ok: ok, payload: payload});
    },
    event: function (name, payload) { report('event', {name: name, payload: payload}); }
  };
  localStorage.setItem('user_uuid', JSON.stringify({data: ')" +
               std::string(kAccount) + R"('}));
  localStorage.setItem('auth_token', 'T1');
  function run(command) {
    if (command.kind === 'send') {
      command.bodies.forEach(function (body) { window.webkit.messageHandlers.printerLan.postMessage(body); });
    } else if (command.kind === 'swapToken') {
      // Back once the time is up and the application has read the other token at least once: a
      // busy machine may hold its check back past the time.
      var seen = false, due = false, done = false;
      var getItem = Storage.prototype.getItem;
      var finish = function () {
        if (!seen || !due || done) return;
        done = true;
        Storage.prototype.getItem = getItem;
        localStorage.setItem('auth_token', command.back);
        report('swapped', command.to);
      };
      Storage.prototype.getItem = function (key) {
        var value = getItem.call(this, key);
        if (key === 'auth_token' && value === command.to && !seen) {
          seen = true;
          setTimeout(finish, 0);
        }
        return value;
      };
      localStorage.setItem('auth_token', command.to);
      setTimeout(function () { due = true; finish(); }, command.milliseconds);
    }
  }
</script></head><body><p>fixture page</p><script>
  poll();
  report('ready', true);
</script></body></html>)";
    }

    // Posts the bodies together and waits for one reply to each; the replies in the bodies' order.
    std::vector<Json> send(const std::vector<Json>& bodies) {
        commands_.push(json::compact({{"kind", "send"}, {"bodies", bodies}}));
        std::vector<Json> replies;
        waitUntil(
            [&] {
                replies.clear();
                auto all = reportsOf(server_, "reply");
                for (const auto& body : bodies)
                    for (const auto& r : all)
                        if (r.is_object() && r["id"] == body["id"]) {
                            replies.push_back(r);
                            break;
                        }
                return replies.size() == bodies.size();
            },
            kAnswerSeconds);
        EXPECT_EQ(replies.size(), bodies.size()) << "missing replies; all so far: " << Json(reportsOf(server_, "reply"));
        for (const auto& r : replies) EXPECT_EQ(r["arguments"], 3) << "the reply's array is spread into the page's call";
        return replies;
    }

    // `count` "open" requests for the fixture's printer, with ids that name `batch`.
    std::vector<Json> opens(const std::string& batch, int count) {
        std::vector<Json> bodies;
        for (int i = 0; i < count; ++i)
            bodies.push_back({{"id", batch + "-" + std::to_string(i)},
                              {"action", "open"},
                              {"accountUuid", kAccount},
                              {"host", "192.168.1.20"}});
        return bodies;
    }

    FixtureHttpServer server_;
    PageCommandQueue commands_;
    std::unique_ptr<AppUnderTest> app_;
};

bool isSessionId(const Json& reply) {
    static const std::regex upperUUID("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return reply.value("ok", false) && reply["payload"].is_object() && reply["payload"]["sessionId"].is_string() &&
           std::regex_match(reply["payload"]["sessionId"].get<std::string>(), upperUUID);
}

}  // namespace

TEST_F(PrinterLanGuiTest, ThePageOpensSessionsThatEndWithItsToken) {
    // The bridge's private folder, in the run's own temporary base.
    const auto base = app_->folder() / "tmp" / ("quillstar-" + std::to_string(::getuid()));
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error))
        if (std::regex_match(it->path().filename().string(),
                             std::regex("FernhillPrinterLAN-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            folders.push_back(it->path());
    ASSERT_EQ(folders.size(), 1u) << base;
    struct stat info {};
    ASSERT_EQ(::lstat(folders[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    auto capabilities = send({Json{{"id", "caps"}, {"action", "capabilities"}}});
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0], (Json{{"arguments", 3},
                                     {"id", "caps"},
                                     {"ok", true},
                                     {"payload",
                                      {{"version", 1},
                                       {"elegooCc2", true},
                                       {"elegooCc2UploadSession", true},
                                       {"elegooCc2AccessCodeStore", true}}}}));

    // Eight sessions under T1 fill the table; a ninth is refused.
    auto first = send(opens("t1", 8));
    ASSERT_EQ(first.size(), 8u);
    for (const auto& r : first) EXPECT_TRUE(isSessionId(r)) << r.dump();
    auto ninth = send(opens("t1-ninth", 1));
    ASSERT_EQ(ninth.size(), 1u);
    EXPECT_EQ(ninth[0]["ok"], false);
    EXPECT_EQ(ninth[0]["payload"], kLanErrorText);

    // Another token for longer than a check's period closes all eight, although T1 is back by now.
    commands_.push(json::compact({{"kind", "swapToken"}, {"to", "T2"}, {"back", "T1"}, {"milliseconds", 1500}}));
    ASSERT_TRUE(firstReportOf(server_, "swapped", kAnswerSeconds)) << "the page did not swap its token";
    auto reopened = send(opens("t1-again", 8));
    ASSERT_EQ(reopened.size(), 8u);
    for (const auto& r : reopened) EXPECT_TRUE(isSessionId(r)) << r.dump();

    // Closing sessions tells the page nothing.
    EXPECT_TRUE(reportsOf(server_, "event").empty());
}
