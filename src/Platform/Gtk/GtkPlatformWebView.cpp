/*
 * Wraps a WebKitGTK web view in an overlay and turns WebKit's signals into delegate calls and its
 * questions into answers. A load passes from load() through onDecidePolicy and onLoadChanged to a
 * commit, a finish or onLoadFailed. For a load the page began, the start report is held back until
 * a response shows that it belongs to the main frame. The flags for that (startHeld_,
 * confirmedMainURL_, disowned_, timedOut_) are shared by those handlers. Delegate calls can
 * destroy the view, so code that goes on afterwards checks a weak copy of alive_. Script messages,
 * logins, capture requests, file choosers and downloads follow the same pattern.
 */
#include "Platform/Gtk/GtkPlatformWebView.h"

#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>

#include "Platform/Gtk/GtkPanels.h"
#include "Platform/Gtk/GtkPlatformWebView+Drop.h"
#include "Platform/Gtk/WebExtension/ScriptMessageProtocol.h"
#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

// What one evaluateJavaScript call keeps until its answer comes. It is made with new there, and
// evaluationDone deletes it; if the view is gone by then, completion is destroyed without having
// been called.
struct Evaluation {
    std::weak_ptr<bool> alive;
    std::function<void(ScriptResult)> completion;
};

// Turns WebKit's answer into a ScriptResult. A script that ends in undefined or null, or in a
// value that has no JSON text or whose text does not parse, still counts as a success, with a null
// Json; a missing value alone makes a failure.
void evaluationDone(GObject* source, GAsyncResult* result, gpointer data) {
    runGuarded("WebView.evaluate-javascript", [&] {
        // Taken over first, so that the Evaluation is deleted on every way out, also when the
        // completion throws.
        std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        ScriptResult outcome;
        if (!value) {
            // A failure without a message gets an empty text, so the completion has to judge by
            // the kind of result and not by whether the text is empty.
            outcome = ScriptResult::failure(error && error->message ? error->message : "");
        } else {
            Json json = nullptr;
            if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                // The text is ours to free. It is null for values that JSON cannot express, such
                // as a function, and the result then stays null.
                char* text = jsc_value_to_json(value, 0);
                if (text) {
                    if (auto parsed = json::parse(text)) json = std::move(*parsed);
                    g_free(text);
                }
            }
            outcome = ScriptResult::success(std::move(json));
            g_object_unref(value);
        }
        if (error) g_error_free(error);
        // Comes last, after the value and the error have been released: the completion is free to
        // do anything, and nothing is left over if it throws.
        if (!evaluation->alive.expired() && evaluation->completion) evaluation->completion(std::move(outcome));
    });
}


namespace protocol = webextension;

// The key under which each WebKit view points back to its GtkPlatformWebView. The constructor sets
// it, the destructor clears it, and onDownloadStarted reads it to find the owner of a download.
constexpr const char* kOwnerKey = "quillstar-platform-web-view";
// What the page's promise is rejected with when the sender may not use the handler.
constexpr const char* kRefusedSenderText = "消息来源不被允许";
constexpr const char* kNoHandlerText = "消息处理程序不存在";

Logger& webViewLog() {
    static Logger log("cn.ostrovan.app", "WebKit");
    return log;
}

// One web context per set of registered names: the extension reads them when a web process
// starts, and the extension's folder must be in the sandbox before the first one does.
// The contexts live for the process on purpose, as WebKit's default one does: a context must
// outlive every view made with it (a view may still be closing when GTK winds down), and a new
// one per run of views would start new web processes. There are as many as configurations the
// code registers, a handful; the raw pointers are never released, so nothing touches GObject
// during static destruction.
WebKitWebContext* contextFor(const WebViewConfiguration& configuration) {
    static std::map<std::string, WebKitWebContext*> contexts;
    // The names in order of registration, with a plus sign on those that reply: "a" with a reply
    // and "b" without one give "a+\nb\n". The same names in another order make another key and so
    // a second context. The reply flag is part of the key because the extension is told about it
    // as well.
    std::string key;
    for (const auto& r : configuration.handlers) key += r.name + (r.replyHandler ? "+\n" : "\n");
    if (auto it = contexts.find(key); it != contexts.end()) return it->second;

    WebKitWebContext* context = webkit_web_context_new();
    if (!configuration.handlers.empty()) {
        // Without the folder the context is still made and the pages still load; they just have no
        // message handlers, which is why this is logged and not treated as a failure of the view.
        if (auto dir = GtkPlatformWebView::webExtensionDirectory()) {
            webkit_web_context_set_web_process_extensions_directory(context, dir->c_str());
            webkit_web_context_add_path_to_sandbox(context, dir->c_str(), TRUE);
        } else {
            webViewLog().error("找不到网页进程扩展，页面收不到消息处理程序");
        }
        // An array of name and reply flag pairs, one for each registration. The element format
        // below has to stay in step with the type that the protocol header names, since both ends
        // read the same value.
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE(protocol::kInitializationType));
        for (const auto& r : configuration.handlers)
            g_variant_builder_add(&names, "(sb)", r.name.c_str(), r.replyHandler != nullptr);
        // The finished variant is floating and the context takes it over, so there is nothing to
        // release here. It has to be set before the context is used for a view, because web
        // processes receive it when they start.
        webkit_web_context_set_web_process_extensions_initialization_user_data(context, g_variant_builder_end(&names));
    }
    contexts.emplace(key, context);
    return context;
}

// The default session keeps its cookies in memory only; the sign-in provider's session should
// outlive the run, as it does in the system browser. They go beside the session's other website
// data (its base data folder under $XDG_DATA_HOME).
void keepCookiesAcrossRuns(WebKitNetworkSession* session) {
    // An ephemeral session has no data folder and is meant to leave nothing behind.
    if (webkit_network_session_is_ephemeral(session)) return;
    WebKitWebsiteDataManager* data = webkit_network_session_get_website_data_manager(session);
    const char* base = data ? webkit_website_data_manager_get_base_data_directory(data) : nullptr;
    if (!base) {
        webViewLog().error("网页数据目录不可用，Cookie 不会保留到下次启动");
        return;
    }
    // The result is 0 as well when the folder already exists, so later runs pass here. Mode 0700
    // keeps newly made folders, and with them the cookie file, to the user alone.
    if (g_mkdir_with_parents(base, 0700) != 0) {
        webViewLog().error("无法创建网页数据目录，Cookie 不会保留到下次启动");
        return;
    }
    gchar* file = g_build_filename(base, "cookies.sqlite", nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session), file,
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_free(file);
}

