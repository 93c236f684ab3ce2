/*
 * Runs a ComputerAutomation against a SimDesktop and a ManualLoop, and turns the way an operation
 * ended into values that gtest can compare and print. The fixture shares one desktop and one set
 * of defaults with its engine; run() spawns a task and turns the loop until an Outcome arrives.
 * Its error goes through failureOf into a Failure, which tests set against the ones built by
 * failure, notBound, budgetSpent and readFailed. LateDesktop wraps the same scripted desktop when
 * answers have to cost time.
 */
#pragma once
// The engine on a scripted desktop and virtual time, with the session's binding check as a
// switch the test flips, and what a finished read ended with in comparable form.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Sim/SimDesktop.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"

namespace quillstar {

// Reaches the engine's fields that observation and action execution write, so tests can put the
// engine in those states directly.
struct ComputerAutomationTestAccess {
    using A = ComputerAutomation;
    // These accessors hand out references into the engine, so an assignment or reset through them
    // changes the engine itself.
    static auto& inputEpoch(A& a) { return a.inputEpoch_; }
    static auto& activeInputEpoch(A& a) { return a.activeInputEpoch_; }
    static auto& lastExecution(A& a) { return a.lastExecution_; }
    static auto& screenReadGate(A& a) { return a.screenReadGate_; }
    static auto& captureEvidence(A& a) { return a.captureEvidence_; }
    static auto& visualFrame(A& a) { return a.visualFrame_; }
    static auto& snapshot(A& a) { return a.snapshot_; }
    static auto& indexedChildReads(A& a) { return a.indexedChildReads_; }
    static auto& alternateChildReads(A& a) { return a.alternateChildReads_; }
    static auto& scanFocusedElement(A& a) { return a.scanFocusedElement_; }
    static auto& verificationProcess(A& a) { return a.verificationProcess_; }
};

namespace test {

// How an engine operation failed, as the box and the rules see it.
struct Failure {
    std::string code;
    std::optional<std::string> message;
    std::optional<std::string> stage;  // of the diagnostic, when there is one
    std::optional<std::int32_t> status;
    std::optional<std::string> role;
    // Tells a diagnostic without a status, as in budgetSpent, from no diagnostic at all; status is
    // empty in both cases.
    bool hasDiagnostic = false;
    // Compares each field, message and role included, so an expected Failure has to be complete.
    bool operator==(const Failure&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Failure.
// For budgetSpent the diagnostic prints as budget/none.
inline void PrintTo(const Failure& f, std::ostream* os) {
    *os << "{" << f.code << ", " << f.message.value_or("<no message>") << ", diagnostic "
        << (f.hasDiagnostic ? f.stage.value_or("?") + "/" + (f.status ? std::to_string(*f.status) : "none")
                            : std::string("none"))
        << ", role " << f.role.value_or("none") << "}";
}

inline Failure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
inline Failure failure(std::string code, std::string message, std::string stage, std::optional<std::int32_t> status,
                       std::optional<std::string> role = std::nullopt) {
    // The values go in by position, so their order must follow the fields of Failure. The final
    // true marks a diagnostic even when status is empty.
    return {std::move(code), std::move(message), std::move(stage), status, std::move(role), true};
}

inline Failure failureOf(const ComputerControlError& e) {
    Failure f{e.code(), e.errorDescription()};
    if (e.diagnostic()) {
        f.hasDiagnostic = true;
        f.stage = e.diagnostic()->stage;
        f.status = e.diagnostic()->status;
    }
    f.role = e.role();
    return f;
}

// A null pointer gives an empty optional, which equals no Failure, so a read that unexpectedly
// succeeds fails the comparison.
inline std::optional<Failure> failureOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ComputerControlError& e) {
        return failureOf(e);
    } catch (const std::exception& e) {
        // The exception's text goes into the code, so a mismatch shows what was thrown.
        return Failure{std::string("<not a computer-control error: ") + e.what() + ">"};
    }
}

inline const std::string kNotBound = "当前电脑任务已停止或连接已变化";
inline const std::string kBudgetSpent = "目标窗口读取超时，请缩小任务范围后重试";
inline const std::string kReadFailed = "无法完整检查目标窗口属性，请重试";

inline Failure notBound() { return failure("COMPUTER_NOT_BOUND", kNotBound); }
inline Failure budgetSpent() { return failure("ACCESSIBILITY_READ_FAILED", kBudgetSpent, "budget", std::nullopt); }
inline Failure readFailed(std::string stage, std::int32_t status) {
    return failure("ACCESSIBILITY_READ_FAILED", kReadFailed, std::move(stage), status);
}

// A desktop whose calls answer late: each one keeps the main thread `late` seconds more after
// the scripted desktop answered, as a real application past its time-out sometimes does.
class LateDesktop final : public DesktopAccessibility {
public:
    LateDesktop(std::shared_ptr<SimDesktop> desktop, ManualLoop& loop) : desktop_(std::move(desktop)), loop_(loop) {}
    double late = 0;

