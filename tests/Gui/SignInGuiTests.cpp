// The sign-in in the real application under Xvfb, against a real OpenID provider on loopback
// (tests/Account/fixtures/oidc-provider.mjs: oidc-provider on Node.js, which also plays the
// token service): the sign-in window, the answers the page gets, the provider's cookies across a
// sign-out and a restart, and what never reaches the log. The fixture page posts the "nativeAuth"
// actions that the test queues on its own HTTP server (polled every 100 ms) and reports every
// answer back there; the provider prints the prompts it showed and every secret it saw or issued.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>

#include "Gui/FixturePageChannel.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LineProcess.h"
#include "TestSupport/SourcePath.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr double kStartSeconds = 30;
constexpr double kSignInSeconds = 30;
// Given to the provider on its command line and to the application through its Info.plist, so both
// sides name the same client. expectNoSecretsInLog() also counts it among the values that must
// stay out of the log.
constexpr const char* kClientID = "k3v8q1z0m5n7p2r4t6w9y";
// The title is how the tests find the sign-in window and how authWindowGone() sees that it has
// closed, so it has to match the application's text exactly.
constexpr const char* kAuthTitle = "统一登录";
constexpr const char* kCancelled = "已取消登录";

std::filesystem::path providerFolder() {
    return sourcePath("tests/Account/fixtures");
}

