#pragma once
// The real `quillstar` binary, run by a GUI test on the test's X display (Xvfb with openbox):
// a throw-away home with its own XDG folders, a fixture bundle (Info.plist in local-test mode,
// www/index.html), the log on stderr captured to a file, and the process group killed on
// teardown. The loopback server binds any free port (the bundle asks for it) and its start
// line in the log tells which, so GUI tests never race each other or anything else for one.
//
//   if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
//   AppUnderTest app;
//   app.start();
//   auto window = app.waitForWindow("Quillstar", 20);
//   ASSERT_TRUE(app.waitForServer(20));   // then app.port(), app.entryURL()

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

struct CommandResult {
    int status = -1;     // exit status; -1 when it did not end in time or could not start
    std::string output;  // standard output and standard error together
};

// Runs a command (searched in PATH) with a bound on its run time.
CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds = 10);
// Polls `condition` about every 50 ms until it holds or `seconds` pass.
bool waitUntil(const std::function<bool()>& condition, double seconds);

// A window's client size (width, height) as xwininfo reads it.
std::optional<std::pair<int, int>> windowSize(unsigned long window);
// Asks the window manager to activate the window until the X input focus is on it (a window
// mapped a moment ago can still lose it to the manager's own late focus change); false if it
// never got there within `seconds`.
bool focusWindow(unsigned long window, double seconds = 10);
// Gives the window the focus (through the window manager) and types `keys` into it.
void pressKeys(unsigned long window, const std::string& keys);

class AppUnderTest {
public:
    struct Options {
        std::string indexHtml = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title></head>"
                                "<body><p>fixture page</p></body></html>";
        std::map<std::string, std::string> environment;  // added to (or replacing) the defaults
        // More of the bundle's Info.plist, as property-list XML of key and value elements.
        std::string extraInfoPlist;
    };

    // Why GUI tests cannot run here (no DISPLAY, no binary, no xdotool), or nothing.
    static std::optional<std::string> unavailableReason();

    AppUnderTest();
    explicit AppUnderTest(Options options);
    ~AppUnderTest();
    AppUnderTest(const AppUnderTest&) = delete;
    AppUnderTest& operator=(const AppUnderTest&) = delete;

    // Starts the binary; once it has ended, again on the same folders (home, settings, data).
    void start();
    pid_t pid() const { return pid_; }
    // The port of the running loopback server, from its start line in the log; 0 before it.
    int port() const;
    std::string entryURL() const { return "http://127.0.0.1:" + std::to_string(port()) + "/index.html"; }
    // Waits until the loopback server has logged its start.
    bool waitForServer(double seconds) const;
    const TempDir& folder() const { return dir_; }
    std::filesystem::path configHome() const { return dir_ / "config"; }

    // Everything the application wrote to stderr and stdout so far.
    std::string log() const;
    bool waitForLog(std::string_view fragment, double seconds) const;

    bool isRunning();
    // The exit code (a signal counts as 128 + its number), or nothing when it still runs.
    std::optional<int> waitForExit(double seconds);

    // Visible top-level windows of this process whose title is exactly `title`.
    std::vector<unsigned long> windows(const std::string& title) const;
    std::optional<unsigned long> waitForWindow(const std::string& title, double seconds) const;

private:
    Options options_;
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

}  // namespace quillstar::test
