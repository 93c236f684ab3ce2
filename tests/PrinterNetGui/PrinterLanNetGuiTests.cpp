// The page's printer sockets in the real application, inside the printer test network: the
// program runs through tests/Printer/printer-net.sh --display, so the application, its display
// and its session bus share the network namespace, and the printers' side answers from the
// printer namespace. The fixture page, signed in through its own localStorage, posts
// "printerLan" requests when the test tells it to and reports every reply and event back to the
// test's server, with the time each reply took as the page measured it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Gui/FixturePageChannel.h"
#include "Support/Crypto.h"
#include "Support/Json.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/PrinterNet.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

namespace pn = printernet;

// Generous: the machine may be busy with other builds and tests.
constexpr double kStartSeconds = 60;
constexpr double kAnswerSeconds = 30;
constexpr const char* kAccount = "gui-user";
constexpr const char* kLanErrorText = "打印机连接或文件操作未完成，请检查局域网后重试";

class PrinterLanNetGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSTAR_REQUIRE_PRINTER_NET();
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

    // "send" posts each body at once, noting when; each reply carries the milliseconds since its
    // request was posted.
    std::string page() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript(server_) +
               commandPollScript(server_) + R"(<script>
  var postedAt = {};
  window.__fernhillPrinterLan = {
    reply: function (id, ok, payload) {
      var milliseconds = id in postedAt ? performance.now() - postedAt[id] : null;
      report('reply', {arguments: arguments.length, id: id, ok: ok, payload: payload, milliseconds: milliseconds});
    },
    event: function (name, payload) { report('event', {name: name, payload: payload}); }
  };
  localStorage.setItem('user_uuid', JSON.stringify({data: ')" +
               std::string(kAccount) + R"('}));
  localStorage.setItem('auth_token', 'T1');
  function run(command) {
    if (command.kind === 'send') {
      command.bodies.forEach(function (body) {
        postedAt[body.id] = performance.now();
        window.webkit.messageHandlers.printerLan.postMessage(body);
      });
    }
  }
</script></head><body><p>fixture page</p><script>
  poll();
  report('ready', true);
</script></body></html>)";
    }

    // Posts `body` and waits for its reply.
    Json send(Json body) {
        const Json id = body["id"];
        commands_.push(json::compact({{"kind", "send"}, {"bodies", Json::array({std::move(body)})}}));
        Json found;
        waitUntil(
            [&] {
                for (const auto& r : reportsOf(server_, "reply"))
                    if (r.is_object() && r["id"] == id) {
                        found = r;
                        return true;
                    }
                return false;
            },
            kAnswerSeconds);
        EXPECT_TRUE(found.is_object()) << "no reply to " << id << "; all so far: " << Json(reportsOf(server_, "reply"));
        if (found.is_object()) {
            EXPECT_EQ(found["arguments"], 3) << "the reply's array is spread into the page's call";
        }
        return found;
    }

    // A command of the session, as the page sends it.
    Json command(const std::string& id, const std::string& action, const std::string& sessionId, Json fields = {}) {
        Json body{{"id", id}, {"action", action}, {"accountUuid", kAccount}, {"sessionId", sessionId}};
        if (fields.is_object())
            for (const auto& [key, value] : fields.items()) body[key] = value;
        return body;
    }

    // Opens an Anycubic session with the printer at `host`; its id, or "" (with a failure).
    std::string openAnycubic(const std::string& host) {
        auto reply = send({{"id", "open"},
                           {"action", "open"},
                           {"accountUuid", kAccount},
                           {"host", host},
                           {"protocol", "anycubic"}});
        if (!reply.value("ok", false) || !reply["payload"].is_object() || !reply["payload"]["sessionId"].is_string()) {
            ADD_FAILURE() << "open was refused: " << reply;
            return {};
        }
        return reply["payload"]["sessionId"].get<std::string>();
    }

    // The payloads of the "socket" events the page got so far.
    std::vector<Json> socketEvents() const {
        std::vector<Json> out;
        for (const auto& event : reportsOf(server_, "event"))
            if (event.is_object() && event["name"] == "socket") out.push_back(event["payload"]);
        return out;
    }

    // The bytes of the "data" events of `socketId`, joined in order.
    std::string dataOf(const std::string& socketId) const {
        std::string out;
        for (const auto& event : socketEvents())
            if (event.value("socketId", "") == socketId && event.value("kind", "") == "data")
                out += base64Decode(event.value("dataBase64", "")).value_or("?");
        return out;
    }

    std::filesystem::path pinsFile() const {
        return app_->folder() / "data" / "cn.ostrovan.app" / "printer-lan-tls-pins.json";
    }

    FixtureHttpServer server_;
    PageCommandQueue commands_;
    std::unique_ptr<AppUnderTest> app_;
    TempDir certificates_;
};

}  // namespace