// The first executable `name` in PATH, or nothing.
std::optional<std::string> inPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH the search falls back to two system folders. ProviderProcess::start() hands the
    // provider the same fallback.
    std::string rest = path ? path : "/usr/bin:/bin";
    // Walks the colon-separated list one entry at a time. For "/a::/b" the colon at 2 gives "/a",
    // the one at 3 gives an empty entry, and the search from 4 finds no colon and gives "/b".
    for (std::size_t start = 0;;) {
        auto colon = rest.find(':', start);
        std::string folder = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH entry stands for the current directory.
        auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        // This comes after the candidate's check, so the last entry, which no colon follows, is
        // still tried before the search gives up.
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

// Gives the first missing requirement, or nothing when the provider can run. SetUp() asks this
// before any test body runs, and ProviderProcess::start() relies on that when it dereferences
// inPath("node").
std::optional<std::string> providerUnavailableReason() {
    if (!inPath("node")) return "node is not installed";
    if (!std::filesystem::exists(providerFolder() / "node_modules" / "oidc-provider" / "package.json"))
        return "the sign-in tests' provider is not installed (scripts/install-deps.sh runs npm ci in " +
               providerFolder().string() + ")";
    for (auto* tool : {"xprop", "xwininfo", "wmctrl"})
        if (!haveTool(tool)) return std::string(tool) + " is not installed";
    return std::nullopt;
}

// Returns the tool's raw output, property name included, so callers search it for a fragment
// instead of comparing it whole. The exit status is dropped: a failed call shows up as text
// without that fragment.
std::string xprop(unsigned long window, const std::string& property) {
    return runCommand({"xprop", "-id", std::to_string(window), property}, 5).output;
}

// Moves the pointer onto the window (afresh, so the server picks the window under it) and clicks.
void clickAt(unsigned long window, int x, int y) {
    // The coordinates count from the window's top left corner. The assertions here leave only this
    // helper, so a caller that must not go on after a failed click wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    auto id = std::to_string(window);
    ASSERT_TRUE(focusWindow(window)) << "window " << window << " never got the focus";
    // Goes to a point 3 pixels off first, so that the next command really moves the pointer even
    // if it already rested on the target.
    runCommand({"xdotool", "mousemove", "--window", id, std::to_string(x + 3), std::to_string(y + 3)}, 5);
    auto r = runCommand({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"}, 5);
    ASSERT_EQ(r.status, 0) << r.output;
}

// The provider and token service, with what it printed.
class ProviderProcess {
public:
    ~ProviderProcess() { stop(); }

    // Starts it with `switches` and waits for its port.
    void start(const std::vector<std::string>& switches, const std::filesystem::path& errorLog) {
        // The switches come after the fixed arguments. Each test uses them to choose how the
        // provider behaves, for example a login typed by hand or a page that answers 404.
        std::vector<std::string> argv{*inPath("node"), (providerFolder() / "oidc-provider.mjs").string(), "--client-id",
                                      kClientID};
        argv.insert(argv.end(), switches.begin(), switches.end());
        const char* path = std::getenv("PATH");
        errorLog_ = errorLog;
        ASSERT_TRUE(process_.start(argv, {{"PATH", path ? path : "/usr/bin:/bin"}, {"NODE_ENV", "test"}}, errorLog));
        // Returns only once the port is known, because startApp() writes origin() into the
        // application's configuration and does not refresh it later.
        ASSERT_TRUE(waitUntil([&] { return port() != 0; }, 60)) << "the provider printed no port\n" << errors();
    }
    // May run more than once for one test: a case can stop the provider itself, then TearDown()
    // does, then the destructor.
    void stop() { process_.stop(); }

    // Reads the port from the printed lines on each call: "PORT 41234" gives 41234, the text after
    // the first five characters. 0 means not printed yet, and start() polls until that changes.
    int port() const {
        for (const auto& line : process_.lines())
            if (line.rfind("PORT ", 0) == 0) return std::atoi(line.c_str() + 5);
        return 0;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // Serves as a mark: take it before the action under test and pass it as `from` later, so that
    // lines from earlier sign-ins don't count. Taken after the action, it could skip the very
    // lines the test waits for.
    std::size_t lineCount() const { return process_.lines().size(); }
    // Lines from index `from` on that begin with `prefix`, the prefix taken off.
    std::vector<std::string> linesAfter(std::size_t from, const std::string& prefix) const {
        // Works on one snapshot of the output. With the prefix "SECRET ", the line "SECRET code
        // abc" becomes "code abc"; a `from` at or past the end gives an empty list.
        auto all = process_.lines();
        std::vector<std::string> out;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i].substr(prefix.size()));
        return out;
    }
    // True only for a whole line: taking `line` off as a prefix has to leave nothing, so "PROMPT
    // login" does not match a longer line that starts the same way.
    bool has(const std::string& line, std::size_t from = 0) const {
        for (const auto& l : linesAfter(from, line))
            if (l.empty()) return true;
        return false;
    }
    bool waitFor(const std::string& line, double seconds, std::size_t from = 0) const {
        return waitUntil([&] { return has(line, from); }, seconds);
    }
    // The prompts shown from line `from` on, in order.
    std::vector<std::string> promptsAfter(std::size_t from) const { return linesAfter(from, "PROMPT "); }
    // Every secret printed so far, as (kind, value).
    std::vector<std::pair<std::string, std::string>> secrets() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& line : linesAfter(0, "SECRET ")) {
            // Splits at the first blank only, so a value may hold blanks itself. A line without a
            // blank has no value and is dropped.
            auto blank = line.find(' ');
            if (blank != std::string::npos) out.emplace_back(line.substr(0, blank), line.substr(blank + 1));
        }
        return out;
    }
    // Later values overwrite earlier ones, so after a second sign-in this gives the newest secret
    // of that kind. It is empty if none was printed.
    std::string lastSecret(const std::string& kind) const {
        std::string value;
        for (const auto& [k, v] : secrets())
            if (k == kind) value = v;
        return value;
    }
    std::string transcript() const {
        std::string text;
        for (const auto& line : process_.lines()) text += line + "\n";
        return text + errors();
    }

private:
    // The path stays empty until start() has run, and TearDown() may ask for the transcript of a
    // test that failed before that.
    std::string errors() const { return errorLog_.empty() ? "" : readFile(errorLog_); }

    LineProcess process_;
    std::filesystem::path errorLog_;
};

// One report from the page's callbacks. The value is the credential object for a resolve and the
// message text for a reject. answers() adds a third kind, "unreadable", whose value is the raw
// request target.
struct Answer {
    std::string kind;  // "resolve" or "reject"
    Json value;
};

