#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "PageWebViewFixture.h"
#include "Quillstar/Account/NativeAccountBridge.h"
#include "Quillstar/Account/NativeAuthBridge.h"
#include "Quillstar/Account/SaltgroveRuntime.h"
#include "Quillstar/Page/WebConsoleBridge.h"
#include "Platform/Sim/SimDropPasteboard.h"
#include "Quillstar/Transfer/FileDropWebView.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Quillstar/Transfer/NativeFileBridge.h"
#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Quillstar/Transfer/NativeSaveTextBridge.h"
#include "Quillstar/Transfer/NativeWorkflowConfigPicker.h"
#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Quillstar/Printer/PrinterLanLogout.h"
#include "Support/Logger.h"
#include "Support/NotificationCenter.h"

using namespace quillstar;

namespace {

class WebViewAssembly : public test::PageWebViewFixture {};

// A session command that runs until the test answers it.
struct HeldCommand {
    std::optional<Resolver<Json>> resolver;
    int started = 0;
};

Task<Json> waitForAnswer(std::shared_ptr<HeldCommand> held) {
    ++held->started;
    // Named: g++ 12 destroys a temporary awaiter's captures twice.
    auto answer = suspendUntil<Json>([held](Resolver<Json> r) { held->resolver = std::move(r); });
    Json result = co_await std::move(answer);
    co_return result;
}

// The printer bridge of the assembled view, with a page signed in as "u-1" and every session
// command held open.
class PrinterAssembly : public WebViewAssembly {
protected:
    PrinterAssembly() { prepare(); }

    void prepare() {
        sim->setURL(entry);
        sim->setEvaluationResult(ScriptResult::success(Json::array({"u-1", "tok"})));
        held = std::make_shared<HeldCommand>();
        bridge()->setPerform([slot = held](std::string, std::string, Json, std::string,
                                           std::shared_ptr<NativePrinterLanBridge::Session>) {
            return waitForAnswer(slot);
        });
    }
    const std::shared_ptr<NativePrinterLanBridge>& bridge() { return webView->printerLanBridge(); }

    // The answer's array is spread into the page's call.
    static constexpr const char* kReplyHead = "window.__fernhillPrinterLan?.reply(...";
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        for (const auto& s : sim->scripts())
            if (s.starts_with(kReplyHead)) out.push_back(s);
        return out;
    }
    // Opens a session on 192.168.1.20; its id.
    std::string open(const std::string& id) {
        EXPECT_TRUE(sim->postMessage(
            "printerLan", fromPage({{"id", id}, {"action", "open"}, {"accountUuid", "u-1"}, {"host", "192.168.1.20"}})));
        loop.runUntilIdle();
        const auto all = replies();
        if (all.empty()) return {};
        const std::string& last = all.back();
        const std::string head = kReplyHead;
        Json answer = Json::parse(last.substr(head.size(), last.size() - head.size() - 2));
        EXPECT_EQ(answer.at(0), id);
        EXPECT_EQ(answer.at(1), true) << last;
        return answer.at(2).value("sessionId", "");
    }
    // Two sessions and a command running on the first; the access-code memory is set.
    void openTwoAndHoldOne() {
        first = open("o1");
        second = open("o2");
        ASSERT_EQ(bridge()->sessions().size(), 2u);
        bridge()->setVerifiedCredentialIdentity("verified");
        ASSERT_TRUE(sim->postMessage(
            "printerLan", fromPage({{"id", "c1"}, {"action", "md5"}, {"accountUuid", "u-1"}, {"sessionId", first}})));
        loop.runUntilIdle();
        ASSERT_EQ(held->started, 1);
        ASSERT_EQ(bridge()->pendingRequests(), std::set<std::string>{"c1"});
    }

    std::shared_ptr<HeldCommand> held;
    std::string first, second;
};

}  // namespace