// A reference of our own to a GObject, released when the last holder goes: a completion that is
// dropped without being called still lets the object go.
template <typename T>
std::shared_ptr<T> retained(T* object) {
    // The reference is taken here and given back by the deleter. Copies of the shared pointer,
    // such as those inside a copied std::function, share that one reference and do not add more.
    return std::shared_ptr<T>(static_cast<T*>(g_object_ref(object)), g_object_unref);
}

// Answers a message the page is waiting on. With ok set, text has to be JSON (a handler without a
// result sends "null"); otherwise it is the plain text that the promise is rejected with. The
// reply message starts out floating and is taken over by the call.
void sendReply(WebKitUserMessage* message, bool ok, const std::string& text) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(protocol::kScriptReplyName, g_variant_new(protocol::kScriptReplyType, ok, text.c_str())));
}

// Other covers both the engine's own "other" and a value this switch does not know, so an
// unfamiliar type is passed on as the least specific one.
NavigationType navigationTypeOf(WebKitNavigationType type) {
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::LinkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::FormResubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return NavigationType::Other;
}

// A fixed text for the delegate to compare. Schemes without a case of their own, among them
// WebKit's default one, come out as "default".
const char* schemeText(WebKitAuthenticationScheme scheme) {
    switch (scheme) {
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC: return "basic";
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST: return "digest";
    case WEBKIT_AUTHENTICATION_SCHEME_HTML_FORM: return "form";
    case WEBKIT_AUTHENTICATION_SCHEME_NTLM: return "ntlm";
    case WEBKIT_AUTHENTICATION_SCHEME_NEGOTIATE: return "negotiate";
    case WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED: return "client-certificate";
    case WEBKIT_AUTHENTICATION_SCHEME_SERVER_TRUST_EVALUATION_REQUESTED: return "server-trust";
    case WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_PIN_REQUESTED: return "client-certificate-pin";
    default: return "default";
    }
}

// http and https: the schemes whose main-frame loads wait for a response policy.
bool isWebURL(const std::string& url) {
    const char* scheme = g_uri_peek_scheme(url.c_str());
    return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

// Collects the response headers under lower-case names, so that a lookup need not care how the
// server spelled them. A response that did not come over HTTP has no headers and gives an empty
// map.
std::map<std::string, std::string> headersOf(WebKitURIResponse* response) {
    std::map<std::string, std::string> out;
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return out;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        char* lower = g_ascii_strdown(name, -1);
        auto [it, inserted] = out.emplace(lower, value ? value : "");
        // A repeated name is joined to the earlier value: "Vary: Accept" followed by "vary:
        // Origin" is stored as "vary" with "Accept, Origin". Without this the later line would be
        // lost, because emplace leaves an existing entry as it is.
        if (!inserted) it->second += std::string(", ") + (value ? value : "");
        g_free(lower);
    }
    return out;
}

}  // namespace

// Builds the WebKit view with its settings, scripts and context, puts it into the overlay and
// connects the signals. The handlers get this as a raw pointer, so the destructor has to
// disconnect them before the object goes.
GtkPlatformWebView::GtkPlatformWebView(const WebViewConfiguration& configuration) : configuration_(configuration) {
    WebKitSettings* settings = webkit_settings_new();
    // The sense is turned round: the configuration says what is allowed, the setting says what is
    // required.
    webkit_settings_set_media_playback_requires_user_gesture(settings, !configuration.autoplayWithoutGesture);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const UserScript& script : configuration.userScripts) {
        // The two null lists mean no limit by URL. The script runs at document start, before the
        // page's own scripts, so what it defines is there when they run.
        WebKitUserScript* userScript = webkit_user_script_new(
            script.source.c_str(),
            script.frames == UserScript::Frames::All ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                     : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, userScript);
        webkit_user_script_unref(userScript);
    }
    // The context and the content manager can be given only while the view is being constructed.
    // Sinking the floating reference makes the view ours, so it stays valid even when it is taken
    // out of its parent.
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                                           "user-content-manager", content, "web-context",
                                                           contextFor(configuration), nullptr)));
    g_object_unref(content);
    g_object_unref(settings);
    // Needed for downloads: their signal comes from the session and knows the WebKit view but not
    // this object.
    g_object_set_data(G_OBJECT(view_), kOwnerKey, this);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

    overlay_ = GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()));
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(view_));

    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(onAuthenticate), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    installDropTarget();

    // Downloads start on the network session; each is handed to the view it belongs to.
    static bool downloadsWatched = false;
    // The default network session is shared by the views and outlives them, so it is watched once
    // for the process. A second connection would hand each download over twice. The handler gets
    // no view as its data for the same reason.
    if (!downloadsWatched) {
        downloadsWatched = true;
        WebKitNetworkSession* session = webkit_network_session_get_default();
        g_signal_connect(session, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
        keepCookiesAcrossRuns(session);
    }
}

GtkPlatformWebView::~GtkPlatformWebView() {
    *alive_ = false;
    // The timer's callback holds a raw pointer to this view, so it must not fire once destruction
    // has begun.
    timeout_.cancel();
    removeDropTarget();
    // Has to come before the load is stopped below: stopping makes WebKit report a failed load,
    // which would otherwise reach the delegate from a view that is half gone.
    g_signal_handlers_disconnect_by_data(view_, this);
    // The widget can outlive this object if someone else holds a reference. With the key cleared,
    // a download that starts late finds no owner, and onDownloadStarted cancels it.
    g_object_set_data(G_OBJECT(view_), kOwnerKey, nullptr);
    if (overlayButton_) g_signal_handlers_disconnect_by_data(overlayButton_, this);
    // A view that is still loading keeps its web process busy for nothing.
    webkit_web_view_stop_loading(view_);
    // WebKit keeps a download running without its view; nobody would hear how it ends.
    for (auto& [id, download] : std::exchange(downloads_, {})) {
        webkit_download_cancel(download);
        g_object_unref(download);
    }
    // The box holds a reference of its own. Without the removal the overlay and the web view would
    // stay on screen after this object is gone.
    if (GtkWidget* parent = gtk_widget_get_parent(overlay_); parent && GTK_IS_BOX(parent))
        gtk_box_remove(GTK_BOX(parent), overlay_);
    g_object_unref(overlay_);
    g_object_unref(view_);
}