// Drives one sign-in after another through the page: ask() queues an action, the page's poll
// fetches it and posts it to the bridge, and the bridge's answer comes back as a report that
// answers() reads. startProvider() has to come before startApp(), which needs the provider's
// origin. The server and its reports live as long as the test, so answer indexes keep counting
// across an application restart.
class SignInGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        if (auto why = providerUnavailableReason()) QUILLSTAR_MISSING(*why);
        // Served as plain text because this page's poll puts the reply straight into the action
        // field; an empty reply means that nothing is queued.
        commands_.serve(server_, "text/plain");
        // A subframe of another loopback origin (the test's server) that asks for a sign-in.
        server_.route("/frame.html", FixtureHttpServer::html(reporterScript(server_) + R"(<script>
  var h = window.webkit && window.webkit.messageHandlers;
  var has = !!(h && h.nativeAuth);
  if (has) h.nativeAuth.postMessage({action: 'signIn'});
  report('sub', {has: has});
</script>)"));
    }

    void TearDown() override {
        // Both logs are printed before the application object is destroyed and the provider
        // stopped, since they are read from those objects.
        if (HasFailure()) {
            if (app_) std::cerr << "---- application log\n" << app_->log();
            std::cerr << "---- provider\n" << provider_.transcript();
        }
        app_.reset();
        provider_.stop();
    }

    // The page starts polling before it reports "ready", so an action queued after startApp()
    // returns has a page to fetch it. A failed fetch is swallowed and the loop goes on. The
    // optional subframe is added after the ready report, so a test that needs it has to wait for
    // the frame's own report.
    std::string mainPage(bool foreignFrame) const {
        std::string frame = foreignFrame ? "var f = document.createElement('iframe'); f.src = '" +
                                               server_.url("/frame.html") + "'; document.body.appendChild(f);"
                                         : "";
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript(server_) +
               R"(<script>
  window.__nativeAuth__ = {
    resolve: function (credential) { report('answer', {kind: 'resolve', value: credential}); },
    reject: function (message) { report('answer', {kind: 'reject', value: message}); }
  };
  async function poll() {
    for (;;) {
      try {
        var action = await (await fetch(')" +
               server_.url("/command") + R"(')).text();
        if (action) window.webkit.messageHandlers.nativeAuth.postMessage({action: action});
      } catch (e) {}
      await new Promise(function (done) { setTimeout(done, 100); });
    }
  }
</script></head><body><p>fixture page</p><script>
  poll();
  report('ready', true);
  )" + frame + R"(
</script></body></html>)";
    }

    void startProvider(const std::vector<std::string>& switches) {
        provider_.start(switches, dir_ / "provider.err");
    }

    // Starts the application (or starts it again) with the provider as its sign-in and token
    // service, and waits for its window and page.
    void startApp(bool foreignFrame = false) {
        // Only the first call builds the application. A later call starts the same object again,
        // with the same home and page, and ignores `foreignFrame`.
        if (!app_) {
            AppUnderTest::Options options;
            options.indexHtml = mainPage(foreignFrame);
            options.extraInfoPlist = "<key>FernhillOIDCBaseURL</key><string>" + provider_.origin() + "</string>\n" +
                                     "<key>FernhillOIDCClientID</key><string>" + kClientID + "</string>\n" +
                                     "<key>FernhillTokenServiceBaseURL</key><string>" + provider_.origin() +
                                     "</string>\n";
            app_ = std::make_unique<AppUnderTest>(options);
        }
        // The server still holds the reports of an earlier run, so a restart has to add a new one:
        // the first start waits for the count to pass 0, the second for it to pass 1.
        auto readyBefore = server_.requestsStartingWith("/report?ready=").size();
        app_->start();
        auto window = app_->waitForWindow("Quillstar", kStartSeconds);
        ASSERT_TRUE(window) << "no main window; the application "
                            << (app_->isRunning() ? "still runs" : "has ended with " + std::to_string(app_->waitForExit(0).value_or(-1)));
        // Stored at each start, because a restarted application has a new main window.
        mainWindow_ = *window;
        ASSERT_TRUE(waitUntil([&] { return server_.requestsStartingWith("/report?ready=").size() > readyBefore; },
                              kStartSeconds))
            << "the page did not load";
    }

    // Ends the application through its own quit command and its confirmation.
    void quitApp() {
        // Leaves by the normal way out instead of a kill, so the restart test sees what an
        // ordinary exit keeps on disk.
        pressKeys(mainWindow_, "ctrl+q");
        auto alert = app_->waitForWindow("退出 Quillstar", 10);
        ASSERT_TRUE(alert) << "no quit confirmation";
        pressKeys(*alert, "Return");
        auto code = app_->waitForExit(15);
        ASSERT_TRUE(code) << "still running";
        EXPECT_EQ(*code, 0);
    }

    // Only queues the action and returns at once; the page picks it up at a later poll. Use
    // waitForAnswer() or waitForWindow() to see its effect.
    void ask(const std::string& action) { commands_.push(action); }

    // Rebuilds the list from all the answer requests the server has received in this test, in the
    // server's order. A report that can't be parsed keeps its place as "unreadable", so it still
    // counts in indexes and in checks on the number of answers.
    std::vector<Answer> answers() const {
        std::vector<Answer> out;
        static const std::string prefix = "/report?answer=";
        for (const auto& target : server_.requestsStartingWith(prefix)) {
            auto parsed = json::parse(percentDecoded(target.substr(prefix.size())));
            if (parsed && parsed->is_object() && parsed->contains("kind") && parsed->contains("value"))
                out.push_back({(*parsed)["kind"].get<std::string>(), (*parsed)["value"]});
            else
                out.push_back({"unreadable", target});
        }
        return out;
    }

    // The answer with index `index` (0 for the test's first), once it arrived.
    std::optional<Answer> waitForAnswer(std::size_t index, double seconds = kSignInSeconds) const {
        std::optional<Answer> found;
        // The result of waitUntil() is not needed: `found` stays empty if the time runs out first.
        waitUntil(
            [&] {
                auto all = answers();
                if (all.size() > index) found = all[index];
                return found.has_value();
            },
            seconds);
        return found;
    }

    bool authWindowGone(double seconds = 10) const {
        // Polls, because the page's answer and the closing of the window reach the test separately
        // and either may come first.
        return waitUntil([&] { return app_->windows(kAuthTitle).empty(); }, seconds);
    }

    // Types the login into the provider's manual login page: the username field fills the upper
    // half of the page, under the cancel button's row.
    void typeLogin(unsigned long auth) {
        auto size = windowSize(auth);
        ASSERT_TRUE(size);
        // Taken before the click, so only a focus event that this click caused can satisfy the
        // wait below.
        auto mark = provider_.lineCount();
        // For a 760 × 720 window this is (380, 216): the horizontal centre, and above the middle
        // at 360.
        ASSERT_NO_FATAL_FAILURE(clickAt(auth, size->first / 2, size->second * 3 / 10));
        // Typing starts only after the provider has seen the focus; keys sent earlier could miss
        // the field.
        ASSERT_TRUE(provider_.waitFor("FOCUS username", 10, mark)) << "the click did not reach the username field";
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"xdotool", "type", "--clearmodifiers", "--delay", "30", "meisen"},
              std::vector<std::string>{"xdotool", "key", "--clearmodifiers", "Tab"},
              std::vector<std::string>{"xdotool", "type", "--clearmodifiers", "--delay", "30", "fixture-password"},
              std::vector<std::string>{"xdotool", "key", "--clearmodifiers", "Return"}}) {
            auto r = runCommand(step, 10);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }

    // Compares with the newest platform token, so call it before another sign-in makes the
    // provider issue the next one. The other fields are fixed values of the provider's test
    // account.
    void expectResolvedWithTheCredential(const Answer& answer) {
        ASSERT_EQ(answer.kind, "resolve") << answer.value.dump();
        const Json& c = answer.value;
        ASSERT_TRUE(c.is_object());
        EXPECT_EQ(c.value("accessToken", ""), provider_.lastSecret("platform_token"));
        // The comparison above would also hold if both sides were empty, which is why the token
        // has to be non-empty as well.
        EXPECT_FALSE(c.value("accessToken", "").empty());
        ASSERT_TRUE(c.contains("userId"));
        // The type is checked apart from the value, because a JSON 42.0 would compare equal to 42
        // too.
        EXPECT_TRUE(c["userId"].is_number_integer()) << c.dump();
        EXPECT_EQ(c["userId"], 42);
        EXPECT_EQ(c.value("userUuid", ""), "5d1f7c3a-2b4e-4f6a-9c8d-0e1f2a3b4c5d");
        EXPECT_EQ(c.value("nickname", ""), "梅森");
        EXPECT_EQ(c.value("phone", ""), "13800000042");
        EXPECT_EQ(c.value("group", ""), "vip");
    }

    // No token, code, verifier, state or challenge the provider saw or issued, nor the client id.
    void expectNoSecretsInLog() {
        auto log = app_->log();
        auto secrets = provider_.secrets();
        // The provider doesn't have to print the client id as a secret, so it joins the list here.
        secrets.emplace_back("client_id", kClientID);
        // A failure names the kind of secret rather than its value.
        for (const auto& [kind, value] : secrets) EXPECT_EQ(log.find(value), std::string::npos) << kind;
    }

    // Holds the provider's error log. It is declared before provider_ and so destroyed after it.
    TempDir dir_;
    FixtureHttpServer server_;
    PageCommandQueue commands_;
    ProviderProcess provider_;
    std::unique_ptr<AppUnderTest> app_;
    // The X window id from the latest startApp(), 0 before the first.
    unsigned long mainWindow_ = 0;
};

}  // namespace

