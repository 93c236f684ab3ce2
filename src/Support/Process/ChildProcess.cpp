/*
 * Runs a child program and carries its standard streams to and from the main thread. `spawn`
 * builds the pipes and starts two threads over one `Shared`: an I/O thread polls the pipes, and a
 * detached waiter collects the exit status and wakes it. Events travel from the I/O thread through
 * `deliver` to the main loop, where the handlers run. Input goes straight into the pipe when it
 * can, and the rest waits in a queue for the I/O thread. `close` stops the events and joins the
 * I/O thread but sends the child no signal; the waiter still reaps it later.
 */
#include "Support/Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

extern char** environ;

namespace quillstar {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code lastError() { return {errno, std::system_category()}; }

// Sets the number to -1, so a second call does nothing and cannot close a descriptor the system
// has since given out again.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process;
// ignored, the write fails with EPIPE instead. The setting holds for the whole process.
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// exec takes C strings, so a NUL inside an argument would silently cut it short.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Pipes for one spawn; whatever is still open here is closed on the way out.
struct SpawnPlumbing {
    int in[2]{-1, -1};
    int out[2]{-1, -1};
    int err[2]{-1, -1};
    ~SpawnPlumbing() {
        for (int* p : {in, out, err}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    }
};

}  // namespace

// Held by the owner, both threads and the posted events, so it outlives the ChildProcess while one
// of them remains.
struct ChildProcess::Shared : std::enable_shared_from_this<ChildProcess::Shared> {
    // The I/O thread posts through it; once the loop is gone its events go nowhere.
    LoopRef loop;
    pid_t pid = -1;

    // Main thread only.
    Handlers handlers;
    bool closed = false;

    // The child's end of life: the waiter marks it reaped under this lock, so a signal is
    // never sent to a process id that may already belong to someone else.
    std::mutex reapMutex;
    std::atomic<bool> reaped{false};
    int waitStatus = 0;
    bool statusKnown = false;

    // The I/O thread sleeps in poll with no timeout, so a byte in this pipe is how other threads
    // rouse it. Both ends stay open until the last reference goes, because the waiter may wake it
    // after `close`.
    int wakeRead = -1;
    int wakeWrite = -1;

    // Input, shared by the caller's writes and the I/O thread's flushes.
    mutable std::mutex ioMutex;
    int inFd = -1;
    bool inputIsPipe = false;
    std::string queue;
    // Bytes before this offset are already written. With 10 queued and 4 taken by the pipe, it is
    // 4 and `pending` gives 6.
    std::size_t queueOffset = 0;
    std::size_t maxQueued = 0;
    bool closeInputRequested = false;
    std::error_code inputError;
    bool stopRequested = false;

    // I/O thread only once it runs.
    int outFd = -1;
    int errFd = -1;
    bool exitReported = false;
    std::thread ioThread;

    ~Shared() {
        closeFd(inFd);
        closeFd(outFd);
        closeFd(errFd);
        closeFd(wakeRead);
        closeFd(wakeWrite);
    }

    std::size_t pending() const { return queue.size() - queueOffset; }

    // The pipe is non-blocking: if it is full the write fails, which loses nothing, because the
    // unread bytes already wake the poll.
    void wake() const {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite, &byte, 1);
    }

    template <typename F>
    void deliver(F&& fn) {
        // The reference keeps the state alive until the event runs, even if the ChildProcess has
        // gone. Testing `closed` at that point, on the main thread, also drops events posted
        // before `close`.
        auto self = shared_from_this();
        loop.post([self, fn = std::forward<F>(fn)]() mutable {
            if (!self->closed) fn(*self);
        });
    }

    // ---- I/O thread ----

    void postChunk(bool isError, std::string chunk) {
        deliver([isError, chunk = std::move(chunk)](Shared& s) {
            // The handler is copied before the call, because it may call `close`, which clears
            // `handlers` while it is still running.
            auto handler = isError ? s.handlers.error : s.handlers.output;
            if (handler) handler(chunk);
        });
    }

