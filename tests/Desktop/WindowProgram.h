#pragma once
// The window fixture (tests/Computer/fixtures/window.py, GTK 4) as the desktop tests run it: a
// real program with top-level windows of the titles it is given, started the way a launcher
// starts one, and the xdotool view of which window is in front.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/DesktopSession.h"
#include "Support/Process/ChildProcess.h"

namespace quillstar::test {

// Where the fixture is (CTest names the source tree).
std::filesystem::path windowFixture();
// Why the fixture cannot run here; empty when it can.
std::optional<std::string> windowFixtureUnavailable();
// A desktop entry `id` that runs the fixture, in the session's private data folder where GIO
// looks for them; `body` follows the Exec line.
std::filesystem::path writeDesktopEntry(const std::string& id, const std::string& body);

// The process and the X window in front (xdotool); 0 when there is none.
std::int32_t activePid();
std::uint32_t activeWindow();

// One run of the window fixture: its windows by title, its output lines. Killed when it goes.
class WindowProgram {
public:
    WindowProgram(DesktopTest& test, std::vector<std::string> arguments, std::map<std::string, std::string> environment);
    ~WindowProgram();
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    // Until its starting windows are mapped and managed.
    bool ready();
    // Sends a command and waits for its "ok" and for every window shown so far to be managed.
    bool command(const std::string& line);
    // The X window of the window titled so; 0 before it is shown.
    std::uint32_t window(const std::string& title) const;
    std::int32_t pid() const;
    // Brings the window to the front as the user would, and waits until it is the active one.
    bool activate(const std::string& title);
    void kill();

private:
    bool has(const std::string& line) const;
    // Every window shown so far is in the manager's list.
    bool managed();

    DesktopTest& test_;
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> lines_;
    std::string partial_;
};

}  // namespace quillstar::test
