#pragma once
// How a screen read or a capture ended, in one comparable line: its value's summary, "pending",
// "timeout", the screen service's own error, or a computer-control error with its stage.

#include <exception>
#include <string>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Task.h"

namespace quillstar::test {

inline std::string screenEnding(const std::exception_ptr& error) {
    using A = ComputerAutomation;
    try {
        std::rethrow_exception(error);
    } catch (const A::CaptureReadFailure& f) {
        return f.kind() == A::CaptureReadFailure::Kind::pending ? "pending" : "timeout";
    } catch (const A::ScreenServiceError& e) {
        return "system error " + std::to_string(e.error().code);
    } catch (const ComputerControlError& e) {
        std::string line = e.code() + " " + e.errorDescription().value_or("<none>");
        if (e.diagnostic()) line += " @" + e.diagnostic()->stage + (e.diagnostic()->status ? " status" : "");
        return line;
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

inline std::string screenEnding(const Outcome<std::string>& outcome) {
    return outcome.ok() ? *outcome.value : screenEnding(outcome.error);
}

}  // namespace quillstar::test