TEST_F(SignInGuiTest, ALoginTypedInTheModalWindowResolvesWithThePlatformCredential) {
    ASSERT_NO_FATAL_FAILURE(startProvider({"--manual-login"}));
    ASSERT_NO_FATAL_FAILURE(startApp());
    ask("signIn");
    auto auth = app_->waitForWindow(kAuthTitle, kSignInSeconds);
    ASSERT_TRUE(auth);

    // A sheet of the main window: transient for it and modal; 760 × 720.
    std::smatch parent;
    // xprop prints the parent in hexadecimal, while the ids in these tests are numbers: "window id
    // # 0x1e00003" is read in base 16 as 31457283 and compared with mainWindow_.
    auto transient = xprop(*auth, "WM_TRANSIENT_FOR");
    ASSERT_TRUE(std::regex_search(transient, parent, std::regex(R"(window id # (0x[0-9a-fA-F]+))"))) << transient;
    EXPECT_EQ(std::stoul(parent[1], nullptr, 16), mainWindow_);
    // Polled, because the window manager may set the modal state only after the window is shown.
    EXPECT_TRUE(waitUntil([&] { return xprop(*auth, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL") != std::string::npos; }, 5))
        << xprop(*auth, "_NET_WM_STATE");
    EXPECT_EQ(windowSize(*auth), std::optional(std::pair(760, 720)));

    // Waits for the login prompt first, so that the click doesn't land on a page that is still
    // loading.
    ASSERT_TRUE(provider_.waitFor("PROMPT login", kSignInSeconds));
    ASSERT_NO_FATAL_FAILURE(typeLogin(*auth));
    auto answer = waitForAnswer(0);
    ASSERT_TRUE(answer) << "no answer";
    expectResolvedWithTheCredential(*answer);
    // Only the login is typed; the consent step follows without any input from the test.
    EXPECT_EQ(provider_.promptsAfter(0), (std::vector<std::string>{"login", "consent"}));
    EXPECT_TRUE(provider_.has("PROFILE ok"));

    EXPECT_TRUE(authWindowGone());
    // The exact list shows that the main window outlived the sheet and that no second one
    // appeared.
    EXPECT_EQ(app_->windows("Quillstar"), std::vector<unsigned long>{mainWindow_});
    EXPECT_TRUE(app_->waitForLog("已换到平台凭证, user_id=42", 5));
    EXPECT_EQ(answers().size(), 1u);
    expectNoSecretsInLog();
}

TEST_F(SignInGuiTest, SignOutBringsTheLoginBackAndARestartKeepsTheProviderSession) {
    ASSERT_NO_FATAL_FAILURE(startProvider({}));
    ASSERT_NO_FATAL_FAILURE(startApp());

    // A fresh home: the provider has no session yet.
    auto mark = provider_.lineCount();
    ask("signIn");
    auto first = waitForAnswer(0);
    ASSERT_TRUE(first) << "no answer";
    expectResolvedWithTheCredential(*first);
    // The application asked only for consent. The login prompt expected next comes from the
    // provider, which has no session for this home yet.
    EXPECT_EQ(provider_.linesAfter(mark, "AUTH "), std::vector<std::string>{"prompt=consent"});
    EXPECT_EQ(provider_.promptsAfter(mark), (std::vector<std::string>{"login", "consent"}));
    // The old window has to be gone before the next sign-in, so the later check for a closed
    // window is about the new one.
    ASSERT_TRUE(authWindowGone());

    // Signed out: the provider asks for the login although its session cookie is still there.
    mark = provider_.lineCount();
    // Both actions are queued without a wait between them. Signing out sends the page no answer,
    // so the answer with index 1 belongs to the second sign-in.
    ask("signOut");
    ask("signIn");
    auto second = waitForAnswer(1);
    ASSERT_TRUE(second) << "no answer";
    expectResolvedWithTheCredential(*second);
    // Needs no waiting time: the sign-out came before the sign-in that has already been answered.
    EXPECT_TRUE(app_->waitForLog("已登出，下次登录将强制重新认证", 0));
    EXPECT_EQ(provider_.linesAfter(mark, "AUTH "), std::vector<std::string>{"prompt=login"});
    EXPECT_EQ(provider_.promptsAfter(mark), (std::vector<std::string>{"login", "consent"}));
    ASSERT_TRUE(authWindowGone());
    expectNoSecretsInLog();

    // A restart on the same home: the cookie outlived the run, so only the consent shows.
    ASSERT_NO_FATAL_FAILURE(quitApp());
    ASSERT_NO_FATAL_FAILURE(startApp());
    // Marked again after the restart, so the lines of the first two sign-ins stay out of the
    // checks below.
    mark = provider_.lineCount();
    ask("signIn");
    // Index 2 although the application is new: the server kept the two answers from before the
    // restart.
    auto third = waitForAnswer(2);
    ASSERT_TRUE(third) << "no answer";
    expectResolvedWithTheCredential(*third);
    // The request is back to prompt=consent: the forced login applied to the sign-in after the
    // sign-out and did not carry over to this one.
    EXPECT_EQ(provider_.linesAfter(mark, "AUTH "), std::vector<std::string>{"prompt=consent"});
    EXPECT_EQ(provider_.promptsAfter(mark), std::vector<std::string>{"consent"});
    EXPECT_TRUE(authWindowGone());
    expectNoSecretsInLog();
}

TEST_F(SignInGuiTest, EscapeTheCancelButtonAndTheCloseButtonEachRejectWithCancelled) {
    ASSERT_NO_FATAL_FAILURE(startProvider({"--manual-login"}));
    ASSERT_NO_FATAL_FAILURE(startApp());
    struct Way {
        const char* name;
        std::function<void(unsigned long)> cancel;
    };
    // Each entry dismisses the window in its own way, and the loop expects the same outcome from
    // all of them. An assertion inside a lambda leaves only that lambda, so the loop checks for
    // fatal failures after calling it.
    const std::vector<Way> ways{
        {"Escape", [](unsigned long w) { pressKeys(w, "Escape"); }},
        // "取消登录": 12 from the top, 16 from the trailing edge.
        {"the cancel button",
         [](unsigned long w) {
             auto size = windowSize(w);
             ASSERT_TRUE(size);
             // 12 pixels inside the button's trailing and top edges: in a window 760 wide that is
             // x = 760 - 16 - 12 = 732 and y = 24.
             clickAt(w, size->first - 16 - 12, 12 + 12);
         }},
        {"the close button",
         [](unsigned long w) {
             // Asks the window manager to close the window, as its title bar's close button does;
             // -i says that the argument is a window id and not a title.
             auto r = runCommand({"wmctrl", "-i", "-c", std::to_string(w)}, 5);
             ASSERT_EQ(r.status, 0) << r.output;
         }},
    };
    // `i` is both the way to cancel and the index of its answer, which holds only while each round
    // brings exactly one answer. The count after the loop checks that there were no extra ones.
    for (std::size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].name);
        // A fresh mark for each round, or the login prompt of the round before would satisfy the
        // wait at once.
        auto mark = provider_.lineCount();
        ask("signIn");
        auto auth = app_->waitForWindow(kAuthTitle, kSignInSeconds);
        ASSERT_TRUE(auth);
        ASSERT_TRUE(provider_.waitFor("PROMPT login", kSignInSeconds, mark));
        ASSERT_NO_FATAL_FAILURE(ways[i].cancel(*auth));
        auto answer = waitForAnswer(i, 15);
        ASSERT_TRUE(answer) << "no answer; the focus is on "
                            << runCommand({"xdotool", "getwindowfocus", "getwindowname"}, 2).output
                            << "the application's log:\n"
                            << app_->log();
        EXPECT_EQ(answer->kind, "reject");
        EXPECT_EQ(answer->value, kCancelled);
        EXPECT_TRUE(authWindowGone());
    }
    // Closing the sign-in window must end neither the application nor its main window.
    EXPECT_TRUE(app_->isRunning());
    EXPECT_EQ(app_->windows("Quillstar"), std::vector<unsigned long>{mainWindow_});
    EXPECT_EQ(answers().size(), ways.size());
    expectNoSecretsInLog();
}

TEST_F(SignInGuiTest, ALinkThatAsksForANewWindowLoadsInTheSignInWindow) {
    ASSERT_NO_FATAL_FAILURE(startProvider({"--blank-link"}));
    ASSERT_NO_FATAL_FAILURE(startApp());
    ask("signIn");
    auto auth = app_->waitForWindow(kAuthTitle, kSignInSeconds);
    ASSERT_TRUE(auth);
    ASSERT_TRUE(provider_.waitFor("PROMPT login", kSignInSeconds));
    // The link fills the page.
    auto size = windowSize(*auth);
    ASSERT_TRUE(size);
    ASSERT_NO_FATAL_FAILURE(clickAt(*auth, size->first / 2, size->second / 2));

    ASSERT_TRUE(provider_.waitFor("BLANK-LINK followed", kSignInSeconds));
    auto answer = waitForAnswer(0);
    ASSERT_TRUE(answer) << "no answer";
    expectResolvedWithTheCredential(*answer);
    EXPECT_TRUE(authWindowGone());
    // No window was added for the link: only the main window is left.
    auto shown = runCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_->pid())}, 5).output;
    // xdotool prints one id per line, so equality with a single line rules out any other visible
    // window of this process.
    EXPECT_EQ(shown, std::to_string(mainWindow_) + "\n");
}

