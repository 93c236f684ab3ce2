// Actions the background driver carries out, against a real runtime child (the node fixture) on
// the simulated desktop: the request forms field by field, the expiry and the time-out, the
// effects, and what each failure of the driver or of the started report becomes.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Execution/Support/ExecutionFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Target application of the key tests. They set no default for it, whereas the pixel click test
// first sets one for kEditor.
const std::string kNotes = "com.apple.Notes";
// Screen points, as the request must carry them. The marker is expected relative to the window's
// origin instead.
constexpr DesktopRect kAreaFrame{300, 250, 400, 200};
// Must equal the frame the shared fixture gives `field`, because the request's bounds are compared
// with it.
constexpr DesktopRect kFieldFrame{300, 180, 200, 30};
// printf 'Dear diary' | sha256sum
const std::string kDiaryHash = "f8df593fa665b6b49985e6baa70122613a57d7216b5e4acd818c23816a570ac3";
// printf '' | sha256sum
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const Failure kTargetUnavailable = failure("FOCUS_UNAVAILABLE", "后台按键目标不可用，未派发");
// Used twice: as the text of the error the started report throws and as the text of the failure
// the action must end with. Only the code changes on the way, from NATIVE_LOG_UNAVAILABLE to
// OUTCOME_UNKNOWN.
const std::string kLogUnavailable = "电脑操作记录无法保存，已暂停电脑控制";

// A failure as the runtime client raised it.
struct RuntimeFailure {
    std::string code;
    std::string text;
    // Three states: true, false, and absent when the driver gave no word. Absent is handled like
    // true for the started report, so it must not be folded into false.
    std::optional<bool> actionDispatched;
    std::optional<std::string> driverStage;
    bool operator==(const RuntimeFailure&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuntimeFailure. Without it a mismatch would not print readable fields.
void PrintTo(const RuntimeFailure& f, std::ostream* os) {
    *os << "{" << f.code << ", " << f.text << ", dispatched "
        << (f.actionDispatched ? (*f.actionDispatched ? "true" : "false") : "absent") << ", stage "
        << f.driverStage.value_or("none") << "}";
}

// Turns the error of an outcome into a comparable value. Success gives nullopt, so comparing with
// an expected failure also catches an action that went through.
std::optional<RuntimeFailure> runtimeFailureOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const BrowserRuntimeError& e) {
        return RuntimeFailure{e.code(), e.text(), e.actionDispatched(), e.driverStage()};
    } catch (const std::exception& e) {
        // Any other standard exception becomes a value whose code matches no expected one, so the
        // comparison fails and prints what was really thrown.
        return RuntimeFailure{std::string("<not a runtime error: ") + e.what() + ">", ""};
    }
}

// Top-level names only. Tests compare the whole set, so a field too many fails just as a missing
// one does.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

