#include "Quillstar/Computer/ComputerTakeoverPolicy.h"

#include <cmath>

namespace quillstar {

std::optional<ComputerTakeoverPolicy::VisibleWindow> ComputerTakeoverPolicy::window(
    ComputerPoint point, const std::vector<VisibleWindow>& frontToBack) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
    for (const auto& row : frontToBack) {
        if (row.alpha == 0) continue;
        const auto& f = row.frame;
        if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height) ||
            f.width < 0 || f.height < 0)
            return std::nullopt;
        if (f.width <= 0 || f.height <= 0) continue;
        bool inside = point.x >= f.x && point.x < f.x + f.width && point.y >= f.y && point.y < f.y + f.height;
        if (!inside) continue;
        bool real = std::isfinite(row.alpha) && row.alpha > 0 && row.alpha <= 1 && row.identity.windowID != 0 &&
                    row.identity.pid > 0;
        if (!real) return std::nullopt;
        return row;
    }
    return std::nullopt;
}

}  // namespace quillstar
