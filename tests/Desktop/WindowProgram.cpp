/*
 * Runs the Python GTK window script as a child process and drives it with lines of text. Commands
 * go to its input, and its output is cut into lines that every later question is answered from:
 * "ready", "ok" replies, and "shown" lines with a window's title and id. ready() and command()
 * return true only once the windows announced so far are also in the window manager's client list,
 * so a test can act on them at once. Call ready() first, since it reports a failed start, while
 * command(), pid() and kill() use the process without checking it. The free functions find the
 * script, check its needs, write desktop entries and ask for the active window.
 */
#include "Desktop/WindowProgram.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillstar::test {

std::filesystem::path windowFixture() {
    const char* source = std::getenv("QUILLSTAR_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "tests/Computer/fixtures/window.py";
}

std::optional<std::string> windowFixtureUnavailable() {
    if (!std::filesystem::exists(windowFixture())) return "the window fixture is not found (QUILLSTAR_SOURCE_DIR)";
    // Uses the same interpreter path as WindowProgram, so the check speaks for the Python that
    // will run. require_version raises when the GTK 4 bindings are absent, which gives a non-zero
    // status.
    if (shell("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"4.0\"); "
              "from gi.repository import Gtk' 2>/dev/null")
            .status != 0)
        return "python3-gi with gir1.2-gtk-4.0 is not installed";
    return std::nullopt;
}

std::filesystem::path writeDesktopEntry(const std::string& id, const std::string& body) {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Without XDG_DATA_HOME the path falls under /nonexistent and not in the user's own data
    // folder.
    std::filesystem::path folder = std::filesystem::path(data ? data : "/nonexistent") / "applications";
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / (id + ".desktop");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on return. The body lands in the same group, after Exec.
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/python3 " << windowFixture().string()
                        << "\n"
                        << body;
    return file;
}

// With no active window there is no number to parse, and the result is 0.
std::int32_t activePid() { return std::atoi(shell("xdotool getactivewindow getwindowpid 2>/dev/null").out.c_str()); }

std::uint32_t activeWindow() {
    return static_cast<std::uint32_t>(std::strtoul(shell("xdotool getactivewindow 2>/dev/null").out.c_str(), nullptr, 10));
}

WindowProgram::WindowProgram(DesktopTest& test, std::vector<std::string> arguments,
                             std::map<std::string, std::string> environment)
    : test_(test) {
    ChildProcess::Options options;
    options.executable = "/usr/bin/python3";
    options.arguments = {windowFixture().string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.inheritEnvironment = true;
    options.environment = std::move(environment);
    // Set after the caller's map is taken over, so it wins over a value given there. The cairo
    // renderer draws without OpenGL.
    options.environment["GSK_RENDERER"] = "cairo";
    options.error = ChildProcess::Stream::Inherit;
    // Output arrives in pieces of any size: "rea" and then "dy\nsho" give the line "ready" and
    // leave "sho" waiting in partial_. The callback holds this, so the object must stay at its
    // address while the child runs.
    auto child = ChildProcess::spawn(std::move(options), {.output = [this](std::string_view bytes) {
                                         partial_.append(bytes);
                                         for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                                             lines_.push_back(partial_.substr(0, nl));
                                             partial_.erase(0, nl + 1);
                                         }
                                     }});
    if (child) process_ = std::move(*child);
}

WindowProgram::~WindowProgram() {
    if (process_) process_->kill();
}

bool WindowProgram::ready() { return process_ && test_.spinUntil([&] { return has("ready"); }) && managed(); }

bool WindowProgram::command(const std::string& line) {
    // Taken before the write, so an "ok" left by an earlier command of the same name is not
    // mistaken for this reply.
    std::size_t seen = lines_.size();
    if (process_->write(line + "\n")) return false;
    // The reply names only the command's first word: "settext new text" waits for "ok settext".
    // Without a space, find gives npos and substr keeps the whole line.
    std::string ok = "ok " + line.substr(0, line.find(' '));
    return test_.spinUntil([&] {
        for (std::size_t i = seen; i < lines_.size(); ++i)
            if (lines_[i] == ok) return true;
        return false;
    }) && managed();
}

std::uint32_t WindowProgram::window(const std::string& title) const {
    std::string prefix = "shown " + title + " ";
    // The first announcement of a title wins, and 0 means none has come yet.
    for (const auto& line : lines_)
        if (line.rfind(prefix, 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
    return 0;
}

std::int32_t WindowProgram::pid() const { return static_cast<std::int32_t>(process_->pid()); }

bool WindowProgram::activate(const std::string& title) {
    shell("xdotool windowactivate --sync " + std::to_string(window(title)) + " 2>/dev/null");
    return test_.spinUntil([&] { return activeWindow() == window(title); });
}

void WindowProgram::kill() { process_->kill(); }

bool WindowProgram::has(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool WindowProgram::managed() {
    return test_.spinUntil([&] {
        std::string list = shell("xprop -root -notype _NET_CLIENT_LIST").out;
        for (const auto& line : lines_)
            if (line.rfind("shown ", 0) == 0) {
                std::ostringstream hex;
                // The id is the last word, so titles may contain spaces. It arrives in decimal
                // while xprop lists hex: 18874371 becomes 0x1200003.
                hex << "0x" << std::hex << std::stoul(line.substr(line.rfind(' ') + 1));
                if (list.find(hex.str()) == std::string::npos) return false;
            }
        return true;
    });
}

}  // namespace quillstar::test