Json boundsOf(const DesktopRect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

Json record(const std::string& effect) { return {{"path", "cua_background"}, {"effect", effect}}; }

// Each test observes, starts an action with startAction() or start(), and then finishes it with
// answered() or unanswered(). The choice matters because the child runs in real time while
// time-outs run in the loop's virtual time.
class Background : public ExecutionTest {
public:
    Background() {
        // The child is a real process that needs real time to start and to answer, so the loop
        // gets a generous real-time limit.
        loop.realTimeLimit = std::chrono::seconds(15);
        installDriver();
        area = tree.add(window, "AXTextArea", "Body", kAreaFrame);
        // The text behind kDiaryHash; changing one means changing the other.
        tree.set(area, "AXValue", "Dear diary");
        runAs(kNotes);
    }
    // Stops the child first, then empties the loop, because callbacks still queued there may hold
    // `this` and must run while the fixture exists.
    void TearDown() override {
        engine.cuaRuntime().stop();
        loop.runUntilIdle();
    }

    // A key action aimed at one element. Call observe() first, as every test here does, since the
    // element is named by its id.
    Json keyOn(const AXElement& target, const std::string& key = "Enter") {
        Json a = action("key", kNotes);
        a["keys"] = {key};
        a["elementId"] = idOf(target);
        return a;
    }

    // One action or path under way, and the virtual time it ended at.
    struct Pending {
        // Empty until the task has ended; the wait loops poll it.
        std::optional<Outcome<void>> outcome;
        double endedAt = 0;
    };
    // Spawns the task without waiting for it. The record is shared with the completion callback,
    // so it stays valid even if the test stops waiting first. The task is tied to `cancel`, which
    // lets a test cancel it midway.
    std::shared_ptr<Pending> start(Task<void> task) {
        auto pending = std::make_shared<Pending>();
        spawn<void>(std::move(task),
                    [this, pending](Outcome<void> o) {
                        pending->outcome = std::move(o);
                        pending->endedAt = loop.uptime();
                    },
                    cancel);
        return pending;
    }
    // `deadline` is an absolute uptime of the loop, not a duration.
    std::shared_ptr<Pending> startAction(Json a, std::optional<double> deadline = std::nullopt) {
        // A leftover record from a supposed earlier action. Tests expecting an empty object or a
        // new record thereby prove that the action cleared or replaced it, not just that nothing
        // was ever written.
        Access::lastExecution(engine) = Json{{"status", "earlier"}};
        return start(ComputerActionExecution::execute(engine, std::move(a), std::nullopt, std::nullopt, deadline,
                                                      hooks()));
    }
    // The session's side, which also notes how many requests the child had when the started
    // report came.
    ComputerActionCallbacks hooks() {
        ComputerActionCallbacks c = callbacks();
        // The capture copies the original callback before the assignment replaces it, so the
        // wrapper calls the original and not itself. The count is noted first and is therefore
        // kept even when the original throws.
        c.recordDispatchStarted = [this, inner = c.recordDispatchStarted] {
            requestsAtReport.push_back(cua.requestCount());
            inner();
        };
        return c;
    }

    // The child answers every request: virtual time stands still until it has.
    Outcome<void> answered(const std::shared_ptr<Pending>& pending) {
        // An expectation rather than an assertion: on a time-out outcomeOf() still returns
        // something the caller can report.
        EXPECT_TRUE(CuaRuntime::runUntil(loop, engine.cuaRuntime(), [&] { return pending->outcome.has_value(); }));
        return outcomeOf(pending);
    }
    // The child leaves request number `requests` unanswered: once it has it, `meanwhile` runs
    // and virtual time goes on.
    Outcome<void> unanswered(const std::shared_ptr<Pending>& pending, std::size_t requests,
                             const std::function<void()>& meanwhile = {}) {
        // The order matters. Were virtual time to run on before the child holds the request, the
        // time-out could fire first and the test would no longer show a request left unanswered.
        // `requests` is the child's total so far, not the number sent by this action.
        EXPECT_TRUE(cua.waitForRequests(loop, requests));
        if (meanwhile) meanwhile();
        EXPECT_TRUE(loop.runUntil([&] { return pending->outcome.has_value(); }));
        return outcomeOf(pending);
    }
    // A task that never ended yields an error of its own, so callers need not check the optional
    // and their comparison fails with a telling text.
    static Outcome<void> outcomeOf(const std::shared_ptr<Pending>& pending) {
        if (pending->outcome) return *pending->outcome;
        return Outcome<void>{std::make_exception_ptr(TextError("never ended"))};
    }

    AXElement area;
    // One entry per started report, in order; tests that loop over cases clear it for each one.
    std::vector<std::size_t> requestsAtReport;
};

// ---- The request forms ----------------------------------------------------------------------

TEST_F(Background, KeyRequestsDescribeTheElementAndUseTheDriversKeyNames) {
    // `arrange` changes the tree before the observation and `target` picks the element after it.
    // `key` is the name the action uses and `sentKey` the driver's: Enter goes out as return,
    // BACKSPACE as delete.
    struct Case {
        const char* name;
        std::function<void(Background&)> arrange;
        std::function<AXElement(Background&)> target;
        std::string key;
        std::string role;
        std::string label;
        DesktopRect bounds;
        // Nullopt means the field must be missing altogether, as for the value 5.0, which is a
        // number and not text.
        std::optional<std::string> valueHash;
        std::string sentKey;
    };
    const auto onArea = [](Background& t) { return t.area; };
    const std::vector<Case> cases{
        {"Enter on a Notes text area", [](Background&) {}, onArea, "Enter", "AXTextArea", "Body", kAreaFrame,
         kDiaryHash, "return"},
        {"Backspace on an untitled field whose value is a number",
         [](Background& t) {
             t.tree.set(t.field, "AXValue", 5.0);
             t.desktop->removeAttribute(t.field, "AXTitle");
         },
         [](Background& t) { return t.field; }, "BACKSPACE", "AXTextField", "", kFieldFrame, std::nullopt, "delete"},
        {"tab on an empty text area", [](Background& t) { t.tree.set(t.area, "AXValue", ""); }, onArea, "tab",
         "AXTextArea", "Body", kAreaFrame, kEmptyHash, "tab"},
    };
    // The cases share one tree and their changes stay. The last one alters the area's value, so
    // the case expecting kDiaryHash has to come before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        // Observed after the arrangement, so that the snapshot and the id used by keyOn() reflect
        // the changed tree.
        observe(kNotes);
        markers.clear();
        // The child's request count runs on across the cases, hence a difference and not an
        // absolute number.
        const std::size_t before = cua.requestCount();
        const auto outcome = answered(startAction(keyOn(c.target(*this), c.key)));
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        // Asserted, because back() below would otherwise read an earlier case's request or an
        // empty list.
        ASSERT_EQ(cua.requestCount(), before + 1);
        const Json request = cua.requests().back();

        // The names are checked as a set. The value of expiresAt has its own test below, and
        // requestId is checked only for being there.
        std::set<std::string> expectedKeys{"op",   "pid",    "windowId", "mode", "expiresAt", "role",
                                           "label", "bounds", "key",      "requestId"};
        if (c.valueHash) expectedKeys.insert("valueHash");
        EXPECT_EQ(keysOf(request), expectedKeys);
        EXPECT_EQ(request["op"], "cua_action");
        EXPECT_EQ(request["pid"], kTargetPid);
        EXPECT_EQ(request["windowId"], kTargetWindowId);
        EXPECT_EQ(request["mode"], "key");
        EXPECT_EQ(request["role"], c.role);
        EXPECT_EQ(request["label"], c.label);
        EXPECT_EQ(request["bounds"], boundsOf(c.bounds));
        if (c.valueHash) {
            EXPECT_EQ(request["valueHash"], *c.valueHash);
        }
        EXPECT_EQ(request["key"], c.sentKey);

        // The marker frames the element, in image pixels of the window at one pixel per point.
        ASSERT_EQ(markers.size(), 1u);
        EXPECT_EQ(markers[0]["method"], "cua_background");
        const DesktopRect inImage{c.bounds.x - kTargetFrame.x, c.bounds.y - kTargetFrame.y, c.bounds.width,
                                  c.bounds.height};
        EXPECT_EQ(markers[0]["bounds"], boundsOf(inImage));
        EXPECT_EQ(engine.lastExecution(), record("unverifiable"));
        // Nothing went through the ordinary input path; the driver alone acted.
        EXPECT_TRUE(input->posted().empty());
    }
}

