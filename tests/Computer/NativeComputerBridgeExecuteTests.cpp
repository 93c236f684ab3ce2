// The "execute" operation's trace and its spent grant, seen from the box: how long a failed
// step took is counted from the start of its own phase (the request, the dispatch, the
// post-action observation) in whole milliseconds, and a grant is spent once accepted even
// when the very first record of the action cannot be written.
#include <gtest/gtest.h>

#include "Computer/Support/PipelineFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

std::string tableMessage(const char* code) { return *ComputerControlError::defaultMessage(code); }

class ExecuteTest : public PipelineFixture {
protected:
    // A linked bridge for the editor whose engine plays these observations and executions.
    void start(Json observe, Json execute = Json::array({Json::object()})) {
        engine = std::make_shared<ScriptedComputerEngine>(script(std::move(observe), std::move(execute)));
        makeBridge();
        link();
    }
    std::size_t executions() const { return engineCalls("execute").size(); }
};

}  // namespace

TEST_F(ExecuteTest, ElapsedTimeOfAFailureCountsFromItsPhaseInWholeMilliseconds) {
    const Json changed{{"code", "WINDOW_CHANGED"}};
    struct Case {
        const char* name;
        Json observe;  // the engine's observations: the one before the action, then the one after
        Json execute;  // the engine's execution; null: no "execute" request
        const char* phase;
        std::int64_t elapsedMs;
        std::int64_t budgetMs;
    };
    const std::vector<Case> cases{
        // 1.9 ms: rounding would say 2.
        {"observation", Json::array({observed({{"delay", 0.0019}, {"error", changed}})}), nullptr, "observe", 1,
         75000},
        {"observation after 2.5 s", Json::array({observed({{"delay", 2.5007}, {"error", changed}})}), nullptr,
         "observe", 2500, 75000},
        {"action", Json::array({observed()}), Json::array({Json{{"delay", 1.2349}, {"errorAfterDispatch", changed}}}),
         "dispatch", 1234, 30000},
        // The 2 s the action took are not the post-action observation's.
        {"post-action observation", Json::array({observed(), observed({{"delay", 0.75}, {"error", changed}})}),
         Json::array({Json{{"delay", 2}}}), "post_observe", 750, 75000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.observe, c.execute.is_null() ? Json::array({Json::object()}) : c.execute);
        std::string id = "r1";
        if (c.execute.is_null()) {
            send(request(id, "observe", {{"appId", kEditor}}));
            loop.advance(3);
        } else {
            auto snapshot = observe("r0");
            send(request(id, "execute", executeArgs(snapshot, grant("g1"))));
            loop.advance(3);
        }
        auto reply = response(id);
        ASSERT_TRUE(reply.is_object());
        auto execution = reply["error"]["execution"];
        EXPECT_EQ(execution["phase"], c.phase);
        EXPECT_EQ(execution["elapsedMs"], c.elapsedMs);
        EXPECT_EQ(execution["budgetMs"], c.budgetMs);
        EXPECT_EQ(execution["causeCode"], "WINDOW_CHANGED");
    }
}

TEST_F(ExecuteTest, GrantStaysSpentWhenTheActionsFirstRecordCannotBeWritten) {
    start(Json::array({observed()}));
    auto snapshot = observe("r1");

    // The outbox's next file creation fails: the action's "started" record is refused, the
    // failure record after it goes through.
    faultyOutbox()->fail = 1;

    send(request("r2", "execute", executeArgs(snapshot, grant("g1"))));
    auto reply = response("r2");
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["error"]["code"], "EXECUTION_FAILED");
    // Accepted, so the budget is the grant's; the action never reached the engine.
    EXPECT_EQ(reply["error"]["execution"], (Json{{"phase", "preflight"},
                                                 {"causeCode", "EXECUTION_FAILED"},
                                                 {"actionDispatched", false},
                                                 {"elapsedMs", 0},
                                                 {"budgetMs", 30000}}));
    EXPECT_EQ(story("r2"), (std::vector<std::string>{"response EXECUTION_FAILED",
                                                     "log failed " + tableMessage("EXECUTION_FAILED")}));
    EXPECT_EQ(executions(), 0u);
    EXPECT_TRUE(bridge->isEnabled());

    // The grant went with the refused record: the same id is refused before anything runs.
    snapshot = observe("r3");
    send(request("r4", "execute", executeArgs(snapshot, grant("g1"))));
    EXPECT_EQ(response("r4")["error"]["code"], "APPROVAL_INVALID");
    EXPECT_EQ(story("r4"), (std::vector<std::string>{"response APPROVAL_INVALID",
                                                     "log failed " + tableMessage("APPROVAL_INVALID")}));
    EXPECT_EQ(executions(), 0u);
}