    bool isEnabled() override { return desktop_->isEnabled(); }
    AXElement applicationElement(std::int32_t pid) override { return desktop_->applicationElement(pid); }
    // The scripted desktop is called first, as the argument of after, so its answer is settled
    // before the delay starts; setValue and performAction below likewise act before the wait.
    // isEnabled and applicationElement pass without a delay.
    AXOutcome copyValue(const AXElement& e, std::string_view a) override { return after(desktop_->copyValue(e, a)); }
    AXOutcome copyMultipleValues(const AXElement& e, const std::vector<std::string>& a) override {
        return after(desktop_->copyMultipleValues(e, a));
    }
    AXResult<std::int64_t> valueCount(const AXElement& e, std::string_view a) override {
        return after(desktop_->valueCount(e, a));
    }
    AXOutcome copyValues(const AXElement& e, std::string_view a, std::int64_t s, std::int64_t c) override {
        return after(desktop_->copyValues(e, a, s, c));
    }
    AXOutcome copyAttributeNames(const AXElement& e) override { return after(desktop_->copyAttributeNames(e)); }
    AXResult<bool> isSettable(const AXElement& e, std::string_view a) override {
        return after(desktop_->isSettable(e, a));
    }
    AXOutcome copyActionNames(const AXElement& e) override { return after(desktop_->copyActionNames(e)); }
    AXError setValue(const AXElement& e, std::string_view a, const AXValue& v) override {
        return after(desktop_->setValue(e, a, v));
    }
    AXError performAction(const AXElement& e, std::string_view a) override {
        return after(desktop_->performAction(e, a));
    }

private:
    template <typename T>
    T after(T answer) {
        if (late > 0) loop_.block(late);
        return answer;
    }
    std::shared_ptr<SimDesktop> desktop_;
    ManualLoop& loop_;
};

class ObservationTest : public ::testing::Test {
protected:
    using Access = ComputerAutomationTestAccess;

    ComputerAutomation::Services services() {
        return {desktop, defaults, [] { return std::optional<BrowserRuntimeProcess::Locations>(); }, desktop};
    }

    // The session's binding check: counts its calls, answers `bound`.
    std::function<bool()> isBound() {
        // Reads bound at call time, so a callback scheduled on the loop can flip it in the middle
        // of a read. The function captures the fixture and must not outlive it.
        return [this] {
            ++bindingChecks;
            return bound;
        };
    }
    ComputerAutomation::Binding binding() { return {isBound(), cancel}; }

    // Runs the task to its end on virtual time.
    template <typename T>
    Outcome<T> run(Task<T> task) {
        // The callback shares ownership of this slot, so it can still write there if the task ends
        // after run has returned. The outer optional stays empty until the outcome is delivered.
        auto outcome = std::make_shared<std::optional<Outcome<T>>>();
        spawn<T>(std::move(task), [outcome](Outcome<T> o) { *outcome = std::move(o); }, cancel);
        // ASSERT can't be used in a function that returns a value, so the failure is recorded here
        // and the next line returns an error outcome in place of the empty slot.
        EXPECT_TRUE(loop.runUntil([&] { return outcome->has_value(); })) << "the task never ended";
        if (!outcome->has_value()) return Outcome<T>{{}, std::make_exception_ptr(TextError("never ended"))};
        return std::move(**outcome);
    }

    // The messaging time-outs of the desktop's calls so far, in order.
    std::vector<float> callTimeouts() const {
        std::vector<float> timeouts;
        for (const auto& call : desktop->calls()) timeouts.push_back(call.timeout);
        return timeouts;
    }
    std::vector<std::string> callMethods() const {
        std::vector<std::string> methods;
        for (const auto& call : desktop->calls()) methods.push_back(call.method + " " + call.attribute);
        return methods;
    }

    ManualLoop loop;
    std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
    std::shared_ptr<SimUserDefaults> defaults = std::make_shared<SimUserDefaults>();
    // services() copies the desktop and defaults pointers during this initialisation, so both have
    // to be declared above the engine.
    ComputerAutomation engine{services()};
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    bool bound = true;
    int bindingChecks = 0;
};

}  // namespace test
}  // namespace quillstar