TEST_F(Background, PixelClicksSendTheTargetPointBackInImagePixelsUnrounded) {
    runAs(kEditor);
    // The default's name ends in the application's id. It is set before the observation and the
    // action.
    defaults->set("FernhillDesktopBackgroundPixel." + kEditor, true);
    // 1000 × 750 pixels for the 800 × 600 points of the window.
    observe(kEditor, [](ComputerAutomation::Snapshot& s, const auto&, const auto&) {
        // 1000 pixels over 800 points is 1.25 pixels per point, and 750 over 600 the same. So x =
        // 333.3 is 266.64 points and comes back as 333.3. Rounding to 267 points on the way would
        // send 333.75 and fail the check below.
        s.width = 1000;
        s.height = 750;
    });
    Json click = action("click");
    click["x"] = 333.3;
    click["y"] = 101.7;
    const auto outcome = answered(startAction(click));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();

    ASSERT_EQ(cua.requestCount(), 1u);
    const Json request = cua.requests().front();
    EXPECT_EQ(keysOf(request), (std::set<std::string>{"op", "pid", "windowId", "mode", "expiresAt", "sourceWidth",
                                                      "sourceHeight", "x", "y", "requestId"}));
    EXPECT_EQ(request["op"], "cua_action");
    EXPECT_EQ(request["pid"], kTargetPid);
    EXPECT_EQ(request["windowId"], kTargetWindowId);
    EXPECT_EQ(request["mode"], "pixel_click");
    // Checked apart from the value, since a JSON 1000.0 would also compare equal to 1000.
    EXPECT_TRUE(request["sourceWidth"].is_number_integer());
    EXPECT_EQ(request["sourceWidth"], 1000);
    EXPECT_EQ(request["sourceHeight"], 750);
    // Scaling to points and back may disturb the last digits of a double, so the tolerance is tiny
    // but not zero.
    EXPECT_NEAR(request["x"].get<double>(), 333.3, 1e-9);
    EXPECT_NEAR(request["y"].get<double>(), 101.7, 1e-9);

    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0]["method"], "cua_background");
    // A pixel click names no element, so there is no frame to draw.
    EXPECT_FALSE(markers[0].contains("bounds"));
    EXPECT_EQ(engine.lastExecution(), record("unverifiable"));
    EXPECT_TRUE(input->posted().empty());
}