WebViewDelegate& GtkPlatformWebView::delegate() {
    // Without a delegate the view gets the defaults that the delegate interface gives.
    static WebViewDelegate defaults;
    // Gives a delegate that can be called without a null check. Code that merely reports an event
    // tests delegate_ directly in many places, since the defaults matter mostly where an answer is
    // needed.
    return delegate_ ? *delegate_ : defaults;
}

// Looks for the folder that really contains the extension library: first the one named by the
// environment variable, then "webextension" beside the running binary, then the installed one if
// the build names it. Gives nothing when none of them holds the file.
std::optional<std::filesystem::path> GtkPlatformWebView::webExtensionDirectory() {
    namespace fs = std::filesystem;
    auto holds = [](const fs::path& dir) {
        // The error_code form makes an unreadable or missing path a plain false instead of an
        // exception.
        std::error_code ec;
        return fs::is_regular_file(dir / protocol::kLibraryName, ec);
    };
    // A variable that is set and not empty decides alone. If its folder lacks the library the
    // search ends here, so a mistyped path shows up as an error and is not covered by another copy
    // of the extension.
    if (const char* dir = std::getenv(protocol::kDirectoryVariable); dir && *dir) {
        if (holds(dir)) return fs::path(dir);
        return std::nullopt;
    }
    std::error_code ec;
    // The link leads to the binary itself, whatever the working directory is: /opt/app/bin/demo
    // gives /opt/app/bin/webextension.
    fs::path binary = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && holds(binary.parent_path() / "webextension")) return binary.parent_path() / "webextension";
#ifdef QUILLSTAR_INSTALLED_WEBEXTENSION_DIR
    if (holds(QUILLSTAR_INSTALLED_WEBEXTENSION_DIR)) return fs::path(QUILLSTAR_INSTALLED_WEBEXTENSION_DIR);
#endif
    return std::nullopt;
}

SecurityOrigin GtkPlatformWebView::originOf(const std::string& url) {
    SecurityOrigin origin;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return origin;
    if (const char* scheme = g_uri_get_scheme(uri)) {
        char* lower = g_ascii_strdown(scheme, -1);
        origin.scheme = lower;
        g_free(lower);
    }
    if (const char* host = g_uri_get_host(uri)) {
        char* lower = g_ascii_strdown(host, -1);
        origin.host = lower;
        g_free(lower);
    }
    int port = g_uri_get_port(uri);
    // A port counts as the default for its own scheme alone: https on port 80 keeps the 80. GLib
    // reports -1 when the URL names no port, and that becomes 0 as well, so a written and an
    // omitted default port compare equal.
    bool defaultPort = (origin.scheme == "http" && port == 80) || (origin.scheme == "https" && port == 443);
    origin.port = port > 0 && !defaultPort ? port : 0;
    g_uri_unref(uri);
    return origin;
}

// Starts a load that the application asked for and marks its URL as the main frame's. A timeout of
// zero or less means no limit; a positive one runs until the load commits, finishes or fails.
void GtkPlatformWebView::load(const std::string& url, double timeoutSeconds) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The limit of an earlier load must not end this one.
    timeout_.cancel();
    timedOut_ = false;
    committed_ = false;
    // Default cache policy: a plain request, nothing forced.
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    // Stored as the request spells it, not as the caller did, because navigationActionOf compares
    // it with the URL the engine reports. It has to be in the set before the request goes out.
    ownLoads_.insert(webkit_uri_request_get_uri(request));
    webkit_web_view_load_request(view_, request);
    g_object_unref(request);
    if (timeoutSeconds > 0 && MainLoop::hasMain()) {
        timeout_ = MainLoop::main().schedule(timeoutSeconds, [this] { timeOut(); });
    }
}

void GtkPlatformWebView::timeOut() {
    // The load may have ended just before the timer ran; then there is nothing to report.
    if (!webkit_web_view_is_loading(view_)) return;
    // Reported here rather than from the engine's answer to the stop: a load stopped before the
    // web process took it up ends without any event at all.
    timedOut_ = true;
    // WebKit also sends "finished" after a stopped load. This flag keeps onLoadChanged from
    // reporting a success after the time-out. A start that is still held is dropped too, so it is
    // not reported later.
    failedSinceStart_ = true;
    startHeld_ = false;
    confirmedMainURL_.reset();
    // The delegate may replace this view and destroy it; the destructor stops the load then.
    std::weak_ptr<bool> alive = alive_;
    if (delegate_) delegate_->didFailNavigation({NavigationError::Kind::TimedOut, kLoadTimedOutDescription}, !committed_);
    if (alive.expired()) return;
    // WebKit may answer the stop with a cancelled load. onLoadFailed then finds timedOut_ set and
    // swallows that event, so the delegate hears of one failure and not two.
    webkit_web_view_stop_loading(view_);
}

void GtkPlatformWebView::reload() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    webkit_web_view_reload(view_);
}

void GtkPlatformWebView::stopLoading() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    webkit_web_view_stop_loading(view_);
}

std::string GtkPlatformWebView::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    // WebKit has no URL before the first load; that is given as an empty string.
    return uri ? uri : "";
}

// The URLs behind the current page, nearest first. A position in this list is the index that
// goBack expects. An entry without a URL stays in as an empty string, so the positions still
// match.
std::vector<std::string> GtkPlatformWebView::backList() const {
    std::vector<std::string> out;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    // Item -1 is the one right behind the current item, -2 the one before it, ...
    for (int i = -1;; --i) {
        WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(list, i);
        if (!item) break;
        const char* uri = webkit_back_forward_list_item_get_uri(item);
        out.emplace_back(uri ? uri : "");
    }
    return out;
}

void GtkPlatformWebView::goBack(std::size_t index) {
    // Keeps the cast and the subtraction below within int, whatever index is passed.
    if (index >= static_cast<std::size_t>(G_MAXINT)) return;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    // Index 0 is the item right behind the current one: 0 becomes -1 and 2 becomes -3. An index
    // past the end of the list gives no item, and nothing happens.
    WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(list, -1 - static_cast<int>(index));
    if (item) webkit_web_view_go_to_back_forward_list_item(view_, item);
}