TEST_F(PrinterLanNetGuiTest, ThePageTalksToATlsPrinterThroughASocketAndThePrinterIsPinned) {
    const auto certificate = pn::makeCertificate(certificates_.path(), "printer");
    pn::TlsEchoPeer echo;
    ASSERT_EQ(echo.start(certificate), "");

    const auto sessionId = openAnycubic(pn::kPrinter);
    ASSERT_FALSE(sessionId.empty());
    auto opened = send(command("tcp-open", "tcpOpen", sessionId, {{"port", 9883}, {"tls", true}}));
    ASSERT_EQ(opened.value("ok", false), true) << opened << echo.log();
    ASSERT_TRUE(opened["payload"].is_object() && opened["payload"]["socketId"].is_string()) << opened;
    const auto socketId = opened["payload"]["socketId"].get<std::string>();

    auto written = send(command("tcp-write", "tcpWrite", sessionId,
                                {{"socketId", socketId}, {"dataBase64", base64Encode("hello\n")}}));
    EXPECT_EQ(written.value("ok", false), true) << written;
    EXPECT_EQ(written["payload"], Json::object());

    ASSERT_TRUE(waitUntil([&] { return dataOf(socketId).size() >= 6; }, kAnswerSeconds))
        << Json(socketEvents()) << echo.log();
    EXPECT_EQ(dataOf(socketId), "olleh\n");
    for (const auto& event : socketEvents()) {
        EXPECT_EQ(event.size(), 3u) << event;
        EXPECT_EQ(event.value("socketId", ""), socketId) << event;
        EXPECT_EQ(event.value("kind", ""), "data") << event;
    }

    // The first handshake with the printer pinned its certificate, in the application's own data
    // folder, readable by its user only.
    EXPECT_EQ(json::parse(readFile(pinsFile())).value_or(Json()), (Json{{pn::kPrinter, certificate.derSha256}}));
    struct stat info {};
    ASSERT_EQ(::stat(pinsFile().c_str(), &info), 0) << pinsFile();
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Closing the socket, then the session, tells the page nothing more.
    const auto eventCount = socketEvents().size();
    auto closed = send(command("tcp-close", "tcpClose", sessionId, {{"socketId", socketId}}));
    EXPECT_EQ(closed.value("ok", false), true) << closed;
    EXPECT_EQ(closed["payload"], Json::object());
    EXPECT_EQ(send(command("close", "close", sessionId)).value("ok", false), true);
    EXPECT_EQ(socketEvents().size(), eventCount) << Json(socketEvents());
}

TEST_F(PrinterLanNetGuiTest, ASocketToAnAddressWhereNothingAnswersFailsAfterFifteenSeconds) {
    const auto sessionId = openAnycubic(pn::kUnused);
    ASSERT_FALSE(sessionId.empty());
    const auto start = std::chrono::steady_clock::now();
    auto failed = send(command("tcp-open", "tcpOpen", sessionId, {{"port", 9883}, {"tls", true}}));
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed.value("ok", true), false) << failed;
    EXPECT_EQ(failed["payload"], kLanErrorText);
    // Real time: the page's own clock from posting to the reply, and the test's around it.
    ASSERT_TRUE(failed["milliseconds"].is_number()) << failed;
    const double milliseconds = failed["milliseconds"].get<double>();
    RecordProperty("replyMilliseconds", std::to_string(milliseconds));
    EXPECT_GE(milliseconds, 15000.0);
    EXPECT_LT(milliseconds, 20000.0);
    EXPECT_GE(waited.count(), 15.0);

    // The session outlives the failure (closing a socket it does not hold is answered for a live
    // session only), and no socket ever spoke.
    auto after = send(command("tcp-close", "tcpClose", sessionId, {{"socketId", "none"}}));
    EXPECT_EQ(after.value("ok", false), true) << after;
    EXPECT_EQ(after["payload"], Json::object());
    EXPECT_TRUE(socketEvents().empty()) << Json(socketEvents());
}
