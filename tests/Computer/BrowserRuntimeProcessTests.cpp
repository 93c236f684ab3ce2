/*
 * Drives `BrowserRuntimeProcess` against real child processes, started from a temporary bundle
 * that holds a Node script, a jq one-liner or deliberately broken files. A test fills the bundle,
 * sends requests whose outcomes land in shared `Call` records, and then pumps the loop. Two kinds
 * of time are in play: `waitForReal` waits for a child's actual output, while `loop.advance` moves
 * the virtual clock that request time-outs run on. Where a request must have reached the child
 * first, an echo is sent after it and awaited.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "Quillstar/Computer/BrowserRuntimeProcess.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::test::TempDir;
using quillstar::test::waitForReal;
namespace fs = std::filesystem;

namespace {

// Found beside this source file through `__FILE__`, so the source tree must still be in place when
// the tests run.
const fs::path kFixture = fs::path(__FILE__).parent_path() / "fixtures" / "runtime-fixture.js";
// The most the runtime may send without a line feed: 1 MiB.
constexpr std::size_t kLineLimit = 1'048'576;

// The record of one request. `reply` may be called after a success and `error` after a failure;
// both dereference the outcome without a check, so `done` has to hold first.
struct Call {
    std::optional<Outcome<Json>> outcome;
    bool done() const { return outcome.has_value(); }
    const Json& reply() const { return *outcome->value; }
    // The stored exception is rethrown to get its concrete type back. One of another type ends in
    // the marker error at the bottom, so a comparison of codes fails readably instead of the
    // exception escaping the test.
    BrowserRuntimeError error() const {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const BrowserRuntimeError& e) {
            return e;
        } catch (...) {
        }
        return BrowserRuntimeError("<not a runtime error>", "");
    }
};

class BrowserRuntimeProcessTest : public ::testing::Test {
protected:
    BrowserRuntimeProcessTest() { loop.realTimeLimit = std::chrono::seconds(15); }

    // Stopping first fails the requests still waiting, and the final loop run lets their tasks
    // finish while the loop and the folder still exist. `runtime` is null if a test ended before
    // making one.
    void TearDown() override {
        if (runtime) runtime->stop();
        runtime.reset();
        loop.runUntilIdle();
    }

    fs::path bundle() const { return dir / "bundle"; }
    fs::path executable() const { return bundle() / "BrowserRuntime" / "x86_64" / "node"; }
    fs::path script() const { return bundle() / "BrowserRuntime" / "common" / "dist" / "cli.js"; }

    // The folder is captured by value, so the callable does not depend on the fixture. The same
    // folder serves as both locations.
    void makeRuntime() {
        runtime = std::make_unique<BrowserRuntimeProcess>(
            [folder = bundle()] { return BrowserRuntimeProcess::Locations{folder, folder}; });
    }
    // Needs Node at /usr/bin/node. The link and the copy throw if their targets exist, so this can
    // run once per test.
    void useNodeFixture() {
        fs::create_directories(executable().parent_path());
        fs::create_directories(script().parent_path());
        fs::create_symlink("/usr/bin/node", executable());
        fs::copy_file(kFixture, script());
        makeRuntime();
    }
    void useJq() {
        // `exec` makes jq itself the child instead of leaving a shell in between. `-c` keeps each
        // reply on one line, which is how replies are told apart, and `--unbuffered` sends each at
        // once; otherwise jq would hold them back while its input stays open.
        dir.write("bundle/BrowserRuntime/x86_64/node",
                  "#!/bin/sh\nexec jq -c --unbuffered '{requestId, ok: true}'\n");
        ::chmod(executable().c_str(), 0755);
        // jq does not read this script, but a launch is refused when the file is missing.
        dir.write("bundle/BrowserRuntime/common/dist/cli.js", "");
        makeRuntime();
    }

    // The callback shares ownership of the record, so an outcome that arrives after the test has
    // dropped its handle still has a valid place to go.
    std::shared_ptr<Call> send(Json payload, double timeout = 60) {
        auto call = std::make_shared<Call>();
        spawn<Json>(runtime->request(std::move(payload), timeout), [call](Outcome<Json> o) { call->outcome = o; });
        return call;
    }
    // A failed assertion in a helper leaves just the helper, not the test, so callers that go on
    // to read the outcome may need their own check.
    void waitFor(const std::shared_ptr<Call>& call) {
        ASSERT_TRUE(waitForReal(loop, [&] { return call->done(); }));
    }

    ManualLoop loop;
    TempDir dir;
    std::unique_ptr<BrowserRuntimeProcess> runtime;
};

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and upper-case hex digits elsewhere.
// Lower-case digits are refused; version and variant bits are not looked at.
bool isUpperUuid(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F');
        if (dash ? s[i] != '-' : !hex) return false;
    }
    return true;
}

}  // namespace

// jq copies back the `requestId` it was sent, so the reply shows what the runtime really wrote. An
// id supplied by the caller, "mine", must have been replaced, or two callers could collide.
TEST_F(BrowserRuntimeProcessTest, JqAnswersEachRequestByItsOwnFreshId) {
    useJq();
    auto a = send({{"op", "observe"}, {"requestId", "mine"}});
    auto b = send({{"op", "observe"}});
    auto c = send(Json::object());
    for (auto& call : {a, b, c}) waitFor(call);
    for (auto& call : {a, b, c}) {
        ASSERT_TRUE(call->outcome->ok()) << call->outcome->errorDescription();
        EXPECT_TRUE(isUpperUuid(call->reply()["requestId"])) << call->reply();
        EXPECT_EQ(call->reply()["ok"], true);
    }
    EXPECT_NE(a->reply()["requestId"], "mine");
    EXPECT_NE(a->reply()["requestId"], b->reply()["requestId"]);
    EXPECT_NE(b->reply()["requestId"], c->reply()["requestId"]);
    EXPECT_EQ(runtime->waitingRequests(), 0u);
}

TEST_F(BrowserRuntimeProcessTest, RepliesInOneReadAndALateReplyAfterItsTimeOut) {
    useNodeFixture();
    // The two holds differ in their time-out alone, so advancing by 5 expires the first and leaves
    // the second waiting.
    auto early = send({{"op", "hold"}}, 5);
    auto patient = send({{"op", "hold"}}, 60);
    auto probe = send({{"op", "echo"}});
    waitFor(probe);  // both holds have reached the child

    loop.advance(5);
    ASSERT_TRUE(early->done());
    EXPECT_EQ(early->error().code(), "BROWSER_RUNTIME_TIMEOUT");
    EXPECT_EQ(early->error().text(), "浏览器操作超时；请重新读取当前页面后再决定下一步");
    // `actionDispatched` is optional, and this checks that it is empty: a timed-out request cannot
    // tell whether the action took place. A present `false` would fail here.
    EXPECT_FALSE(early->error().actionDispatched());
    EXPECT_FALSE(patient->done());

    // One write carries the late reply of `early`, the reply of `patient` and its own.
    auto release = send({{"op", "release"}});
    waitFor(release);
    loop.runUntilIdle();
    ASSERT_TRUE(patient->done());
    EXPECT_TRUE(patient->outcome->ok());
    EXPECT_EQ(patient->reply()["late"], true);
    // The late reply found no waiting request, so the outcome recorded at the time-out stands.
    EXPECT_EQ(early->error().code(), "BROWSER_RUNTIME_TIMEOUT");
    EXPECT_EQ(runtime->waitingRequests(), 0u);
    EXPECT_TRUE(runtime->isRunning());
}

TEST_F(BrowserRuntimeProcessTest, ARepliesSplitAcrossReadsArriveWhole) {
    useNodeFixture();
    // 300,000 bytes exceed the usual 64 KiB of a Linux pipe, so this reply has to be put together
    // from several reads.
    auto big = send({{"op", "big"}, {"size", 300000}});
    auto split = send({{"op", "split"}});
    waitFor(big);
    waitFor(split);
    ASSERT_TRUE(big->outcome->ok());
    EXPECT_EQ(big->reply()["padding"].get<std::string>().size(), 300000u);
    ASSERT_TRUE(split->outcome->ok());
    EXPECT_EQ(split->reply()["split"], true);
    // Nothing may remain after the last line feed, or it would be glued to the front of the next
    // reply.
    EXPECT_EQ(runtime->bufferedBytes(), 0u);
}

TEST_F(BrowserRuntimeProcessTest, BlankMalformedAndUnknownLinesAreSkipped) {
    useNodeFixture();
    auto waiting = send({{"op", "hold"}});
    auto noisy = send({{"op", "noise"}});
    waitFor(noisy);
    EXPECT_TRUE(noisy->outcome->ok());
    EXPECT_FALSE(waiting->done());
    // The junk lines neither completed nor failed the hold, which is still counted as the one open
    // request.
    EXPECT_EQ(runtime->waitingRequests(), 1u);
}

TEST_F(BrowserRuntimeProcessTest, FailedRepliesBecomeRuntimeErrors) {
    useNodeFixture();
    struct Case {
        Json fields;
        std::string code;
        std::string text;
        std::optional<bool> dispatched;
        std::optional<std::string> stage;
    };
    // Success needs a Boolean `ok` of true: a missing one or the text "true" is a failure. Values
    // of the wrong type count as absent, so code 5 and error `false` give the default code and
    // text, and "yes" gives no dispatched flag. An unfamiliar code passes through unchanged, but
    // an unfamiliar stage such as "cua_elsewhere" is dropped.
    const std::vector<Case> cases{
        {{{"ok", false}}, "BROWSER_ACTION_FAILED", "浏览器操作失败", std::nullopt, std::nullopt},
        {Json::object(), "BROWSER_ACTION_FAILED", "浏览器操作失败", std::nullopt, std::nullopt},
        {{{"ok", "true"}, {"code", 5}, {"error", false}}, "BROWSER_ACTION_FAILED", "浏览器操作失败", std::nullopt,
         std::nullopt},
        {{{"ok", false}, {"code", "BROWSER_BUSY"}, {"error", "忙"}, {"actionDispatched", true},
          {"driverDiagnostic", {{"stage", "cua_dispatch"}}}},
         "BROWSER_BUSY", "忙", true, "cua_dispatch"},
        {{{"actionDispatched", false}, {"driverDiagnostic", {{"stage", "cua_elsewhere"}}}}, "BROWSER_ACTION_FAILED",
         "浏览器操作失败", false, std::nullopt},
        {{{"code", "NOT_IN_THE_TABLE"}, {"actionDispatched", "yes"}, {"driverDiagnostic", "cua_startup"}},
         "NOT_IN_THE_TABLE", "浏览器操作失败", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        auto call = send({{"op", "reply"}, {"fields", c.fields}});
        waitFor(call);
        ASSERT_FALSE(call->outcome->ok());
        auto error = call->error();
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.text(), c.text);
        EXPECT_EQ(error.description(), c.text);
        EXPECT_EQ(error.actionDispatched(), c.dispatched);
        EXPECT_EQ(error.driverStage(), c.stage);
    }
}

TEST_F(BrowserRuntimeProcessTest, OneMebibyteWithoutALineFeedIsStillHeld) {
    useNodeFixture();
    auto waiting = send({{"op", "hold"}});
    auto flood = send({{"op", "flood"}, {"bytes", kLineLimit}});
    // Neither request will finish here, so the wait is on the buffer itself. Reaching exactly
    // 1,048,576 bytes with both still open shows that the limit is inclusive.
    ASSERT_TRUE(waitForReal(loop, [&] { return runtime->bufferedBytes() == kLineLimit; }));
    EXPECT_FALSE(waiting->done());
    EXPECT_FALSE(flood->done());

    send({{"op", "newline"}});  // ends the flood as one line of garbage
    auto release = send({{"op", "release"}});
    waitFor(release);
    loop.runUntilIdle();
    ASSERT_TRUE(waiting->done());
    EXPECT_TRUE(waiting->outcome->ok());
    // The line feed turned the flood into one malformed line, which was skipped and its bytes
    // released, so the hold could still be answered.
    EXPECT_EQ(runtime->bufferedBytes(), 0u);
}

TEST_F(BrowserRuntimeProcessTest, OneByteMoreFailsEveryWaitingRequestButKeepsTheChild) {
    useNodeFixture();
    auto waiting = send({{"op", "hold"}});
    // At 1,048,577 bytes no line feed has come, so the data cannot be matched to a request and
    // every waiting one fails, the innocent hold included.
    auto flood = send({{"op", "flood"}, {"bytes", kLineLimit + 1}});
    waitFor(waiting);
    loop.runUntilIdle();
    for (auto& call : {waiting, flood}) {
        ASSERT_TRUE(call->done());
        EXPECT_EQ(call->error().code(), "BROWSER_RUNTIME_PROTOCOL");
        EXPECT_EQ(call->error().text(), "浏览器运行时响应超出限制");
    }
    EXPECT_EQ(runtime->bufferedBytes(), 0u);

    // The generation changes on a stop and on a relaunch, so an equal value after the echo means
    // that the same child answered.
    const auto generation = runtime->generation();
    auto after = send({{"op", "echo"}});
    waitFor(after);
    EXPECT_TRUE(after->outcome->ok());
    EXPECT_EQ(runtime->generation(), generation);
}

TEST_F(BrowserRuntimeProcessTest, AChildThatExitsFailsTheWaitingAndTheNextRequestRelaunches) {
    useNodeFixture();
    auto waiting = send({{"op", "hold"}});
    auto exiting = send({{"op", "exit"}, {"code", 3}});
    waitFor(waiting);
    loop.runUntilIdle();
    for (auto& call : {waiting, exiting}) {
        ASSERT_TRUE(call->done());
        EXPECT_EQ(call->error().code(), "BROWSER_RUNTIME_EXITED");
        EXPECT_EQ(call->error().text(), "浏览器控制连接已退出；浏览器窗口保留，请重新观察");
    }
    EXPECT_FALSE(runtime->isRunning());

    // Read after the exit has been handled, so the difference below comes from the relaunch that
    // the next request causes.
    const auto generation = runtime->generation();
    auto again = send({{"op", "echo"}});
    waitFor(again);
    EXPECT_TRUE(again->outcome->ok());
    EXPECT_NE(runtime->generation(), generation);
}

TEST_F(BrowserRuntimeProcessTest, StopFailsTheWaitingWithStoppedAndNeverWithExited) {
    useNodeFixture();
    auto waiting = send({{"op", "hold"}});
    auto probe = send({{"op", "echo"}});
    // The answered echo proves that the child is running and has been sent the hold before it is
    // stopped.
    waitFor(probe);
    const auto generation = runtime->generation();

    runtime->stop();
    loop.runUntilIdle();
    ASSERT_TRUE(waiting->done());
    EXPECT_EQ(waiting->error().code(), "BROWSER_RUNTIME_STOPPED");
    EXPECT_EQ(waiting->error().text(), "浏览器自动化已停止");
    EXPECT_FALSE(runtime->isRunning());
    // `stop` itself moves the generation on, before any new child is started. That lets events of
    // the old child be told from those of the next.
    EXPECT_NE(runtime->generation(), generation);
    runtime->stop();  // again: nothing happens

    // A new child; the old one's end must not reach the new generation's requests.
    auto held = send({{"op", "hold"}});
    // Waiting for this echo takes real time, in which the old child's end can arrive. If that were
    // charged to the new generation, `held` would fail.
    auto echo = send({{"op", "echo"}});
    waitFor(echo);
    EXPECT_TRUE(echo->outcome->ok());
    EXPECT_FALSE(held->done());
}

TEST_F(BrowserRuntimeProcessTest, TheChildGetsExactlyItsTwoOrThreeVariables) {
    useNodeFixture();
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    auto bare = send({{"op", "env"}});
    waitFor(bare);
    ASSERT_TRUE(bare->outcome->ok());
    // Comparing whole objects also catches extra variables: anything inherited from the test's own
    // environment would make them unequal.
    EXPECT_EQ(bare->reply()["env"], Json({{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home}}));
    EXPECT_EQ(bare->reply()["argv"], Json::array({script().string()}));

    // The profile folder counts from the next launch.
    runtime->setProfileDirectory(dir / "profile");
    // A child's environment is fixed at its launch, so without this stop the running child would
    // answer with the old variables.
    runtime->stop();
    auto profiled = send({{"op", "env"}});
    waitFor(profiled);
    ASSERT_TRUE(profiled->outcome->ok());
    EXPECT_EQ(profiled->reply()["env"], Json({{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                              {"HOME", home},
                                              {"FERNHILL_BROWSER_PROFILE", (dir / "profile").string()}}));
}

TEST_F(BrowserRuntimeProcessTest, MissingPiecesAndFailedLaunches) {
    const std::string noResources = "当前 App 未包含浏览器运行时，请重新安装包含浏览器自动化支持的版本";
    const std::string incomplete = "浏览器运行时文件不完整，请重新安装 App";

    // No resource folder at all gives the same code as missing files, but a different text.
    runtime = std::make_unique<BrowserRuntimeProcess>([] { return std::nullopt; });
    auto error = runtime->start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "BROWSER_RUNTIME_MISSING");
    EXPECT_EQ(error->text(), noResources);

    makeRuntime();
    error = runtime->start();  // nothing in the bundle
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "BROWSER_RUNTIME_MISSING");
    EXPECT_EQ(error->text(), incomplete);

    dir.write("bundle/BrowserRuntime/x86_64/node", "not a program\n");
    ::chmod(executable().c_str(), 0644);
    dir.write("bundle/BrowserRuntime/common/dist/cli.js", "");
    error = runtime->start();  // present but not executable
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), incomplete);

    ::chmod(executable().c_str(), 0755);
    // The program is executable again, so the missing script is now the one reason left to refuse.
    fs::remove(script());
    error = runtime->start();  // the script is gone
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), incomplete);

    // With both files present the checks pass and the launch itself fails: the text has neither a
    // binary header nor a "#!" line, so the system reports ENOEXEC. Its message is appended to the
    // error text.
    dir.write("bundle/BrowserRuntime/common/dist/cli.js", "");
    auto call = send({{"op", "echo"}});  // executable, but no program the system can run
    loop.runUntilIdle();
    ASSERT_TRUE(call->done());
    EXPECT_EQ(call->error().code(), "BROWSER_RUNTIME_START_FAILED");
    EXPECT_EQ(call->error().text(), "无法启动本机浏览器运行时：" + std::error_code(ENOEXEC, std::system_category()).message());
    EXPECT_FALSE(call->error().actionDispatched());
    EXPECT_FALSE(call->error().driverStage());
}

TEST_F(BrowserRuntimeProcessTest, ZeroOrNegativeTimeOutFailsOnTheNextTurn) {
    useNodeFixture();
    auto zero = send({{"op", "hold"}}, 0);
    auto negative = send({{"op", "hold"}}, -3);
    // Equal uptimes below show that both requests expired without the virtual clock moving, so a
    // negative time-out acts like zero.
    const double before = loop.uptime();
    loop.runUntilIdle();
    EXPECT_EQ(loop.uptime(), before);
    for (auto& call : {zero, negative}) {
        ASSERT_TRUE(call->done());
        EXPECT_EQ(call->error().code(), "BROWSER_RUNTIME_TIMEOUT");
    }
}

TEST_F(BrowserRuntimeProcessTest, AChildThatStopsReadingNeverBlocksTheCaller) {
    useNodeFixture();
    auto deaf = send({{"op", "deaf"}});
    waitFor(deaf);
    // Far more than the pipe and the child's own buffer take: each call returns at once.
    std::vector<std::shared_ptr<Call>> calls;
    // 1 << 20 is 1,048,576, so the eight requests hold over 8 MiB that the child will not read. A
    // blocking write would hang the test here.
    for (int i = 0; i < 8; ++i) calls.push_back(send({{"op", "echo"}, {"padding", std::string(1 << 20, 'q')}}, 10));
    loop.runUntilIdle();
    // The message is built only if the check fails, that is when the call is done; before that
    // `error` would have no outcome to read.
    for (auto& call : calls) EXPECT_FALSE(call->done()) << call->error().text();
    loop.advance(10);
    for (auto& call : calls) {
        ASSERT_TRUE(call->done());
        EXPECT_EQ(call->error().code(), "BROWSER_RUNTIME_TIMEOUT");
    }
    // Expired requests do not cost the child its life, even with their data still unread.
    EXPECT_TRUE(runtime->isRunning());
}

TEST(BrowserRuntimeProfile, FolderIsTheAccountsFolderPlusTheIdsSha256) {
    const char* saved = getenv("XDG_DATA_HOME");
    // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(BrowserRuntimeProcess::profileDirectoryForAccount("abc"),
              fs::path("/data/home/Fernhill/browser/accounts/"
                       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(BrowserRuntimeProcess::profileDirectoryForAccount("").filename(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The environment belongs to the whole process, so later tests would see the changed value. A
    // variable that was unset is removed again, not set to empty text.
    if (previous) setenv("XDG_DATA_HOME", previous->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}