TEST_F(WebViewAssembly, RegistrationTableKeepsTheFixedOrderWithOnlyBuiltBridgesRegistered) {
    const std::vector<std::pair<std::string, bool>> expected{
        {"nativeFileDrop", false},   {"consoleBridge", false},       {"nativeAuth", false},
        {"nativeFile", false},       {"nativeDownload", false},      {"saltgroveRuntime", true},
        {"nativeSavedDownload", true}, {"nativeWorkflowConfigPicker", true}, {"printerLan", false},
        {"nativeSaveText", false},   {"nativeAccount", false},       {"nativeMeeting", false},
        {"nativeNotification", false}, {"nativeUpdate", false},      {"nativeComputer", false},
    };
    const auto& table = WebView::registrationTable();
    ASSERT_EQ(table.size(), expected.size());
    std::vector<std::string> built;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].first) << i;
        EXPECT_EQ(table[i].withReply, expected[i].second) << table[i].name;
        if (table[i].built) built.push_back(table[i].name);
    }
    EXPECT_EQ(built, (std::vector<std::string>{"nativeFileDrop", "consoleBridge", "nativeAuth", "nativeFile",
                                                "nativeDownload", "saltgroveRuntime", "nativeSavedDownload",
                                                "nativeWorkflowConfigPicker", "printerLan", "nativeSaveText",
                                                "nativeAccount", "nativeComputer"}));

    // The configuration holds exactly the built rows, in table order, with their reply kind.
    const auto& handlers = sim->configuration().handlers;
    ASSERT_EQ(handlers.size(), 12u);
    std::vector<std::string> names;
    for (const auto& h : handlers) names.push_back(h.name);
    EXPECT_EQ(names, built);
    const ScriptMessage subframe{Json::object(), false, entry, pageOrigin()};
    SecurityOrigin otherOrigin = pageOrigin();
    otherOrigin.port += 1;
    const ScriptMessage otherMainFrame{Json::object(), true, entry, otherOrigin};

    // The drop bridge first: the page's main frame only, no reply; the coordinator keeps it.
    ASSERT_TRUE(webView->fileDropBridge());
    EXPECT_EQ(handlers[0].handler, std::shared_ptr<ScriptMessageHandler>(webView->fileDropBridge()));
    EXPECT_FALSE(handlers[0].replyHandler);
    EXPECT_EQ(coordinator().fileDropBridge(), webView->fileDropBridge());
    EXPECT_TRUE(sim->hasHandler("nativeFileDrop"));

    EXPECT_TRUE(handlers[1].handler);
    EXPECT_FALSE(handlers[1].replyHandler);
    EXPECT_FALSE(handlers[1].senders.mainFrameOnly) << "console lines come from every frame";
    for (std::size_t i : {0u, 2u, 8u, 10u, 11u}) {
        SCOPED_TRACE(handlers[i].name);
        EXPECT_TRUE(handlers[i].handler);
        EXPECT_FALSE(handlers[i].replyHandler) << "these bridges answer through their own scripts";
        EXPECT_TRUE(handlers[i].senders.accepts(fromPage(Json::object())));
        EXPECT_FALSE(handlers[i].senders.accepts(subframe));
        EXPECT_FALSE(handlers[i].senders.accepts(otherMainFrame));
    }
    EXPECT_EQ(handlers[2].handler, std::shared_ptr<ScriptMessageHandler>(webView->authBridge()));
    EXPECT_EQ(handlers[5].name, "saltgroveRuntime");
    EXPECT_FALSE(handlers[5].handler);
    EXPECT_EQ(handlers[5].replyHandler, std::shared_ptr<ScriptMessageHandlerWithReply>(webView->saltgroveRuntime()));
    EXPECT_TRUE(handlers[5].senders.accepts(fromPage(Json::object())));
    EXPECT_FALSE(handlers[5].senders.accepts(subframe));
    EXPECT_EQ(handlers[5].senders.refusalText, "仅 Fernhill 主页面可打开 Saltgrove 工作台");
    EXPECT_EQ(handlers[10].handler, std::shared_ptr<ScriptMessageHandler>(webView->accountBridge()));

    // The printer bridge: one object, kept by the coordinator too.
    ASSERT_TRUE(webView->printerLanBridge());
    EXPECT_EQ(handlers[8].handler, std::shared_ptr<ScriptMessageHandler>(webView->printerLanBridge()));
    EXPECT_EQ(coordinator().printerLanBridge(), webView->printerLanBridge());

    // The transfer bridges hear every frame and answer refused senders themselves; one object
    // answers both download messages.
    EXPECT_EQ(handlers[3].handler, std::shared_ptr<ScriptMessageHandler>(webView->fileBridge()));
    EXPECT_EQ(handlers[4].handler, std::shared_ptr<ScriptMessageHandler>(webView->downloadBridge()));
    EXPECT_EQ(handlers[6].replyHandler, std::shared_ptr<ScriptMessageHandlerWithReply>(webView->downloadBridge()));
    EXPECT_EQ(handlers[7].replyHandler, std::shared_ptr<ScriptMessageHandlerWithReply>(webView->workflowPicker()));
    for (std::size_t i : {3u, 4u, 6u, 7u}) {
        SCOPED_TRACE(handlers[i].name);
        EXPECT_TRUE(handlers[i].senders.accepts(subframe));
        EXPECT_TRUE(handlers[i].senders.accepts(otherMainFrame));
    }
    // Text export: the main frame of any origin.
    EXPECT_EQ(handlers[9].handler, std::shared_ptr<ScriptMessageHandler>(webView->saveTextBridge()));
    EXPECT_TRUE(handlers[9].senders.accepts(otherMainFrame));
    EXPECT_FALSE(handlers[9].senders.accepts(subframe));
}

