/*
 * Each test gets one bridge and plays the page's side of it: commands go in through the simulated
 * web view's message handler, and answers are read back by parsing the scripts evaluated in that
 * view. The engine, sockets and journals outlast a bridge that makeBridge replaces, whereas the
 * view is replaced with it, so replies and events start afresh. The usual order is enable,
 * connect, acknowledgeLink. What the bridge logs is read from disk, below a data folder that
 * XDG_DATA_HOME names while the fixture lives.
 */
#pragma once
// One computer bridge on the simulated platform and virtual time, as the page's web view holds
// it: a scripted engine with a small catalogue, a recording panel and wizard, scripted relay
// sockets, and a data folder of its own. The page is played through a simulated web view that
// hears every frame, so the bridge's own admission decides.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Computer/ScriptedRelaySocket.h"
#include "Computer/Support/NativeComputerBridgeTestAccess.h"
#include "Computer/Support/RecordingComputerPanel.h"
#include "Quillstar/Computer/ComputerLogRecord.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Quillstar/Computer/ScriptedComputerEngine.h"
#include "TestSupport/ShellFixture.h"

namespace quillstar::test {

class ComputerBridgeFixture : public ShellFixture {
protected:
    static constexpr int kPort = 49372;
    static constexpr const char* kRelayHost = "relay.test";
    // The host here is kRelayHost, which the constructor also writes into the bundle; change both
    // together.
    static constexpr const char* kRelayURL = "wss://relay.test:16667/p/abc/api/computer/agent";
    static constexpr const char* kEditor = "org.gnome.TextEditor";
    static constexpr const char* kCalculator = "org.gnome.Calculator";
    const std::string entry = "http://127.0.0.1:" + std::to_string(kPort) + "/index.html";

    struct PageReply {
        std::string id;
        bool ok = false;
        Json result;        // with ok
        std::string error;  // without
    };

    ComputerBridgeFixture() {
        writeBundle(bundleDir, true,
                    {{"FernhillLocalTest", true}, {"QuillstarLocalTestAnyPort", true}, {"FernhillRelayHost", kRelayHost}});
        platform->bundle = std::make_shared<FolderBundle>(bundleDir.path());
        platform->install();
        // The old value is copied because setenv may invalidate the pointer getenv gave. If the
        // variable was not set, nothing is saved and the destructor unsets it again.
        if (const char* old = std::getenv("XDG_DATA_HOME")) savedDataHome_ = old;
        ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
        engine = std::make_shared<ScriptedComputerEngine>(scriptWithApps({
            {{"appId", kEditor}, {"name", "文本编辑器"}},
            {{"appId", kCalculator}, {"name", "计算器"}},
            {{"appId", "com.apple.Terminal"}, {"name", "终端"}},
            {{"appId", "cn.ostrovan.app"}, {"name", "Quillstar"}},
        }));
        makeBridge();
    }
    ~ComputerBridgeFixture() override {
        // Bridge and view go while XDG_DATA_HOME still names the test's folder, so nothing they do
        // on the way out can reach the user's own data folder.
        bridge.reset();
        view.reset();
        if (savedDataHome_) ::setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    static Json scriptWithApps(std::vector<Json> apps) { return Json{{"apps", Json(std::move(apps))}}; }
    // A catalogue of `count` applications "app.0", "app.1", ...
    static Json scriptWithAppCount(std::size_t count) {
        std::vector<Json> apps;
        // These entries carry an appId and no name. A count of 0 gives an empty catalogue.
        for (std::size_t i = 0; i < count; ++i) apps.push_back({{"appId", "app." + std::to_string(i)}});
        return scriptWithApps(std::move(apps));
    }

    std::filesystem::path dataHome() const { return dataDir.path() / "data"; }
    // Has to name the folder the bridge writes to below XDG_DATA_HOME. If the two drift apart,
    // records() comes back empty instead of failing.
    std::filesystem::path outboxFolder() const { return dataHome() / "Fernhill" / "computer-control" / "text-outbox"; }

    // A new bridge (the old one goes first) with the fixture's engine, panels, wizards and sockets.
    void makeBridge(const std::string& origin = {}, bool withPanel = true, bool withWizard = true) {
        // Dropped before the new one is built, so that two bridges do not share the engine, the
        // sockets and the data folder at once.
        bridge.reset();
        view.reset();
        NativeComputerBridge::Options options;
        options.engine = engine;
        if (withPanel) {
            // Each panel made gets a journal of its own, so panels.back() belongs to the newest
            // and the earlier ones stay readable. The lambda holds `this`, so the bridge must not
            // outlive the fixture.
            options.panelFactory = [this](ComputerPanelCallbacks callbacks) {
                panels.push_back(std::make_shared<PanelJournal>());
                return std::make_unique<RecordingComputerPanel>(panels.back(), std::move(callbacks));
            };
        }
        if (withWizard) {
            options.wizardFactory = [this](ComputerPermissionWizardCallbacks callbacks) {
                wizards.push_back(std::make_shared<WizardJournal>());
                return std::make_unique<RecordingPermissionWizard>(wizards.back(), std::move(callbacks));
            };
        }
        bridge = std::make_shared<NativeComputerBridge>(origin.empty() ? entry : origin, std::move(options));
        bridge->setRelaySocketFactory(sockets.factory());
        WebViewConfiguration configuration;
        // The handler is registered before the view is built from the configuration, and the
        // bridge learns of its view last, because each needs the other.
        configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge, SenderPolicy::anyFrame());
        view = std::make_shared<SimPlatformWebView>(configuration);
        bridge->setWebView(view);
    }

    SimComputerPermissions& permissions() { return *platform->computerPermissions; }
    static SecurityOrigin pageOrigin() { return {"http", "127.0.0.1", kPort}; }
    // The address and origin stay those of `entry` even when makeBridge was given another origin,
    // which lets a test show a bridge a page that is not its own.
    ScriptMessage fromPage(Json body) const { return {std::move(body), true, entry, pageOrigin()}; }

    // Every reply script evaluated so far, in order.
    std::vector<PageReply> replies() const {
        static const std::string head = "window.__nativeComputerResult?.(";
        std::vector<PageReply> out;
        for (const auto& s : view->scripts()) {
            if (s.rfind(head, 0) != 0) continue;
            // Cuts the head and the closing two characters ");" and puts the arguments in
            // brackets, so ("c",{"ok":true,"result":{}}); parses as the array
            // ["c",{"ok":true,"result":{}}].
            auto args = Json::parse("[" + s.substr(head.size(), s.size() - head.size() - 2) + "]");
            PageReply reply{args[0].get<std::string>(), args[1]["ok"].get<bool>(), nullptr, {}};
            if (reply.ok) reply.result = args[1]["result"];
            else reply.error = args[1]["error"].get<std::string>();
            out.push_back(std::move(reply));
        }
        return out;
    }
    std::vector<Json> eventDetails(const std::string& name) const {
        const std::string head = "window.dispatchEvent(new CustomEvent('" + name + "',{detail:";
        std::vector<Json> out;
        // The four characters dropped at the end are "}));", which close the detail object, the
        // event, the dispatch call and the statement.
        for (const auto& s : view->scripts())
            if (s.rfind(head, 0) == 0) out.push_back(Json::parse(s.substr(head.size(), s.size() - head.size() - 4)));
        return out;
    }
    std::vector<Json> stateEvents() const { return eventDetails("fernhill-computer-state"); }
    std::vector<Json> approvalEvents() const { return eventDetails("fernhill-computer-approval"); }

    // Posts a command from the page and gives its one reply (a failure when there is none or more).
    PageReply command(const std::string& operation, Json fields = Json::object(), const std::string& id = "c") {
        // These two overwrite any "id" or "operation" already in `fields`.
        fields["id"] = id;
        fields["operation"] = operation;
        // Replies are counted, not looked up by id, so the default id "c" can serve many commands
        // in one test.
        auto before = replies().size();
        // This helper does not turn the loop itself, so a reply that needs a later loop run counts
        // as missing.
        view->postMessage(NativeComputerBridge::kMessageName, fromPage(fields));
        auto after = replies();
        EXPECT_EQ(after.size(), before + 1) << operation;
        if (after.size() != before + 1) return {id, false, nullptr, "<no single reply>"};
        return after.back();
    }
    // Switches control on for `apps` and expects it to succeed.
    void enable(std::vector<std::string> apps = {kEditor}) {
        auto reply = command("enable", {{"allowedApps", apps}});
        // A fatal assertion leaves only this helper; the test goes on unless it checks for fatal
        // failures.
        ASSERT_TRUE(reply.ok) << reply.error;
    }
    Json connectFields(const std::string& account = "account-1", const std::string& device = "device-1") const {
        return {{"url", kRelayURL}, {"accountId", account}, {"deviceId", device}, {"connectToken", "token-1"}};
    }
    // Success means only that the command was accepted. The link counts as connected after
    // acknowledgeLink.
    void connect(const std::string& account = "account-1", const std::string& device = "device-1") {
        auto reply = command("connect", connectFields(account, device));
        ASSERT_TRUE(reply.ok) << reply.error;
    }
    // Runs one observation and one action on the engine, which leaves its last execution record
    // as the script says.
    void runOneAction() {
        std::string snapshot;
        // The completion writes into the local `snapshot`, so the loop has to run dry before the
        // execution below can name that id.
        spawn(engine->observe(
                  kEditor, true, false, [] { return true; }, [](const std::string&) {},
                  [](const ComputerReadDiagnostic&) {}),
              std::function<void(Outcome<Json>)>(
                  [&](Outcome<Json> o) { snapshot = (*o.value)["snapshot"].get<std::string>(); }));
        loop.runUntilIdle();
        spawn(engine->execute({{"snapshotId", snapshot}}, std::nullopt, std::nullopt, 1e9, [] {},
                              {[] { return true; }, [](const Json&) {}, [](ComputerPoint) {}}));
        loop.runUntilIdle();
    }
    // Opens the last socket and lets the box acknowledge it.
    void acknowledgeLink(const std::string& account = "account-1", const std::string& device = "device-1") {
        // Needs an earlier connect, which makes the socket. The account and device must be those
        // given to connect; the defaults agree.
        auto& box = sockets.last();
        box.open();
        box.deliver(Json{{"v", 1},
                         {"kind", "hello_ack"},
                         {"computerId", bridge->computerId()},
                         {"accountId", account},
                         {"deviceId", device}});
        loop.runUntilIdle();
        ASSERT_TRUE(bridge->isConnected());
    }

    // The records in the outbox folder (of every account), decoded.
    std::vector<ComputerLogRecord> records() const {
        std::vector<ComputerLogRecord> out;
        std::error_code ec;
        // With the error code, a missing folder reads as empty instead of throwing. Directory
        // order is unspecified, so records do not come back in the order they were written.
        for (const auto& e : std::filesystem::directory_iterator(outboxFolder(), ec)) {
            if (e.path().extension() != ".json") continue;
            auto decoded = ComputerLogRecord::decode(readFile(e.path()));
            // A file that does not decode is left out without a failure, so the result can be
            // shorter than the folder's listing.
            if (decoded) out.push_back(*decoded);
        }
        return out;
    }
    std::vector<ComputerLogRecord> recordsWithStatus(const std::string& status) const {
        std::vector<ComputerLogRecord> out;
        for (auto& r : records())
            if (r.status == status) out.push_back(r);
        return out;
    }

    // Declared ahead of the engine, sockets and bridge, so the folder is destroyed after them.
    TempDir dataDir;
    std::shared_ptr<ScriptedComputerEngine> engine;
    ScriptedRelaySockets sockets;
    std::vector<std::shared_ptr<PanelJournal>> panels;
    std::vector<std::shared_ptr<WizardJournal>> wizards;
    std::shared_ptr<NativeComputerBridge> bridge;
    std::shared_ptr<SimPlatformWebView> view;

private:
    std::optional<std::string> savedDataHome_;
};

using Access = NativeComputerBridgeTestAccess;

}  // namespace quillstar::test