void GtkPlatformWebView::evaluateJavaScript(const std::string& script) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // The length is passed, so the script need not be measured again. The null world name means
    // that it runs in the page's own world and sees the page's variables. With no callback, the
    // result and any error are dropped.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The completion runs later on the main loop, through evaluationDone, and gets the result or the
// error text. It is not called if the view is destroyed first, so a caller must not rely on it for
// its own clean-up.
void GtkPlatformWebView::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluationDone, new Evaluation{alive_, std::move(completion)});
}

// Drops every registration with this name. The page still has its handler object, because the
// extension was told the names when the context was made; messages that come later find no
// registration in onUserMessage and are refused there.
void GtkPlatformWebView::removeScriptMessageHandler(const std::string& name) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    auto& handlers = configuration_.handlers;
    std::erase_if(handlers, [&](const WebViewConfiguration::Registration& r) { return r.name == name; });
}

void GtkPlatformWebView::useWindowBackgroundUnderPage() {
    // A transparent view background lets the window's own background show through.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
}

// Puts a button over the page's top leading corner, in place of an earlier one. The new button
// starts hidden, so the caller has to show it with setOverlayButtonHidden(false).
void GtkPlatformWebView::installOverlayButton(const OverlayButtonSpec& spec, std::function<void()> action) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    overlayAction_ = std::move(action);
    if (overlayButton_) {
        g_signal_handlers_disconnect_by_data(overlayButton_, this);
        // overlayButton_ is a borrowed pointer: the overlay owns the button, and this removal can
        // destroy it. The handlers therefore have to be disconnected before this line.
        gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), overlayButton_);
    }
    overlayButton_ = gtk_button_new();
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (!spec.iconName.empty()) gtk_box_append(GTK_BOX(content), gtk_image_new_from_icon_name(spec.iconName.c_str()));
    gtk_box_append(GTK_BOX(content), gtk_label_new(spec.title.c_str()));
    gtk_button_set_child(GTK_BUTTON(overlayButton_), content);
    if (!spec.tooltip.empty()) gtk_widget_set_tooltip_text(overlayButton_, spec.tooltip.c_str());
    gtk_widget_set_halign(overlayButton_, GTK_ALIGN_START);
    gtk_widget_set_valign(overlayButton_, GTK_ALIGN_START);
    gtk_widget_set_margin_start(overlayButton_, static_cast<int>(spec.leadingInset));
    gtk_widget_set_margin_top(overlayButton_, static_cast<int>(spec.topInset));
    if (spec.large) gtk_widget_add_css_class(overlayButton_, "pill");
    gtk_widget_set_visible(overlayButton_, FALSE);
    // Connected in swapped form, so the view arrives as the first argument and not the button.
    g_signal_connect_swapped(overlayButton_, "clicked", G_CALLBACK(+[](GtkPlatformWebView* self) {
                                 runGuarded("WebView.overlay-clicked", [&] {
                                     // A copy: the action may replace the button or the view.
                                     auto pressed = self->overlayAction_;
                                     if (pressed) pressed();
                                 });
                             }),
                             this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), overlayButton_);
}

void GtkPlatformWebView::setOverlayButtonHidden(bool hidden) {
    // Does nothing before a button is installed, and the wish is not remembered for a later one.
    if (overlayButton_) gtk_widget_set_visible(overlayButton_, !hidden);
}

void GtkPlatformWebView::setDropDelegate(std::weak_ptr<WebViewDropDelegate> delegate) {
    // Held weakly: setting a drop delegate does not keep it alive.
    dropDelegate_ = std::move(delegate);
}

bool GtkPlatformWebView::hasWindow() const {
    GtkRoot* root = gtk_widget_get_root(overlay_);
    return root && GTK_IS_WINDOW(root);
}

// Tells whether something modal is in front of this view's window: a chooser that GtkPanels knows
// of, or a visible modal window that is transient for it. A view outside a window has none.
bool GtkPlatformWebView::windowHasAttachedSheet() const {
    // GTK has no sheets; a modal dialog kept above this view's window plays that part.
    GtkRoot* root = gtk_widget_get_root(overlay_);
    if (!root || !GTK_IS_WINDOW(root)) return false;
    // A portal's chooser has no window in this process.
    if (GtkPanels::hasOpenSheet(GTK_WINDOW(root))) return true;
    bool attached = false;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !attached; ++i) {
        // The list model hands out a reference of its own with each item, which is given back at
        // the end of the round. The list itself belongs to GTK.
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        attached = window != GTK_WINDOW(root) && gtk_window_get_transient_for(window) == GTK_WINDOW(root) &&
                   gtk_window_get_modal(window) && gtk_widget_get_visible(GTK_WIDGET(window));
        g_object_unref(window);
    }
    return attached;
}

// Reports a start that was held back, at most once, since the flag is cleared before the delegate
// is called. The result says whether the view still exists; on false the caller must return
// without touching its members.
bool GtkPlatformWebView::releaseHeldStart() {
    if (!std::exchange(startHeld_, false) || !delegate_) return true;
    std::weak_ptr<bool> alive = alive_;
    delegate_->didStartProvisionalNavigation();
    return !alive.expired();
}

// Asks the delegate whether the main frame may show this URL, unless it has already allowed the
// same one. Just an Allow is remembered, so a refused URL is asked about again the next time.
NavigationPolicy GtkPlatformWebView::confirmMainFrame(const std::string& url) {
    if (confirmedMainURL_ == url) return NavigationPolicy::Allow;
    NavigationPolicy answer = delegate().decidePolicyForNavigationAction({url, TargetFrame::Main, NavigationType::Other});
    if (answer == NavigationPolicy::Allow) confirmedMainURL_ = url;
    return answer;
}

