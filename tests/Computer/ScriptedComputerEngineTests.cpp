// The scripted engine keeps the real engine's order of steps, checks and callbacks.

#include <gtest/gtest.h>

#include <regex>

#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Computer/ScriptedComputerEngine.h"
#include "TestSupport/ShellFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Drives the engine on the fixture's loop and writes the callbacks into one shared `trace`, so a
// test can compare the order of steps across different callbacks and not just how often each ran.
class ScriptedComputerEngineTest : public ShellFixture {
protected:
    // Spawns the task, runs the loop until idle, then moves its clock on by `advance` seconds. The
    // task has to finish within that: a script with a "delay" of 0.5 needs an `advance` of at
    // least 0.5, or `done` stays false and the expectation fails. The callback writes to locals of
    // this call, which is why tests that look at a task in mid-wait use spawn directly.
    template <typename T>
    Outcome<T> run(Task<T> task, double advance = 0) {
        Outcome<T> outcome;
        bool done = false;
        spawn(std::move(task), std::function<void(Outcome<T>)>([&](Outcome<T> o) {
                  outcome = std::move(o);
                  done = true;
              }));
        loop.runUntilIdle();
        if (advance > 0) loop.advance(advance);
        EXPECT_TRUE(done);
        return outcome;
    }
    // For failed outcomes only: std::rethrow_exception must not be given a null pointer. An
    // exception of another type becomes "<other>", which shows up as a plain mismatch in the
    // expectation.
    template <typename T>
    static std::string codeOf(const Outcome<T>& outcome) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const ComputerControlError& e) {
            return e.code();
        } catch (...) {
            return "<other>";
        }
    }

    // The callbacks of one observation, writing what they were asked into `trace`.
    Task<Json> observe(ScriptedComputerEngine& engine, std::function<bool()> bound = [] { return true; }) {
        // `bound` is captured by value because the returned task runs after this function has
        // ended. The check is traced before it answers, so a refusal also leaves its "bound?" in
        // the trace.
        return engine.observe(
            "org.gnome.TextEditor", true, false,
            [this, bound] {
                trace.push_back("bound?");
                return bound();
            },
            [this](const std::string& stage) { trace.push_back("stage " + stage); },
            [this](const ComputerReadDiagnostic& d) { trace.push_back("diagnostic " + d.stage()); });
    }
    // Gives an execution its three callbacks: the binding check, the receiver of the marker, and
    // the request to keep a point clear. Coordinates are cut to whole numbers in the trace, so a
    // point at 100, 200 reads "keepClear 100,200".
    ComputerExecutionBinding binding(std::function<bool()> bound = [] { return true; }) {
        return {[this, bound] {
                    trace.push_back("bound?");
                    return bound();
                },
                [this](const Json& marker) {
                    trace.push_back("marked");
                    markers.push_back(marker);
                },
                [this](ComputerPoint p) {
                    trace.push_back("keepClear " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
                }};
    }
    // Stands for the caller's step at the moment of dispatch; its place in the trace separates
    // what happens before input is sent from what happens after.
    std::function<void()> dispatched() {
        return [this] { trace.push_back("dispatch"); };
    }

    // Grows over all runs within a test. Tests of execution clear it after their preparatory
    // observation, or that observation's checks and stages would come first in the comparison.
    std::vector<std::string> trace;
    // The markers in full, since the trace only notes that one arrived.
    std::vector<Json> markers;
};

// One scripted observation. A stage is either a bare name or an object that also carries a
// diagnostic to report; "window" supplies the identity kept with the snapshot, and "reply" is what
// the engine returns with a snapshot id added.
const Json kObserve{{"stages", Json{"activate_app", {{"stage", "read_controls"}, {"diagnostic", {{"stage", "children"}, {"status", -25204}}}}}},
                    {"window", {{"windowId", 4242}, {"pid", 311}}},
                    {"reply", {{"appId", "org.gnome.TextEditor"}, {"width", 800}, {"height", 600}}}};

}  // namespace

