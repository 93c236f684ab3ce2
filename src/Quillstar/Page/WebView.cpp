#include "Quillstar/Page/WebView.h"

#include "Platform/Platform.h"
#include "Quillstar/Account/NativeAccountBridge.h"
#include "Quillstar/Account/NativeAuthBridge.h"
#include "Quillstar/Account/SaltgroveRuntime.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Quillstar/Page/WebConsoleBridge.h"
#include "Quillstar/Page/WebURL.h"
#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Quillstar/Transfer/FileDropWebView.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Quillstar/Transfer/NativeFileBridge.h"
#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Quillstar/Transfer/NativeSaveTextBridge.h"
#include "Quillstar/Transfer/NativeWorkflowConfigPicker.h"
#include "Support/Json.h"

namespace quillstar {

// A row of the registration table: how its bridge is created and registered (none while the
// bridge is not built), and the user scripts added right after it.
struct WebView::Registration {
    BridgeSlot slot;
    void (*add)(WebView& self, WebViewConfiguration& configuration);
    std::vector<UserScript> (*scriptsAfter)();
};

namespace {

std::vector<UserScript> noScripts() { return {}; }

}  // namespace

// The page's script-message names in their fixed order. Each later bridge is one row here;
// its per-load and tear-down work joins the coordinator and `dismantle`. Bridges are
// registered for the main frame of the page's origin unless their row says otherwise.
const std::vector<WebView::Registration>& WebView::registrations() {
    static const std::vector<Registration> table{
        // Created with the entry URL and the paste store; kept by the coordinator; linked to the
        // view after it exists. The platform admits the page's main frame only; the bridge also
        // checks the frame's URL and the view's.
        {{NativeFileDropBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             auto bridge = std::make_shared<NativeFileDropBridge>(self.entryURL_, NativePasteFileStore::shared());
             configuration.addScriptMessageHandler(NativeFileDropBridge::kMessageName, bridge,
                                                   SenderPolicy::mainFrameOf(self.pageOrigin()));
             self.coordinator_->setFileDropBridge(std::move(bridge));
         },
         [] { return std::vector<UserScript>{{fileDropFlagScript(), UserScript::Frames::MainOnly}}; }},
        // Console lines are worth logging from every frame; the bridge checks the sender of the
        // records it logs in public.
        {{WebConsoleBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.consoleBridge_ = std::make_shared<WebConsoleBridge>(self.pageOrigin());
             configuration.addScriptMessageHandler(WebConsoleBridge::kMessageName, self.consoleBridge_,
                                                   SenderPolicy::anyFrame());
         },
         [] {
             auto& bundle = *Platform::current().bundle;
             return std::vector<UserScript>{
                 {makeConsoleForwardingScript(), UserScript::Frames::All},
                 {versionScript(bundle.infoString("CFBundleShortVersionString")), UserScript::Frames::MainOnly},
                 {backKeyScript(), UserScript::Frames::All},
             };
         }},
        // Answers the page through its own scripts; gets the view after it exists.
        {{NativeAuthBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.authBridge_ = std::make_shared<NativeAuthBridge>(self.pageOrigin());
             configuration.addScriptMessageHandler(NativeAuthBridge::kMessageName, self.authBridge_,
                                                   SenderPolicy::mainFrameOf(self.pageOrigin()));
         },
         noScripts},
        // The transfer bridges check their senders themselves: each answers a refused one in its
        // own words. They get the view after it exists.
        {{NativeFileBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.fileBridge_ = std::make_shared<NativeFileBridge>();
             configuration.addScriptMessageHandler(NativeFileBridge::kMessageName, self.fileBridge_,
                                                   SenderPolicy::anyFrame());
         },
         noScripts},
        // The download bridge: the same object answers "nativeSavedDownload" below.
        {{NativeDownloadBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.downloadBridge_ = std::make_shared<NativeDownloadBridge>(self.entryURL_);
             configuration.addScriptMessageHandler(NativeDownloadBridge::kMessageName, self.downloadBridge_,
                                                   SenderPolicy::anyFrame());
         },
         noScripts},
        // Created with the entry URL and the resources folder; kept by the coordinator. Refused
        // senders get the runtime's own text rather than the platform's.
        {{SaltgroveRuntime::kMessageName, true, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             std::optional<std::filesystem::path> resources;
             if (const auto& bundle = Platform::current().bundle) resources = bundle->resourcesPath();
             auto runtime = std::make_shared<SaltgroveRuntime>(self.entryURL_, std::move(resources));
             configuration.addScriptMessageHandlerWithReply(
                 SaltgroveRuntime::kMessageName, runtime,
                 SenderPolicy::mainFrameOf(self.pageOrigin(), SaltgroveRuntime::kRefusedSender));
             self.coordinator_->setSaltgroveRuntime(std::move(runtime));
         },
         noScripts},
        {{NativeDownloadBridge::kSavedMessageName, true, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             configuration.addScriptMessageHandlerWithReply(NativeDownloadBridge::kSavedMessageName,
                                                            self.downloadBridge_, SenderPolicy::anyFrame());
         },
         noScripts},
        {{NativeWorkflowConfigPicker::kMessageName, true, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.workflowPicker_ = std::make_shared<NativeWorkflowConfigPicker>(self.entryURL_);
             configuration.addScriptMessageHandlerWithReply(NativeWorkflowConfigPicker::kMessageName,
                                                            self.workflowPicker_, SenderPolicy::anyFrame());
         },
         noScripts},
        // Kept by the coordinator, which renews it at every main-page load start and lost content
        // process; attached to the view after it exists. The platform admits the page's main
        // frame only; the bridge's gate checks the frame, the origin and the view's URL again.
        {{NativePrinterLanBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             auto bridge = std::make_shared<NativePrinterLanBridge>();
             configuration.addScriptMessageHandler(NativePrinterLanBridge::kMessageName, bridge,
                                                   SenderPolicy::mainFrameOf(self.pageOrigin()));
             self.coordinator_->setPrinterLanBridge(std::move(bridge));
         },
         noScripts},
        // Any origin of the main frame reaches it; it answers only the page's own.
        {{NativeSaveTextBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.saveTextBridge_ = std::make_shared<NativeSaveTextBridge>();
             configuration.addScriptMessageHandler(NativeSaveTextBridge::kMessageName, self.saveTextBridge_,
                                                   SenderPolicy{true, std::nullopt, std::nullopt});
         },
         noScripts},
        // Answers the page through its own scripts; gets the view after it exists.
        {{NativeAccountBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.accountBridge_ = std::make_shared<NativeAccountBridge>(self.entryURL_);
             configuration.addScriptMessageHandler(NativeAccountBridge::kMessageName, self.accountBridge_,
                                                   SenderPolicy::mainFrameOf(self.pageOrigin()));
         },
         noScripts},
        {{"nativeMeeting", false, false},
         nullptr,
         [] { return std::vector<UserScript>{{meetingCaptureFlagScript(), UserScript::Frames::MainOnly}}; }},
        {{"nativeNotification", false, false}, nullptr, noScripts},
        {{"nativeUpdate", false, false}, nullptr, noScripts},
        // Held weakly by the coordinator, which stops it on every commit and termination. It
        // answers the page through its own scripts.
        {{NativeComputerBridge::kMessageName, false, true},
         [](WebView& self, WebViewConfiguration& configuration) {
             self.computerBridge_ = std::make_shared<NativeComputerBridge>(self.entryURL_);
             configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, self.computerBridge_,
                                                   SenderPolicy::mainFrameOf(self.pageOrigin()));
             self.coordinator_->setComputerBridge(self.computerBridge_);
         },
         noScripts},
    };
    return table;
}

const std::vector<WebView::BridgeSlot>& WebView::registrationTable() {
    static const std::vector<BridgeSlot> slots = [] {
        std::vector<BridgeSlot> out;
        for (const auto& r : registrations()) out.push_back(r.slot);
        return out;
    }();
    return slots;
}

std::string WebView::fileDropFlagScript() { return "window.__FERNHILL_NATIVE_FILE_DROP__ = true;"; }

std::string WebView::meetingCaptureFlagScript() { return "window.__FERNHILL_MEETING_CAPTURE__ = true;"; }

std::string WebView::versionScript(const std::optional<std::string>& shortVersion) {
    // The version arrives as the first element of a JSON array literal, so every character
    // is escaped as JSON escapes it.
    std::string array = "[" + json::stringLiteral(shortVersion.value_or("")) + "]";
    return "window.__FERNHILL_APP_VERSION__ = " + array + "[0];";
}

std::string WebView::backKeyScript() {
    // Control here stands for the original platform's Command key.
    return "document.addEventListener('keydown', function (event) {\n"
           "  if (!event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.key !== '[') return;\n"
           "  event.preventDefault();\n"
           "  event.stopImmediatePropagation();\n"
           "  try {\n"
           "    const host = window.top || window;\n"
           "    if (host.__nativeBack__) host.__nativeBack__();\n"
           "  } catch (_) {}\n"
           "}, true);";
}

