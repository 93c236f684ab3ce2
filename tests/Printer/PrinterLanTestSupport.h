#pragma once
// A page on the simulated platform with the LAN printer bridge attached, virtual time, a page
// identity the test changes at will (every identity read is answered from `account` and `token`,
// or from `identityValue`), a scripted `perform` that answers at once or holds a request open
// until the test finishes it, and the page's replies and events read back from the scripts the
// view evaluated. TMPDIR points into a folder of the test's own, so the bridge's private folder
// lands there.
//
//   PrinterLanFixture: auto sessionId = openSession("192.168.1.20");
//   holdPerform = holdAll; post(command("tcpWrite", id, sessionId)); ...; finishPerform(id);
//   replyTo(id)->payload ...

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Platform/Sim/SimPlatformWebView.h"
#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Quillstar/Printer/PrinterLanLogout.h"
#include "Support/Json.h"
#include "Support/ManualLoop.h"
#include "Support/NotificationCenter.h"
#include "Support/Task.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WeakMessageHandler.h"
#include "TestSupport/ScopedTmpdir.h"

namespace quillstar::test::printer {

namespace fs = std::filesystem;
using Bridge = NativePrinterLanBridge;

inline constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";
inline constexpr int kEntryPort = 49372;
inline constexpr const char* kReplyPrefix = "window.__fernhillPrinterLan?.reply(...";
inline constexpr const char* kEventPrefix = "window.__fernhillPrinterLan?.event(...";
inline constexpr const char* kScriptSuffix = ");";

// The page script that reads the signed-in user, as the page expects it, byte for byte.
inline constexpr std::string_view kIdentityScript =
    "(()=>{try{const read=k=>{if(window.uni&&typeof window.uni.getStorageSync==='function')return "
    "window.uni.getStorageSync(k)||'';let v=localStorage.getItem(k);if(!v)return '';try{v=JSON.parse(v);"
    "return v&&typeof v==='object'&&'data'in v?v.data:v}catch(_){return v}};return "
    "[String(read('user_uuid')||''),String(read('auth_token')||'')]}catch(_){return []}})()";

// The texts the page reads.
inline constexpr const char* kBusy = "打印操作正在处理中，请稍后重试";
inline constexpr const char* kLanError = "打印机连接或文件操作未完成，请检查局域网后重试";
inline constexpr const char* kCredentialError = "打印机访问码存储暂不可用，请重试";
inline constexpr const char* kOtherError = "打印操作暂未完成，请重试";

// One reply the bridge evaluated.
struct Reply {
    std::string id;
    bool ok = false;
    Json payload;
};

inline bool operator==(const Reply& a, const Reply& b) {
    return a.id == b.id && a.ok == b.ok && a.payload == b.payload;
}

inline std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    return out << reply.id << (reply.ok ? " ok " : " failed ") << json::compact(reply.payload);
}

struct PageEvent {
    std::string name;
    Json payload;
};

// The argument arrays of the scripts that are exactly `prefix` + JSON array + ");".
inline std::vector<Json> callArguments(const std::vector<std::string>& scripts, std::string_view prefix) {
    std::vector<Json> out;
    for (std::string_view rest : scripts) {
        if (!rest.starts_with(prefix) || !rest.ends_with(kScriptSuffix)) continue;
        rest.remove_prefix(prefix.size());
        rest.remove_suffix(std::string_view(kScriptSuffix).size());
        auto arguments = json::parse(rest);
        if (arguments && arguments->is_array()) out.push_back(std::move(*arguments));
    }
    return out;
}

inline std::vector<Reply> repliesIn(const std::vector<std::string>& scripts) {
    std::vector<Reply> out;
    for (auto& a : callArguments(scripts, kReplyPrefix)) {
        if (a.size() != 3 || !a[0].is_string() || !a[1].is_boolean()) continue;
        out.push_back({a[0].get<std::string>(), a[1].get<bool>(), a[2]});
    }
    return out;
}

inline std::vector<PageEvent> eventsIn(const std::vector<std::string>& scripts) {
    std::vector<PageEvent> out;
    for (auto& a : callArguments(scripts, kEventPrefix)) {
        if (a.size() != 2 || !a[0].is_string()) continue;
        out.push_back({a[0].get<std::string>(), a[1]});
    }
    return out;
}

// Canonical upper-case UUID text.
inline bool isUpperUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

inline bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Where a message comes from.
struct Sender {
    bool mainFrame = true;
    std::string scheme = "http";
    std::string host = "127.0.0.1";
    int port = kEntryPort;
    std::string frameURL = kEntryURL;
};

class PrinterLanFixture : public ::testing::Test {
protected:
    // One call of `perform`, with the number of scripts the view had evaluated when it began.
    struct PerformCall {
        std::string action;
        std::string id;
        Json body;
        std::string sessionId;
        std::shared_ptr<Bridge::Session> session;
        std::size_t scriptsBefore = 0;
    };

    static bool holdNone(const std::string&) { return false; }
    static bool holdAll(const std::string&) { return true; }