// Follows the stages of a main-frame load and reports start, commit and finish. State is set
// before the delegate is called, because the delegate may start another load from inside the call.
void GtkPlatformWebView::onLoadChanged(WebKitWebView*, int event, void* data) {
    runGuarded("WebView.load-changed", [&] {
        auto* self = static_cast<GtkPlatformWebView*>(data);
        switch (static_cast<WebKitLoadEvent>(event)) {
        case WEBKIT_LOAD_STARTED:
            self->failedSinceStart_ = false;
            self->committed_ = false;
            self->disowned_ = false;
            // The view's URL is the new one only for loads the view was asked for; a load the
            // page started still shows the old URL here, and waits for its response.
            self->startHeld_ = self->confirmedMainURL_ != self->url();
            if (!self->startHeld_ && self->delegate_) self->delegate_->didStartProvisionalNavigation();
            break;
        // Nothing to do: if the final URL differs from the confirmed one, confirmMainFrame asks
        // about it when the response comes.
        case WEBKIT_LOAD_REDIRECTED: break;
        case WEBKIT_LOAD_COMMITTED:
            // A document is shown: what it still loads (images, frames) has no time limit of ours.
            self->timeout_.cancel();
            self->committed_ = true;
            // The permission served this load. A later load of the same URL has to be asked about
            // again.
            self->confirmedMainURL_.reset();
            if (!self->releaseHeldStart()) return;
            if (self->delegate_) self->delegate_->didCommitNavigation();
            break;
        case WEBKIT_LOAD_FINISHED:
            self->timeout_.cancel();
            // WebKit sends "finished" after a failure as well; the delegate has already heard
            // about that one.
            if (self->failedSinceStart_) break;
            if (self->delegate_) self->delegate_->didFinishNavigation();
            break;
        }
    });
}

// Decides what the delegate hears about a load that ended early. First it drops ends that were
// already reported or disowned, then it settles a start that is still held, and what remains is
// reported as a failure.
int GtkPlatformWebView::onLoadFailed(WebKitWebView*, int event, char* uri, void* errorPointer, void* data) {
    return runGuarded("WebView.load-failed", TRUE, [&]() -> int {
        auto* self = static_cast<GtkPlatformWebView*>(data);
        auto* error = static_cast<GError*>(errorPointer);
        self->failedSinceStart_ = true;
        self->timeout_.cancel();
        // The end of a load whose time-out was already reported, or of one the delegate refused
        // once it learned that it was the main frame's.
        bool reported = std::exchange(self->timedOut_, false);
        bool disowned = std::exchange(self->disowned_, false);
        if (reported || disowned) {
            self->confirmedMainURL_.reset();
            return TRUE;
        }
        NavigationError failure;
        failure.description = error && error->message ? error->message : "";
        // These two kinds let the delegate tell a stop or a policy decision from a real failure.
        // For other errors kind keeps its default, and the description says more.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            failure.kind = NavigationError::Kind::Cancelled;
        else if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            failure.kind = NavigationError::Kind::PolicyInterrupted;
        if (self->startHeld_) {
            // A load the page started ended before any response said it was the main frame's.
            // Cancelled, it was nothing; failed, the URL that failed is the main frame's now.
            std::string failing = uri ? uri : "";
            NavigationPolicy answer = NavigationPolicy::Allow;
            if (failure.kind == NavigationError::Kind::Cancelled) {
                answer = NavigationPolicy::Cancel;
            } else if (isWebURL(failing)) {
                std::weak_ptr<bool> alive = self->alive_;
                // No response came, so the question that onDecidePolicy would have asked is asked
                // now. If the delegate refuses the URL, it hears neither a start nor a failure. A
                // URL that is not http or https skips the question and is reported.
                answer = self->confirmMainFrame(failing);
                if (alive.expired()) return TRUE;
            }
            // Handed elsewhere: the main frame never showed any of it.
            if (answer != NavigationPolicy::Allow) {
                self->startHeld_ = false;
                self->confirmedMainURL_.reset();
                return TRUE;
            }
            if (!self->releaseHeldStart()) return TRUE;
        }
        self->confirmedMainURL_.reset();
        // The event is the stage the load had reached. Before the commit the old page is still
        // shown, and after it the new document is partly there.
        bool provisional = event != WEBKIT_LOAD_COMMITTED;
        if (self->delegate_) self->delegate_->didFailNavigation(failure, provisional);
        // Handled: WebKit shows no error page of its own; the application decides what to show.
        return TRUE;
    });
}

// The web process is gone and the load with it. Clearing the state keeps an old time limit, a held
// start or an old permission from being applied to the next load.
void GtkPlatformWebView::onWebProcessTerminated(WebKitWebView*, int, void* data) {
    runGuarded("WebView.web-process-terminated", [&] {
        auto* self = static_cast<GtkPlatformWebView*>(data);
        self->timeout_.cancel();
        self->startHeld_ = false;
        self->disowned_ = false;
        self->confirmedMainURL_.reset();
        if (self->delegate_) self->delegate_->webContentProcessDidTerminate();
    });
}

// ---- Script messages ----

int GtkPlatformWebView::onUserMessage(WebKitWebView*, void* messagePointer, void* data) {
    return runGuarded("WebView.user-message-received", TRUE, [&]() -> int {
        auto* self = static_cast<GtkPlatformWebView*>(data);
        auto* message = static_cast<WebKitUserMessage*>(messagePointer);
        // FALSE leaves messages of other names to other handlers; from here on a message counts as
        // taken, even if it is malformed.
        if (g_strcmp0(webkit_user_message_get_name(message), protocol::kScriptMessageName) != 0) return FALSE;
        GVariant* parameters = webkit_user_message_get_parameters(message);
        // The type has to be checked before g_variant_get, which requires a value that fits its
        // format string.
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kScriptMessageType))) return TRUE;
        const char* name = nullptr;
        const char* body = nullptr;
        gboolean isMainFrame = FALSE;
        const char* frameURL = nullptr;
        gboolean wantsReply = FALSE;
        // The "&s" parts borrow their text from the message, so these pointers hold as long as the
        // message does. Nothing here frees them.
        g_variant_get(parameters, "(&s&sb&sb)", &name, &body, &isMainFrame, &frameURL, &wantsReply);

        const WebViewConfiguration::Registration* registration = nullptr;
        // The loop does not stop at a match, so of two registrations with the same name the later
        // one is used.
        for (const auto& r : self->configuration_.handlers)
            if (r.name == name) registration = &r;
        if (!registration) {
            if (wantsReply) sendReply(message, false, kNoHandlerText);
            return TRUE;
        }
        ScriptMessage scriptMessage;
        // A body that is not valid JSON reaches the handler as null and is not refused.
        scriptMessage.body = json::parse(body).value_or(Json(nullptr));
        scriptMessage.isMainFrame = isMainFrame;
        scriptMessage.frameURL = frameURL;
        scriptMessage.origin = originOf(frameURL);
        // The check comes before any handler sees the message. It can judge by the frame, its URL
        // and its origin, which is why all of them are filled in first.
        if (!registration->senders.accepts(scriptMessage)) {
            if (wantsReply) sendReply(message, false, registration->senders.refusalText.value_or(kRefusedSenderText));
            return TRUE;
        }
        if (registration->handler) {
            // Held by a copy: the handler may remove its own registration.
            auto handler = registration->handler;
            handler->didReceiveScriptMessage(scriptMessage);
            // A plain handler has no result, so a waiting page gets null as soon as the call
            // returns.
            if (wantsReply) sendReply(message, true, "null");
            return TRUE;
        }
        // Used when handler is empty, and called without a null check, so a registration needs one
        // of the two. The copy keeps it alive if it removes its own registration.
        auto handler = registration->replyHandler;
        auto once = std::make_shared<bool>(false);
        handler->didReceiveScriptMessage(scriptMessage, [alive = std::weak_ptr<bool>(self->alive_),
                                                         message = retained(message), once](ScriptResult result) {
            // A message takes one reply: a second call of the completion does nothing, and neither
            // does one that comes after the view has gone.
            if (std::exchange(*once, true) || alive.expired()) return;
            if (result.errorText) sendReply(message.get(), false, *result.errorText);
            else sendReply(message.get(), true, json::compact(result.value));
        });
        return TRUE;
    });
}