WebView::WebView(std::string entryURL, std::function<void(std::string)> onLoadFailure)
    : entryURL_(std::move(entryURL)),
      coordinator_(std::make_unique<Coordinator>(entryURL_, std::move(onLoadFailure))) {}

WebView::~WebView() { dismantle(); }

SecurityOrigin WebView::pageOrigin() const {
    auto parts = WebURL::parse(entryURL_);
    SecurityOrigin origin;
    if (parts) {
        origin.scheme = parts->scheme.value_or("");
        origin.host = parts->host.value_or("");
        origin.port = parts->port.value_or(0);
    }
    return origin;
}

void WebView::registerBridges(WebViewConfiguration& configuration) {
    for (const auto& r : registrations()) {
        if (r.add) r.add(*this, configuration);
        for (auto& script : r.scriptsAfter()) configuration.addUserScript(std::move(script));
    }
}

std::shared_ptr<PlatformWebView> WebView::makeView(const std::shared_ptr<Window>& window) {
    if (view_) return view_;
    // 1-3: one configuration with the handlers and user scripts; media may play without a gesture.
    WebViewConfiguration configuration;
    registerBridges(configuration);
    configuration.autoplayWithoutGesture = true;

    // 4: the page's view. 5-7: the drop bridge takes the view's drags and the printer bridge
    // attaches to it (its private folder, the sign-out observer, the 1 s identity check); the
    // meeting bridge links to it here once built.
    view_ = Platform::current().webViews->createWebView(configuration);
    if (const auto& dropBridge = coordinator_->fileDropBridge()) {
        fileDropView_ = std::make_shared<FileDropWebView>(view_);
        dropBridge->install(fileDropView_);
    }
    if (const auto& printerBridge = coordinator_->printerLanBridge()) printerBridge->attach(view_, entryURL_);

    // 8-9: the coordinator decides for the view; the return button and the keyboard monitor.
    view_->setDelegate(coordinator_.get());
    coordinator_->setWebView(view_);
    coordinator_->installReturnButton(*view_);
    if (window) coordinator_->installKeyMonitor(window);

    // 10
    view_->useWindowBackgroundUnderPage();

    // 11-12: the bridges that call back into the page get the view, and the notification route
    // centre attaches to it, once they are built.
    if (fileBridge_) fileBridge_->setWebView(view_);
    if (downloadBridge_) downloadBridge_->setWebView(view_);
    if (workflowPicker_) workflowPicker_->setWebView(view_);
    if (saveTextBridge_) saveTextBridge_->setWebView(view_);
    if (authBridge_) authBridge_->setWebView(view_);
    if (computerBridge_) computerBridge_->setWebView(view_);
    if (accountBridge_) accountBridge_->setWebView(view_);
    if (const auto& runtime = coordinator_->saltgroveRuntime()) runtime->setWebView(view_);

    // 13
    view_->load(entryURL_, coordinator_->loadTimeoutSeconds());
    return view_;
}

void WebView::dismantle() {
    if (!view_) return;
    // In order: the drop bridge hears that the page changed and "nativeFileDrop" is removed;
    // the workbench runtime closes and "saltgroveRuntime" is removed; computer control stops if
    // it runs; the printer sessions close, under the same page generation since no other page
    // follows in this view, and "printerLan" is removed. The other handlers go with the view.
    if (const auto& dropBridge = coordinator_->fileDropBridge()) {
        dropBridge->pageDidChange();
        view_->removeScriptMessageHandler(NativeFileDropBridge::kMessageName);
    }
    if (const auto& runtime = coordinator_->saltgroveRuntime()) {
        runtime->close(SaltgroveRuntime::kClosed);
        view_->removeScriptMessageHandler(SaltgroveRuntime::kMessageName);
    }
    coordinator_->stopComputerControl();
    if (const auto& printerBridge = coordinator_->printerLanBridge()) {
        printerBridge->closeAllSessions();
        view_->removeScriptMessageHandler(NativePrinterLanBridge::kMessageName);
    }
    view_->setDelegate(nullptr);
    view_->setDropDelegate({});
    view_.reset();
    fileDropView_.reset();
    authBridge_.reset();
    accountBridge_.reset();
    fileBridge_.reset();
    downloadBridge_.reset();
    workflowPicker_.reset();
    saveTextBridge_.reset();
    computerBridge_.reset();
}

}  // namespace quillstar
