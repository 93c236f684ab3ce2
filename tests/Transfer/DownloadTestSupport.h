#pragma once
// A page with the download bridge on the simulated platform and the virtual-time loop, the real
// HTTP client and its own download engine, nginx as the server, and the saved-location index in
// a folder of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Quillstar/Transfer/NativeDownloadService.h"
#include "Support/ManualLoop.h"
#include "Support/Net/HttpClient.h"
#include "TestSupport/HttpPeers.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

inline constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";
inline constexpr const char* kScriptPrefix = "window.__nativeDownload__ && window.__nativeDownload__.";
inline constexpr const char* kScriptApply = ".apply(window.__nativeDownload__, ";

// One evaluated `window.__nativeDownload__` call.
struct PageCall {
    std::string method;
    Json arguments;
};

inline std::ostream& operator<<(std::ostream& out, const PageCall& call) {
    return out << call.method << json::compact(call.arguments);
}

// Where a message comes from.
struct Sender {
    bool mainFrame = true;
    std::string scheme = "http";
    std::string host = "127.0.0.1";
    int port = 49372;
};

class DownloadFixture : public ::testing::Test {
protected:
    struct Page {
        std::shared_ptr<SimPlatformWebView> view;
        std::shared_ptr<NativeDownloadBridge> bridge;
    };

    DownloadFixture() {
        loop.realTimeLimit = std::chrono::seconds(30);
        // The relay host of this deployment is this machine.
        writeBundle(bundleDir, false, {{"FernhillRelayHost", "localhost"}});
        platform = std::make_unique<SimPlatform>(bundleDir.path());
        saved = std::make_unique<MacSavedDownloads>(indexDir.path() / "saved-downloads.plist");
        client = std::make_unique<net::HttpClient>(net::TlsTrust(nginx.caFile().string()));
        service = std::make_unique<NativeDownloadService>(*client);
        page = openPage();
    }

    ~DownloadFixture() override {
        page = {};
        service.reset();
        client.reset();
        loop.runUntilIdle();
    }

    Page openPage(const std::string& entryURL = kEntryURL) {
        Page made;
        made.bridge = std::make_shared<NativeDownloadBridge>(entryURL, *service);
        made.bridge->setSavedDownloads(saved.get());
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeDownloadBridge::kMessageName, made.bridge, SenderPolicy::anyFrame());
        // Made here rather than by the platform's factory, which would keep it (and so its
        // handlers) alive: a test lets a page go.
        made.view = std::make_shared<SimPlatformWebView>(configuration);
        made.bridge->setWebView(made.view);
        return made;
    }

    void startNginx() { ASSERT_EQ(nginx.start(), ""); }

    // Posts a "nativeDownload" message from `sender` and lets its page calls run.
    void post(Page& target, Json body, const Sender& sender = {}) {
        ScriptMessage message;
        message.body = std::move(body);
        message.isMainFrame = sender.mainFrame;
        message.frameURL = sender.scheme + "://" + sender.host + ":" + std::to_string(sender.port) + "/";
        message.origin = {sender.scheme, sender.host, sender.port};
        ASSERT_TRUE(target.view->postMessage(NativeDownloadBridge::kMessageName, message));
        loop.runUntilIdle();
    }
    void post(Json body, const Sender& sender = {}) { post(page, std::move(body), sender); }

    static Json downloadBody(const std::string& key, const std::string& url, Json extra = Json::object()) {
        Json body = {{"action", "download"}, {"key", key}, {"url", url}};
        for (auto& [name, value] : extra.items()) body[name] = value;
        return body;
    }

    // Every page call of `target` so far, in order.
    static std::vector<PageCall> calls(const Page& target) {
        std::vector<PageCall> out;
        for (const auto& script : target.view->scripts()) {
            std::string_view rest = script;
            if (!rest.starts_with(kScriptPrefix)) continue;
            rest.remove_prefix(std::string_view(kScriptPrefix).size());
            const auto apply = rest.find(kScriptApply);
            if (apply == std::string_view::npos || !rest.ends_with(")")) continue;
            auto arguments = json::parse(rest.substr(apply + std::string_view(kScriptApply).size(),
                                                     rest.size() - apply - std::string_view(kScriptApply).size() - 1));
            out.push_back({std::string(rest.substr(0, apply)), arguments.value_or(Json())});
        }
        return out;
    }
    std::vector<PageCall> calls() const { return calls(page); }

    static std::vector<PageCall> callsFor(const Page& target, const std::string& key) {
        std::vector<PageCall> out;
        for (auto& call : calls(target))
            if (call.arguments.is_array() && !call.arguments.empty() && call.arguments[0] == key) out.push_back(call);
        return out;
    }

    // The "resolve", "reject" or "cancel" of `key`, once it came (real transfers included).
    static std::optional<PageCall> endOf(const Page& target, const std::string& key) {
        for (auto& call : callsFor(target, key))
            if (call.method == "resolve" || call.method == "reject" || call.method == "cancel") return call;
        return std::nullopt;
    }
    std::optional<PageCall> waitForEnd(const Page& target, const std::string& key) {
        loop.runUntil([&] { return endOf(target, key).has_value(); });
        loop.runUntilIdle();
        return endOf(target, key);
    }

    // Posts a download, chooses `destination` in its save panel and waits for its end.
    std::optional<PageCall> download(Page& target, const Json& body, const std::filesystem::path& destination) {
        post(target, body);
        EXPECT_EQ(platform->panels->openSavePanelCount(), 1u);
        if (platform->panels->openSavePanelCount() == 0) return std::nullopt;
        platform->panels->answerSave(destination);
        return waitForEnd(target, body.value("key", ""));
    }

    // Whether the index answers that `downloadID` names a file that is there.
    bool remembered(const std::string& downloadID) {
        std::optional<bool> exists;
        saved->lookup(downloadID, false, [&](MacSavedDownloads::LookupResult result) { exists = result.exists; });
        loop.runUntil([&] { return exists.has_value(); });
        return exists.value_or(false);
    }

    // The names in `folder`, hidden ones included.
    static std::vector<std::string> namesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    ManualLoop loop;
    TempDir bundleDir;
    std::unique_ptr<SimPlatform> platform;
    TempDir indexDir;
    TempDir files;
    std::unique_ptr<MacSavedDownloads> saved;
    NginxPeer nginx;
    std::unique_ptr<net::HttpClient> client;
    std::unique_ptr<NativeDownloadService> service;
    Page page;
};

}  // namespace quillstar::test
