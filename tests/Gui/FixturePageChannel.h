#pragma once
// A fixture page's line to its GUI test over the test's own FixtureHttpServer: the page polls
// /command for what the test queued, and its report(kind, value) fetches
// /report?<kind>=<JSON> for the test to read with requestsStartingWith.
//
//   commands_.serve(server_, "application/json");   // in SetUp
//   html = reporterScript(server_) + commandPollScript(server_) +
//          "<script>function run(command) { ... } poll();</script>";
//   commands_.push(json::compact(command));
//   auto ready = firstReportOf(server_, "ready", 30);

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"

namespace quillstar::test {

class PageCommandQueue {
public:
    // Answers /command of `server` with the oldest queued command, each once, as `contentType`;
    // with an empty body while none waits. The server's thread keeps the queue alive for as long
    // as it may answer.
    void serve(FixtureHttpServer& server, const std::string& contentType) {
        server.route("/command", [state = state_, contentType](const std::string&) {
            FixtureHttpServer::Response r;
            r.headers = {{"Content-Type", contentType}, {"Cache-Control", "no-store"},
                         {"Access-Control-Allow-Origin", "*"}};
            std::lock_guard lock(state->mutex);
            if (!state->commands.empty()) {
                r.body = state->commands.front();
                state->commands.pop_front();
            }
            return r;
        });
    }

    void push(std::string command) {
        std::lock_guard lock(state_->mutex);
        state_->commands.push_back(std::move(command));
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<std::string> commands;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A script that gives the page report(kind, value): `value` as JSON in the query of
// /report?<kind>= on `server`.
inline std::string reporterScript(const FixtureHttpServer& server) {
    return "<script>function report(kind, value) { fetch('" + server.url("/report") +
           "?' + kind + '=' + encodeURIComponent(JSON.stringify(value)), {mode: 'no-cors'}); }</script>";
}

// A script that gives the page poll(): for good, it fetches /command on `server` every 100 ms
// and hands each command there, parsed, to the page's own run(command).
inline std::string commandPollScript(const FixtureHttpServer& server) {
    return R"(<script>
  async function poll() {
    for (;;) {
      try {
        var text = await (await fetch(')" +
           server.url("/command") + R"(')).text();
        if (text) run(JSON.parse(text));
      } catch (e) {}
      await new Promise(function (done) { setTimeout(done, 100); });
    }
  }
</script>)";
}

// Every value the page reported under `kind` so far, in arrival order (the raw target when it
// is not JSON).
inline std::vector<Json> reportsOf(const FixtureHttpServer& server, const std::string& kind) {
    std::vector<Json> out;
    const std::string prefix = "/report?" + kind + "=";
    for (const auto& target : server.requestsStartingWith(prefix))
        out.push_back(json::parse(percentDecoded(target.substr(prefix.size()))).value_or(Json(target)));
    return out;
}

// The first value the page reported under `kind`, once there is one within `seconds`.
inline std::optional<Json> firstReportOf(const FixtureHttpServer& server, const std::string& kind, double seconds) {
    std::optional<Json> found;
    waitUntil(
        [&] {
            auto all = reportsOf(server, kind);
            if (!all.empty()) found = all.front();
            return found.has_value();
        },
        seconds);
    return found;
}

}  // namespace quillstar::test