TEST_F(Background, TheExpiryAndTheTimeOutFollowTheTimeLeftWithinTheirCaps) {
    struct Case {
        const char* name;
        bool text;             // the text form, sent on its own; else a whole key action
        double secondsLeft;    // negative: the deadline has passed
        // The time-out is the time left, held between 1 s and the form's cap: 0.2 s left waits 1
        // s, 60 s left waits 20 s for a key and 25 s for text.
        double timeout;        // seconds
        // Counted from the wall time at the start. It shares the cap with the time-out but not the
        // floor: 0.2 s left gives 200 ms, and a deadline already passed gives 0, not a negative
        // value.
        double expiresAfterMs;
    };
    const std::vector<Case> cases{
        {"key, 0.2 s left", false, 0.2, 1, 200},
        {"key, 60 s left", false, 60, 20, 20000},
        {"text, 60 s left", true, 60, 25, 25000},
        {"text, the deadline passed", true, -5, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe(kNotes);
        // The script counts from the child's first request, so the places of requests already made
        // are filled with replies and the silence falls on the next one. steps.size() is then the
        // number of the request to wait for.
        std::vector<Json> steps(cua.requestCount(), CuaRuntime::reply());
        steps.push_back(CuaRuntime::silence());
        cua.writeSteps(steps);

        // Two clocks: deadlines and time-outs use uptime, while expiresAt is wall time in
        // milliseconds. Both are read before the start, and virtual time stands still until the
        // child has the request.
        const double startedAt = loop.uptime();
        const double wallAtStart = loop.now();
        std::shared_ptr<Pending> pending;
        if (c.text) {
            using X = ComputerActionExecution;
            const double secondsLeft = c.secondsLeft;
            pending = start(pathTask(this, action("wait", kNotes),
                                     [secondsLeft](X& x) -> Task<void> {
                                         // Set inside the path, right before the head is built
                                         // from it, so that a deadline already passed can still
                                         // reach the request form.
                                         x.deadline = MainLoop::main().uptime() + secondsLeft;
                                         Json head = x.driverRequestHead("replace", X::kDriverTextCapMs);
                                         // The cap goes to both calls: the head derives the expiry
                                         // from it and the sending derives the time-out.
                                         co_await x.sendDriverRequest(std::move(head), X::kDriverTextCapMs);
                                     },
                                     std::nullopt));
        } else {
            pending = startAction(keyOn(area), startedAt + c.secondsLeft);
        }
        const auto outcome = unanswered(pending, steps.size());
        EXPECT_EQ(runtimeFailureOf(outcome.error),
                  (RuntimeFailure{"BROWSER_RUNTIME_TIMEOUT", "浏览器操作超时；请重新读取当前页面后再决定下一步"}));
        EXPECT_NEAR(pending->endedAt - startedAt, c.timeout, 1e-9);

        const Json request = cua.requests().back();
        // Wall time in milliseconds is a large double, so a hundredth of a millisecond is allowed
        // for rounding.
        EXPECT_NEAR(request["expiresAt"].get<double>(), wallAtStart * 1000 + c.expiresAfterMs, 0.01);
        EXPECT_EQ(request["mode"], c.text ? "replace" : "key");
        if (c.text) {
            // The head is sent with no fields of its own form added; these six names also occur in
            // the key and pixel click forms above.
            EXPECT_EQ(keysOf(request),
                      (std::set<std::string>{"op", "pid", "windowId", "mode", "expiresAt", "requestId"}));
        }
    }
}

// ---- Replies and failures -------------------------------------------------------------------

TEST_F(Background, AnEffectOtherThanTheFourIsUnverifiable) {
    // The effect is matched exactly, letter case included. An unknown or missing one does not fail
    // the action; it is only recorded as unverifiable.
    struct Case {
        const char* name;
        Json step;
        std::string effect;
    };
    const std::vector<Case> cases{
        {"missing", CuaRuntime::reply(), "unverifiable"},
        {"a number", CuaRuntime::reply({{"effect", 5}}), "unverifiable"},
        {"another word", CuaRuntime::reply({{"effect", "fast"}}), "unverifiable"},
        {"another case", CuaRuntime::reply({{"effect", "Confirmed"}}), "unverifiable"},
        {"suspected_noop", CuaRuntime::reply({{"effect", "suspected_noop"}}), "suspected_noop"},
        {"dispatched", CuaRuntime::reply({{"effect", "dispatched"}}), "dispatched"},
        {"confirmed, answered late", CuaRuntime::delayed(50, CuaRuntime::reply({{"effect", "confirmed"}})),
         "confirmed"},
    };
    std::vector<Json> steps;
    // One step per case: each action sends a single request, so request i + 1 meets the step of
    // case i.
    for (const Case& c : cases) steps.push_back(c.step);
    cua.writeSteps(steps);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        observe(kNotes);
        requestsAtReport.clear();
        const int startedBefore = startedCount;
        const auto outcome = answered(startAction(keyOn(area)));
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
        EXPECT_EQ(engine.lastExecution(), record(cases[i].effect));
        EXPECT_EQ(startedCount, startedBefore + 1);
        // The report came once the child had answered the request.
        EXPECT_EQ(requestsAtReport, std::vector<std::size_t>{i + 1});
        // The input epoch must be released at the end, whether the action succeeded or, as in the
        // tests below, failed.
        EXPECT_FALSE(engine.activeInputEpoch().has_value());
    }
}

