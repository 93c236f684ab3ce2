// The account proxy and the workbench service in the real application under Xvfb. The account
// requests go over TLS to nginx (trusted through QUILLSTAR_EXTRA_CA_FILE), which serves both
// base addresses and proxies to httpbin's /anything, so the page sees what httpbin received.
// The workbench service is the fake service of tests/Account/fixtures in the fixture bundle; it
// records what it was given and every authentication its listeners saw. The fixture page runs
// the commands the test queues on its own HTTP server and reports every answer back there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Gui/FixturePageChannel.h"
#include "Quillstar/Account/SaltgroveRuntime.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/HttpPeers.h"
#include "TestSupport/SourcePath.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Drives the application from outside: a test queues JSON commands, the fixture page polls for
// them and posts them to the native bridges, and each answer returns as a request to the test's
// own server. Checks therefore read several independent records: the page's reports, httpbin's
// echo of the request, the service's record file and the application log. startApp() comes first
// in every test, because it writes the page and configuration, installs the fake service and waits
// for the page to load. Account answers are matched by id and runtime answers by arrival order, so
// runtime commands are sent one at a time.
constexpr double kStartSeconds = 30;
constexpr double kAnswerSeconds = 30;
// The credentials are distinctive strings, so that finding one in the application log can only
// mean it leaked.
constexpr const char* kPlatformToken = "plat-7Qx2uW9pLk4vZ1";
constexpr const char* kModelToken = "sk-model-Hd83kQp0Wz";
// kModelToken already starts with this prefix, and the expected header is "Bearer
// sk-model-Hd83kQp0Wz", with the prefix present once.
constexpr const char* kModelPrefix = "sk-";

std::filesystem::path fakeService() {
    return sourcePath("tests/Account/fixtures/fake-workbench-service");
}

struct Answer {
    std::string channel;  // "account" or "runtime"
    Json value;
};

class AccountWorkbenchGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (!haveTool("node")) QUILLSTAR_MISSING("node is not installed");
        commands_.serve(server_, "text/plain");
        // A subframe of another loopback origin (the test's server) that tries both bridges.
        server_.route("/frame.html", FixtureHttpServer::html(reporterScript(server_) + R"(<script>
  window.__nativeAccount__ = {
    resolve: function (id, result) { report('sub', {kind: 'resolve', id: id}); },
    reject: function (id, message) { report('sub', {kind: 'reject', id: id}); }
  };
  var h = window.webkit && window.webkit.messageHandlers;
  if (h && h.nativeAccount)
    h.nativeAccount.postMessage({id: 'sub-1', service: 'hub', path: '/c/plan/list', method: 'GET',
                                 token: 'sub-frame-token', userId: '42'});
  if (h && h.saltgroveRuntime) {
    h.saltgroveRuntime.postMessage({action: 'available'}).then(
      function (value) { report('subRuntime', {ok: true, value: value}); },
      function (error) { report('subRuntime', {ok: false, value: String(error && error.message || error)}); });
  } else {
    report('subRuntime', {ok: false, value: 'no handler'});
  }
</script>)"));
        // httpbin starts first because its address goes into the nginx configuration. The path is
        // kept behind /anything, so /prod-api/c/user/me arrives as /anything/prod-api/c/user/me.
        ASSERT_EQ(httpbin_.start(), "") << httpbin_.log();
        nginx_.addProxy("/prod-api/", httpbin_.url("/anything/prod-api/"));
        nginx_.addProxy("/v1/", httpbin_.url("/anything/v1/"));
        // nginx answers this exact path itself, without httpbin. "always" is needed because
        // add_header otherwise skips responses with a status such as 429, and Retry-After would be
        // missing.
        nginx_.addLocation(
            "location = /api/user/self { default_type application/json; add_header Retry-After 120 always; "
            "return 429 '{\"message\":\"slow down\"}'; }");
        ASSERT_EQ(nginx_.start(), "") << nginx_.log();
    }

    // The logs are printed before the application is destroyed, since its log is read through
    // `app_`. That pointer is still null when SetUp or startApp() stopped early.
    void TearDown() override {
        if (HasFailure()) {
            if (app_) std::cerr << "---- application log\n" << app_->log();
            std::cerr << "---- service record\n" << readRecordText();
            std::cerr << "---- nginx\n" << nginx_.log();
        }
        app_.reset();
    }

    std::string mainPage(bool foreignFrame) const {
        // The frame's address is on the test server's port while the page is served from the
        // application's, which is what makes it another origin.
        std::string frame = foreignFrame ? "var f = document.createElement('iframe'); f.src = '" +
                                               server_.url("/frame.html") + "'; document.body.appendChild(f);"
                                         : "";
        // The callbacks and run() are defined in the head, before the body calls poll(), so no
        // command or answer can arrive ahead of its handler. "ready" is reported on each load,
        // which lets a reload be seen as a second report. Runtime results and rejections are
        // folded into one shape with an `ok` flag; account answers keep the id they were sent
        // with.
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript(server_) +
               commandPollScript(server_) + R"(<script>
  window.__nativeAccount__ = {
    resolve: function (id, result) { report('answer', {channel: 'account', value: {kind: 'resolve', id: id, result: result}}); },
    reject: function (id, message) { report('answer', {channel: 'account', value: {kind: 'reject', id: id, message: message}}); }
  };
  function runtime(body) {
    window.webkit.messageHandlers.saltgroveRuntime.postMessage(body).then(
      function (value) { report('answer', {channel: 'runtime', value: {ok: true, value: value}}); },
      function (error) { report('answer', {channel: 'runtime', value: {ok: false, value: String(error && error.message || error)}}); });
  }
  function run(command) {
    if (command.kind === 'account') window.webkit.messageHandlers.nativeAccount.postMessage(command.body);
    else if (command.kind === 'runtime') runtime(command.body);
    else if (command.kind === 'iframe') {
      var f = document.createElement('iframe');
      f.onload = function () { report('iframe', {loaded: true}); };
      f.src = command.url;
      document.body.appendChild(f);
    } else if (command.kind === 'reload') location.reload();
  }
</script></head><body><p>fixture page</p><script>
  poll();
  report('ready', true);
  )" + frame + R"(
</script></body></html>)";
    }

    // Starts the application with nginx as both account bases and the fake service in its bundle.
    void startApp(bool foreignFrame = false) {
        AppUnderTest::Options options;
        options.indexHtml = mainPage(foreignFrame);
        // The platform base carries the /prod-api path while the other is the bare origin. A "hub"
        // request therefore names /c/user/me, and a "model" request has to include /v1 itself.
        options.extraInfoPlist =
            "<key>FernhillPlatformAPIBaseURL</key><string>" + nginx_.origin() + "/prod-api</string>\n" +
            "<key>FernhillTokenServiceBaseURL</key><string>" + nginx_.origin() + "</string>\n" +
            "<key>FernhillModelAPIKeyPrefix</key><string>" + kModelPrefix + "</string>\n";
        options.environment["QUILLSTAR_EXTRA_CA_FILE"] = nginx_.caFile().string();
        // The service inherits the application's environment.
        recordPath_ = recordDir_ / "service-record.jsonl";
        options.environment["FAKE_SALTGROVE_RECORD"] = recordPath_.string();
        app_ = std::make_unique<AppUnderTest>(options);
        // The service goes in between construction and start: the folder is known only once
        // AppUnderTest exists, and the executable should be in place before the application runs.
        // The mode is set explicitly, so the copy can be executed whatever the source file's mode
        // is.
        auto executable = app_->folder() / "bundle" / SaltgroveRuntime::kExecutablePath;
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::copy_file(fakeService(), executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);

        app_->start();
        ASSERT_TRUE(app_->waitForWindow("Quillstar", kStartSeconds)) << "no main window";
        ASSERT_TRUE(waitForReady(1)) << "the page did not load";
    }

    // Reports accumulate over the whole test, so `count` is the total number of loads expected so
    // far: 1 after the start, 2 after one reload.
    bool waitForReady(std::size_t count) const {
        return waitUntil([&] { return server_.requestsStartingWith("/report?ready=").size() >= count; }, kStartSeconds);
    }

    // Only queues the command; the page picks it up on a later poll, and `kind` selects the branch
    // in its run() function.
    void send(const Json& command) { commands_.push(json::compact(command)); }
    void account(const Json& body) { send({{"kind", "account"}, {"body", body}}); }
    void runtime(const Json& body) { send({{"kind", "runtime"}, {"body", body}}); }

    std::vector<Json> reports(const std::string& kind) const { return reportsOf(server_, kind); }

    std::vector<Json> answers(const std::string& channel) const {
        std::vector<Json> out;
        for (const auto& a : reports("answer"))
            if (a.is_object() && a.value("channel", "") == channel) out.push_back(a["value"]);
        return out;
    }

    // The account answer for `id`, once it arrived.
    std::optional<Json> waitForAccount(const std::string& id) const {
        // Returns empty after the timeout, leaving the caller to assert. Should several answers
        // carry the id, the last one in the list is taken.
        std::optional<Json> found;
        waitUntil(
            [&] {
                for (const auto& a : answers("account"))
                    if (a.value("id", "") == id) found = a;
                return found.has_value();
            },
            kAnswerSeconds);
        return found;
    }

    // The runtime answer with index `index`, once it arrived.
    std::optional<Json> waitForRuntime(std::size_t index, double seconds = kAnswerSeconds) const {
        // Runtime answers carry no id, so they are told apart by position, counted from 0 over the
        // whole test. Each command's answer has to be awaited before the next command is sent, or
        // the positions could no longer be assigned.
        std::optional<Json> found;
        waitUntil(
            [&] {
                auto all = answers("runtime");
                if (all.size() > index) found = all[index];
                return found.has_value();
            },
            seconds);
        return found;
    }

    std::string readRecordText() const {
        // A file that does not exist yet reads as empty text, so this also works before the
        // service has started and in an early TearDown.
        std::ifstream in(recordPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<Json> record(const std::string& event) const {
        std::vector<Json> out;
        std::istringstream lines(readRecordText());
        // The service may be writing while this reads, so a line that does not parse, such as a
        // half-written last one, is passed over.
        for (std::string line; std::getline(lines, line);) {
            auto parsed = json::parse(line);
            if (parsed && parsed->is_object() && parsed->value("event", "") == event) out.push_back(*parsed);
        }
        return out;
    }

    // A process that has exited but has not been reaped keeps its /proc entry, so true means that
    // it was also collected by its parent.
    static bool processGone(long pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

    // Looks at the log as it stands now, so it belongs after the traffic that could have leaked
    // the value.
    void expectNotInLog(const std::string& secret, const std::string& what) {
        EXPECT_EQ(app_->log().find(secret), std::string::npos) << what << " reached the log";
    }

    FixtureHttpServer server_;
    PageCommandQueue commands_;
    HttpbinPeer httpbin_;
    NginxPeer nginx_;
    std::unique_ptr<AppUnderTest> app_;
    TempDir recordDir_;
    std::filesystem::path recordPath_;
};

}  // namespace

TEST_F(AccountWorkbenchGuiTest, AccountRequestsReachTheServicesWithThePagesCredential) {
    // A fatal assertion inside startApp() returns only from startApp(), so the wrapper is what
    // stops the test.
    ASSERT_NO_FATAL_FAILURE(startApp(/*foreignFrame=*/true));

    // The inputs are chosen to show unwanted changes: a query string in the path, a user id with
    // leading zeros that a numeric conversion would turn into 42, and non-ASCII text in the body.
    account({{"id", "hub-1"}, {"service", "hub"}, {"path", "/c/user/me?fields=all"}, {"method", "PATCH"},
             {"token", kPlatformToken}, {"userId", "0042"}, {"data", {{"nickname", "梅森"}}}});
    account({{"id", "model-1"}, {"service", "model"}, {"path", "/v1/chat/completions"}, {"method", "POST"},
             {"token", kModelToken}, {"userId", "42"},
             {"data", {{"model", "deepseek-v4.1-flash"}, {"messages", Json::array({{{"role", "user"}, {"content", "你好"}}})}}}});
    account({{"id", "busy-1"}, {"service", "token"}, {"path", "/api/user/self"}, {"method", "GET"},
             {"token", kPlatformToken}, {"userId", "42"}});

    // The hub request as httpbin saw it behind nginx: the raw token and the user id as written.
    auto hub = waitForAccount("hub-1");
    ASSERT_TRUE(hub) << "no answer";
    ASSERT_EQ(hub->value("kind", ""), "resolve") << hub->dump();
    const Json& hubResult = (*hub)["result"];
    EXPECT_EQ(hubResult.value("status", 0), 200) << hubResult.dump();
    EXPECT_FALSE(hubResult.contains("retryAfter"));
    const Json& echo = hubResult["body"];
    ASSERT_TRUE(echo.is_object()) << hubResult.dump();
    EXPECT_EQ(echo.value("method", ""), "PATCH");
    // Only the path and query are compared, because the host and port in the echoed URL depend on
    // the local peers.
    EXPECT_EQ(echo.value("url", "").find("/anything/prod-api/c/user/me?fields=all") != std::string::npos, true)
        << echo.value("url", "");
    // httpbin fills "json" only when the body parses as JSON, so this checks the encoding as well
    // as the content.
    EXPECT_EQ(echo["json"], Json({{"nickname", "梅森"}}));
    const Json& headers = echo["headers"];
    EXPECT_EQ(headers.value("Authorization", ""), kPlatformToken);
    EXPECT_EQ(headers.value("New-Api-User", ""), "0042");
    EXPECT_EQ(headers.value("Accept", ""), "application/json");
    EXPECT_EQ(headers.value("Content-Type", ""), "application/json");
    EXPECT_FALSE(headers.contains("Cookie"));

    // The model request carries the bearer form and no user id.
    auto model = waitForAccount("model-1");
    ASSERT_TRUE(model) << "no answer";
    ASSERT_EQ(model->value("kind", ""), "resolve") << model->dump();
    const Json& modelEcho = (*model)["result"]["body"];
    ASSERT_TRUE(modelEcho.is_object()) << model->dump();
    EXPECT_EQ(modelEcho.value("method", ""), "POST");
    EXPECT_EQ(modelEcho["json"].value("model", ""), "deepseek-v4.1-flash");
    EXPECT_EQ(modelEcho["json"]["messages"][0].value("content", ""), "你好");
    EXPECT_EQ(modelEcho["headers"].value("Authorization", ""), std::string("Bearer ") + kModelToken);
    EXPECT_FALSE(modelEcho["headers"].contains("New-Api-User"));

    // A refusal with its retry time is a result, not a failure.
    auto busy = waitForAccount("busy-1");
    ASSERT_TRUE(busy) << "no answer";
    ASSERT_EQ(busy->value("kind", ""), "resolve") << busy->dump();
    // The whole object is compared: the status is a number, the body is parsed, and the retry time
    // stays the header's text, "120" rather than 120.
    EXPECT_EQ((*busy)["result"], Json({{"status", 429}, {"body", {{"message", "slow down"}}}, {"retryAfter", "120"}}));

    // The subframe of another origin: its account request is never answered or sent, and the
    // workbench refuses it with its own text.
    ASSERT_TRUE(waitUntil([&] { return !reports("subRuntime").empty(); }, kAnswerSeconds)) << "the subframe did not report";
    EXPECT_EQ(reports("subRuntime").front(),
              Json({{"ok", false}, {"value", "仅 Fernhill 主页面可打开 Saltgrove 工作台"}}));
    EXPECT_TRUE(reports("sub").empty());
    EXPECT_FALSE(httpbin_.requested("GET /anything/prod-api/c/plan/list"));

    expectNotInLog(kPlatformToken, "the platform token");
    expectNotInLog(kModelToken, "the model token");
    expectNotInLog("sub-frame-token", "the subframe's token");
}

TEST_F(AccountWorkbenchGuiTest, TheWorkbenchServiceServesItsWorkspaceAndStopsWithThePage) {
    ASSERT_NO_FATAL_FAILURE(startApp());

    runtime({{"action", "available"}});
    auto available = waitForRuntime(0);
    ASSERT_TRUE(available) << "no answer";
    EXPECT_EQ(*available, Json({{"ok", true}, {"value", {{"available", true}}}}));

    // A start answers with the ready record; the iframe of the workspace gets in without a
    // dialog, with the user and the per-launch secret that the service was given.
    runtime({{"action", "start"}, {"account", "id:42"}});
    auto started = waitForRuntime(1);
    ASSERT_TRUE(started) << "no answer";
    ASSERT_EQ(started->value("ok", false), true) << started->dump();
    Json readyRecord = (*started)["value"];
    EXPECT_EQ(readyRecord.value("account", ""), "id:42");
    // `realm` holds the ready record's "generation" value, which the alive command sends back and
    // the second start must not repeat.
    std::string url = readyRecord.value("url", "");
    std::string realm = readyRecord.value("generation", "");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << readyRecord.dump();
    ASSERT_EQ(realm.rfind("saltgrove-", 0), 0u) << readyRecord.dump();
    auto launches = record("start");
    ASSERT_EQ(launches.size(), 1u);
    long pid = launches[0].value("pid", 0L);
    // The comparison covers the full argument list in order, so a secret handed over on the
    // command line, where other processes can read it, would fail here.
    EXPECT_EQ(launches[0]["args"], Json({"--port", "0", "--parent-origin", "http://127.0.0.1:" + std::to_string(app_->port()),
                                          "--archive-account", "id:42", "--stop-on-stdin-close"}));

    send({{"kind", "iframe"}, {"url", url}});
    ASSERT_TRUE(waitUntil([&] { return !reports("iframe").empty(); }, kAnswerSeconds)) << "the workspace did not load";
    // An iframe's load event also fires for an error page, so loading alone proves little. The
    // service's own record shows whether the right user and password were presented.
    bool admitted = false;
    // Several attempts may be recorded, and one good one is enough. `user` is tested for being a
    // string first, because reading a null as a string would throw.
    for (const auto& auth : record("auth"))
        if (auth.value("role", "") == "workspace" && auth.value("user", Json()).is_string() &&
            auth.value("user", "") == "fernhill" && auth.value("passwordMatches", false))
            admitted = true;
    EXPECT_TRUE(admitted) << readRecordText();
    // An authentication dialog would show up as a second window.
    EXPECT_EQ(app_->windows("Quillstar").size(), 1u);

    runtime({{"action", "alive"}, {"account", "id:42"}, {"generation", realm}});
    auto alive = waitForRuntime(2);
    ASSERT_TRUE(alive);
    EXPECT_EQ(*alive, Json({{"ok", true}, {"value", {{"alive", true}}}}));

    // A stop is answered once the service has exited.
    runtime({{"action", "stop"}});
    auto stopped = waitForRuntime(3);
    ASSERT_TRUE(stopped) << "no answer";
    EXPECT_EQ(*stopped, Json({{"ok", true}, {"value", Json::object()}}));
    // Checked once, with no waiting: the answer itself promises that the process has ended.
    EXPECT_TRUE(processGone(pid)) << "answered before the service exited";
    EXPECT_FALSE(record("stdin-end").empty()) << "the service's input was not closed";

    // A new start runs a new service with new secrets; reloading the page stops it.
    runtime({{"action", "start"}, {"account", "id:42"}});
    auto again = waitForRuntime(4);
    ASSERT_TRUE(again && again->value("ok", false)) << (again ? again->dump() : "no answer");
    EXPECT_NE((*again)["value"].value("generation", ""), realm);
    // The record file is shared by both launches, so the new one is the second entry.
    launches = record("start");
    ASSERT_EQ(launches.size(), 2u);
    long secondPid = launches[1].value("pid", 0L);
    send({{"kind", "reload"}});
    ASSERT_TRUE(waitForReady(2)) << "the page did not load again";
    // A reload brings no answer that marks the service's end, so here the exit is polled for, up
    // to 15 seconds.
    EXPECT_TRUE(waitUntil([&] { return processGone(secondPid); }, 15)) << "the reload left the service running";

    // The secrets went to the service's input only and never to the log.
    auto secretLines = record("stdin-line");
    // One line per launch, each a JSON object from role to secret. Both launches' values are
    // searched for in the log, and the role names the culprit in a failure message.
    ASSERT_EQ(secretLines.size(), 2u);
    for (const auto& line : secretLines) {
        auto secrets = json::parse(line.value("line", ""));
        ASSERT_TRUE(secrets && secrets->is_object()) << line.dump();
        for (const auto& [role, value] : secrets->items()) expectNotInLog(value.get<std::string>(), role);
    }
}
