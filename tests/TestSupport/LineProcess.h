#pragma once
// Child processes for tests that run without a main loop: standard input and output on pipes,
// the output read on a thread of its own and kept as lines.
//
//   LineProcess logind;
//   ASSERT_TRUE(logind.start({"/usr/bin/python3", script}, environment));
//   ASSERT_TRUE(waitUntil([&] { return logind.has("ready"); }, 15));
//   logind.write("sleep");

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillstar::test {

// A started child: the parent's ends of its standard input and output (close-on-exec).
struct PipedChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// Starts `argv` (argv[0] is a path, not looked up in PATH) with `environment` given whole, or
// this process's when there is none; standard error goes to `errorLog`, or nowhere when it is
// empty. `ownGroup` puts it in a process group of its own. Nothing when it could not start.
std::optional<PipedChild> spawnPiped(std::vector<std::string> argv,
                                     const std::optional<std::map<std::string, std::string>>& environment,
                                     const std::filesystem::path& errorLog, bool ownGroup);

class LineProcess {
public:
    LineProcess() = default;
    ~LineProcess() { stop(); }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // Starts it in a process group of its own, so that stopping it reaches what it started.
    bool start(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& errorLog = {});
    pid_t pid() const { return pid_; }
    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    void write(const std::string& line);
    // Whether it has ended (and been reaped).
    bool ended();
    // Terminates its process group and waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_ = -1;
    std::atomic<bool> stopping_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quillstar::test