TEST_F(Background, TheStartIsReportedBeforeEveryFailureButTheDriversWordThatNothingWasSent) {
    // The runtime's failure must reach the caller unchanged. `reported` is false only where the
    // driver said outright that nothing was dispatched; silence, an exit or a missing word all
    // mean it may have acted.
    struct Case {
        const char* name;
        Json step;
        RuntimeFailure expected;
        bool reported;
    };
    const std::vector<Case> cases{
        {"nothing dispatched", CuaRuntime::fail("CUA_TARGET_MISSING", false, "驱动未找到目标", "cua_capture"),
         {"CUA_TARGET_MISSING", "驱动未找到目标", false, "cua_capture"}, false},
        {"dispatched", CuaRuntime::fail("CUA_DISPATCH_FAILED", true, "驱动派发失败", "cua_dispatch"),
         {"CUA_DISPATCH_FAILED", "驱动派发失败", true, "cua_dispatch"}, true},
        {"no word on the dispatch", CuaRuntime::fail("CUA_READBACK_FAILED", std::nullopt, "驱动回读失败", "cua_readback"),
         {"CUA_READBACK_FAILED", "驱动回读失败", std::nullopt, "cua_readback"}, true},
        {"the runtime exits", CuaRuntime::exit(3),
         {"BROWSER_RUNTIME_EXITED", "浏览器控制连接已退出；浏览器窗口保留，请重新观察"}, true},
        {"no answer in time", CuaRuntime::silence(),
         {"BROWSER_RUNTIME_TIMEOUT", "浏览器操作超时；请重新读取当前页面后再决定下一步"}, true},
    };
    std::vector<Json> steps;
    for (const Case& c : cases) steps.push_back(c.step);
    cua.writeSteps(steps);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        observe(kNotes);
        startedCount = 0;
        requestsAtReport.clear();
        auto pending = startAction(keyOn(area));
        // Only the silent step needs virtual time to move, up to the time-out. For the others it
        // stands still, so a slow child cannot turn into a time-out.
        const auto outcome = c.step.contains("silence") ? unanswered(pending, i + 1) : answered(pending);
        EXPECT_EQ(runtimeFailureOf(outcome.error), c.expected);
        EXPECT_EQ(startedCount, c.reported ? 1 : 0);
        if (c.reported) {
            EXPECT_EQ(requestsAtReport, std::vector<std::size_t>{i + 1});
        }
        // The record that startAction() planted is gone, and no new one takes its place after a
        // failure.
        EXPECT_EQ(engine.lastExecution(), Json::object());
        EXPECT_FALSE(engine.activeInputEpoch().has_value());
        EXPECT_TRUE(input->posted().empty());
    }
    // One request per case also means that nothing was retried, not even after the child exited.
    EXPECT_EQ(cua.requestCount(), cases.size());
}

