#pragma once
// The background driver's runtime for a test: a bundle whose runtime is the system's node
// running fixtures/cua-runtime.js, with the test's home as HOME, where the child records every
// request and takes its answers from a script.
//
//   CuaRuntime cua{home.path()};                       // HOME is the test's home until destroyed
//   ComputerAutomation engine{{..., cua.locations(), ...}};
//   cua.writeSteps({CuaRuntime::reply({{"effect", "confirmed"}}), CuaRuntime::silence()});
//   CuaRuntime::runUntil(loop, engine.cuaRuntime(), [&] { return finished; });
//   cua.requests();                                    // what the child received, in order
//
// The child answers in real time while the loop's time is virtual: `runUntil` keeps virtual time
// still while the runtime has requests waiting. A request the child never answers (silence)
// would then hold the loop to its real-time limit; for those, `waitForRequests` until the child
// has it, then run the loop plainly, so its time-out fires in virtual time. Main thread only.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Quillstar/Computer/BrowserRuntimeProcess.h"
#include "Support/Json.h"
#include "Support/MainLoop.h"
#include "Support/ManualLoop.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

class CuaRuntime {
public:
    // The fixture script the bundle runs.
    static std::filesystem::path script() {
        return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "cua-runtime.js";
    }

    // Places the bundle in a folder of its own and makes `home` the process's HOME until the
    // runtime is destroyed; the child is launched with the HOME of its launch.
    explicit CuaRuntime(std::filesystem::path home) : home_(std::move(home)) {
        const std::filesystem::path node = bundle_.path() / "BrowserRuntime" / "x86_64" / "node";
        const std::filesystem::path cli = bundle_.path() / "BrowserRuntime" / "common" / "dist" / "cli.js";
        std::filesystem::create_directories(node.parent_path());
        std::filesystem::create_directories(cli.parent_path());
        std::filesystem::create_symlink("/usr/bin/node", node);
        std::filesystem::copy_file(script(), cli);
        if (const char* old = std::getenv("HOME")) savedHome_ = old;
        ::setenv("HOME", home_.c_str(), 1);
    }
    ~CuaRuntime() {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    CuaRuntime(const CuaRuntime&) = delete;
    CuaRuntime& operator=(const CuaRuntime&) = delete;

    // For `ComputerAutomation::Services::runtimeLocations` (or a `BrowserRuntimeProcess`).
    BrowserRuntimeProcess::LocationProvider locations() const {
        return [folder = bundle_.path()] {
            return std::optional<BrowserRuntimeProcess::Locations>(BrowserRuntimeProcess::Locations{folder, folder});
        };
    }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path requestsFile() const { return home_ / "cua-requests.jsonl"; }

    // ---- The script ---------------------------------------------------------------------------

    // The whole script: request N takes step N, counted from the first request of the test
    // across restarts of the child; requests past its end answer {"ok": true}.
    void writeSteps(const Json& steps) const {
        // A lone step would read as no script at all, and every request would be answered.
        if (!steps.is_array()) throw std::invalid_argument("the steps are an array");
        writeText(home_ / "cua-script.json", steps.dump());
    }
    // Steps written out in place: a braced list of one step is still a list.
    void writeSteps(std::initializer_list<Json> steps) const { writeSteps(Json::array_t(steps)); }
    // Variables, besides PATH and HOME, for the programs that "run" steps start.
    void writeEnvironment(const Json& variables) const { writeText(home_ / "cua-env.json", variables.dump()); }

    // ok true with `fields` added (an "ok" among them replaces it).
    static Json reply(Json fields = Json::object()) { return Json{{"reply", std::move(fields)}}; }
    // The runtime's failure reply; without `actionDispatched` the reply has none.
    static Json fail(std::string code, std::optional<bool> actionDispatched = std::nullopt,
                     std::string message = "驱动失败", std::optional<std::string> driverStage = std::nullopt) {
        Json failure{{"code", std::move(code)}, {"message", std::move(message)}};
        if (actionDispatched) failure["actionDispatched"] = *actionDispatched;
        if (driverStage) failure["driverDiagnostic"] = *driverStage;
        return Json{{"fail", std::move(failure)}};
    }
    static Json silence() { return Json{{"silence", true}}; }
    static Json exit(int code = 0) { return Json{{"exit", code}}; }
    // `step` (reply, fail, silence, exit or run) after `ms` milliseconds.
    static Json delayed(int ms, Json step) {
        step["delayMs"] = ms;
        return step;
    }
    // The program's standard output, one JSON object, is the step; it reads the request on its
    // standard input.
    static Json run(std::vector<std::string> argv) { return Json{{"run", std::move(argv)}}; }

    // ---- What the child received --------------------------------------------------------------

    std::vector<Json> requests() const {
        std::vector<Json> list;
        std::istringstream lines(readText(requestsFile()));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) list.push_back(json::parse(line).value_or(Json()));
        return list;
    }
    std::size_t requestCount() const { return requests().size(); }

    // ---- Running the loop against the child ---------------------------------------------------

    // Runs `loop` until `done`; virtual time stands still while `runtime` has requests waiting.
    static bool runUntil(ManualLoop& loop, const BrowserRuntimeProcess& runtime, const std::function<bool()>& done) {
        ExternalWork hold;
        return loop.runUntil([&] {
            if (runtime.waitingRequests() > 0) {
                if (!hold.pending()) hold = ExternalWork(loop);
            } else {
                hold.release();
            }
            return done();
        });
    }

    // Runs `loop`, virtual time standing still, until the child has recorded `count` requests;
    // false when the loop ran out of work first. Bounded by the loop's real-time limit.
    bool waitForRequests(ManualLoop& loop, std::size_t count) const {
        ExternalWork hold(loop);
        std::atomic<bool> finished{false};
        std::thread watcher([this, count, &finished, ref = loop.ref()] {
            while (!finished.load() && requestCount() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ref.post([] {});
        });
        bool reached = false;
        try {
            reached = loop.runUntil([&] { return requestCount() >= count; });
        } catch (...) {
            finished = true;
            watcher.join();
            throw;
        }
        finished = true;
        watcher.join();
        hold.release();
        return reached;
    }

private:
    static void writeText(const std::filesystem::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string readText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path home_;
    TempDir bundle_;
    std::optional<std::string> savedHome_;
};

}  // namespace quillstar::test