    // Reads once; false when the stream has ended (and is then closed).
    bool readOnce(int& fd, bool isError) {
        char buffer[kReadChunk];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            postChunk(isError, std::string(buffer, static_cast<std::size_t>(n)));
            return true;
        }
        // Nothing to read now also gives false, but the stream stays open for a later poll. End of
        // file and other errors go on and close it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        closeFd(fd);
        if (!isError) {
            deliver([](Shared& s) {
                if (auto handler = s.handlers.outputEnded) handler();
            });
        }
        return false;
    }

    void drain(int& fd, bool isError) {
        while (fd >= 0 && readOnce(fd, isError)) {
        }
    }

    // Under ioMutex.
    void flushLocked() {
        while (inFd >= 0 && pending() > 0) {
            ssize_t n = ::write(inFd, queue.data() + queueOffset, pending());
            if (n > 0) {
                queueOffset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            auto error = lastError();
            inputError = error;
            // The unsent bytes can no longer go out. Clearing them also takes this pipe out of the
            // poll set, where its error would wake the loop again and again.
            queue.clear();
            queueOffset = 0;
            deliver([error](Shared& s) {
                if (auto handler = s.handlers.inputFailed) handler(error);
            });
            return;
        }
        if (pending() == 0) {
            queue.clear();
            queueOffset = 0;
            if (closeInputRequested) closeFd(inFd);
        }
    }

    void reportExitIfReaped() {
        if (exitReported || !reaped.load()) return;
        // Whatever the child wrote before it ended is in the pipes now; hand it over first.
        drain(outFd, false);
        drain(errFd, true);
        Exit exit;
        {
            std::lock_guard lock(reapMutex);
            // An exit status of 3 gives {false, 3}; an end by SIGKILL gives {true, 9}.
            if (!statusKnown) exit.code = -1;
            else if (WIFSIGNALED(waitStatus)) exit = Exit{true, WTERMSIG(waitStatus)};
            else exit = Exit{false, WEXITSTATUS(waitStatus)};
        }
        exitReported = true;
        // Posted after the drained chunks. `outputEnded` may still come later, when a descendant
        // of the child holds the pipe open.
        deliver([exit](Shared& s) {
            if (auto handler = s.handlers.exit) handler(exit);
        });
    }

    void runIo() {
        for (;;) {
            pollfd fds[4];
            nfds_t count = 0;
            // The wake pipe is always slot 0; the others take the next free slot and remember it,
            // -1 meaning not polled. With output ended and errors still piped, errors are slot 1.
            fds[count++] = {wakeRead, POLLIN, 0};
            int outIndex = -1, errIndex = -1, inIndex = -1;
            if (outFd >= 0) {
                outIndex = static_cast<int>(count);
                fds[count++] = {outFd, POLLIN, 0};
            }
            if (errFd >= 0) {
                errIndex = static_cast<int>(count);
                fds[count++] = {errFd, POLLIN, 0};
            }
            {
                std::lock_guard lock(ioMutex);
                if (stopRequested) return;
                // Polled only with something to send: a pipe with room is always writable and
                // would make the loop spin.
                if (inFd >= 0 && pending() > 0) {
                    inIndex = static_cast<int>(count);
                    fds[count++] = {inFd, POLLOUT, 0};
                }
            }
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) {
                char sink[64];
                // Reads until empty, else poll would return at once again; several wakes so become
                // one pass.
                while (::read(wakeRead, sink, sizeof sink) > 0) {
                }
            }
            {
                std::lock_guard lock(ioMutex);
                if (stopRequested) return;
            }
            if (outIndex >= 0 && fds[outIndex].revents) readOnce(outFd, false);
            if (errIndex >= 0 && fds[errIndex].revents) readOnce(errFd, true);
            if (inIndex >= 0 && fds[inIndex].revents) {
                std::lock_guard lock(ioMutex);
                flushLocked();
            }
            reportExitIfReaped();
        }
    }

    // ---- waiter thread ----

    void waitForExit() {
        siginfo_t info{};
        int rc;
        do {
            // WNOWAIT leaves the ended child unreaped, so its process id stays taken. The long
            // wait thus needs no lock and does not hold up `terminate` or `kill`; only the waitpid
            // below, which then has its answer ready, runs under it.
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        {
            std::lock_guard lock(reapMutex);
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            statusKnown = r == pid;
            waitStatus = status;
            reaped.store(true);
        }
        wake();
    }
};