// ---- Policies ----

NavigationAction GtkPlatformWebView::navigationActionOf(void* actionPointer, int decisionType) const {
    auto* action = static_cast<WebKitNavigationAction*>(actionPointer);
    NavigationAction out;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    out.url = uri ? uri : "";
    out.type = navigationTypeOf(webkit_navigation_action_get_navigation_type(action));
    if (decisionType == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        out.target = TargetFrame::None;
        return out;
    }
    const char* frameName = webkit_navigation_action_get_frame_name(action);
    // Loads from load() are recognised by their URL, which stays in ownLoads_ until onDecidePolicy
    // has used it.
    if (ownLoads_.count(out.url) > 0 || g_strcmp0(frameName, "_top") == 0) {
        out.target = TargetFrame::Main;
        return out;
    }
    // Known once its response comes (or its load fails).
    if (isWebURL(out.url)) {
        out.target = TargetFrame::Unknown;
        return out;
    }
    // Nothing comes back for these (mailto:, tel:): a guess from what started the action.
    bool named = frameName && *frameName && g_strcmp0(frameName, "_self") != 0;
    bool userStarted = webkit_navigation_action_is_user_gesture(action) || out.type != NavigationType::Other;
    // A clicked mailto: link without a target name counts as the main frame's. A script that opens
    // tel: without a gesture on a page already shown counts as a sub-frame's, and so does anything
    // with another frame name, such as "side".
    bool main = !named && (userStarted || !committed_);
    out.target = main ? TargetFrame::Main : TargetFrame::Sub;
    return out;
}

// Answers WebKit's policy questions. A navigation is asked about when it begins, and a response
// once its headers are in. The guarded part works out an int, and the decision is then answered in
// one place below, which does not use the view any more.
int GtkPlatformWebView::onDecidePolicy(WebKitWebView*, void* decisionPointer, int type, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    auto* decision = static_cast<WebKitPolicyDecision*>(decisionPointer);
    // A decision that failed is a refusal, never the engine's default.
    constexpr int kFailed = -1;
    // Policies travel through the same int, so no NavigationPolicy value may be equal to this or
    // to kFailed.
    constexpr int kUndecided = -2;  // not a decision this view makes
    std::weak_ptr<bool> alive = self->alive_;
    int policy = runGuarded("WebView.decide-policy", kFailed, [&]() -> int {
        switch (static_cast<WebKitPolicyDecisionType>(type)) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            NavigationAction navigation = self->navigationActionOf(action, type);
            // The mark serves one decision. If it stayed, a later navigation to the same URL by
            // the page, perhaps in a sub-frame, would be taken for our own load.
            if (navigation.target == TargetFrame::Main) self->ownLoads_.erase(navigation.url);
            NavigationPolicy answer = self->delegate().decidePolicyForNavigationAction(navigation);
            // The delegate may have replaced this view and destroyed it.
            if (alive.expired()) return kFailed;
            // Kept for onCreate, which WebKit calls once the new window has been allowed.
            if (navigation.target == TargetFrame::None && answer == NavigationPolicy::Allow)
                self->newWindowAction_ = navigation;
            if (navigation.target == TargetFrame::Main && answer == NavigationPolicy::Allow)
                self->confirmedMainURL_ = navigation.url;
            return static_cast<int>(answer);
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
            NavigationResponse out;
            const char* uri = webkit_uri_response_get_uri(response);
            out.url = uri ? uri : "";
            const char* mime = webkit_uri_response_get_mime_type(response);
            out.mimeType = mime ? mime : "";
            out.canShowMIMEType = webkit_response_policy_decision_is_mime_type_supported(responseDecision);
            out.isHTTP = g_str_has_prefix(out.url.c_str(), "http:") || g_str_has_prefix(out.url.c_str(), "https:");
            // A response of another scheme has no HTTP status, so statusCode keeps its default
            // there.
            if (out.isHTTP) out.statusCode = static_cast<int>(webkit_uri_response_get_status_code(response));
            out.isMainFrame = webkit_response_policy_decision_is_main_frame_main_resource(responseDecision);
            out.headers = headersOf(response);
            if (out.isMainFrame) {
                // The frame is known now: the action policy decides whether the main frame may
                // show this URL at all.
                if (isWebURL(out.url)) {
                    // For a page's own navigation this is the first moment at which the main frame
                    // is certain. When the URL was confirmed at the start and no redirect changed
                    // it, the delegate is not asked again.
                    NavigationPolicy answer = self->confirmMainFrame(out.url);
                    if (alive.expired()) return kFailed;
                    if (answer != NavigationPolicy::Allow) {
                        // A start the delegate never heard of stays unheard, and so does its end.
                        if (std::exchange(self->startHeld_, false)) self->disowned_ = true;
                        return static_cast<int>(answer);
                    }
                }
                // The start has to be reported before the response question, so that the delegate
                // sees the events of a load in their natural order.
                if (!self->releaseHeldStart()) return kFailed;
            }
            return static_cast<int>(self->delegate().decidePolicyForNavigationResponse(out));
        }
        default: return kUndecided;
        }
    });
    // FALSE hands the decision back to WebKit; for every other outcome it is answered below and
    // TRUE is returned.
    if (policy == kUndecided) return FALSE;
    switch (policy == kFailed ? NavigationPolicy::Cancel : static_cast<NavigationPolicy>(policy)) {
    case NavigationPolicy::Allow: webkit_policy_decision_use(decision); break;
    case NavigationPolicy::Cancel: webkit_policy_decision_ignore(decision); break;
    case NavigationPolicy::Download: webkit_policy_decision_download(decision); break;
    }
    return TRUE;
}