    PrinterLanFixture() : tmpdir(tmp.path()), platform(bundleDir.path()) {
        loop.realTimeLimit = std::chrono::seconds(30);
        build();
    }

    ~PrinterLanFixture() override {
        // Commands still held end first, so no request task outlives the test's folders.
        while (!heldPerforms.empty()) finishPerform(heldPerforms.begin()->first);
        dismantle();
        loop.runUntilIdle();
    }

    // (Re)makes the view and an attached bridge with the scripted perform (or, once
    // `useBuiltInCommands` was called, the bridge's own commands).
    void build(const std::string& entryURL = kEntryURL) {
        dismantle();
        bridge = std::make_shared<Bridge>();
        bridge->setPerform([this](std::string action, std::string id, Json body, std::string sessionId,
                                  std::shared_ptr<Bridge::Session> session) {
            return scriptedPerform(this, std::move(action), std::move(id), std::move(body), std::move(sessionId),
                                   std::move(session));
        });
        if (builtInCommands) {
            bridge->setPerform(nullptr);
            bridge->setTlsPinsFile(tlsPinsFile());
        }
        WebViewConfiguration configuration;
        // Every sender reaches the bridge: its own gate is under test.
        configuration.addScriptMessageHandler(Bridge::kMessageName, std::make_shared<WeakMessageHandler>(bridge),
                                              SenderPolicy::anyFrame());
        view = std::make_shared<SimPlatformWebView>(configuration);
        view->setURL(kEntryURL);
        view->setEvaluationAnswer([this](const std::string& script) { return answerEvaluation(script); });
        bridge->attach(view, entryURL);
    }

    void dismantle() {
        bridge.reset();
        view.reset();
    }

    // The bridge's own session commands from now on, its certificate pins in the test's folder.
    void useBuiltInCommands() {
        builtInCommands = true;
        bridge->setPerform(nullptr);
        bridge->setTlsPinsFile(tlsPinsFile());
    }
    fs::path tlsPinsFile() const { return tmp.path() / "data" / "printer-lan-tls-pins.json"; }

    // Opens a session of `protocol` ("anycubic", "elegoo-cc2"); its id, or "" (with a failure).
    std::string openSession(const std::string& host, const std::string& protocol) {
        const auto id = nextId();
        Json body = openBody(id, host);
        body["protocol"] = protocol;
        post(std::move(body));
        auto reply = replyTo(id);
        if (!reply || !reply->ok || !reply->payload.contains("sessionId")) {
            ADD_FAILURE() << "open was refused: " << (reply ? json::compact(reply->payload) : "no reply");
            return {};
        }
        return reply->payload["sessionId"].get<std::string>();
    }
    // The socket ids a session holds (none for an unknown session).
    std::vector<std::string> socketIds(const std::string& sessionId) const {
        std::vector<std::string> out;
        auto found = bridge->sessions().find(sessionId);
        if (found == bridge->sessions().end()) return out;
        for (const auto& entry : found->second->sockets) out.push_back(entry.first);
        return out;
    }
    // The events named "socket", in order.
    std::vector<Json> socketEvents() const {
        std::vector<Json> out;
        for (auto& event : events())
            if (event.name == "socket") out.push_back(event.payload);
        return out;
    }

    // ---- the page's storage ----
    ScriptResult answerEvaluation(const std::string& script) {
        if (script != kIdentityScript) return ScriptResult::success(nullptr);
        ++identityReads;
        if (identityValue) return *identityValue;
        return ScriptResult::success(Json::array({account, token}));
    }
    // Identity reads the view holds (while it holds evaluations).
    std::size_t identityReadsHeld() const {
        std::size_t count = 0;
        for (std::size_t i = 0; i < view->heldEvaluationCount(); ++i)
            if (view->heldEvaluationScript(i) == kIdentityScript) ++count;
        return count;
    }
    // Answers the oldest held evaluation with the current storage, then runs the loop.
    void answerHeldRead(std::optional<ScriptResult> value = std::nullopt) {
        ASSERT_GT(view->heldEvaluationCount(), 0u);
        const auto script = view->heldEvaluationScript(0);
        auto result = value ? *value : answerEvaluation(script);
        view->answerHeldEvaluation(0, std::move(result));
        loop.runUntilIdle();
    }

    // ---- the page's messages ----
    std::string nextId() { return "r" + std::to_string(++idCounter); }

    // Hands a message to the view as `sender` sends it, without running the loop.
    bool send(Json body, const Sender& sender = {}) {
        ScriptMessage message;
        message.body = std::move(body);
        message.isMainFrame = sender.mainFrame;
        message.frameURL = sender.frameURL;
        message.origin = {sender.scheme, sender.host, sender.port};
        return view->postMessage(Bridge::kMessageName, message);
    }
    // The same, then runs what it started.
    bool post(Json body, const Sender& sender = {}) {
        bool heard = send(std::move(body), sender);
        loop.runUntilIdle();
        return heard;
    }

