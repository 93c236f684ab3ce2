/*
 * Starts child processes on pipes and keeps what they print as lines. spawnPiped returns the
 * parent's pipe ends; LineProcess::start hands the output end to a reader thread, which closes it
 * when done, and keeps the input end for write. The thread and its callers share lines_ under
 * mutex_. stop ends the process group first and the thread after it.
 */
#include "TestSupport/LineProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "TestSupport/AppUnderTest.h"

extern char** environ;

namespace quillstar::test {

namespace {

// The pointers borrow from `strings`, which must stay alive and unchanged until the spawn; the
// closing null ends the array, as argv and envp require.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<PipedChild> spawnPiped(std::vector<std::string> argv,
                                     const std::optional<std::map<std::string, std::string>>& environment,
                                     const std::filesystem::path& errorLog, bool ownGroup) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return std::nullopt;
    }
    std::vector<std::string> env;
    if (environment)
        for (const auto& [k, v] : *environment) env.push_back(k + "=" + v);
    auto cArgs = cStrings(argv);
    auto cEnv = cStrings(env);
    const std::string errors = errorLog.empty() ? "/dev/null" : errorLog.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 makes copies without close-on-exec, so the child keeps descriptors 0 and 1 while the
    // pipes' original ones close at exec.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's own pid the group id, which is why stop can signal `-pid_`.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    PipedChild child;
    int spawned = ::posix_spawn(&child.pid, cArgs[0], &actions, &attributes, cArgs.data(),
                                environment ? cEnv.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends are closed here by now: an open copy of output[1] would keep the reader
    // from ever seeing end of file.
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return std::nullopt;
    }
    child.input = input[1];
    child.output = output[0];
    return child;
}

bool LineProcess::start(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                        const std::filesystem::path& errorLog) {
    // An earlier run must be stopped first: assigning over a joinable std::thread terminates the
    // program.
    auto child = spawnPiped(std::move(argv), environment, errorLog, true);
    if (!child) return false;
    pid_ = child->pid;
    reaped_ = false;
    input_ = child->input;
    stopping_ = false;
    reader_ = std::thread([this, fd = child->output] {
        std::string buffer;
        char chunk[1024];
        for (;;) {
            // Polled, so that stopping never waits for a grandchild that still holds the pipe.
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (stopping_) break;
            if (ready <= 0) continue;
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // A chunk may end in mid-line: "rea" then "dy\nok" lists "ready" and leaves "ok" in
            // the buffer until its newline comes.
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                std::lock_guard lock(mutex_);
                lines_.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
        }
        ::close(fd);
    });
    return true;
}

std::vector<std::string> LineProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LineProcess::has(const std::string& line) const {
    for (const auto& l : lines())
        if (l == line) return true;
    return false;
}

void LineProcess::write(const std::string& line) {
    std::string text = line + "\n";
    if (input_ >= 0) [[maybe_unused]] auto written = ::write(input_, text.data(), text.size());
}

bool LineProcess::ended() {
    // A pid can be reaped only once, so later calls answer from reaped_.
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
}

void LineProcess::stop() {
    // Gives a child that reads its input end of file before the signal; the -1 turns later writes
    // into no-ops.
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        if (!waitUntil([&] { return ended(); }, 5)) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Set only once the child is gone, so lines it prints while shutting down can still be read;
    // the poll timeout bounds the join to about 100 ms.
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
}

}  // namespace quillstar::test