TEST_F(WebViewAssembly, FiveUserScriptsAtDocumentStartInTheirOrder) {
    const auto& scripts = sim->configuration().userScripts;
    ASSERT_EQ(scripts.size(), 5u);
    EXPECT_EQ(scripts[0], (UserScript{"window.__FERNHILL_NATIVE_FILE_DROP__ = true;", UserScript::Frames::MainOnly}));
    EXPECT_EQ(scripts[1].frames, UserScript::Frames::All);
    EXPECT_EQ(scripts[1].source, makeConsoleForwardingScript());
    EXPECT_EQ(scripts[2], (UserScript{"window.__FERNHILL_APP_VERSION__ = [\"1.2.3\"][0];", UserScript::Frames::MainOnly}));
    EXPECT_EQ(scripts[3].frames, UserScript::Frames::All);
    EXPECT_EQ(scripts[3].source,
              "document.addEventListener('keydown', function (event) {\n"
              "  if (!event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.key !== '[') return;\n"
              "  event.preventDefault();\n"
              "  event.stopImmediatePropagation();\n"
              "  try {\n"
              "    const host = window.top || window;\n"
              "    if (host.__nativeBack__) host.__nativeBack__();\n"
              "  } catch (_) {}\n"
              "}, true);");
    EXPECT_EQ(scripts[4], (UserScript{"window.__FERNHILL_MEETING_CAPTURE__ = true;", UserScript::Frames::MainOnly}));

    const std::string& console = scripts[1].source;
    for (const char* fragment : {
             "(function () {\n  function stringify(value) {\n    if (value instanceof Error) { return value.name + ': ' + value.message; }",
             "      window.webkit.messageHandlers.consoleBridge.postMessage({\n        level: level,\n"
             "        text: Array.prototype.map.call(args, stringify).join(' ')\n      });\n"
             "    } catch (e) { /* 桥接不可用时静默，绝不能因为日志把业务打断 */ }\n  }\n"
             "  ['warn', 'error'].forEach(function (level) {\n",
             "post('error', ['[未捕获异常] ' + e.message + ' @ ' + e.filename + ':' + e.lineno]);",
             "var reason = e.reason && e.reason.message ? e.reason.message : String(e.reason);\n"
             "    post('error', ['[未处理的 Promise 拒绝] ' + reason]);\n  });\n})();",
         })
        EXPECT_NE(console.find(fragment), std::string::npos) << fragment;
    EXPECT_EQ(console.substr(console.size() - 5), "})();");
}

TEST(WebViewScripts, VersionArrivesAsAJsonArrayElement) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "[\"\"]"},
        {"", "[\"\"]"},
        {"2.0.1", "[\"2.0.1\"]"},
        {"1\"];alert(1);//", "[\"1\\\"];alert(1);//\"]"},
        {"a\\b\nc", "[\"a\\\\b\\nc\"]"},
        {"x\u2028y", "[\"x\\u2028y\"]"},
        {"版本", "[\"版本\"]"},
    };
    for (const auto& [version, array] : cases)
        EXPECT_EQ(WebView::versionScript(version), "window.__FERNHILL_APP_VERSION__ = " + array + "[0];")
            << version.value_or("(none)");
}

