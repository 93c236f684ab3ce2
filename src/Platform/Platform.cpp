/*
 * Holds one process-wide service table, which must be installed before `current` is called, or
 * that call throws.
 */
#include "Platform/Platform.h"

#include <optional>
#include <stdexcept>

namespace quillstar {

namespace {
std::optional<Platform>& slot() {
    static std::optional<Platform> p;
    return p;
}
}  // namespace

Platform& Platform::current() {
    if (!slot()) throw std::logic_error("no platform installed");
    return *slot();
}

bool Platform::isInstalled() { return slot().has_value(); }

// Over an installed table this assigns in place, so references from `current` then see the new
// services.
void Platform::install(Platform platform) { slot() = std::move(platform); }

// Destroys the table, leaving earlier references from `current` dangling.
void Platform::uninstall() { slot().reset(); }

}  // namespace quillstar