TEST_F(SignInGuiTest, ASubframeOfAnotherLoopbackOriginOpensNoWindow) {
    ASSERT_NO_FATAL_FAILURE(startProvider({"--manual-login"}));
    ASSERT_NO_FATAL_FAILURE(startApp(/*foreignFrame=*/true));
    ASSERT_TRUE(waitUntil([&] { return !server_.requestsStartingWith("/report?sub=").empty(); }, kStartSeconds));
    // Drops the 12 characters of "/report?sub=" and decodes the JSON that follows.
    auto sub = percentDecoded(server_.requestsStartingWith("/report?sub=").front().substr(12));
    EXPECT_EQ(sub, "{\"has\":true}") << "the subframe could not post, so the check below proves nothing";

    // A wait that is meant to run out: the test passes only if no sign-in window shows up during
    // the full 3 seconds. The two checks below add that the provider got no authorization request
    // and the page no answer.
    EXPECT_FALSE(waitUntil([&] { return !app_->windows(kAuthTitle).empty(); }, 3));
    EXPECT_TRUE(provider_.linesAfter(0, "AUTH ").empty());
    EXPECT_TRUE(answers().empty());

    // The page's own main frame is heard.
    ask("signIn");
    auto auth = app_->waitForWindow(kAuthTitle, kSignInSeconds);
    ASSERT_TRUE(auth);
    ASSERT_TRUE(provider_.waitFor("PROMPT login", kSignInSeconds));
    ASSERT_NO_FATAL_FAILURE(pressKeys(*auth, "Escape"));
    auto answer = waitForAnswer(0, 15);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->value, kCancelled);
    EXPECT_TRUE(authWindowGone());
}

