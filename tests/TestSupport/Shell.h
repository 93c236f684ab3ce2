#pragma once
// Shell commands from tests: reading the desktop with xprop, xdotool and the like.
//
//   Ran r = shell("xdotool getactivewindow");
//   if (r.status == 0) ... r.out ...

#include <string>

namespace quillstar::test {

// A shell command's standard output and exit status (-1 when it did not exit normally).
struct Ran {
    std::string out;
    int status = -1;
};
Ran shell(const std::string& command);
// Single-quoted for the shell.
std::string quoted(const std::string& text);

}  // namespace quillstar::test