// Called when a page opens a window. Returning null tells WebKit that there is no view for it, so
// the page gets no window, and the delegate can show the URL in its own way.
GtkWidget* GtkPlatformWebView::onCreate(WebKitWebView*, void* actionPointer, void* data) {
    runGuarded("WebView.create", [&] {
        auto* self = static_cast<GtkPlatformWebView*>(data);
        // The action stored by onDecidePolicy is the one the delegate has allowed. The action
        // passed in is used when none was stored.
        NavigationAction action = self->newWindowAction_.value_or(
            self->navigationActionOf(actionPointer, WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION));
        // Cleared before the delegate is called, so that the next request cannot pick up this
        // one's URL.
        self->newWindowAction_.reset();
        // Never a second view: the delegate decides what the request means.
        self->delegate().didRequestNewWindow(action);
    });
    return nullptr;
}

// ---- Authentication, media capture, file inputs ----

int GtkPlatformWebView::onAuthenticate(WebKitWebView*, void* requestPointer, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    auto* request = static_cast<WebKitAuthenticationRequest*>(requestPointer);
    std::optional<AuthenticationAnswer> answer = runGuarded(
        "WebView.authenticate", std::optional<AuthenticationAnswer>(), [&]() -> std::optional<AuthenticationAnswer> {
            AuthenticationChallenge challenge;
            const char* host = webkit_authentication_request_get_host(request);
            challenge.host = host ? host : "";
            challenge.port = webkit_authentication_request_get_port(request);
            const char* realm = webkit_authentication_request_get_realm(request);
            challenge.realm = realm ? realm : "";
            challenge.scheme = schemeText(webkit_authentication_request_get_scheme(request));
            if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
                const char* protocol = webkit_security_origin_get_protocol(origin);
                challenge.protocol = protocol ? protocol : "";
                webkit_security_origin_unref(origin);
            }
            challenge.isProxy = webkit_authentication_request_is_for_proxy(request);
            // WebKit says just whether this is a retry, so the count is 0 or 1 and does not grow
            // with further attempts.
            challenge.previousFailureCount = webkit_authentication_request_is_retry(request) ? 1 : 0;
            return self->delegate().didReceiveAuthenticationChallenge(challenge);
        });
    // A challenge that could not be decided is cancelled, not left to the engine's own dialog.
    if (!answer) {
        webkit_authentication_request_cancel(request);
        return TRUE;
    }
    switch (answer->disposition) {
    case AuthenticationAnswer::Disposition::UseCredential: {
        // Any persistence other than None is kept for the session; nothing is stored beyond it.
        // The credential is still ours after the call and is freed here.
        WebKitCredential* credential = webkit_credential_new(
            answer->user.c_str(), answer->password.c_str(),
            answer->persistence == AuthenticationAnswer::Persistence::None ? WEBKIT_CREDENTIAL_PERSISTENCE_NONE
                                                                           : WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
        webkit_authentication_request_authenticate(request, credential);
        webkit_credential_free(credential);
        return TRUE;
    }
    case AuthenticationAnswer::Disposition::Cancel:
    case AuthenticationAnswer::Disposition::PerformDefaultHandling: break;
    }
    // Default handling would be the engine's own login dialog; a challenge nobody answers ends
    // quietly instead, as a cancelled one.
    webkit_authentication_request_cancel(request);
    return TRUE;
}

// The two handlers below hand the request to the delegate together with a completion that owns
// a reference to it. If the delegate fails to take it, the dropped completion releases the
// request, which the engine then refuses.
int GtkPlatformWebView::onPermissionRequest(WebKitWebView*, void* requestPointer, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    auto* permission = static_cast<WebKitPermissionRequest*>(requestPointer);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(permission)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(permission);
    if (webkit_user_media_permission_is_for_display_device(media)) {
        // Screen capture is refused without asking the delegate, because MediaCaptureRequest is
        // filled here for camera and microphone alone.
        webkit_permission_request_deny(permission);
        return TRUE;
    }
    runGuarded("WebView.permission-request", [&] {
        bool audio = webkit_user_media_permission_is_for_audio_device(media);
        bool video = webkit_user_media_permission_is_for_video_device(media);
        MediaCaptureRequest request;
        request.type = audio && video ? MediaCaptureType::CameraAndMicrophone
                       : video        ? MediaCaptureType::Camera
                                      : MediaCaptureType::Microphone;
        request.isMainFrame = true;
        request.requestingOrigin = originOf(self->url());
        request.frameOrigin = request.requestingOrigin;
        auto once = std::make_shared<bool>(false);
        self->delegate().decideMediaCapturePermission(
            request, [alive = std::weak_ptr<bool>(self->alive_), permission = retained(permission), once](bool granted) {
                // The answer may come long after the handler returned. A second answer, or one
                // that comes after the view has gone, is ignored.
                if (std::exchange(*once, true) || alive.expired()) return;
                if (granted) webkit_permission_request_allow(permission.get());
                else webkit_permission_request_deny(permission.get());
            });
    });
    return TRUE;
}