TEST_F(ScriptedComputerEngineTest, CatalogueLeavesOutDeniedAppsAndThisApplication) {
    // Of six rows two survive. A denied application, this application, a row without "appId" and a
    // row that is not an object all drop out. A missing "name" does no harm, and the surviving
    // rows come back whole, "icon" included.
    ScriptedComputerEngine engine(Json{{"apps", Json{{{"appId", "org.gnome.TextEditor"}, {"name", "编辑器"}},
                                                     {{"appId", "com.apple.Terminal"}},
                                                     {{"appId", "cn.ostrovan.app"}},
                                                     {{"name", "no id"}},
                                                     "not a row",
                                                     {{"appId", "org.gnome.Calculator"}, {"icon", "x"}}}}});
    EXPECT_EQ(engine.listApplications(true),
              (std::vector<Json>{{{"appId", "org.gnome.TextEditor"}, {"name", "编辑器"}},
                                 {{"appId", "org.gnome.Calculator"}, {"icon", "x"}}}));
    EXPECT_TRUE(ScriptedComputerEngine().listApplications(false).empty());
}

TEST_F(ScriptedComputerEngineTest, ObservationRunsStagesThenMakesANewSnapshot) {
    ScriptedComputerEngine engine(Json{{"observe", Json{kObserve}}});
    auto outcome = run(observe(engine));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription();
    // Four binding checks for two stages: one ahead of each stage and two after the last. A
    // stage's diagnostic follows the report of that stage.
    EXPECT_EQ(trace, (std::vector<std::string>{"bound?", "stage activate_app", "bound?", "stage read_controls",
                                               "diagnostic children", "bound?", "bound?"}));
    // The test itself never resets: observe does so on its own, and that reset is also what moves
    // inputEpoch to 1 here and to 2 after the second observation.
    EXPECT_EQ(engine.callNames(), (std::vector<std::string>{"observe", "resetObservation"}));
    const Json& reply = *outcome.value;
    ASSERT_TRUE(reply.contains("snapshot")) << "native replies name their snapshot under \"snapshot\"";
    EXPECT_FALSE(reply.contains("snapshotId"));
    auto id = reply["snapshot"].get<std::string>();
    // regex_match must cover the whole string, so the id is exactly 36 characters in groups of
    // 8-4-4-4-12, with capital hex digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    EXPECT_EQ(reply["width"], 800);
    ASSERT_TRUE(engine.snapshot());
    EXPECT_EQ(engine.snapshot()->id, id);
    EXPECT_EQ(engine.snapshotWindowIdentity(), (ComputerTakeoverPolicy::WindowIdentity{4242, 311}));
    EXPECT_EQ(engine.inputEpoch(), 1);

    // The next observation starts by dropping this snapshot, and makes another.
    auto again = run(observe(engine));
    ASSERT_TRUE(again.ok());
    EXPECT_NE((*again.value)["snapshot"], id);
    EXPECT_EQ(engine.inputEpoch(), 2);
}

