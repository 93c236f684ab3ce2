#include "Platform/Gtk/GtkPlatformWebView.h"

#include <webkit/webkit.h>

namespace quillstar::gtk {

namespace {

struct Evaluation {
    std::weak_ptr<bool> alive;
    std::function<void(ScriptResult)> completion;
};

void evaluationDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    ScriptResult outcome;
    if (!value) {
        outcome = ScriptResult::failure(error && error->message ? error->message : "");
    } else {
        Json json = nullptr;
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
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
    if (!evaluation->alive.expired() && evaluation->completion) evaluation->completion(std::move(outcome));
}

}  // namespace

GtkPlatformWebView::GtkPlatformWebView(const WebViewConfiguration& configuration) : configuration_(configuration) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_requires_user_gesture(settings, !configuration.autoplayWithoutGesture);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr)));
    g_object_unref(settings);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

    overlay_ = GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()));
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(view_));

    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

GtkPlatformWebView::~GtkPlatformWebView() {
    *alive_ = false;
    timeout_.cancel();
    g_signal_handlers_disconnect_by_data(view_, this);
    if (overlayButton_) g_signal_handlers_disconnect_by_data(overlayButton_, this);
    // A view that is still loading keeps its web process busy for nothing.
    webkit_web_view_stop_loading(view_);
    if (GtkWidget* parent = gtk_widget_get_parent(overlay_); parent && GTK_IS_BOX(parent))
        gtk_box_remove(GTK_BOX(parent), overlay_);
    g_object_unref(overlay_);
    g_object_unref(view_);
}

void GtkPlatformWebView::load(const std::string& url, double timeoutSeconds) {
    timeout_.cancel();
    timedOut_ = false;
    // Default cache policy: a plain request, nothing forced.
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    webkit_web_view_load_request(view_, request);
    g_object_unref(request);
    if (timeoutSeconds > 0 && MainLoop::hasMain()) {
        timeout_ = MainLoop::main().schedule(timeoutSeconds, [this] {
            if (!webkit_web_view_is_loading(view_)) return;
            timedOut_ = true;
            webkit_web_view_stop_loading(view_);
        });
    }
}

void GtkPlatformWebView::reload() { webkit_web_view_reload(view_); }

void GtkPlatformWebView::stopLoading() { webkit_web_view_stop_loading(view_); }

std::string GtkPlatformWebView::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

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
    if (index >= static_cast<std::size_t>(G_MAXINT)) return;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(list, -1 - static_cast<int>(index));
    if (item) webkit_web_view_go_to_back_forward_list_item(view_, item);
}

void GtkPlatformWebView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkPlatformWebView::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluationDone, new Evaluation{alive_, std::move(completion)});
}

void GtkPlatformWebView::removeScriptMessageHandler(const std::string& name) {
    auto& handlers = configuration_.handlers;
    std::erase_if(handlers, [&](const WebViewConfiguration::Registration& r) { return r.name == name; });
}

void GtkPlatformWebView::useWindowBackgroundUnderPage() {
    // A transparent view background lets the window's own background show through.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
}

void GtkPlatformWebView::installOverlayButton(const OverlayButtonSpec& spec, std::function<void()> action) {
    overlayAction_ = std::move(action);
    if (overlayButton_) {
        g_signal_handlers_disconnect_by_data(overlayButton_, this);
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
    g_signal_connect_swapped(overlayButton_, "clicked", G_CALLBACK(+[](GtkPlatformWebView* self) {
                                 auto pressed = self->overlayAction_;
                                 if (pressed) pressed();
                             }),
                             this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), overlayButton_);
}

void GtkPlatformWebView::setOverlayButtonHidden(bool hidden) {
    if (overlayButton_) gtk_widget_set_visible(overlayButton_, !hidden);
}

bool GtkPlatformWebView::windowHasAttachedSheet() const {
    // GTK has no sheets; a modal dialog kept above this view's window plays that part.
    GtkRoot* root = gtk_widget_get_root(overlay_);
    if (!root || !GTK_IS_WINDOW(root)) return false;
    bool attached = false;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !attached; ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        attached = window != GTK_WINDOW(root) && gtk_window_get_transient_for(window) == GTK_WINDOW(root) &&
                   gtk_window_get_modal(window) && gtk_widget_get_visible(GTK_WIDGET(window));
        g_object_unref(window);
    }
    return attached;
}

void GtkPlatformWebView::onLoadChanged(WebKitWebView*, int event, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    switch (static_cast<WebKitLoadEvent>(event)) {
    case WEBKIT_LOAD_STARTED:
        self->failedSinceStart_ = false;
        if (self->delegate_) self->delegate_->didStartProvisionalNavigation();
        break;
    case WEBKIT_LOAD_REDIRECTED: break;
    case WEBKIT_LOAD_COMMITTED:
        if (self->delegate_) self->delegate_->didCommitNavigation();
        break;
    case WEBKIT_LOAD_FINISHED:
        self->timeout_.cancel();
        if (self->failedSinceStart_) break;
        if (self->delegate_) self->delegate_->didFinishNavigation();
        break;
    }
}

int GtkPlatformWebView::onLoadFailed(WebKitWebView*, int event, char*, void* errorPointer, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    auto* error = static_cast<GError*>(errorPointer);
    self->failedSinceStart_ = true;
    self->timeout_.cancel();
    bool timedOut = self->timedOut_;
    self->timedOut_ = false;
    NavigationError failure;
    failure.description = error && error->message ? error->message : "";
    if (timedOut) {
        failure.kind = NavigationError::Kind::TimedOut;
        failure.description = kLoadTimedOutDescription;
    } else if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        failure.kind = NavigationError::Kind::Cancelled;
    } else if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        failure.kind = NavigationError::Kind::PolicyInterrupted;
    }
    bool provisional = event != WEBKIT_LOAD_COMMITTED;
    if (self->delegate_) self->delegate_->didFailNavigation(failure, provisional);
    // Handled: WebKit shows no error page of its own; the application decides what to show.
    return TRUE;
}

void GtkPlatformWebView::onWebProcessTerminated(WebKitWebView*, int, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    self->timeout_.cancel();
    if (self->delegate_) self->delegate_->webContentProcessDidTerminate();
}

std::shared_ptr<PlatformWebView> GtkPlatformWebViewFactory::createWebView(const WebViewConfiguration& configuration) {
    return std::make_shared<GtkPlatformWebView>(configuration);
}

}  // namespace quillstar::gtk