TEST_F(Background, AResetDuringTheRequestFailsItWithTheRuntimesStopAfterTheReport) {
    cua.writeSteps({CuaRuntime::silence()});
    observe(kNotes);
    auto pending = startAction(keyOn(area));
    // The reset comes only once the child holds the request. Nobody can then tell whether it
    // acted, which is why the start is still reported.
    const auto outcome = unanswered(pending, 1, [this] { engine.resetObservation(); });
    EXPECT_EQ(runtimeFailureOf(outcome.error), (RuntimeFailure{"BROWSER_RUNTIME_STOPPED", "浏览器自动化已停止"}));
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(requestsAtReport, std::vector<std::size_t>{1});
    EXPECT_EQ(engine.lastExecution(), Json::object());
    EXPECT_FALSE(engine.activeInputEpoch().has_value());
}

TEST_F(Background, ACancelledTaskEndsTheRequestAsUnboundAfterTheReport) {
    cua.writeSteps({CuaRuntime::silence()});
    observe(kNotes);
    auto pending = startAction(keyOn(area));
    const auto outcome = unanswered(pending, 1, [this] { cancel->cancel(); });
    // Unlike a reset, a cancelled task ends with the action's own unbound failure and not with an
    // error of the runtime.
    EXPECT_EQ(failureOf(outcome.error), notBound());
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(engine.lastExecution(), Json::object());
    // The abandoned request must also leave the runtime's waiting list; the silent child will
    // never answer it.
    EXPECT_EQ(engine.cuaRuntime().waitingRequests(), 0u);
}

