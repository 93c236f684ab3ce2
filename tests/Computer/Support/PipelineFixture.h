#pragma once
// A bridge whose request pipeline is driven from the box: the engine's script of observations
// and executions, a link for the allowed applications, requests sent through the scripted
// socket, and what the box got back read from the frames the bridge sent.

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Computer/Support/ComputerBridgeFixture.h"

namespace quillstar::test {

// The outbox's file creations: the first `skip` go through, the next `fail` fail.
struct CreateFaults {
    std::atomic<int> skip{0};
    std::atomic<int> fail{0};
};

class PipelineFixture : public ComputerBridgeFixture {
protected:
    static constexpr const char* kChrome = "com.google.Chrome";
    static constexpr const char* kTask = "task-1";
    static constexpr const char* kSession = "session-1";

    ~PipelineFixture() override {
        bridge.reset();
        view.reset();
        loop.runUntilIdle();
    }

    // An observation entry of the engine's script: the window and a reply with a screenshot.
    static Json observed(Json extra = Json::object()) {
        Json entry{{"window", {{"windowId", 4242}, {"pid", 311}}},
                   {"reply",
                    {{"appId", kEditor}, {"width", 800}, {"height", 600}, {"screenshot", "data:image/jpeg;base64,AAAA"}}}};
        for (auto& [key, value] : extra.items()) entry[key] = value;
        return entry;
    }
    static Json script(Json observe = Json::array({observed()}), Json execute = Json::array({Json::object()})) {
        return {{"apps",
                 {{{"appId", kEditor}, {"name", "文本编辑器"}},
                  {{"appId", kCalculator}, {"name", "计算器"}},
                  {{"appId", kChrome}}}},
                {"observe", std::move(observe)},
                {"execute", std::move(execute)},
                {"desktop", {{"screens", 1}}},
                {"detail", "data:image/jpeg;base64,REVUQUlM"}};
    }
    // Control on for `apps`, linked and acknowledged.
    void link(std::vector<std::string> apps = {kEditor}) {
        enable(std::move(apps));
        connect();
        acknowledgeLink();
    }
    // An outbox whose file creations fail as `faults` says.
    std::shared_ptr<CreateFaults> faultyOutbox() {
        auto faults = std::make_shared<CreateFaults>();
        auto calls = ComputerLogFileCalls::system();
        auto realOpen = calls.open;
        calls.open = [faults, realOpen](const char* path, int flags, mode_t mode) {
            if (flags & O_CREAT) {
                if (faults->skip > 0) {
                    --faults->skip;
                } else if (faults->fail > 0) {
                    --faults->fail;
                    errno = EIO;
                    return -1;
                }
            }
            return realOpen(path, flags, mode);
        };
        auto outbox = ComputerLogOutbox::make(outboxFolder(), "account-1", "device-1", calls);
        EXPECT_TRUE(outbox);
        Access::logOutbox(*bridge) = *outbox;
        return faults;
    }

    static Json request(const std::string& id, const std::string& operation, Json args,
                        const std::string& task = kTask, const std::string& session = kSession) {
        Json r{{"v", 1}, {"kind", "request"}, {"id", id}, {"operation", operation}, {"taskId", task},
               {"sessionId", session}};
        if (!args.is_null()) r["args"] = std::move(args);
        return r;
    }
    void send(const Json& message) {
        sockets.last().deliver(message);
        loop.runUntilIdle();
    }

    // What the box got about request `id`, in order: "log <status> <message>" and
    // "response ok" / "response <code>".
    std::vector<std::string> story(const std::string& id, std::size_t socket = SIZE_MAX) {
        std::vector<std::string> out;
        for (const auto& m : frames(socket)) {
            const auto kind = m.value("kind", "");
            if (kind == "log" && m.value("requestId", "") == id)
                out.push_back("log " + m.value("status", "") + " " + m.value("message", ""));
            if (kind == "response" && m.value("id", "") == id)
                out.push_back(m.value("ok", false) ? "response ok" : "response " + m["error"].value("code", ""));
        }
        return out;
    }
    std::vector<Json> frames(std::size_t socket = SIZE_MAX) {
        return (socket == SIZE_MAX ? sockets.last() : sockets.at(socket)).sentJson();
    }
    std::vector<Json> responses(const std::string& id, std::size_t socket = SIZE_MAX) {
        std::vector<Json> out;
        for (const auto& m : frames(socket))
            if (m.value("kind", "") == "response" && m.value("id", "") == id) out.push_back(m);
        return out;
    }
    // The one response to `id` (null when there is none or more).
    Json response(const std::string& id) {
        auto all = responses(id);
        EXPECT_EQ(all.size(), 1u) << id;
        return all.size() == 1 ? all[0] : Json();
    }

    // Observes the editor for `task` and gives the snapshot id.
    std::string observe(const std::string& id, const std::string& task = kTask, Json args = {{"appId", kEditor}}) {
        send(request(id, "observe", std::move(args), task));
        auto reply = response(id);
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply.is_object() && reply["result"].contains("snapshot") ? reply["result"]["snapshot"].get<std::string>()
                                                                          : std::string();
    }
    static Json grant(const std::string& id, Json window = {{"ttlMs", 30000}}, const std::string& task = kTask) {
        Json g{{"id", id}, {"taskId", task}};
        for (auto& [key, value] : window.items()) g[key] = value;
        return g;
    }
    static Json executeArgs(const std::string& snapshot, Json grantMap, Json extra = Json::object()) {
        Json args{{"action", {{"type", "click"}, {"appId", kEditor}, {"snapshotId", snapshot}}},
                  {"grant", std::move(grantMap)}};
        for (auto& [key, value] : extra.items()) args[key] = value;
        return args;
    }
    // The engine's calls of `name`, in order.
    std::vector<Json> engineCalls(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& call : engine->calls())
            if (call.name == name) out.push_back(call.details);
        return out;
    }
};

}  // namespace quillstar::test
