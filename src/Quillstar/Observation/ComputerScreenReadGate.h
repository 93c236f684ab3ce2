#pragma once
// Which screen-read stages have a system call outstanding, each with the token of the read
// that holds it, so a stage asked for single flight never has two calls in the air. The engine
// keeps one for its whole life; resetting the observation leaves it alone.

#include <map>
#include <optional>
#include <string>

namespace quillstar {

struct ComputerScreenReadGate {
    // Stage name → token of the read holding it.
    std::map<std::string, std::string> active;

    // Takes a free stage under a fresh token; nothing (and no change) when it is held.
    std::optional<std::string> begin(const std::string& stage);
    // Frees the stage only for the token that holds it.
    void end(const std::string& stage, const std::string& token);
};

}  // namespace quillstar