TEST_F(Background, AFailingReportAfterTheDriverActedOrMayHaveLeavesTheOutcomeUnknown) {
    // Each case sets exactly one of the two expectations, and the loop below dereferences
    // `runtime` whenever `expected` is empty.
    struct Case {
        const char* name;
        Json step;
        std::optional<Failure> expected;         // else the runtime's own failure
        std::optional<RuntimeFailure> runtime;
    };
    const std::vector<Case> cases{
        {"after a reply", CuaRuntime::reply({{"effect", "confirmed"}}), failure("OUTCOME_UNKNOWN", kLogUnavailable),
         std::nullopt},
        {"after a dispatched failure", CuaRuntime::fail("CUA_DISPATCH_FAILED", true),
         failure("OUTCOME_UNKNOWN", kLogUnavailable), std::nullopt},
        {"after the runtime exited", CuaRuntime::exit(1), failure("OUTCOME_UNKNOWN", kLogUnavailable), std::nullopt},
        {"not tried when nothing was sent", CuaRuntime::fail("CUA_TARGET_MISSING", false, "驱动未找到目标"),
         std::nullopt, RuntimeFailure{"CUA_TARGET_MISSING", "驱动未找到目标", false, std::nullopt}},
    };
    std::vector<Json> steps;
    for (const Case& c : cases) steps.push_back(c.step);
    cua.writeSteps(steps);
    // Every report in this test throws this. The outcome keeps its text under the code
    // OUTCOME_UNKNOWN, which also takes precedence over the runtime's own failure.
    startedError = ComputerControlError(kLogUnavailable, "NATIVE_LOG_UNAVAILABLE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observe(kNotes);
        startedCount = 0;
        const auto outcome = answered(startAction(keyOn(area)));
        if (c.expected) {
            EXPECT_EQ(failureOf(outcome.error), *c.expected);
            // The failed report was tried once and not repeated.
            EXPECT_EQ(startedCount, 1);
        } else {
            EXPECT_EQ(runtimeFailureOf(outcome.error), *c.runtime);
            EXPECT_EQ(startedCount, 0);
        }
        EXPECT_EQ(engine.lastExecution(), Json::object());
        EXPECT_FALSE(engine.activeInputEpoch().has_value());
    }
}

TEST_F(Background, AKeyWithoutElementFrameOrRoleSendsNothing) {
    // `arrange` runs inside the path, after the observation, so the loss is met by the background
    // dispatch itself.
    struct Case {
        const char* name;
        std::function<void(Background&, ComputerActionExecution&)> arrange;
    };
    const std::vector<Case> cases{
        {"no element", [](Background&, ComputerActionExecution& x) { x.targetElement = AXElement(); }},
        {"no frame",
         [](Background& t, ComputerActionExecution&) {
             t.desktop->setAttributeOutcome(t.area, "AXPosition", {AXError::cannotComplete, {}});
         }},
        {"no role",
         [](Background& t, ComputerActionExecution&) {
             t.desktop->setAttributeOutcome(t.area, "AXRole", {AXError::noValue, {}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back what the previous case made unreadable, before the new observation.
        tree.set(area, "AXPosition", AXPoint{kAreaFrame.x, kAreaFrame.y});
        tree.set(area, "AXRole", "AXTextArea");
        observe(kNotes);
        markers.clear();
        startedCount = 0;
        const auto outcome = runPath(keyOn(area), [this, &c](ComputerActionExecution& x) -> Task<void> {
            // Shows that the background route had already been chosen, since the test then calls
            // that route directly.
            EXPECT_TRUE(x.backgroundKey);
            c.arrange(*this, x);
            co_await x.dispatchBackground();
        });
        EXPECT_EQ(failureOf(outcome.error), kTargetUnavailable);
        EXPECT_TRUE(markers.empty());
        EXPECT_EQ(startedCount, 0);
        // The refusal comes before the child is even started.
        EXPECT_FALSE(engine.cuaRuntime().isRunning());
        // Here the path runs on its own, so the test clears the epoch itself before the next case.
        engine.setActiveInputEpoch(std::nullopt);
    }
    EXPECT_EQ(cua.requestCount(), 0u);
}

TEST(DriverPrefix, OnlyANameBeginningWithTheDriversPrefixCounts) {
    using X = ComputerActionExecution;
    // No entries, no match.
    EXPECT_FALSE(X::hasDriverPrefix({}));
    // Near misses: no closing hyphen, a capital letter, and the prefix further inside the name.
    EXPECT_FALSE(X::hasDriverPrefix({"cua-driver", "Cua-driver-1.2.0", "my-cua-driver-1.2.0", ".cua-driver-1"}));
    // One matching entry is enough, wherever it stands in the list.
    EXPECT_TRUE(X::hasDriverPrefix({"notes.txt", "cua-driver-1.2.0-darwin-x64"}));
    // Nothing needs to follow the prefix.
    EXPECT_TRUE(X::hasDriverPrefix({"cua-driver-"}));
}

}  // namespace