TEST_F(WebViewAssembly, FirstLoadAfterEverythingIsLinked) {
    EXPECT_TRUE(sim->configuration().autoplayWithoutGesture);
    ASSERT_EQ(sim->loads().size(), 1u);
    EXPECT_EQ(sim->loads()[0].url, entry);
    EXPECT_EQ(sim->loads()[0].timeoutSeconds, 60);
    EXPECT_EQ(sim->delegate(), &coordinator());
    EXPECT_TRUE(sim->windowBackgroundUnderPage());

    ASSERT_TRUE(sim->hasOverlayButton());
    EXPECT_TRUE(sim->overlayButtonHidden());
    EXPECT_EQ(sim->overlayButton().title, "返回对话");
    EXPECT_EQ(sim->overlayButton().tooltip, "关闭当前链接页面并返回对话");
    EXPECT_EQ(sim->overlayButton().leadingInset, 12);
    EXPECT_EQ(sim->overlayButton().topInset, 12);
    EXPECT_TRUE(sim->overlayButton().large);
}

TEST_F(WebViewAssembly, MissingOrNonTextVersionGivesTheEmptyText) {
    test::TempDir other;
    test::writeBundle(other, true, {{"CFBundleShortVersionString", PropertyValue(std::int64_t{7})}});
    platform->bundle = std::make_shared<FolderBundle>(other.path());
    platform->install();
    build();
    EXPECT_EQ(sim->configuration().userScripts.at(2).source, "window.__FERNHILL_APP_VERSION__ = [\"\"][0];");
}

TEST_F(WebViewAssembly, DismantleLeavesTheViewAndARetryBuildsANewSetOfBridges) {
    auto first = sim;
    auto firstBridge = first->configuration().handlers.at(0).handler;
    webView->dismantle();
    EXPECT_EQ(first->delegate(), nullptr);
    EXPECT_FALSE(webView->view());

    build();
    ASSERT_NE(sim, first);
    EXPECT_NE(sim->configuration().handlers.at(0).handler, firstBridge);
    EXPECT_EQ(sim->loads().size(), 1u);
    EXPECT_EQ(coordinator().reloadAttempts(), 0);
}

// The sign-in bridge hears the page only while it knows the view, so a sign-out from the page
// reaching the printer notice with the view as sender shows the link.
TEST_F(WebViewAssembly, SignInBridgeIsLinkedToTheViewAndGoesWithIt) {
    std::vector<const void*> senders;
    Connection observer = NotificationCenter::defaultCenter().addObserver(
        printerLanLogoutNotification(), nullptr, [&](const Notification& n) { senders.push_back(n.object); });
    sim->setURL(entry);
    EXPECT_TRUE(sim->postMessage("nativeAuth", fromPage({{"action", "signOut"}})));
    EXPECT_EQ(senders, (std::vector<const void*>{sim.get()}));
    EXPECT_TRUE(platform->defaults->boolean(LogtoAuthService::kForceReauthKey));

    webView->dismantle();
    EXPECT_FALSE(webView->authBridge());
}

// The account bridge answers only through the view it was given; the bundle names no service,
// so a request is answered at once.
TEST_F(WebViewAssembly, AccountBridgeIsLinkedToTheViewAndGoesWithIt) {
    sim->setURL(entry);
    EXPECT_TRUE(sim->postMessage("nativeAccount", fromPage({{"id", "a1"},
                                                           {"service", "token"},
                                                           {"path", "/api/user/self"},
                                                           {"method", "GET"},
                                                           {"token", "t"},
                                                           {"userId", "1"}})));
    EXPECT_EQ(sim->scripts(),
              (std::vector<std::string>{"window.__nativeAccount__ && window.__nativeAccount__.reject.apply("
                                        "window.__nativeAccount__, [\"a1\",\"账号接口地址无效\"])"}));
    webView->dismantle();
    EXPECT_FALSE(webView->accountBridge());
}

TEST_F(WebViewAssembly, TransferBridgesAnswerInTheViewAndGoWithIt) {
    sim->setURL(entry);
    ScriptMessage subframe = fromPage({{"action", "download"}, {"key", "k"}, {"url", "https://example.com/a"}});
    subframe.isMainFrame = false;
    EXPECT_TRUE(sim->postMessage("nativeDownload", subframe));
    subframe.body = {{"action", "preview"}, {"url", "https://example.com/a.png"}};
    EXPECT_TRUE(sim->postMessage("nativeFile", subframe));
    EXPECT_TRUE(sim->postMessage("nativeSaveText", fromPage({{"id", "e1"}, {"name", "CON.csv"}, {"content", "x"}})));
    loop.runUntilIdle();
    std::vector<std::string> scripts = sim->scripts();
    auto has = [&](const std::string& fragment) {
        for (const auto& s : scripts)
            if (s.find(fragment) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("window.__nativeDownload__.reject.apply(window.__nativeDownload__, [\"\",\"下载失败：请求来源无效\"])"));
    EXPECT_EQ(toasts(), std::vector<std::string>{"文件操作失败：地址无效"});
    EXPECT_TRUE(has("导出文件名或内容无效"));

    webView->dismantle();
    EXPECT_FALSE(webView->fileBridge());
    EXPECT_FALSE(webView->downloadBridge());
    EXPECT_FALSE(webView->workflowPicker());
    EXPECT_FALSE(webView->saveTextBridge());
}

TEST_F(WebViewAssembly, MessagesFromOtherSendersNeverReachARefusingHandler) {
    // The platform filters by the policy a handler was registered with.
    SenderPolicy pageOnly = SenderPolicy::mainFrameOf(pageOrigin());
    ScriptMessage page = fromPage({{"x", 1}});
    ScriptMessage subframe = page;
    subframe.isMainFrame = false;
    ScriptMessage otherPort = page;
    otherPort.origin.port = 8080;
    ScriptMessage otherScheme = page;
    otherScheme.origin.scheme = "https";
    ScriptMessage otherHost = page;
    otherHost.origin.host = "localhost";
    EXPECT_TRUE(pageOnly.accepts(page));
    EXPECT_FALSE(pageOnly.accepts(subframe));
    EXPECT_FALSE(pageOnly.accepts(otherPort));
    EXPECT_FALSE(pageOnly.accepts(otherScheme));
    EXPECT_FALSE(pageOnly.accepts(otherHost));
    EXPECT_TRUE(SenderPolicy::anyFrame().accepts(otherHost));

    // End to end through the console bridge: a file-preview record is logged for the page's
    // main frame only; the identical record from a subframe or another origin is dropped.
    LogCapture log;
    Json record{{"level", "file-preview"}, {"payload", {{"event", "open"}, {"requestId", 7}}}};
    for (auto m : {subframe, otherPort, otherScheme, otherHost}) {
        m.body = record;
        sim->postMessage("consoleBridge", m);
    }
    EXPECT_FALSE(log.contains("[FilePreview]"));
    EXPECT_TRUE(sim->postMessage("consoleBridge", fromPage(record)));
    EXPECT_EQ(log.count("[FilePreview] {\"event\":\"open\",\"requestId\":7}"), 1u);
}

// The drop bridge takes the view's drags through its drop view, and hears of every page change:
// each main-page load start, and the view's tear-down before its handler goes.
TEST_F(WebViewAssembly, DropBridgeTakesTheViewsDragsAndHearsEveryPageChange) {
    const auto bridge = webView->fileDropBridge();
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(webView->fileDropView());
    EXPECT_EQ(webView->fileDropView()->nativeFileDrop.lock(), bridge);
    EXPECT_EQ(webView->fileDropView()->platformView(), std::shared_ptr<PlatformWebView>(sim));

    sim->setURL(entry);
    const Json on{{"action", "setEnabled"}, {"generation", 1}, {"enabled", true}};
    ASSERT_TRUE(sim->postMessage("nativeFileDrop", fromPage(on)));
    ASSERT_TRUE(bridge->enabled());
    // A drag of files is the drop view's; one of text is the view's own.
    const auto files = SimDrag::of(SimDropPasteboardBuilder().file("/nowhere/a.txt").build());
    EXPECT_EQ(sim->dragEnter(files), DragOperation::copy);
    EXPECT_TRUE(bridge->isOver());
    sim->dragLeave(files);
    EXPECT_FALSE(bridge->isOver());
    const auto text = SimDrag::of(SimDropPasteboardBuilder().type("text/plain").build());
    sim->dragEnter(text);
    sim->dragLeave(text);
    EXPECT_EQ(sim->ownDragHandlingCount(), 1);

    // A load start ends the receiver of the page before.
    sim->startProvisionalNavigation();
    EXPECT_FALSE(bridge->enabled());
    EXPECT_EQ(bridge->generation(), 1);
    EXPECT_TRUE(sim->hasHandler("nativeFileDrop"));

    // At the tear-down the bridge hears of it while its handler is still registered, and its
    // handler is the first to go.
    ASSERT_TRUE(sim->postMessage("nativeFileDrop", fromPage(on)));
    ASSERT_TRUE(bridge->enabled());
    std::optional<std::vector<std::string>> removedAtPageChange;
    const auto first = sim;
    Logger::setSink([&](const LogLine& line) {
        if (line.category == "FileDrop" && line.message.starts_with("page-changed"))
            removedAtPageChange = first->removedHandlers();
    });
    webView->dismantle();
    Logger::resetSink();
    ASSERT_TRUE(removedAtPageChange);
    EXPECT_EQ(*removedAtPageChange, std::vector<std::string>{});
    EXPECT_FALSE(bridge->enabled());
    EXPECT_EQ(bridge->generation(), 2);
    ASSERT_FALSE(first->removedHandlers().empty());
    EXPECT_EQ(first->removedHandlers().front(), "nativeFileDrop");
    EXPECT_FALSE(webView->fileDropView());
}

// Attached to its own view with the entry URL, after the view exists: the private folder is
// made, the page's own messages are answered in that view, and a sign-out from the page's
// sign-in bridge reaches it.
TEST_F(PrinterAssembly, PrinterBridgeIsAttachedToTheView) {
    const auto folder = bridge()->directory();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.filename().string().rfind(NativePrinterLanBridge::kFolderPrefix, 0), 0u) << folder;
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    ASSERT_TRUE(sim->postMessage("printerLan", fromPage({{"id", "p1"}, {"action", "capabilities"}})));
    loop.runUntilIdle();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_TRUE(replies()[0].starts_with("window.__fernhillPrinterLan?.reply(...[\"p1\",true,")) << replies()[0];

    // The platform hears only the page's main frame.
    ScriptMessage subframe = fromPage({{"id", "p2"}, {"action", "capabilities"}});
    subframe.isMainFrame = false;
    EXPECT_FALSE(sim->postMessage("printerLan", subframe));

    const auto session = open("o1");
    ASSERT_FALSE(session.empty());
    const auto generation = bridge()->pageGeneration();
    EXPECT_TRUE(sim->postMessage("nativeAuth", fromPage({{"action", "signOut"}})));
    loop.runUntilIdle();
    EXPECT_TRUE(bridge()->sessions().empty());
    EXPECT_EQ(bridge()->pageGeneration(), generation) << "signing out is no new page";
}

