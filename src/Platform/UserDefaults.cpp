/*
 * Reads settings loosely on top of the virtual object() lookup: each getter fetches the value
 * once, tries the types it accepts in turn and falls back to 0, false or nothing when none fits.
 */
#include "Platform/UserDefaults.h"

#include <charconv>
#include <cmath>

namespace quillstar {

std::int64_t UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto i = v->asInteger()) return *i;
    if (auto b = v->asBool()) return *b ? 1 : 0;
    if (auto d = v->asReal()) {
        // Casting a real outside the 64-bit range is undefined, so values near 2^63 (about
        // 9.22e18) or beyond, infinities and NaN give 0.
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
        return static_cast<std::int64_t>(*d);
    }
    if (auto* s = v->asString()) {
        std::int64_t out = 0;
        auto* b = s->data();
        auto* e = s->data() + s->size();
        while (b < e && *b == ' ') ++b;
        if (b < e && *b == '+') ++b;
        // from_chars takes a minus but no plus, hence the skip above; it stops at the first
        // non-digit, so " +42px" gives 42, while overflow gives 0.
        auto [p, ec] = std::from_chars(b, e, out);
        return ec == std::errc() ? out : 0;
    }
    return 0;
}

bool UserDefaults::boolean(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (auto b = v->asBool()) return *b;
    if (auto i = v->asInteger()) return *i != 0;
    if (auto d = v->asReal()) return *d != 0;
    if (auto* s = v->asString()) return *s == "YES" || *s == "true" || *s == "1";
    return false;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto* s = v->asString()) return *s;
    return std::nullopt;
}

}  // namespace quillstar
