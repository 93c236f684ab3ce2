#include "TestSupport/AppUnderTest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillstar::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string regexQuote(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds) {
    CommandResult result;
    // Prepared before fork: the child of a threaded process must not allocate.
    std::vector<std::string> args = argv;
    auto cargs = cStrings(args);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::execvp(cargs[0], cargs.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    char buffer[4096];
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::optional<std::pair<int, int>> windowSize(unsigned long window) {
    auto info = runCommand({"xwininfo", "-id", std::to_string(window)}, 5).output;
    std::smatch w, h;
    if (!std::regex_search(info, w, std::regex(R"(Width:\s+(\d+))")) ||
        !std::regex_search(info, h, std::regex(R"(Height:\s+(\d+))")))
        return std::nullopt;
    return std::pair{std::stoi(w[1]), std::stoi(h[1])};
}

bool focusWindow(unsigned long window, double seconds) {
    auto id = std::to_string(window);
    return waitUntil(
        [&] {
            runCommand({"xdotool", "windowactivate", "--sync", id}, 2);
            // Without -f xdotool names the client window that holds the focus, not a child.
            auto focused = runCommand({"xdotool", "getwindowfocus"}, 2).output;
            return std::strtoul(focused.c_str(), nullptr, 10) == window;
        },
        seconds);
}

void pressKeys(unsigned long window, const std::string& keys) {
    ASSERT_TRUE(focusWindow(window)) << "window " << window << " never got the focus; it is on "
                                     << runCommand({"xdotool", "getwindowfocus", "getwindowname"}, 2).output;
    auto r = runCommand({"xdotool", "key", "--clearmodifiers", keys}, 5);
    ASSERT_EQ(r.status, 0) << r.output;
}

std::optional<std::string> AppUnderTest::unavailableReason() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no X display (DISPLAY is unset)";
    const char* binaryDir = std::getenv("QUILLSTAR_BINARY_DIR");
    if (!binaryDir || ::access((std::string(binaryDir) + "/quillstar").c_str(), X_OK) != 0)
        return "the quillstar binary is not built (QUILLSTAR_BINARY_DIR)";
    if (runCommand({"xdotool", "version"}, 5).status != 0) return "xdotool is missing";
    return std::nullopt;
}

AppUnderTest::AppUnderTest() : AppUnderTest(Options{}) {}

AppUnderTest::AppUnderTest(Options options) : options_(std::move(options)) {}

AppUnderTest::~AppUnderTest() {
    if (pid_ > 0 && !exitCode_) {
        ::kill(-pid_, SIGTERM);
        if (!waitForExit(3)) {
            ::kill(-pid_, SIGKILL);
            waitForExit(5);
        }
    }
}

void AppUnderTest::start() {
    if (pid_ > 0 && !waitForExit(0)) throw std::runtime_error("the application still runs");
    exitCode_.reset();
    auto bundle = dir_ / "bundle";
    dir_.write("bundle/www/index.html", options_.indexHtml);
    dir_.write("bundle/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\"><dict>\n"
               "<key>CFBundleIdentifier</key><string>cn.ostrovan.app</string>\n"
               "<key>CFBundleName</key><string>" + xmlEscape("Quillstar") + "</string>\n"
               "<key>CFBundleShortVersionString</key><string>1.0.0</string>\n"
               "<key>CFBundleVersion</key><string>1</string>\n"
               "<key>FernhillLocalTest</key><true/>\n"
               "<key>QuillstarLocalTestAnyPort</key><true/>\n" +
                   options_.extraInfoPlist + "</dict></plist>\n");
    for (auto sub : {"home", "config", "data", "cache", "runtime", "tmp"}) std::filesystem::create_directories(dir_ / sub);
    ::chmod((dir_ / "runtime").c_str(), 0700);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = (dir_ / "home").string();
    env["XDG_CONFIG_HOME"] = configHome().string();
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
    // Each run stages pasted files in a private base of its own.
    env["TMPDIR"] = (dir_ / "tmp").string();
    env["QUILLSTAR_BUNDLE"] = bundle.string();
    env["QUILLSTAR_LOG_STDERR"] = "1";
    env["GDK_BACKEND"] = "x11";
    for (auto& [k, v] : options_.environment) env[k] = v;

    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<std::string> args = {std::string(std::getenv("QUILLSTAR_BINARY_DIR")) + "/quillstar"};
    auto logPath = (dir_ / "app.log").string();
    auto workDir = (dir_ / "home").string();
    // Prepared before fork: the child of a threaded process must not allocate.
    auto cargs = cStrings(args);
    auto cenv = cStrings(envStrings);

    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Its own process group, so teardown reaches the web engine's helpers too.
        ::setpgid(0, 0);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        if (::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execve(cargs[0], cargs.data(), cenv.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    pid_ = child;
}

std::string AppUnderTest::log() const { return readFile(dir_ / "app.log"); }

bool AppUnderTest::waitForLog(std::string_view fragment, double seconds) const {
    return waitUntil([&] { return log().find(fragment) != std::string::npos; }, seconds);
}

int AppUnderTest::port() const {
    static const std::string started = "本地服务已启动: http://127.0.0.1:";
    auto text = log();
    auto at = text.rfind(started);
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + started.size());
}

bool AppUnderTest::waitForServer(double seconds) const {
    return waitUntil([&] { return port() != 0; }, seconds);
}

bool AppUnderTest::isRunning() { return pid_ > 0 && !waitForExit(0); }

std::optional<int> AppUnderTest::waitForExit(double seconds) {
    if (exitCode_ || pid_ <= 0) return exitCode_;
    waitUntil(
        [&] {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            return r < 0;
        },
        seconds);
    return exitCode_;
}

std::vector<unsigned long> AppUnderTest::windows(const std::string& title) const {
    std::vector<unsigned long> out;
    if (pid_ <= 0) return out;
    auto r = runCommand({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid_), "--name",
                         "^" + regexQuote(title) + "$"},
                        5);
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        char* end = nullptr;
        unsigned long id = std::strtoul(line.c_str(), &end, 10);
        if (end != line.c_str() && id != 0) out.push_back(id);
    }
    return out;
}

std::optional<unsigned long> AppUnderTest::waitForWindow(const std::string& title, double seconds) const {
    std::optional<unsigned long> found;
    waitUntil(
        [&] {
            auto list = windows(title);
            if (!list.empty()) found = list.front();
            return found.has_value();
        },
        seconds);
    return found;
}

}  // namespace quillstar::test
