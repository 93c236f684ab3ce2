#include "Quillstar/Observation/ComputerAutomation.h"

namespace quillstar {

std::optional<ComputerTakeoverPolicy::VisibleWindow> ComputerAutomation::visibleWindow(const DesktopWindowRow& row,
                                                                                       std::int32_t pid) {
    if (!row.pid || *row.pid != pid) return std::nullopt;
    if (!row.layer || !row.bounds) return std::nullopt;
    ComputerTakeoverPolicy::VisibleWindow window;
    window.identity = {row.windowId, pid};
    window.frame = {row.bounds->x, row.bounds->y, row.bounds->width, row.bounds->height};
    window.layer = *row.layer;
    window.alpha = row.alpha.value_or(1.0);
    window.onScreen = row.onScreen.value_or(false);
    return window;
}

std::optional<ComputerTakeoverPolicy::VisibleWindow> ComputerAutomation::matchSystemWindow(
    std::int32_t pid, std::optional<std::uint32_t> preferred, DesktopRect frame) const {
    if (!services_.windows) return std::nullopt;
    // Every window, minimized ones too: a window that is off screen is still the same window.
    auto rows = services_.windows->windowList(false);
    if (!rows) return std::nullopt;
    std::vector<ComputerTakeoverPolicy::VisibleWindow> windows;
    for (const auto& row : *rows)
        if (auto window = visibleWindow(row, pid)) windows.push_back(*window);
    return ComputerTakeoverPolicy::resolveWindow(pid, windows, preferred,
                                                 {frame.x, frame.y, frame.width, frame.height});
}

}  // namespace quillstar
