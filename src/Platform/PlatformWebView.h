#pragma once
// An embedded web view (the platform's widget; the application's `WebView` assembles one).
//
// A view is built from a `WebViewConfiguration` that already holds its script-message handlers
// and user scripts, so the page's first document sees all of them. Everything the view wants
// decided (navigation and response policies, downloads, file inputs, authentication challenges,
// media capture, new windows) goes to its one `WebViewDelegate`; a view without a delegate, or a
// delegate that keeps a default below, gets the platform's ordinary behaviour.
//
//   WebViewConfiguration configuration;
//   configuration.addScriptMessageHandler("consoleBridge", bridge, SenderPolicy::anyFrame());
//   configuration.addUserScript({source, UserScript::Frames::All});
//   auto view = Platform::current().webViews->createWebView(configuration);
//   view->setDelegate(&coordinator);
//   view->load(entryURL, 60);
//
// Every call and every callback happens on the main thread, unless a comment says otherwise.
// Senders: each script message and each navigation carries the frame it comes from (main frame
// or not), that frame's URL and its security origin; a handler is only ever handed messages
// whose sender its `SenderPolicy` accepts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DropTarget.h"
#include "Support/Json.h"

namespace quillstar {

// Scheme, host and port of a frame's document, as the web engine reports it. `port` is 0 when
// the document uses its scheme's default port.
struct SecurityOrigin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const SecurityOrigin&) const = default;
};

struct ScriptMessage {
    Json body;
    bool isMainFrame = false;
    std::string frameURL;
    SecurityOrigin origin;
};

// A value for the page, or an error text that rejects the page's promise. Also the result of a
// script evaluation (`errorText` set when the script threw or could not run).
struct ScriptResult {
    Json value;
    std::optional<std::string> errorText;
    static ScriptResult success(Json v) { return {std::move(v), std::nullopt}; }
    static ScriptResult failure(std::string text) { return {nullptr, std::move(text)}; }
};

// Which senders a handler hears. Messages from other senders are dropped by the platform before
// the handler sees them (a handler with reply has its promise rejected with a platform text).
struct SenderPolicy {
    bool mainFrameOnly = true;
    std::optional<SecurityOrigin> origin;  // none: any origin
    // For a handler with reply: the error a refused sender's promise is rejected with, instead of
    // the platform's own text.
    std::optional<std::string> refusalText;

    static SenderPolicy anyFrame() { return {false, std::nullopt, std::nullopt}; }
    static SenderPolicy mainFrameOf(SecurityOrigin o, std::optional<std::string> refusal = std::nullopt) {
        return {true, std::move(o), std::move(refusal)};
    }
    bool accepts(const ScriptMessage& message) const {
        if (mainFrameOnly && !message.isMainFrame) return false;
        return !origin || *origin == message.origin;
    }
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

// A handler whose page call returns a promise: `reply` must be called exactly once (later is
// fine); a reply after the view is gone does nothing.
class ScriptMessageHandlerWithReply {
public:
    virtual ~ScriptMessageHandlerWithReply() = default;
    virtual void didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) = 0;
};

// Injected at document start.
struct UserScript {
    enum class Frames { MainOnly, All };
    std::string source;
    Frames frames = Frames::MainOnly;
    bool operator==(const UserScript&) const = default;
};

// What a view is built from. Handlers are registered under `window.webkit.messageHandlers.<name>`
// in the page's own script world and kept (strongly) until removed or until the view goes away.
struct WebViewConfiguration {
    struct Registration {
        std::string name;
        std::shared_ptr<ScriptMessageHandler> handler;                 // exactly one of these two
        std::shared_ptr<ScriptMessageHandlerWithReply> replyHandler;
        SenderPolicy senders;
    };

    // Audio and video may start without a user gesture.
    bool autoplayWithoutGesture = false;
    std::vector<Registration> handlers;   // in registration order
    std::vector<UserScript> userScripts;  // in injection order

    void addScriptMessageHandler(std::string name, std::shared_ptr<ScriptMessageHandler> h, SenderPolicy senders) {
        handlers.push_back({std::move(name), std::move(h), nullptr, std::move(senders)});
    }
    void addScriptMessageHandlerWithReply(std::string name, std::shared_ptr<ScriptMessageHandlerWithReply> h,
                                          SenderPolicy senders) {
        handlers.push_back({std::move(name), nullptr, std::move(h), std::move(senders)});
    }
    void addUserScript(UserScript script) { userScripts.push_back(std::move(script)); }
};

