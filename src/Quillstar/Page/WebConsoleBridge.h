#pragma once
// Carries the page's console warnings and errors into the log, and the page's file-preview
// records after a strict check. Never answers the page.
//
// Console lines come from any frame (a subframe's error is worth logging) and are logged as
// private text; file-preview records are logged public, so they are only taken from the main
// frame of the page's own origin and only with keys and values from fixed lists.

#include <optional>
#include <string>

#include "Platform/PlatformWebView.h"
#include "Support/Logger.h"

namespace quillstar {

// The user script (document start, every frame) that forwards console.warn/console.error,
// uncaught errors and unhandled rejections to "consoleBridge".
std::string makeConsoleForwardingScript();

// The record as one JSON line with sorted keys, or none when any key or value breaks the lists.
std::optional<std::string> sanitizeFilePreviewPayload(const Json& payload);

class WebConsoleBridge final : public ScriptMessageHandler {
public:
    static constexpr const char* kMessageName = "consoleBridge";

    // `pageOrigin`: the only sender whose main frame may post file-preview records.
    explicit WebConsoleBridge(SecurityOrigin pageOrigin);

    void didReceiveScriptMessage(const ScriptMessage& message) override;

private:
    SecurityOrigin pageOrigin_;
    Logger logger_;
};

}  // namespace quillstar
