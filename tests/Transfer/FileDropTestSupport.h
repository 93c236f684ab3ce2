#pragma once
// A page on the simulated platform with the file-drop bridge installed on its drop view, a
// paste-file store in a folder of the test's own (its own clock and system calls), source files
// in another folder, the page's events read back from the scripts the view evaluated, and a
// loopback server that serves the staged files when a test fetches a descriptor's URL.
//
//   FileDropFixture: enable(1); auto ok = dropFiles({source("a.txt", "A")}); settle();
//   events(kDropEvent)[0].detail["files"] ...

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sim/SimDropPasteboard.h"
#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Quillstar/Transfer/FileDropWebView.h"
#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Quillstar/Transfer/NativeFileDropRules.h"
#include "Support/Json.h"
#include "Support/Logger.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/CurlRunner.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WeakMessageHandler.h"

namespace quillstar::test::drop {

namespace fs = std::filesystem;
namespace rules = NativeFileDropRules;
using Ops = NativeFileByteCopy::FileOperations;

inline constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";
inline constexpr const char* kEventPrefix = "window.dispatchEvent(new CustomEvent(";
inline constexpr const char* kEventDetail = ",{detail:";
inline constexpr const char* kEventSuffix = "}));";
inline constexpr const char* kHandshakePrefix = "!!(window.__fernhillFileDrop && window.__fernhillFileDrop.begin(";

using SystemTime = std::chrono::system_clock::time_point;

// 2027-01-15 12:00:00 UTC.
inline SystemTime storeEpoch() { return SystemTime(std::chrono::seconds(1'800'014'400)); }

// One page event the bridge evaluated.
struct PageEvent {
    std::string name;
    Json detail;
};

inline std::ostream& operator<<(std::ostream& out, const PageEvent& event) {
    return out << event.name << json::compact(event.detail);
}

// One handshake the bridge evaluated.
struct Handshake {
    std::string batchId;
    std::int64_t generation = 0;
};

// The events among `scripts`, in order.
inline std::vector<PageEvent> pageEvents(const std::vector<std::string>& scripts) {
    std::vector<PageEvent> out;
    for (std::string_view rest : scripts) {
        if (!rest.starts_with(kEventPrefix) || !rest.ends_with(kEventSuffix)) continue;
        rest.remove_prefix(std::string_view(kEventPrefix).size());
        rest.remove_suffix(std::string_view(kEventSuffix).size());
        const auto at = rest.find(kEventDetail);
        if (at == std::string_view::npos) continue;
        auto name = json::parse(rest.substr(0, at));
        auto detail = json::parse(rest.substr(at + std::string_view(kEventDetail).size()));
        if (!name || !name->is_string() || !detail) continue;
        out.push_back({name->get<std::string>(), *detail});
    }
    return out;
}

inline std::vector<Handshake> handshakes(const std::vector<std::string>& scripts) {
    std::vector<Handshake> out;
    for (std::string_view rest : scripts) {
        if (!rest.starts_with(kHandshakePrefix) || !rest.ends_with("))")) continue;
        rest.remove_prefix(std::string_view(kHandshakePrefix).size());
        rest.remove_suffix(2);
        const auto comma = rest.rfind(',');
        if (comma == std::string_view::npos) continue;
        auto id = json::parse(rest.substr(0, comma));
        auto generation = json::parse(rest.substr(comma + 1));
        if (!id || !id->is_string() || !generation || !generation->is_number_integer()) continue;
        out.push_back({id->get<std::string>(), generation->get<std::int64_t>()});
    }
    return out;
}

// The drop bridge's and drop view's log lines, in order.
inline std::vector<std::string> fileDropLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.category == NativeFileDropBridge::kLogCategory) out.push_back(line.message);
    return out;
}

// Where a message comes from.
struct Sender {
    bool mainFrame = true;
    std::string scheme = "http";
    std::string host = "127.0.0.1";
    int port = 49372;
    std::string frameURL = kEntryURL;
};

// ---- message bodies ----
inline Json setEnabledBody(std::int64_t generation, bool enabled = true) {
    return {{"action", "setEnabled"}, {"generation", generation}, {"enabled", enabled}};
}
inline Json releaseBody(const std::string& batchId, std::vector<std::string> urls) {
    return {{"action", "release"}, {"batchId", batchId}, {"urls", urls}};
}
inline Json cancelBody(const std::string& batchId) { return {{"action", "cancel"}, {"batchId", batchId}}; }

// ---- drags ----
inline DragSourceActions actions(bool copy, bool generic = false, bool move = false, bool link = false) {
    DragSourceActions out;
    out.copy = copy;
    out.generic = generic;
    out.move = move;
    out.link = link;
    return out;
}

// How a fixture's store is made.
struct StoreSetup {
    bool privateBase = true;  // false: the user has no private temporary folder
    NativeFileByteCopy::FileOperations fileOperations = NativeFileByteCopy::FileOperations::system();
};

class FileDropFixture : public ::testing::Test {
protected:
    FileDropFixture() : platform(bundleDir.path()) {
        loop.realTimeLimit = std::chrono::seconds(30);
        build();
    }

    ~FileDropFixture() override {
        dismantle();
        loop.runUntilIdle();
    }

    // (Re)makes the store, the view and an installed bridge; nothing of an earlier page stays.
    void build(const StoreSetup& setup = StoreSetup()) {
        dismantle();
        NativePasteFileStore::Options options;
        if (setup.privateBase) options.temporaryDirectory = storeBase.path();
        auto c = clock;
        options.clock = [c] { return *c; };
        options.typeRegistry = platform.typeRegistry;
        options.fileOperations = setup.fileOperations;
        store = std::make_unique<NativePasteFileStore>(std::move(options));

        bridge = std::make_shared<NativeFileDropBridge>(kEntryURL, *store);
        WebViewConfiguration configuration;
        // Every sender reaches the bridge: its own checks are under test.
        configuration.addScriptMessageHandler(NativeFileDropBridge::kMessageName,
                                              std::make_shared<WeakMessageHandler>(bridge), SenderPolicy::anyFrame());
        view = std::make_shared<SimPlatformWebView>(configuration);
        view->setURL(kEntryURL);
        view->setEvaluationResult(ScriptResult::success(true));
        dropView = std::make_shared<FileDropWebView>(view);
        bridge->install(dropView);
    }

    // Bridge first (its tear-down ends the store's batches), then the view, the server and the store.
    void dismantle() {
        bridge.reset();
        dropView.reset();
        view.reset();
        server.reset();
        baseURL.clear();
        store.reset();
    }

    // ---- the page ----
    // Posts a "nativeFileDrop" message from `sender`; false when the handler was not called.
    bool post(Json body, const Sender& sender = {}) {
        ScriptMessage message;
        message.body = std::move(body);
        message.isMainFrame = sender.mainFrame;
        message.frameURL = sender.frameURL;
        message.origin = {sender.scheme, sender.host, sender.port};
        return view->postMessage(NativeFileDropBridge::kMessageName, message);
    }
    void enable(std::int64_t generation = 1) { post(setEnabledBody(generation)); }

    std::vector<PageEvent> events() const { return pageEvents(view->scripts()); }
    std::vector<PageEvent> events(std::string_view name) const {
        std::vector<PageEvent> out;
        for (auto& event : events())
            if (event.name == name) out.push_back(event);
        return out;
    }
    std::vector<Handshake> handshakes() const { return drop::handshakes(view->scripts()); }
    // The batch of the latest handshake.
    std::string lastBatchId() const {
        auto all = handshakes();
        return all.empty() ? std::string() : all.back().batchId;
    }

    // ---- drags (played on the view as the platform plays them) ----
    // Enters, moves once and drops; whether the drop was taken.
    bool dropPasteboard(const std::shared_ptr<const DropPasteboard>& pasteboard,
                        DragSourceActions sourceActions = copyAction()) {
        auto drag = SimDrag::of(pasteboard, sourceActions);
        view->dragEnter(drag);
        view->dragMove(drag);
        return view->drop(drag);
    }
    bool dropFiles(const std::vector<std::filesystem::path>& files) {
        return dropPasteboard(SimDropPasteboardBuilder().files(files).build());
    }
    // Runs what the drop started (real copies included) until nothing is left to run.
    void settle() { loop.runUntilIdle(); }
    // Drops `files`, lets the staging finish and gives the batch's id (empty when none was made).
    std::string dropAndSettle(const std::vector<std::filesystem::path>& files) {
        const auto before = handshakes().size();
        dropFiles(files);
        settle();
        return handshakes().size() > before ? lastBatchId() : std::string();
    }
    // The drop event of `batchId`, once sent.
    std::optional<PageEvent> dropEvent(const std::string& batchId) const {
        for (auto& event : events(NativeFileDropBridge::kDropEvent))
            if (event.detail.value("batchId", "") == batchId) return event;
        return std::nullopt;
    }

    // ---- files ----
    std::filesystem::path source(const std::string& name, const std::string& content) {
        return sources.write(name, content);
    }
    std::filesystem::path batchFolder(const std::string& batchId) const {
        return store->directory() / ("drop-" + batchId);
    }
    static bool exists(const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    }

    // ---- serving ----
    // Starts the loopback server on a free port with the store's lookup; its base URL.
    std::string serve() {
        if (!baseURL.empty()) return baseURL;
        www.write("index.html", "<html>page</html>");
        server = std::make_unique<LocalWebServer>(
            20, 500'000'000, platform.defaults,
            PropertyValue::Dictionary{{"CFBundleVersion", "1"},
                                      {"FernhillLocalTest", true},
                                      {LocalWebServer::kAnyPortForTestingKey, true}},
            www.path(), Logger("cn.ostrovan.app", "LocalWebServer"));
        NativePasteFileStore* s = store.get();
        server->setPasteLookup([s](const std::string& path) { return s->lookup(path); });
        std::optional<Outcome<std::string>> outcome;
        spawn<std::string>(server->start(), [&](Outcome<std::string> o) { outcome = std::move(o); });
        loop.runUntil([&] { return outcome.has_value(); });
        if (!outcome || !outcome->ok() || !outcome->value) {
            ADD_FAILURE() << "the loopback server did not start";
            return {};
        }
        const std::string head = "http://127.0.0.1:";
        const auto port = std::atoi(outcome->value->c_str() + head.size());
        baseURL = head + std::to_string(port);
        return baseURL;
    }
    // GETs a descriptor's URL with curl; the body, or none when the request failed.
    std::optional<std::string> fetch(const std::string& url) {
        auto result = runCurl({"-f", serve() + url});
        if (result.exitCode != 0) return std::nullopt;
        return result.out;
    }

    ManualLoop loop;
    TempDir bundleDir;
    SimPlatform platform;
    TempDir storeBase;
    TempDir sources;
    TempDir www;
    std::shared_ptr<SystemTime> clock = std::make_shared<SystemTime>(storeEpoch());
    std::unique_ptr<NativePasteFileStore> store;
    std::unique_ptr<LocalWebServer> server;
    std::string baseURL;
    std::shared_ptr<NativeFileDropBridge> bridge;
    std::shared_ptr<SimPlatformWebView> view;
    std::shared_ptr<FileDropWebView> dropView;
};

}  // namespace quillstar::test::drop

// ---- what a drop event delivered (staging and permission tests) ----
namespace quillstar::test::drop {

struct DeliveredBatch {
    std::string batchId;
    std::vector<std::string> names;     // in the event's order
    std::vector<std::string> contents;  // the bytes of each staged copy, as the store serves them
    std::vector<std::string> errors;
};

inline DeliveredBatch deliveredBatch(const PageEvent& dropEvent, const NativePasteFileStore& store) {
    DeliveredBatch out;
    out.batchId = dropEvent.detail.value("batchId", "");
    for (const auto& file : dropEvent.detail.value("files", Json::array())) {
        out.names.push_back(file.value("name", ""));
        auto staged = store.lookup(file.value("url", ""));
        out.contents.push_back(staged ? readFile(*staged) : "<not served>");
    }
    for (const auto& error : dropEvent.detail.value("errors", Json::array())) out.errors.push_back(error.get<std::string>());
    return out;
}

}  // namespace quillstar::test::drop
