#pragma once
// A child process with pipes, driven from the main loop.
//
// The child gets exactly the environment it is given (nothing is inherited unless asked),
// default signal dispositions and no descriptors of ours beyond its three standard streams.
// One I/O thread per child reads its output and writes its queued input; every event reaches
// the main loop through `MainLoop::post`, in the order it happened (output read before the
// child's exit is reported before the exit).
//
// Writing never blocks: `write` hands as much to the pipe as it takes at once and queues the
// rest for the I/O thread, so a child that stops reading cannot freeze the caller. SIGPIPE is
// ignored process-wide; a write to a child that has gone reports EPIPE instead.
//
//   ChildProcess::Options options;
//   options.executable = "/usr/bin/jq";
//   options.arguments = {"-c", "--unbuffered", "."};
//   auto child = ChildProcess::spawn(std::move(options), {
//       .output = [](std::string_view bytes) { ... },
//       .exit = [](ChildProcess::Exit e) { ... },
//   });
//   if (child) (*child)->write("{}\n");
//
// Virtual time: a child's output is an outside event, not work in flight, so a ManualLoop does
// not wait for it on its own (an idle child would otherwise hold virtual time forever). A test
// that expects output holds an `ExternalWork` while it runs the loop until the output came.
//
// Destroying the object (or `close`) stops the events and closes our ends of the pipes; it does
// not end the child, which is still reaped when it exits. Main thread only, except where noted.
// The I/O and waiter threads reach the loop only through a LoopRef: a child that outlives its
// loop posts nothing more.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Support/Error.h"
#include "Support/MainLoop.h"

namespace quillstar {

class ChildProcess {
public:
    enum class Stream {
        Pipe,     // a pipe to or from this process
        Null,     // the null device
        Inherit,  // this process's own stream
    };

    struct Options {
        std::filesystem::path executable;
        std::vector<std::string> arguments;  // after argv[0], which is the executable's path
        std::map<std::string, std::string> environment;
        bool inheritEnvironment = false;  // true: `environment` is laid over this process's
        std::optional<std::filesystem::path> workingDirectory;
        Stream input = Stream::Pipe;
        Stream output = Stream::Pipe;
        Stream error = Stream::Pipe;
        // Input waiting for the child beyond this is refused (ENOBUFS) rather than held.
        std::size_t maxQueuedInput = 32u << 20;
    };

    struct Exit {
        bool signaled = false;
        int code = 0;  // the exit status, or the signal's number when `signaled`
    };

    // Each runs on the main loop; any may be left empty.
    struct Handlers {
        std::function<void(std::string_view)> output;  // a chunk of standard output
        // Standard output reached its end (or failed), after its last chunk; at most once.
        std::function<void()> outputEnded;
        std::function<void(std::string_view)> error;   // a chunk of standard error
        std::function<void(Exit)> exit;
        // Queued input could not be written later on (the child closed its end); the queue is
        // dropped and later writes fail.
        std::function<void(std::error_code)> inputFailed;
    };

    static Expected<std::unique_ptr<ChildProcess>, std::error_code> spawn(Options options, Handlers handlers,
                                                                          MainLoop& loop = MainLoop::main());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;
    // Until the child has ended (any thread; may turn false before the exit event arrives).
    bool isRunning() const;

    // Never blocks. Fails when input is not a pipe, has been closed, the child's end is gone
    // (EPIPE) or the queue would exceed its limit; on failure nothing of `bytes` is sent.
    std::error_code write(std::string_view bytes);
    // Closes the child's standard input once the queued input has been written.
    void closeInput();
    std::size_t queuedInputBytes() const;

    void terminate();  // SIGTERM, while the child has not been reaped
    void kill();       // SIGKILL, likewise
    // Stops every event and closes our ends of the pipes; idempotent.
    void close();

private:
    struct Shared;
    explicit ChildProcess(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillstar
