#pragma once
// Which request a panel preview belongs to, and the panel's current binding.
//
// The request pipeline and the engine callbacks ask `accepts` before they show a status text,
// a target or a result, so nothing of an older request, task or link lands on a newer preview:
//
//   if (panel && panel->previewState().accepts(context)) panel->setLabel(text);

#include <cstdint>
#include <optional>
#include <string>

namespace quillstar {

struct ComputerPreviewContext {
    std::int64_t generation = 0;  // the bridge's link generation when the request started
    std::string taskId;
    std::string sessionId;
    std::string appId;
    std::string requestId;
    bool operator==(const ComputerPreviewContext&) const = default;
};

struct ComputerPreviewState {
    std::optional<ComputerPreviewContext> context;
    std::optional<std::string> snapshotId;  // the snapshot whose screenshot is shown
    bool acceptingResults = false;

    // Two absent contexts count as equal.
    bool accepts(const std::optional<ComputerPreviewContext>& other) const {
        return acceptingResults && context == other;
    }
    bool operator==(const ComputerPreviewState&) const = default;
};

}  // namespace quillstar
