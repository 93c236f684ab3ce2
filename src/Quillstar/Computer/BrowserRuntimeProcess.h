#pragma once
// The client of the runtime process: the bundle's Node runtime running the browser-automation
// script, spoken to in line-delimited JSON on its standard input and output.
//
// Every request is one compact JSON object on one line with a fresh upper-case UUID under
// "requestId"; the child answers each with one line carrying the same id and "ok". Requests
// wait each for its own reply or its own time-out, in any number and any order:
//
//   BrowserRuntimeProcess runtime;
//   runtime.setProfileDirectory(BrowserRuntimeProcess::profileDirectoryForAccount(accountId));
//   Json reply = co_await runtime.request({{"op", "observe"}}, 15);
//
// The child is launched on first use and again after it ended; its environment holds only
// PATH, HOME and, with a profile folder set, FERNHILL_BROWSER_PROFILE. Every launch and every
// `stop()` starts a new generation; output and exit events of an older child are dropped.
// Writing never blocks the main thread: a child that stops reading fails its requests by their
// time-outs. Failures are `BrowserRuntimeError`s. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Quillstar/Computer/BrowserRuntimeError.h"
#include "Support/Json.h"
#include "Support/Process/ChildProcess.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class BrowserRuntimeProcess {
public:
    // Where the bundle keeps the runtime: the executable "BrowserRuntime/x86_64/node" under
    // `helpers`, the script "BrowserRuntime/common/dist/cli.js" under `resources`.
    struct Locations {
        std::filesystem::path helpers;
        std::filesystem::path resources;
    };
    // Nothing when the bundle has no resources folder.
    using LocationProvider = std::function<std::optional<Locations>()>;

    // Without a provider the current platform's bundle is asked at each launch.
    explicit BrowserRuntimeProcess(LocationProvider locations = {});
    // Fails the waiting requests; a running child is left to end on its own.
    ~BrowserRuntimeProcess();
    BrowserRuntimeProcess(const BrowserRuntimeProcess&) = delete;
    BrowserRuntimeProcess& operator=(const BrowserRuntimeProcess&) = delete;

    // Launches the child unless one is running; nothing on success.
    std::optional<BrowserRuntimeError> start();
    // The reply object of `payload` (its "requestId" replaced), or the request's failure. A
    // time-out of 0 or less ends the wait on the next turn; an infinite one never does.
    Task<Json> request(Json payload, double timeout);
    // Ends the child and fails every waiting request; idempotent.
    void stop();

    // Handed to the child at its next launch.
    void setProfileDirectory(std::optional<std::filesystem::path> folder) { profileDirectory_ = std::move(folder); }
    const std::optional<std::filesystem::path>& profileDirectory() const { return profileDirectory_; }
    // The account's browser profile folder (computed only; never created or checked).
    static std::filesystem::path profileDirectoryForAccount(std::string_view accountId);

    const std::string& generation() const { return generation_; }
    bool isRunning() const { return process_ && process_->isRunning(); }
    std::size_t waitingRequests() const { return pending_.size(); }
    // Bytes of an unfinished line held from the child's output.
    std::size_t bufferedBytes() const { return buffer_.size(); }

    // More than this many bytes without a line feed fail every waiting request.
    static constexpr std::size_t kMaxBufferedBytes = 1 << 20;

private:
    void onOutput(const std::string& generation, std::string_view bytes);
    void onExit(const std::string& generation);
    void handleLine(std::string_view line);
    void failAll(const BrowserRuntimeError& error);
    std::optional<Locations> locations() const;

    LocationProvider locationProvider_;
    std::unique_ptr<ChildProcess> process_;
    std::string buffer_;
    std::string generation_;
    std::unordered_map<std::string, Resolver<Json>> pending_;
    std::optional<std::filesystem::path> profileDirectory_;
    WeakPtrFactory<BrowserRuntimeProcess> weakFactory_{this};
};

}  // namespace quillstar