// ---- Navigation ----

enum class TargetFrame {
    Main,
    Sub,
    None,  // a request for a new window (window.open, target="_blank")
    // The engine did not say which frame the action navigates. Should the main frame load it,
    // the action policy is asked once more with Main before anything of that load is shown.
    Unknown,
};

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

struct NavigationAction {
    std::string url;  // the request's URL, as the page wrote it after resolution
    TargetFrame target = TargetFrame::Main;
    NavigationType type = NavigationType::Other;
    // The engine itself marks the action as a download (e.g. <a download>).
    bool shouldPerformDownload = false;
};

struct NavigationResponse {
    std::string url;
    std::string mimeType;
    bool canShowMIMEType = true;
    bool isHTTP = true;
    int statusCode = 0;  // the HTTP status; 0 when the response is not HTTP
    bool isMainFrame = true;
    // HTTP header fields, names in lower case ("content-disposition").
    std::map<std::string, std::string> headers;
};

enum class NavigationPolicy { Allow, Cancel, Download };

struct NavigationError {
    enum class Kind {
        Cancelled,           // stopped by another load, by stopLoading or by the user
        PolicyInterrupted,   // the navigation became a download or was handed elsewhere
        TimedOut,            // the `load` time-out ran out (the view stopped the load)
        Other,
    };
    Kind kind = Kind::Other;
    std::string description;  // the platform's localized text
};

// The description a load stopped by its `load` time-out reports.
inline constexpr const char* kLoadTimedOutDescription = "请求超时。";

// ---- HTTP authentication ----

struct AuthenticationChallenge {
    std::string host;
    int port = 0;
    std::string realm;       // empty when the server gave none
    std::string scheme;      // "basic", "digest", ... in lower case
    std::string protocol;    // the protection space's protocol: "http", "https", ...
    bool isProxy = false;
    int previousFailureCount = 0;
};

struct AuthenticationAnswer {
    enum class Disposition { UseCredential, PerformDefaultHandling, Cancel };
    // How long the engine keeps a credential it was given: `None` answers this challenge only.
    enum class Persistence { None, ForSession };
    Disposition disposition = Disposition::PerformDefaultHandling;
    std::string user;      // with UseCredential
    std::string password;
    Persistence persistence = Persistence::ForSession;
    static AuthenticationAnswer performDefault() { return {}; }
    static AuthenticationAnswer cancel() { return {Disposition::Cancel, {}, {}, Persistence::ForSession}; }
    static AuthenticationAnswer useCredential(std::string user, std::string password, Persistence persistence) {
        return {Disposition::UseCredential, std::move(user), std::move(password), persistence};
    }
};

// ---- Media capture ----

enum class MediaCaptureType { Microphone, Camera, CameraAndMicrophone };

struct MediaCaptureRequest {
    MediaCaptureType type = MediaCaptureType::Microphone;
    bool isMainFrame = false;        // the requesting frame
    SecurityOrigin requestingOrigin;  // the origin that asks
    SecurityOrigin frameOrigin;       // the requesting frame's own document origin
};

// ---- File inputs ----

struct OpenPanelParameters {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
};

// ---- Downloads ----

