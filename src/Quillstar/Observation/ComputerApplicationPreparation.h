#pragma once
// Where an allowed application stands on its way to a usable window: the answer of one look at
// it, which the preparation loop acts on.
//
//   using State = ComputerApplicationPreparation::State<ComputerAutomation::PreparedWindow>;
//   State answer = State::needsOpen("launch_app");
//   if (answer.kind == State::Kind::ready) use(*answer.window);

#include <optional>
#include <string>
#include <utility>

#include "Quillstar/Computer/ComputerControlError.h"

namespace quillstar {

struct ComputerApplicationPreparation {
    template <typename T>
    struct State {
        enum class Kind {
            needsOpen,  // open it first, for `reason`
            minimized,  // `window` is minimized
            waiting,    // not ready yet; `error` says why, when that is known
            ready,      // `window` is matched to a system window
        };

        Kind kind = Kind::waiting;
        // "launch_app" (not running), "reopen_app" (running without a usable window) or
        // "activate_app"; also the stage reported when the open happens.
        std::string reason;
        std::optional<T> window;
        std::optional<ComputerControlError> error;

        static State needsOpen(std::string reason) { return {Kind::needsOpen, std::move(reason), {}, {}}; }
        static State minimized(T window) { return {Kind::minimized, {}, std::move(window), {}}; }
        static State waiting(std::optional<ComputerControlError> error = std::nullopt) {
            return {Kind::waiting, {}, {}, std::move(error)};
        }
        static State ready(T window) { return {Kind::ready, {}, std::move(window), {}}; }
    };
};

}  // namespace quillstar