    Json request(const std::string& action, const std::string& id) { return {{"id", id}, {"action", action}}; }
    Json openBody(const std::string& id, Json host = "192.168.1.20") {
        return {{"id", id}, {"action", "open"}, {"accountUuid", account}, {"host", std::move(host)}};
    }
    Json command(const std::string& action, const std::string& id, const std::string& sessionId) {
        return {{"id", id}, {"action", action}, {"accountUuid", account}, {"sessionId", sessionId}};
    }
    // Posts a session command with `fields` added; its request id.
    std::string sendCommand(const std::string& action, const std::string& sessionId, const Json& fields) {
        const auto id = nextId();
        Json body = command(action, id, sessionId);
        for (const auto& [key, value] : fields.items()) body[key] = value;
        post(std::move(body));
        return id;
    }

    // Opens a session under the current storage; its id, or "" (with a failure) when refused.
    std::string openSession(const std::string& host = "192.168.1.20") {
        const auto id = nextId();
        post(openBody(id, host));
        auto reply = replyTo(id);
        if (!reply || !reply->ok || !reply->payload.contains("sessionId")) {
            ADD_FAILURE() << "open was refused: " << (reply ? json::compact(reply->payload) : "no reply");
            return {};
        }
        return reply->payload["sessionId"].get<std::string>();
    }

    // ---- what the page got ----
    std::vector<Reply> replies() const { return repliesIn(view->scripts()); }
    std::vector<Reply> repliesTo(const std::string& id) const {
        std::vector<Reply> out;
        for (auto& reply : replies())
            if (reply.id == id) out.push_back(reply);
        return out;
    }
    std::optional<Reply> replyTo(const std::string& id) const {
        auto all = repliesTo(id);
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // Index in `view->scripts()` of the reply to `id`, or none.
    std::optional<std::size_t> replyPosition(const std::string& id) const {
        const auto& scripts = view->scripts();
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            auto found = repliesIn({scripts[i]});
            if (!found.empty() && found[0].id == id) return i;
        }
        return std::nullopt;
    }
    std::vector<PageEvent> events() const { return eventsIn(view->scripts()); }
    // Every script but the identity reads.
    std::vector<std::string> pageScripts() const {
        std::vector<std::string> out;
        for (const auto& s : view->scripts())
            if (s != kIdentityScript) out.push_back(s);
        return out;
    }

    bool hasSession(const std::string& sessionId) const { return bridge->sessions().contains(sessionId); }
    std::set<std::string> sessionIds() const {
        std::set<std::string> out;
        for (const auto& entry : bridge->sessions()) out.insert(entry.first);
        return out;
    }

    // ---- the scripted perform ----
    static Task<Json> scriptedPerform(PrinterLanFixture* f, std::string action, std::string id, Json body,
                                      std::string sessionId, std::shared_ptr<Bridge::Session> session) {
        f->performCalls.push_back({action, id, body, sessionId, session, f->view ? f->view->scripts().size() : 0});
        if (f->performFailure) std::rethrow_exception(f->performFailure);
        if (!f->holdPerform(action)) co_return Json{{"did", action}};
        auto held = suspendUntil<Json>([f, id](Resolver<Json> r) { f->heldPerforms.insert_or_assign(id, r); });
        Json result = co_await std::move(held);
        co_return result;
    }
    bool performHeld(const std::string& id) const { return heldPerforms.contains(id); }
    // Lets a held command return `result`, then runs the loop.
    void finishPerform(const std::string& id, Json result = Json{{"did", "held"}}) {
        auto it = heldPerforms.find(id);
        ASSERT_NE(it, heldPerforms.end()) << id << " is not held";
        auto resolver = it->second;
        heldPerforms.erase(it);
        resolver.resolve(std::move(result));
        loop.runUntilIdle();
    }
    void failPerform(const std::string& id, std::exception_ptr error) {
        auto it = heldPerforms.find(id);
        ASSERT_NE(it, heldPerforms.end()) << id << " is not held";
        auto resolver = it->second;
        heldPerforms.erase(it);
        resolver.reject(std::move(error));
        loop.runUntilIdle();
    }
    std::vector<std::string> performedIds() const {
        std::vector<std::string> out;
        for (const auto& call : performCalls) out.push_back(call.id);
        return out;
    }

    ManualLoop loop;
    TempDir tmp;
    ScopedTmpdir tmpdir;
    TempDir bundleDir;
    SimPlatform platform;

    std::string account = "u-1";
    std::string token = "T1";
    std::optional<ScriptResult> identityValue;  // answered instead of [account, token]
    int identityReads = 0;

    std::function<bool(const std::string& action)> holdPerform = holdNone;
    std::exception_ptr performFailure;  // thrown by every perform while set
    std::vector<PerformCall> performCalls;
    std::map<std::string, Resolver<Json>> heldPerforms;

    int idCounter = 0;
    bool builtInCommands = false;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<SimPlatformWebView> view;
};

}  // namespace quillstar::test::printer