// How a sign-in ends when the provider's pages or the token request go wrong (or go on).
struct EndCase {
    const char* name;
    std::vector<std::string> switches;
    bool stopProvider = false;  // before the sign-in
    // The rejection expected; empty for a sign-in that succeeds.
    std::string reject;
    // The rejection is "登录失败：" followed by the token endpoint's reply body.
    bool rejectWithTokenReply = false;
    // Null when the case has no such line to check.
    const char* providerLine = nullptr;  // a line the provider must have printed
};

// GoogleTest finds this overload by its name and prints the case's name in messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

// Adds the case parameter to the sign-in fixture, whose setup, helpers and teardown work
// unchanged.
class SignInEndGuiTest : public SignInGuiTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SignInEndGuiTest, TheSignInEndsAsTheProviderMakesIt) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startProvider(c.switches));
    ASSERT_NO_FATAL_FAILURE(startApp());
    // Stopped only now, because startApp() needs the provider's port. The application keeps an
    // address where nothing answers any more.
    if (c.stopProvider) provider_.stop();
    ask("signIn");
    auto answer = waitForAnswer(0);
    ASSERT_TRUE(answer) << "no answer";
    // A case with no expected message and no token reply is one that must succeed.
    if (c.reject.empty() && !c.rejectWithTokenReply) {
        expectResolvedWithTheCredential(*answer);
    } else {
        std::string expected = c.reject;
        if (c.rejectWithTokenReply) {
            auto replies = provider_.linesAfter(0, "TOKEN-REPLY ");
            // A fatal check, because replies[0] is read next; it also shows that the token request
            // was made once and not repeated.
            ASSERT_EQ(replies.size(), 1u);
            ASSERT_EQ(replies[0].rfind("400 ", 0), 0u) << replies[0];
            // Drops the status and its blank: the line remainder 400 {"error":"x"} gives
            // 登录失败：{"error":"x"}.
            expected = "登录失败：" + replies[0].substr(4);
        }
        EXPECT_EQ(answer->kind, "reject");
        EXPECT_EQ(answer->value, expected);
    }
    if (c.providerLine) {
        EXPECT_TRUE(provider_.has(c.providerLine)) << c.providerLine;
    }
    EXPECT_TRUE(authWindowGone());
    EXPECT_TRUE(app_->isRunning());
    expectNoSecretsInLog();
}

// Values follow the field order of EndCase, and fields left out at the end keep their defaults.
// The two 404 cases form a pair: in the main frame the error ends the sign-in with a message,
// while in a subframe it must not stop the sign-in from succeeding.
INSTANTIATE_TEST_SUITE_P(
    Provider, SignInEndGuiTest,
    ::testing::Values(EndCase{"AbortLink", {"--auto-abort"}, false, "授权失败：End-User aborted interaction", false,
                              "ABORT followed"},
                      EndCase{"MainFrame404", {"--login-404"}, false, "登录服务暂时不可用（HTTP 404），请稍后重试", false,
                              "LOGIN-404 served"},
                      EndCase{"Subframe404", {"--iframe-404"}, false, "", false, "FRAME-404 served"},
                      EndCase{"ProviderStopped", {}, true, "登录页加载失败，请检查网络后重试"},
                      EndCase{"VerifierAltered", {"--verifier-tamper"}, false, "", true}),
    [](const ::testing::TestParamInfo<EndCase>& each) { return std::string(each.param.name); });
