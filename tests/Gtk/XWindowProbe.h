#pragma once
// A window as the X server and the window manager see it, read from outside with xprop and
// xwininfo, the way a user's tools would.
//
//   Geometry f = frameOf(id);              // where the user sees it, frame included
//   auto v = numbers(xprop(id, "_MOTIF_WM_HINTS"));

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/Shell.h"

namespace quillstar::test {

inline std::string hex(unsigned long id) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", id);
    return text;
}

inline std::string xprop(unsigned long id, const std::string& property) {
    return shell("xprop -id " + hex(id) + " " + property + " 2>&1").out;
}

// The numbers after "=" of an xprop line.
inline std::vector<long> numbers(const std::string& line) {
    std::vector<long> values;
    auto equals = line.find('=');
    if (equals == std::string::npos) return values;
    std::istringstream in(line.substr(equals + 1));
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(std::strtol(item.c_str(), nullptr, 0));
    return values;
}

struct Geometry {
    long x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// xwininfo's view of `which` ("-root", "-id 0x…"); -1 for what it did not say.
inline Geometry geometry(const std::string& which) {
    std::string out = shell("xwininfo " + which + " 2>&1").out;
    auto field = [&](const char* name) {
        std::smatch m;
        std::regex re(std::string(name) + R"(:\s*(-?\d+))");
        return std::regex_search(out, m, re) ? std::stol(m[1]) : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"),
            out.find("IsViewable") != std::string::npos};
}

inline Geometry client(unsigned long id) { return geometry("-id " + hex(id)); }

// What the user sees: the client widened by the window manager's frame.
inline Geometry frameOf(unsigned long id) {
    Geometry g = client(id);
    auto e = numbers(xprop(id, "_NET_FRAME_EXTENTS"));
    if (e.size() != 4) return g;
    return {g.x - e[0], g.y - e[2], g.width + e[0] + e[1], g.height + e[2] + e[3], g.viewable};
}

}  // namespace quillstar::test
