// The real application recovering its page under Xvfb: a killed web-content process reloads
// the entry page until the fourth kill without a finished load shows the failure view, and the
// failure view's retry builds a new web view whose bridges answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LoopbackSockets.h"

using namespace quillstar::test;

namespace {

constexpr double kStartSeconds = 30;

// Web-content processes started for `root` (they run inside the sandbox, a few levels down).
std::vector<pid_t> webContentProcesses(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        pid_t pid = std::stoi(name);
        parents[pid] = parent;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string argv0;
        std::getline(cmdline, argv0, '\0');
        names[pid] = argv0;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, argv0] : names) {
        if (argv0.find("WebKitWebProcess") == std::string::npos) continue;
        for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
            if (!parents.count(up)) break;
        }
    }
    return found;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

std::string page(const std::string& head, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + head + "</head><body>" +
           body + "</body></html>";
}

FixtureHttpServer::Response script(std::string body) {
    FixtureHttpServer::Response r;
    r.headers = {{"Content-Type", "application/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = std::move(body);
    return r;
}

class PageRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        server_.route("/report", FixtureHttpServer::html(""));
    }

    std::size_t loads() const { return server_.requestsStartingWith("/report?load").size(); }

    // Presses the failure view's retry button, its one focusable control, from the keyboard.
    static void pressRetry(const AppUnderTest& app) {
        auto window = app.waitForWindow("Quillstar", 5);
        ASSERT_TRUE(window);
        std::string id = std::to_string(*window);
        runCommand({"xdotool", "windowactivate", "--sync", id}, 5);
        auto r = runCommand({"xdotool", "key", "--clearmodifiers", "Tab", "space"}, 5);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    FixtureHttpServer server_;
    // An image that never arrives keeps every load of the entry page from finishing, so no
    // finished load resets the coordinator's counts between the test's steps.
    ListeningSocket silent_;
    std::string neverLoads_ = "<img src='http://127.0.0.1:" + std::to_string(silent_.port()) + "/never.png'>";
};

}  // namespace

TEST_F(PageRecoveryTest, AKilledContentProcessReloadsTheEntryPageAndTheFourthKillShowsTheFailureView) {
    AppUnderTest::Options options;
    options.indexHtml =
        page("", neverLoads_ + "<script>fetch('" + server_.url("/report?load") + "', {mode: 'no-cors'});</script>");
    AppUnderTest app(options);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return loads() == 1; }, kStartSeconds)) << app.log();

    for (int kill = 1; kill <= 4; ++kill) {
        std::vector<pid_t> processes;
        ASSERT_TRUE(waitUntil([&] { return !(processes = webContentProcesses(app.pid())).empty(); }, 5))
            << "no web-content process under " << app.pid();
        for (pid_t p : processes) ::kill(p, SIGKILL);
        std::string logged = "WebView 内容进程被系统回收（第 " + std::to_string(kill) + " 次）";
        ASSERT_TRUE(app.waitForLog(logged, 10)) << app.log();
        if (kill < 4) {
            // At once, in a new content process: the entry page runs again.
            ASSERT_TRUE(waitUntil([&] { return loads() == static_cast<std::size_t>(kill) + 1; }, 10)) << app.log();
        }
    }
    // The failure view replaced the web view: nothing loads the entry page again until its
    // retry is pressed.
    EXPECT_FALSE(waitUntil([&] { return loads() > 4; }, 2)) << app.log();
    EXPECT_EQ(app.log().find("（第 5 次）"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("自动重载 H5"), std::string::npos) << "a kill is no load failure\n" << app.log();
    pressRetry(app);
    EXPECT_TRUE(waitUntil([&] { return loads() == 5; }, 10)) << app.log();
}

TEST_F(PageRecoveryTest, RetryOnTheFailureViewBuildsANewWebViewThatLoadsTheEntryPageAndAnswers) {
    // Until the test says otherwise, every entry page moves on to a page that fails (a scheme
    // nobody handles stays in the view and fails there).
    server_.route("/next.js", script("location.href = 'quillstar-nowhere:fail';"));
    AppUnderTest::Options options;
    options.indexHtml = page(
        "", neverLoads_ + "<script>window.webkit.messageHandlers.consoleBridge.postMessage("
                          "{level: 'file-preview', payload: {event: 'open', requestId: 7}});"
                          "fetch('" + server_.url("/report?load") + "', {mode: 'no-cors'});</script>"
                          "<script src='" + server_.url("/next.js") + "'></script>");
    AppUnderTest app(options);
    app.start();
    ASSERT_TRUE(app.waitForLog("H5 连续 3 次加载失败，转由界面提示", kStartSeconds)) << app.log();
    const std::string answer = "[FilePreview] {\"event\":\"open\",\"requestId\":7}";
    ASSERT_TRUE(waitUntil([&] { return loads() == 4 && occurrences(app.log(), answer) == 4; }, 5)) << app.log();
    const std::size_t failures = occurrences(app.log(), "H5 加载失败（");
    EXPECT_EQ(failures, 4u) << app.log();

    server_.route("/next.js", script(""));
    pressRetry(app);

    ASSERT_TRUE(waitUntil([&] { return loads() == 5; }, 10)) << app.log();
    EXPECT_TRUE(waitUntil([&] { return occurrences(app.log(), answer) == 5; }, 5)) << app.log();
    EXPECT_EQ(occurrences(app.log(), "H5 加载失败（"), failures) << app.log();
}