TEST_F(ScriptedComputerEngineTest, ObservationStopsOnTheBindingCheckAReporterOrCancellation) {
    struct Case {
        const char* name;
        int boundChecks;  // the check answers false from this call on (0-based)
        std::vector<std::string> trace;
    };
    // Each trace ends with the "bound?" that was refused, so neither a stage nor a diagnostic may
    // follow a refusal. The check after the wait is tried separately, by the resets at the end of
    // this test.
    const std::vector<Case> cases{
        {"before the first stage", 0, {"bound?"}},
        {"before the second stage", 1, {"bound?", "stage activate_app", "bound?"}},
        {"after the stages", 2,
         {"bound?", "stage activate_app", "bound?", "stage read_controls", "diagnostic children", "bound?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        ScriptedComputerEngine engine(Json{{"observe", Json{kObserve}}});
        int calls = 0;
        // With boundChecks at 1, call 0 gives 0 < 1 and passes, and call 1 gives 1 < 1 and stops
        // the observation before its second stage.
        auto outcome = run(observe(engine, [&] { return calls++ < c.boundChecks; }));
        EXPECT_EQ(codeOf(outcome), "COMPUTER_NOT_BOUND");
        EXPECT_EQ(outcome.errorDescription(), "当前电脑任务已停止或连接已变化");
        EXPECT_EQ(trace, c.trace);
        // A stopped observation must leave no snapshot behind that an execution could use.
        EXPECT_FALSE(engine.snapshot());
    }

    // A reporter's failure is the observation's.
    ScriptedComputerEngine engine(Json{{"observe", Json{kObserve}}});
    // The stage callback throws inside the engine's task; the error has to come out through the
    // outcome with its own message, not be swallowed or replaced.
    auto failed = run(engine.observe(
        "a", true, false, [] { return true; },
        [](const std::string&) { throw ComputerControlError("records full", "EXECUTION_FAILED"); },
        [](const ComputerReadDiagnostic&) {}));
    EXPECT_EQ(failed.errorDescription(), "records full");

    // Cancelled while it waits.
    Json slow = kObserve;
    slow["delay"] = 5;
    ScriptedComputerEngine waiting(Json{{"observe", Json{slow}}});
    Outcome<Json> outcome;
    auto handle = spawn(observe(waiting), std::function<void(Outcome<Json>)>([&](Outcome<Json> o) { outcome = o; }));
    // Leaves four of the five seconds to go, so the cancellation falls in the middle of the wait.
    // The completion callback still runs, and reports the same code as a lost binding.
    loop.advance(1);
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(codeOf(outcome), "COMPUTER_NOT_BOUND");

    // A reset ends the wait at once; the binding check after it decides.
    for (bool boundAfter : {false, true}) {
        bool bound = true;
        ScriptedComputerEngine resetting(Json{{"observe", Json{slow}}});
        Outcome<Json> ended;
        bool done = false;
        spawn(resetting.observe(
                  "a", true, false, [&] { return bound; }, [](const std::string&) {},
                  [](const ComputerReadDiagnostic&) {}),
              std::function<void(Outcome<Json>)>([&](Outcome<Json> o) {
                  ended = o;
                  done = true;
              }));
        loop.runUntilIdle();
        // Proves that the observation is really waiting; otherwise the reset below would have
        // nothing to end.
        ASSERT_FALSE(done);
        const double before = loop.uptime();
        // Has to be set before the reset, since the check that follows the wait reads it as soon
        // as the loop runs.
        bound = boundAfter;  // as a stop leaves it, or not
        resetting.resetObservation();
        loop.runUntilIdle();
        EXPECT_TRUE(done);
        // The clock has not moved, so it was the reset that ended the wait and not the five
        // seconds.
        EXPECT_EQ(loop.uptime(), before);
        // Cutting the wait short is no failure in itself: if still bound, the observation goes on
        // to give its reply.
        EXPECT_EQ(ended.ok(), boundAfter);
        if (!boundAfter) {
            EXPECT_EQ(codeOf(ended), "COMPUTER_NOT_BOUND");
        }
    }
}

TEST_F(ScriptedComputerEngineTest, ObserveEntriesAreAQueueWhoseLastRepeats) {
    Json failing{{"error", {{"code", "WINDOW_OCCLUDED"}, {"message", "挡住了"}}}};
    // Two entries serve three observations: the first fails with the scripted code and message,
    // the second succeeds, and the third finds the queue at its last entry and gets that one
    // again.
    ScriptedComputerEngine engine(Json{{"observe", Json{failing, kObserve}}});
    auto first = run(observe(engine));
    EXPECT_EQ(codeOf(first), "WINDOW_OCCLUDED");
    EXPECT_EQ(first.errorDescription(), "挡住了");
    EXPECT_TRUE(run(observe(engine)).ok());
    EXPECT_TRUE(run(observe(engine)).ok());

    // The temporary engine lives until the end of the full expression, and run drives the task to
    // its end within it. Keeping the task for a later statement would leave it with a destroyed
    // engine.
    auto none = run(observe(*std::make_unique<ScriptedComputerEngine>()));
    EXPECT_EQ(codeOf(none), "WINDOW_NOT_AVAILABLE");
}

TEST_F(ScriptedComputerEngineTest, ExecutionChecksDispatchesMarksAndRecords) {
    // "delay" is why the successful run below passes an `advance` of 1: half a second has to go by
    // on the loop's clock before the execution can end.
    Json execute{{"keepClear", {{"x", 100}, {"y", 200}}},
                 {"delay", 0.5},
                 {"marker", {{"method", "mouse"}, {"x", 10}, {"y", 20}}},
                 {"lastExecution", {{"path", "ax"}, {"editMode", "replace"}}}};
    ScriptedComputerEngine engine(Json{{"observe", Json{kObserve}}, {"execute", Json{execute}}});
    auto observed = run(observe(engine));
    auto snapshot = (*observed.value)["snapshot"].get<std::string>();
    trace.clear();

    // A wrong snapshot id is refused before the first binding check and leaves the current
    // snapshot alone, as the next execution with the right id shows.
    auto stale = run(engine.execute({{"snapshotId", "OTHER"}}, std::nullopt, std::nullopt, 2000, dispatched(), binding()));
    EXPECT_EQ(codeOf(stale), "STALE_SNAPSHOT");
    EXPECT_TRUE(trace.empty()) << "nothing is asked or sent for another snapshot";

    auto done = run(engine.execute({{"snapshotId", snapshot}, {"type", "click"}}, Json{{"x", 1}}, std::nullopt, 2000,
                                   dispatched(), binding()),
                    1);
    ASSERT_TRUE(done.ok()) << done.errorDescription();
    // Keeping the point clear comes before dispatch, and the binding is asked about again after
    // it. The marker is handed over only once that second check has passed.
    EXPECT_EQ(trace, (std::vector<std::string>{"bound?", "keepClear 100,200", "dispatch", "bound?", "marked"}));
    ASSERT_EQ(markers.size(), 1u);
    // The script gives only the first three fields. The engine adds the other four from the
    // snapshot the action was aimed at, so the marker can be placed against that observation.
    EXPECT_EQ(markers[0], (Json{{"method", "mouse"},
                                {"x", 10},
                                {"y", 20},
                                {"snapshotId", snapshot},
                                {"appId", "org.gnome.TextEditor"},
                                {"width", 800},
                                {"height", 600}}));
    EXPECT_EQ(engine.lastExecution(), (Json{{"path", "ax"}, {"editMode", "replace"}}));
    EXPECT_EQ(engine.calls().back().details["bounds"], (Json{{"x", 1}}));

    // The snapshot was consumed: the same action again is stale, and the record starts empty.
    auto again = run(engine.execute({{"snapshotId", snapshot}}, std::nullopt, std::nullopt, 2000, dispatched(), binding()));
    EXPECT_EQ(codeOf(again), "STALE_SNAPSHOT");
    EXPECT_EQ(engine.lastExecution(), Json::object());
}

TEST_F(ScriptedComputerEngineTest, ExecutionFailuresBeforeAndAfterDispatch) {
    struct Case {
        const char* name;
        Json entry;
        std::function<bool(int)> bound;  // by call number
        bool dispatchThrows;
        std::string code;
        std::vector<std::string> trace;
        // The line is drawn where dispatch returns. A failure up to then, including one thrown by
        // the dispatch callback, keeps the snapshot; a failure after it uses the snapshot up.
        bool consumed;
    };
    // In the row "unbound after dispatch" call 0 passes and call 1 is refused, so the scripted
    // marker is never handed over. In the last row both checks pass, and the error comes after
    // "marked".
    const std::vector<Case> cases{
        {"unbound before anything", Json::object(), [](int) { return false; }, false, "COMPUTER_NOT_BOUND", {"bound?"},
         false},
        {"refused before dispatch", {{"errorBeforeDispatch", {{"code", "TARGET_STATE_CHANGED"}}}},
         [](int) { return true; }, false, "TARGET_STATE_CHANGED", {"bound?"}, false},
        {"the dispatch record fails", Json::object(), [](int) { return true; }, true, "EXECUTION_FAILED",
         {"bound?", "dispatch"}, false},
        {"unbound after dispatch", {{"marker", {{"method", "mouse"}}}}, [](int n) { return n == 0; }, false,
         "COMPUTER_NOT_BOUND", {"bound?", "dispatch", "bound?"}, true},
        {"failed after dispatch",
         {{"marker", {{"method", "mouse"}}}, {"lastExecution", {{"path", "p"}}}, {"errorAfterDispatch", {{"code", "WINDOW_CHANGED"}}}},
         [](int) { return true; }, false, "WINDOW_CHANGED", {"bound?", "dispatch", "bound?", "marked"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedComputerEngine engine(Json{{"observe", Json{kObserve}}, {"execute", Json{c.entry}}});
        // Uses the default check, which is bound throughout, so `calls` starts at 0 with the
        // execution's own first check.
        auto snapshot = (*run(observe(engine)).value)["snapshot"].get<std::string>();
        trace.clear();
        int calls = 0;
        // Traces before it throws, so the row with a failing record still shows that dispatch was
        // reached.
        auto dispatch = [this, throws = c.dispatchThrows] {
            trace.push_back("dispatch");
            if (throws) throw ComputerControlError("无法保存", "EXECUTION_FAILED");
        };
        auto outcome = run(engine.execute({{"snapshotId", snapshot}}, std::nullopt, std::nullopt, 2000, dispatch,
                                          binding([&] { return c.bound(calls++); })));
        EXPECT_EQ(codeOf(outcome), c.code);
        EXPECT_EQ(trace, c.trace);
        EXPECT_EQ(!engine.snapshot(), c.consumed);
    }
}

// The wait after the marker is the window in which the user may take the window back: it ends
// on its time, or at once on a reset, and the binding check after it decides.
TEST_F(ScriptedComputerEngineTest, TheWaitAfterTheMarkerEndsOnItsTimeOrOnAReset) {
    const Json execute{{"marker", {{"method", "mouse"}, {"x", 10}, {"y", 20}}}, {"delayAfterMarker", 3}};
    struct Case {
        const char* name;
        bool reset;           // a reset during the wait, instead of its time passing
        bool boundAfterWait;  // what the check after the wait answers
        std::string code;     // "" for success
    };
    const std::vector<Case> cases{
        {"on its time", false, true, ""},
        {"on a reset, still bound", true, true, ""},
        {"on a reset, no longer bound", true, false, "COMPUTER_NOT_BOUND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedComputerEngine engine(Json{{"observe", Json{kObserve}}, {"execute", Json{execute}}});
        auto snapshot = (*run(observe(engine)).value)["snapshot"].get<std::string>();
        trace.clear();
        int calls = 0;
        // Empty until the callback runs, which tells "still waiting" apart from an outcome that
        // has arrived. The fixture's run would not do, as it expects the task to be finished when
        // it returns.
        std::optional<Outcome<void>> outcome;
        spawn(engine.execute({{"snapshotId", snapshot}}, std::nullopt, std::nullopt, 2000, dispatched(),
                             binding([&] { return calls++ < 2 || c.boundAfterWait; })),
              std::function<void(Outcome<void>)>([&](Outcome<void> o) { outcome = std::move(o); }));
        loop.runUntilIdle();
        EXPECT_EQ(trace, (std::vector<std::string>{"bound?", "dispatch", "bound?", "marked"}));
        // 2.9 of the 3 seconds leave the wait open. The 0.2 added further down makes 3.1 and ends
        // it, while the reset rows end it with the clock still at 2.9.
        loop.advance(2.9);
        EXPECT_FALSE(outcome) << "the wait is still under way";
        if (c.reset) {
            engine.resetObservation();
            loop.runUntilIdle();
        } else {
            loop.advance(0.2);
        }
        ASSERT_TRUE(outcome);
        // A third check follows the marker even when the time simply ran out, so the end of the
        // wait alone does not make the execution succeed.
        EXPECT_EQ(trace.back(), "bound?");
        if (c.code.empty()) {
            EXPECT_TRUE(outcome->ok()) << outcome->errorDescription();
        } else {
            EXPECT_EQ(codeOf(*outcome), c.code);
        }
    }
}

TEST_F(ScriptedComputerEngineTest, DecorationAndMarkers) {
    ScriptedComputerEngine engine(Json{{"desktop", {{"v2", true}}}, {"detail", "data:image/jpeg;base64,AA=="}});
    // Without a region the reply gains an empty "capture" and the script's "desktop" but no
    // "detail", although the script has one.
    auto plain = engine.decorateObservation({{"snapshot", "S"}}, std::nullopt);
    EXPECT_EQ(plain, (Json{{"snapshot", "S"}, {"capture", Json::object()}, {"desktop", {{"v2", true}}}}));
    for (const char* region : {"search", "composer", "window"})
        EXPECT_EQ(engine.decorateObservation(Json::object(), region)["detail"], "data:image/jpeg;base64,AA==");
    // Region names are matched with their case: "window" brings the detail, "Window" does not.
    EXPECT_FALSE(engine.decorateObservation(Json::object(), std::string("Window")).contains("detail"));

    ComputerSnapshotInfo snapshot{"S", "app", 800, 600};
    // A frame with an area wins over the point passed in. The marker sits at its centre, 10 + 30/2
    // = 25 and 20 + 40/2 = 40, and {0, 0} goes unused.
    auto press = engine.actionMarker("ax_press", ComputerRect{10, 20, 30, 40}, snapshot, {0, 0});
    EXPECT_EQ(press, (Json{{"snapshotId", "S"}, {"appId", "app"}, {"width", 800}, {"height", 600}, {"x", 25.0},
                           {"y", 40.0}, {"method", "ax_press"},
                           {"bounds", {{"x", 10.0}, {"y", 20.0}, {"width", 30.0}, {"height", 40.0}}}}));
    // A frame of zero width has no usable centre, so the passed point 5, 6 is taken instead.
    auto mouse = engine.actionMarker("mouse", ComputerRect{10, 20, 0, 40}, snapshot, {5, 6});
    EXPECT_EQ(mouse["x"], 5.0);
    EXPECT_FALSE(mouse.contains("bounds")) << "an empty frame gives no bounds";
}

TEST_F(ScriptedComputerEngineTest, ScriptFiles) {
    auto good = bundleDir.write("script.json", R"({"apps":[{"appId":"org.gnome.TextEditor"}]})");
    auto read = ScriptedComputerEngine::readScript(good);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["apps"].size(), 1u);
    // Valid JSON is not enough: the top level has to be an object. An array, broken text and a
    // missing file all give no script.
    EXPECT_FALSE(ScriptedComputerEngine::readScript(bundleDir.write("array.json", "[1]")));
    EXPECT_FALSE(ScriptedComputerEngine::readScript(bundleDir.write("broken.json", "{")));
    EXPECT_FALSE(ScriptedComputerEngine::readScript(bundleDir / "missing.json"));

    ::setenv("QUILLSTAR_ENGINE_SCRIPT", good.c_str(), 1);
    // The variable is looked up on each call to makeComputerEngine, so changing it between calls
    // is enough to change the engine.
    EXPECT_EQ(makeComputerEngine()->listApplications(false).size(), 1u);
    ::setenv("QUILLSTAR_ENGINE_SCRIPT", (bundleDir / "missing.json").c_str(), 1);
    EXPECT_TRUE(makeComputerEngine()->listApplications(false).empty()) << "an unreadable script: no script";
    ::unsetenv("QUILLSTAR_ENGINE_SCRIPT");
    EXPECT_TRUE(makeComputerEngine()->listApplications(false).empty());
}

TEST_F(ScriptedComputerEngineTest, TheInstalledFactoryMakesTheEngineUnlessAScriptIsNamed) {
    // The factory installed below captures locals of this test by reference, and the environment
    // belongs to the whole process, so neither may outlast the test. A destructor also covers the
    // early return of a failed ASSERT_TRUE.
    struct Uninstall {
        ~Uninstall() {
            setComputerEngineFactory({});
            ::unsetenv("QUILLSTAR_ENGINE_SCRIPT");
        }
    } uninstall;
    // Told apart by their catalogues: the script names one application, the factory's engine two.
    auto script = bundleDir.write("one.json", R"({"apps":[{"appId":"org.gnome.TextEditor"}]})");
    int made = 0;
    // Switches the factory to returning null without installing another one.
    bool answerNothing = false;
    setComputerEngineFactory([&]() -> std::unique_ptr<ComputerEngine> {
        ++made;
        if (answerNothing) return nullptr;
        return std::make_unique<ScriptedComputerEngine>(
            Json{{"apps", {{{"appId", "org.gnome.TextEditor"}}, {{"appId", "org.gnome.Calculator"}}}}});
    });

    struct Case {
        const char* script;  // QUILLSTAR_ENGINE_SCRIPT, or unset
        bool answerNothing;
        std::size_t listed;
        int made;  // factory calls so far
    };
    // The count runs on from row to row. With the variable unset the factory is asked (1), and an
    // empty value counts as unset (2). A named script goes first and leaves the count at 2. In the
    // last row the factory is asked (3) but returns null, and an engine with an empty catalogue
    // takes its place.
    for (const Case& c : {Case{nullptr, false, 2, 1}, Case{"", false, 2, 2}, Case{script.c_str(), false, 1, 2},
                          Case{nullptr, true, 0, 3}}) {
        SCOPED_TRACE(c.script ? std::string("script \"") + c.script + "\"" : "no script");
        if (c.script) ::setenv("QUILLSTAR_ENGINE_SCRIPT", c.script, 1);
        else ::unsetenv("QUILLSTAR_ENGINE_SCRIPT");
        answerNothing = c.answerNothing;
        auto engine = makeComputerEngine();
        // Must hold in the null row too: callers get an engine whatever the factory answers.
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->listApplications(false).size(), c.listed);
        EXPECT_EQ(made, c.made);
    }

    ::unsetenv("QUILLSTAR_ENGINE_SCRIPT");
    setComputerEngineFactory({});
    EXPECT_TRUE(makeComputerEngine()->listApplications(false).empty()) << "uninstalled: the empty scripted engine";
    // Still 3, so the call after uninstalling did not reach the old factory.
    EXPECT_EQ(made, 3);
}