// A new page, and a lost content process before it is counted and the page reloaded, give the
// bridge a fresh generation and then close its sessions: a command running on the page before
// never answers.
TEST_F(PrinterAssembly, NavigationStartAndLostContentProcessRenewThePageAndCloseTheSessions) {
    struct Case {
        const char* name;
        void (*play)(SimPlatformWebView&);
        bool lostProcess;
    };
    const std::vector<Case> cases{
        {"navigation start", [](SimPlatformWebView& view) { view.startProvisionalNavigation(); }, false},
        {"lost content process", [](SimPlatformWebView& view) { view.terminateContentProcess(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        prepare();
        openTwoAndHoldOne();
        const auto generation = bridge()->pageGeneration();
        const std::size_t loadsBefore = sim->loads().size();
        const std::size_t repliesBefore = replies().size();

        // What the bridge had become when the loss was counted (the count's log line).
        struct AtCount {
            bool renewed;
            bool closed;
            std::size_t loads;
        };
        std::optional<AtCount> atCount;
        Logger::setSink([&](const LogLine& line) {
            if (line.message.starts_with("WebView 内容进程被系统回收"))
                atCount = AtCount{bridge()->pageGeneration() != generation, bridge()->sessions().empty(),
                                  sim->loads().size()};
        });
        c.play(*sim);
        Logger::resetSink();

        EXPECT_NE(bridge()->pageGeneration(), generation);
        EXPECT_FALSE(bridge()->pageGeneration().empty());
        EXPECT_TRUE(bridge()->sessions().empty());
        EXPECT_FALSE(bridge()->verifiedCredentialIdentity());
        if (c.lostProcess) {
            ASSERT_TRUE(atCount);
            EXPECT_TRUE(atCount->renewed);
            EXPECT_TRUE(atCount->closed);
            EXPECT_EQ(atCount->loads, loadsBefore) << "before the reload";
            EXPECT_EQ(coordinator().processTerminations(), 1);
            EXPECT_EQ(sim->loads().size(), loadsBefore + 1);
        }

        held->resolver->resolve(Json::object());
        loop.runUntilIdle();
        EXPECT_EQ(replies().size(), repliesBefore) << "nothing of the page before is answered";
        EXPECT_TRUE(bridge()->pendingRequests().empty());
    }
}

// The tear-down closes the sessions under the same generation, so a command still running
// answers that its session stopped, and then removes "printerLan" after the handlers before it.
TEST_F(PrinterAssembly, DismantleClosesTheSessionsWithoutANewGenerationAndRemovesTheHandler) {
    openTwoAndHoldOne();
    const auto printer = bridge();
    const auto generation = printer->pageGeneration();
    const auto view = sim;
    webView->dismantle();

    EXPECT_EQ(printer->pageGeneration(), generation);
    EXPECT_TRUE(printer->sessions().empty());
    EXPECT_FALSE(printer->verifiedCredentialIdentity());
    EXPECT_EQ(view->removedHandlers(), (std::vector<std::string>{"nativeFileDrop", "saltgroveRuntime", "printerLan"}));
    EXPECT_FALSE(view->hasHandler("printerLan"));
    EXPECT_EQ(webView->printerLanBridge(), printer) << "kept until the web view goes";

    // The simulated view outlives the tear-down, so the answer is seen.
    held->resolver->resolve(Json::object());
    loop.runUntilIdle();
    EXPECT_EQ(replies().back(), NativePrinterLanBridge::replyScript("c1", false, NativePrinterLanBridge::kLanErrorText));
    EXPECT_TRUE(printer->pendingRequests().empty());
}

// "重试" after a failed page builds a new web view with a bridge of its own; once the first
// view is gone its bridge goes and takes its private folder with the files in it.
TEST_F(PrinterAssembly, RetryBuildsASecondBridgeAndDroppingTheFirstRemovesItsFolder) {
    std::weak_ptr<NativePrinterLanBridge> firstBridge = bridge();
    const auto firstFolder = bridge()->directory();
    ASSERT_TRUE(std::filesystem::is_directory(firstFolder));
    std::ofstream(firstFolder / "part.gcode") << "G28\n";
    ASSERT_FALSE(open("o1").empty());

    // The simulated platform keeps every view it made; a fresh factory lets the first view go,
    // as the real platform's view goes with its window.
    platform->webViews = std::make_shared<SimPlatformWebViewFactory>();
    platform->install();
    build();
    prepare();

    EXPECT_TRUE(firstBridge.expired());
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(firstFolder, error))) << firstFolder;

    ASSERT_TRUE(bridge());
    EXPECT_NE(bridge()->directory(), firstFolder);
    EXPECT_TRUE(std::filesystem::is_directory(bridge()->directory()));
    EXPECT_TRUE(bridge()->sessions().empty());
    EXPECT_FALSE(open("o1").empty()) << "the second bridge answers in the second view";
}