// Lets the delegate choose files for a file input. No choice and an empty list both cancel the
// request, so the page keeps what it had.
int GtkPlatformWebView::onRunFileChooser(WebKitWebView*, void* requestPointer, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    auto* request = static_cast<WebKitFileChooserRequest*>(requestPointer);
    runGuarded("WebView.run-file-chooser", [&] {
        OpenPanelParameters parameters;
        parameters.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
        auto once = std::make_shared<bool>(false);
        self->delegate().runOpenPanel(
            parameters, [alive = std::weak_ptr<bool>(self->alive_), request = retained(request),
                         once](std::optional<std::vector<std::filesystem::path>> chosen) {
                if (std::exchange(*once, true) || alive.expired()) return;
                if (chosen && !chosen->empty()) {
                    // WebKit expects an array that ends in null. The pointers borrow from the
                    // chosen paths, which stay alive until the call has returned.
                    std::vector<const char*> files;
                    for (const auto& path : *chosen) files.push_back(path.c_str());
                    files.push_back(nullptr);
                    webkit_file_chooser_request_select_files(request.get(), files.data());
                } else {
                    webkit_file_chooser_request_cancel(request.get());
                }
            });
    });
    return TRUE;
}

// ---- Downloads ----

struct GtkPlatformWebView::DownloadState {
    DownloadId id;
    std::weak_ptr<bool> alive;
    GtkPlatformWebView* view;
    bool failed = false;

    WebViewDelegate* delegate() const { return alive.expired() ? nullptr : &view->delegate(); }
    // The view no longer tracks a download that has ended.
    void ended() const {
        // The flag is tested as well as the pointer, because during the view's destructor alive_
        // still exists but is already false, and the destructor releases the downloads itself.
        auto a = alive.lock();
        if (!a || !*a) return;
        if (auto it = view->downloads_.find(id); it != view->downloads_.end()) {
            g_object_unref(it->second);
            view->downloads_.erase(it);
        }
    }
};

void GtkPlatformWebView::paste() { webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); }

void GtkPlatformWebView::cancelDownload(DownloadId id) {
    // An id that is unknown or has already ended is ignored.
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    // Kept until "failed" ends it.
    webkit_download_cancel(it->second);
}

void GtkPlatformWebView::onDownloadStarted(void*, WebKitDownload* download, void*) {
    runGuarded("WebView.download-started", [&] {
        WebKitWebView* webView = webkit_download_get_web_view(download);
        // The key is missing for a web view that is not ours and for one whose owner has been
        // destroyed; both end in the cancel below.
        auto* self = webView ? static_cast<GtkPlatformWebView*>(g_object_get_data(G_OBJECT(webView), kOwnerKey)) : nullptr;
        // A download of no view of ours (or of one that is going) is not wanted.
        if (!self) {
            webkit_download_cancel(download);
            return;
        }
        self->adoptDownload(download);
    });
}

// Gives the download an id, keeps a reference to it and passes its signals on to the delegate. The
// id is what the delegate uses from then on, also in cancelDownload.
void GtkPlatformWebView::adoptDownload(WebKitDownload* download) {
    // One counter for the process, so ids are unique across views as well as within one.
    static std::atomic<DownloadId> nextId{1};
    auto* state = new DownloadState{nextId++, alive_, this};
    // The state is deleted together with the download, so the pointer that the signal handlers get
    // below stays valid for as long as they can run.
    g_object_set_data_full(G_OBJECT(download), "quillstar-download", state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    downloads_[state->id] = static_cast<WebKitDownload*>(g_object_ref(download));

    // Asks the delegate where the file should go. TRUE tells WebKit that the answer may come
    // later; the download waits until a destination is set or it is cancelled.
    g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, char* suggested, gpointer p) {
                         runGuarded("WebView.download-decide-destination", [&] {
                             auto* s = static_cast<DownloadState*>(p);
                             WebViewDelegate* delegate = s->delegate();
                             if (!delegate) {
                                 webkit_download_cancel(d);
                                 return;
                             }
                             auto once = std::make_shared<bool>(false);
                             delegate->decideDownloadDestination(
                                 s->id, suggested ? suggested : "",
                                 [download = retained(d), once](std::optional<std::filesystem::path> destination) {
                                     // The first answer counts. The completion holds just the
                                     // download and not the view, so it can still be called when
                                     // the view has gone.
                                     if (std::exchange(*once, true)) return;
                                     if (destination) {
                                         // Exactly this file: an existing one is replaced, never renamed around.
                                         webkit_download_set_allow_overwrite(download.get(), TRUE);
                                         webkit_download_set_destination(download.get(), destination->c_str());
                                     } else {
                                         webkit_download_cancel(download.get());
                                     }
                                 });
                         });
                         return TRUE;
                     }),
                     state);
    g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64, gpointer p) {
                         runGuarded("WebView.download-received-data", [&] {
                             auto* s = static_cast<DownloadState*>(p);
                             WebViewDelegate* delegate = s->delegate();
                             if (!delegate) return;
                             WebKitURIResponse* response = webkit_download_get_response(d);
                             // 0 stands for an unknown size, when there is no response or the
                             // server gave no length. A delegate that shows progress must not
                             // divide by it.
                             std::uint64_t expected = response ? webkit_uri_response_get_content_length(response) : 0;
                             delegate->downloadDidReceiveData(s->id, webkit_download_get_received_data_length(d),
                                                              expected);
                         });
                     }),
                     state);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer p) {
                         runGuarded("WebView.download-failed", [&] {
                             auto* s = static_cast<DownloadState*>(p);
                             // Set before anything else, so that the "finished" that follows is
                             // recognised and one download does not end twice for the delegate.
                             s->failed = true;
                             // Done before the delegate is told, so a cancelDownload from inside
                             // that call finds nothing. The state can still be used afterwards,
                             // because GObject keeps the download alive while its signal runs.
                             s->ended();
                             if (WebViewDelegate* delegate = s->delegate())
                                 delegate->downloadDidFail(s->id, error && error->message ? error->message : "");
                         });
                     }),
                     state);
    // WebKit follows a failure with "finished" too.
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                         runGuarded("WebView.download-finished", [&] {
                             auto* s = static_cast<DownloadState*>(p);
                             if (s->failed) return;
                             s->ended();
                             if (WebViewDelegate* delegate = s->delegate()) delegate->downloadDidFinish(s->id);
                         });
                     }),
                     state);
}

std::shared_ptr<PlatformWebView> GtkPlatformWebViewFactory::createWebView(const WebViewConfiguration& configuration) {
    return std::make_shared<GtkPlatformWebView>(configuration);
}

}  // namespace quillstar::gtk