Expected<std::unique_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(Options options, Handlers handlers,
                                                                             MainLoop& loop) {
    ignoreSigpipeOnce();
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    const std::string executable = options.executable.string();
    if (executable.empty() || hasNul(executable)) return makeUnexpected(invalid);

    std::vector<std::string> argvStore{executable};
    for (const auto& a : options.arguments) {
        if (hasNul(a)) return makeUnexpected(invalid);
        argvStore.push_back(a);
    }
    std::map<std::string, std::string> env;
    if (options.inheritEnvironment) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos && eq > 0) env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : options.environment) {
        if (key.empty() || key.find('=') != std::string::npos || hasNul(key) || hasNul(value)) return makeUnexpected(invalid);
        env[key] = value;
    }
    std::vector<std::string> envStore;
    for (const auto& [key, value] : env) envStore.push_back(key + "=" + value);
    // The arrays point into the strings, so both stores must be complete by now and stay unchanged
    // until posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnPlumbing pipes;
    auto shared = std::make_shared<Shared>();
    shared->loop = loop.ref();
    shared->handlers = std::move(handlers);
    shared->maxQueued = options.maxQueuedInput;
    {
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) return makeUnexpected(lastError());
        shared->wakeRead = wake[0];
        shared->wakeWrite = wake[1];
    }
    if (options.input == Stream::Pipe && ::pipe2(pipes.in, O_CLOEXEC) < 0) return makeUnexpected(lastError());
    if (options.output == Stream::Pipe && ::pipe2(pipes.out, O_CLOEXEC) < 0) return makeUnexpected(lastError());
    if (options.error == Stream::Pipe && ::pipe2(pipes.err, O_CLOEXEC) < 0) return makeUnexpected(lastError());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    // Pipe copies the child's end onto the standard descriptor and Null opens /dev/null there; any
    // other mode adds nothing, so the child inherits ours.
    auto plumb = [&](Stream mode, int childEnd, int target, int openFlags) {
        if (mode == Stream::Pipe) posix_spawn_file_actions_adddup2(&actions, childEnd, target);
        else if (mode == Stream::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", openFlags, 0);
    };
    plumb(options.input, pipes.in[0], STDIN_FILENO, O_RDONLY);
    plumb(options.output, pipes.out[1], STDOUT_FILENO, O_WRONLY);
    plumb(options.error, pipes.err[1], STDERR_FILENO, O_WRONLY);
    // Our pipes are close-on-exec already; this also keeps anything opened without it out.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string workingDirectory;
    if (options.workingDirectory) {
        workingDirectory = options.workingDirectory->string();
        // File actions run before exec, so a relative executable path is looked up from this
        // folder.
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }

    // Ignored signals (SIGPIPE here) survive exec; the child starts with the defaults.
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) return makeUnexpected(std::error_code(rc, std::system_category()));

    shared->pid = pid;
    // The child's ends must go here: while we hold the write end of its output, the read end never
    // sees end of file.
    closeFd(pipes.in[0]);
    closeFd(pipes.out[1]);
    closeFd(pipes.err[1]);
    shared->inFd = std::exchange(pipes.in[1], -1);
    shared->inputIsPipe = shared->inFd >= 0;
    shared->outFd = std::exchange(pipes.out[0], -1);
    shared->errFd = std::exchange(pipes.err[0], -1);
    // Only our ends become non-blocking; the two ends of a pipe have separate flags, so the
    // child's keep blocking.
    for (int fd : {shared->inFd, shared->outFd, shared->errFd})
        if (fd >= 0) setNonBlocking(fd);

    // No waiter exists if this throws, so the child is killed and reaped right here.
    try {
        std::thread([shared] { shared->waitForExit(); }).detach();
    } catch (const std::system_error& e) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        return makeUnexpected(e.code());
    }
    // The waiter already runs and will reap the child, so here it is only killed, under the lock
    // that guards its process id.
    try {
        shared->ioThread = std::thread([shared] { shared->runIo(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(shared->reapMutex);
            if (!shared->reaped.load()) ::kill(pid, SIGKILL);
        }
        return makeUnexpected(e.code());
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(shared)));
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ChildProcess::~ChildProcess() { close(); }

pid_t ChildProcess::pid() const { return shared_->pid; }

bool ChildProcess::isRunning() const { return !shared_->reaped.load(); }

std::error_code ChildProcess::write(std::string_view bytes) {
    auto& s = *shared_;
    std::lock_guard lock(s.ioMutex);
    if (s.inFd < 0 || s.closeInputRequested) return std::make_error_code(std::errc::bad_file_descriptor);
    if (s.inputError) return s.inputError;
    if (bytes.empty()) return {};
    // The whole size is counted even if the pipe could take part of it at once, so a refused write
    // has sent nothing. With a limit of 100 and 60 pending, 40 bytes fit and 41 are refused.
    if (s.pending() + bytes.size() > s.maxQueued) return std::make_error_code(std::errc::no_buffer_space);
    std::size_t written = 0;
    // Writes directly only when the queue is empty, since otherwise these bytes would overtake
    // earlier ones.
    if (s.pending() == 0) {
        for (;;) {
            ssize_t n = ::write(s.inFd, bytes.data() + written, bytes.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == bytes.size()) return {};
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Nothing may be half sent: a line cut in two would corrupt what follows.
            if (written == 0) return lastError();
            // Part is out already, so the rest is queued; the I/O thread then meets the error and
            // reports it through `inputFailed`.
            break;
        }
    }
    s.queue.append(bytes.substr(written));
    s.wake();
    return {};
}

void ChildProcess::closeInput() {
    auto& s = *shared_;
    std::lock_guard lock(s.ioMutex);
    s.closeInputRequested = true;
    // Closing is what shows the child end of file; with bytes pending, the flush does it after the
    // last one.
    if (s.pending() == 0) closeFd(s.inFd);
    else s.wake();
}

std::size_t ChildProcess::queuedInputBytes() const {
    std::lock_guard lock(shared_->ioMutex);
    return shared_->pending();
}

void ChildProcess::terminate() {
    std::lock_guard lock(shared_->reapMutex);
    if (!shared_->reaped.load()) ::kill(shared_->pid, SIGTERM);
}

void ChildProcess::kill() {
    std::lock_guard lock(shared_->reapMutex);
    if (!shared_->reaped.load()) ::kill(shared_->pid, SIGKILL);
}

void ChildProcess::close() {
    auto& s = *shared_;
    if (s.closed) return;
    s.closed = true;
    s.handlers = {};
    {
        std::lock_guard lock(s.ioMutex);
        s.stopRequested = true;
    }
    s.wake();
    // The lock must be free here, since the I/O thread takes it to see the stop request. The
    // stream descriptors are closed only after the join, so that thread never polls a number that
    // has been closed and given out again.
    if (s.ioThread.joinable()) s.ioThread.join();
    std::lock_guard lock(s.ioMutex);
    closeFd(s.inFd);
    closeFd(s.outFd);
    closeFd(s.errFd);
    s.queue.clear();
    s.queueOffset = 0;
}

}  // namespace quillstar
