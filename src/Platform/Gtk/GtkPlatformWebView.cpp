#include "Platform/Gtk/GtkPlatformWebView.h"

#include <webkit/webkit.h>

namespace quillstar::gtk {

GtkPlatformWebView::GtkPlatformWebView(const WebViewConfiguration& configuration) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_requires_user_gesture(settings, !configuration.autoplayWithoutGesture);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr)));
    g_object_unref(settings);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

GtkPlatformWebView::~GtkPlatformWebView() {
    timeout_.cancel();
    g_signal_handlers_disconnect_by_data(view_, this);
    // A view that is still loading keeps its web process busy for nothing.
    webkit_web_view_stop_loading(view_);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)); parent && GTK_IS_BOX(parent))
        gtk_box_remove(GTK_BOX(parent), GTK_WIDGET(view_));
    g_object_unref(view_);
}

GtkWidget* GtkPlatformWebView::widget() const { return GTK_WIDGET(view_); }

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

std::string GtkPlatformWebView::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

void GtkPlatformWebView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkPlatformWebView::onLoadChanged(WebKitWebView*, int event, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    switch (static_cast<WebKitLoadEvent>(event)) {
    case WEBKIT_LOAD_STARTED:
        self->failedSinceStart_ = false;
        if (self->observer_) self->observer_->didStartNavigation();
        break;
    case WEBKIT_LOAD_REDIRECTED: break;
    case WEBKIT_LOAD_COMMITTED:
        if (self->observer_) self->observer_->didCommitNavigation();
        break;
    case WEBKIT_LOAD_FINISHED:
        self->timeout_.cancel();
        if (self->failedSinceStart_) break;
        if (self->observer_) self->observer_->didFinishNavigation();
        break;
    }
}

int GtkPlatformWebView::onLoadFailed(WebKitWebView*, int, char*, void* errorPointer, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    auto* error = static_cast<GError*>(errorPointer);
    self->failedSinceStart_ = true;
    self->timeout_.cancel();
    bool timedOut = self->timedOut_;
    self->timedOut_ = false;
    if (self->observer_) {
        if (timedOut)
            self->observer_->didFailNavigation(kTimedOutDescription, false);
        else if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            self->observer_->didFailNavigation(error->message ? error->message : "", true);
        else
            self->observer_->didFailNavigation(error && error->message ? error->message : "", false);
    }
    // Handled: WebKit shows no error page of its own; the application decides what to show.
    return TRUE;
}

void GtkPlatformWebView::onWebProcessTerminated(WebKitWebView*, int, void* data) {
    auto* self = static_cast<GtkPlatformWebView*>(data);
    self->timeout_.cancel();
    if (self->observer_) self->observer_->webContentProcessDidTerminate();
}

std::shared_ptr<PlatformWebView> GtkPlatformWebViewFactory::createWebView(const WebViewConfiguration& configuration) {
    return std::make_shared<GtkPlatformWebView>(configuration);
}

}  // namespace quillstar::gtk
