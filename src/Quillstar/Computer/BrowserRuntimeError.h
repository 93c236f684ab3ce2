#pragma once
// A failure of the browser runtime process or its client: a code of the computer-control
// table (or whatever code the runtime itself answered with), the runtime's word on whether
// the action reached the page, the background driver's failed stage, and the Chinese text
// that is also the description. Errors raised by the client itself carry neither flag nor
// stage; the request pipeline turns this value into a `ComputerControlError`.

#include <optional>
#include <string>
#include <utility>

#include "Support/Error.h"

namespace quillstar {

class BrowserRuntimeError final : public Error {
public:
    BrowserRuntimeError(std::string code, std::string text, std::optional<bool> actionDispatched = std::nullopt,
                        std::optional<std::string> driverStage = std::nullopt)
        : code_(std::move(code)),
          actionDispatched_(actionDispatched),
          driverStage_(std::move(driverStage)),
          text_(std::move(text)) {}

    const std::string& code() const { return code_; }
    const std::optional<bool>& actionDispatched() const { return actionDispatched_; }
    // "cua_startup", "cua_capture", "cua_dispatch" or "cua_readback".
    const std::optional<std::string>& driverStage() const { return driverStage_; }
    const std::string& text() const { return text_; }
    std::string description() const override { return text_; }

private:
    std::string code_;
    std::optional<bool> actionDispatched_;
    std::optional<std::string> driverStage_;
    std::string text_;
};

}  // namespace quillstar