// One download of a view, unique for the process's life (the download's identity).
using DownloadId = std::uint64_t;

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;

    // Load events of the main frame.
    virtual void didStartProvisionalNavigation() {}
    virtual void didCommitNavigation() {}
    virtual void didFinishNavigation() {}
    // `provisional`: the load failed before it was committed.
    virtual void didFailNavigation(const NavigationError& /*error*/, bool /*provisional*/) {}
    virtual void webContentProcessDidTerminate() {}

    // Asked for every navigation of every frame, and for new-window requests (target None)
    // before `didRequestNewWindow`. Download turns the navigation into a download (its load then
    // ends with a PolicyInterrupted failure, if it had started).
    //
    // Before the main frame shows an http(s) response from a URL this policy has not allowed as
    // the main frame's (an action allowed with target Unknown, or a redirect), it is asked once
    // more with target Main and that URL (for a load that fails before any response: the URL
    // that failed), ahead of the response policy. The start of a load the page began is told
    // only once that answer allows it. Cancel ends the load there (Download makes it a
    // download) and the delegate hears nothing more of it, unless it had heard its start (the
    // view's own load, redirected): then it ends as a PolicyInterrupted failure.
    virtual NavigationPolicy decidePolicyForNavigationAction(const NavigationAction& /*action*/) {
        return NavigationPolicy::Allow;
    }
    virtual NavigationPolicy decidePolicyForNavigationResponse(const NavigationResponse& response) {
        return response.canShowMIMEType ? NavigationPolicy::Allow : NavigationPolicy::Cancel;
    }
    // A new-window request that the action policy allowed. The platform never opens a window or
    // a second view for it; what happens is the delegate's business.
    virtual void didRequestNewWindow(const NavigationAction& /*action*/) {}

    virtual AuthenticationAnswer didReceiveAuthenticationChallenge(const AuthenticationChallenge& /*challenge*/) {
        return AuthenticationAnswer::performDefault();
    }
    // `decide` exactly once, on the main thread (later is fine). No system prompt is shown.
    virtual void decideMediaCapturePermission(const MediaCaptureRequest& /*request*/, std::function<void(bool)> decide) {
        decide(false);
    }
    // A page file input: `done` gets the chosen paths, or none for no selection.
    virtual void runOpenPanel(const OpenPanelParameters& /*parameters*/,
                              std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
        done(std::nullopt);
    }

    // Downloads started by a Download policy or by the view itself. `decideDestination` gets
    // the file to write, or none to cancel the download. The platform writes exactly that file
    // (never renaming it to avoid an existing one; an existing file is replaced), then reports
    // finish or failure. A cancelled download ends in `downloadDidFail`.
    virtual void decideDownloadDestination(DownloadId /*id*/, const std::string& /*suggestedFilename*/,
                                           std::function<void(std::optional<std::filesystem::path>)> decide) {
        decide(std::nullopt);
    }
    virtual void downloadDidReceiveData(DownloadId /*id*/, std::uint64_t /*received*/, std::uint64_t /*expected*/) {}
    virtual void downloadDidFinish(DownloadId /*id*/) {}
    virtual void downloadDidFail(DownloadId /*id*/, const std::string& /*description*/) {}
};

// The return button's look: a push button over the view's top-leading corner.
struct OverlayButtonSpec {
    std::string title;
    std::string iconName;  // freedesktop icon name, placed before the title
    std::string tooltip;
    double leadingInset = 12;
    double topInset = 12;
    bool large = true;
};

class PlatformWebView {
public:
    virtual ~PlatformWebView() = default;
    // Held weakly (a raw pointer that its owner clears before it goes).
    virtual void setDelegate(WebViewDelegate* delegate) = 0;

    // Loads `url` with the default cache policy. A load not yet committed after `timeoutSeconds`
    // is stopped and reported as a TimedOut failure (with `kLoadTimedOutDescription`); once the
    // main frame has committed a document, what it still loads (images, frames) has no time
    // limit from here.
    virtual void load(const std::string& url, double timeoutSeconds) = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;
    // The main frame's current URL; empty when there is none.
    virtual std::string url() const = 0;

    // Back list URLs, newest first (the entry right behind the current one is [0]).
    virtual std::vector<std::string> backList() const = 0;
    // Goes to `backList()[index]`; nothing when out of range.
    virtual void goBack(std::size_t index) = 0;

    // Fire and forget.
    virtual void evaluateJavaScript(const std::string& script) = 0;
    virtual void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) = 0;

    // Removes a handler registered by the configuration; later messages to it fail in the page.
    virtual void removeScriptMessageHandler(const std::string& name) = 0;

    // The window background shows where the page does not paint (overscroll, before the first paint).
    virtual void useWindowBackgroundUnderPage() = 0;
    // One overlay button per view, created hidden; `action` runs when it is pressed.
    virtual void installOverlayButton(const OverlayButtonSpec& spec, std::function<void()> action) = 0;
    virtual void setOverlayButtonHidden(bool hidden) = 0;

    // True while the window that shows the view has a sheet (a dialog attached to it) open.
    virtual bool windowHasAttachedSheet() const = 0;
    // Whether the view is in a window at all.
    virtual bool hasWindow() const = 0;

    // Held weakly. Drags that `supportsDrag` accepts go to the delegate instead of the page.
    virtual void setDropDelegate(std::weak_ptr<WebViewDropDelegate> delegate) = 0;

    // The page's own paste of the clipboard into its focused element.
    virtual void paste() = 0;

    // Stops a download of this view that has not ended; it then ends in `downloadDidFail`
    // (if the delegate is still set). A view that goes away cancels its downloads still running.
    virtual void cancelDownload(DownloadId id) = 0;
};

class PlatformWebViewFactory {
public:
    virtual ~PlatformWebViewFactory() = default;
    virtual std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) = 0;
};

}  // namespace quillstar
