#pragma once
// A top-level window on GTK: a GtkApplicationWindow with the application's menu bar (unless
// its WindowSpec turns it off) and one content slot that shows the loading view, the failure view,
// a web view, or a web view below a push button. The content slot carries the minimum size, so
// the window cannot shrink below it. Closing asks the delegate ("close-request"); becoming and
// ceasing to be the active window are the key notices. A sheet is a modal window transient for
// its parent, which keeps it until the sheet ends.

#include <functional>
#include <memory>
#include <string>

#include "Platform/Gtk/GtkKeyMonitors.h"
#include "Platform/Window.h"
#include "Support/WeakPtr.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quillstar::gtk {

class GtkMainWindow final : public Window {
public:
    GtkMainWindow(GtkApplication* app, const WindowSpec& spec);
    ~GtkMainWindow() override;
    GtkMainWindow(const GtkMainWindow&) = delete;
    GtkMainWindow& operator=(const GtkMainWindow&) = delete;

    const std::string& identifier() const override { return identifier_; }
    std::string title() const override;
    void setTitle(const std::string& title) override;
    WindowDelegate* delegate() const override { return delegate_; }
    void setDelegate(WindowDelegate* delegate) override { delegate_ = delegate; }
    void show() override;
    void performClose() override;
    void close() override;
    bool isVisible() const override;
    bool isKey() const override;

    void showLoading(LoadingViewModel model) override;
    void showFailure(FailureViewModel model) override;
    void showWebView(std::shared_ptr<PlatformWebView> webView) override;
    void showWebViewBelowButton(std::shared_ptr<PlatformWebView> webView, const TopButtonSpec& button,
                                std::function<void()> action) override;
    void beginSheet(const std::shared_ptr<Window>& sheet) override;
    void endSheet(Window& sheet) override;
    Window* sheetParent() const override { return sheetParent_; }
    void makeKeyAndOrderFront() override;
    KeyMonitorId addKeyMonitor(KeyMonitor monitor) override { return keyMonitors_->add(std::move(monitor)); }
    void removeKeyMonitor(KeyMonitorId id) override { keyMonitors_->remove(id); }

    GtkWindow* gtkWindow() const;
    // The web view shown now, with or without a button above it.
    const std::shared_ptr<PlatformWebView>& webView() const { return webView_; }
    bool isClosed() const { return closed_; }

private:
    static int onCloseRequest(GtkWindow* window, void* self);
    static void onActiveChanged(GtkWindow* window, void* pspec, void* self);
    void setContent(GtkWidget* widget);
    // Takes the view's widget out of whatever box holds it now, so it can be placed anew.
    GtkWidget* detachWebViewWidget(PlatformWebView* webView);
    // Lets go of this window's parent, when it is a sheet (it may be destroyed then).
    void leaveParent();

    std::string identifier_;
    GtkWidget* window_;
    GtkWidget* slot_;       // holds the one content widget
    GtkWidget* content_ = nullptr;
    std::shared_ptr<PlatformWebView> webView_;  // kept while its widget is shown
    std::shared_ptr<Window> sheet_;             // the sheet begun here and not yet ended
    GtkMainWindow* sheetParent_ = nullptr;      // while this window is a sheet
    WindowDelegate* delegate_ = nullptr;
    std::unique_ptr<GtkKeyMonitors> keyMonitors_;
    bool closing_ = false;  // close() in progress: no question to the delegate
    bool closed_ = false;
    bool wasActive_ = false;
    WeakPtrFactory<GtkMainWindow> weakFactory_{this};
};

}  // namespace quillstar::gtk
