// The sign-in window on a real X display with a window manager: where it lands (xwininfo), what
// the window manager is told (xprop), how small it may get (xdotool), how it hangs on a host
// window as a sheet, and what the real web view makes of a provider's redirect and errors.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Gtk/XWindowProbe.h"
#include "Platform/Gtk/GtkMainWindow.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Platform/Gtk/GtkWindowSystem.h"
#include "Platform/Platform.h"
#include "Quillstar/Account/InAppAuthSession.h"
#include "Support/Task.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"

#include <gdk/x11/gdkx.h>

using namespace quillstar;
using namespace quillstar::test;

namespace {

unsigned long xidOf(const quillstar::Window& window) {
    auto* gtkWindow = dynamic_cast<const gtk::GtkMainWindow*>(&window);
    if (!gtkWindow) return 0;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(gtkWindow->gtkWindow()));
    return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

GtkWidget* buttonLabelled(GtkWidget* root, const std::string& label) {
    if (GTK_IS_BUTTON(root)) {
        const char* text = gtk_button_get_label(GTK_BUTTON(root));
        if (text && label == text) return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = buttonLabelled(c, label)) return found;
    return nullptr;
}

class AuthWindowGtkTest : public GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"xprop", "xwininfo", "xdotool", "wmctrl"}) QUILLSTAR_REQUIRE_TOOL(tool);
        QUILLSTAR_REQUIRE(shell("wmctrl -m >/dev/null 2>&1").status == 0, "no window manager on the display");
        app_ = gtk_application_new("cn.ostrovan.app.tests.auth", G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, &error)) << (error ? error->message : "");
        windows = std::make_shared<gtk::GtkWindowSystem>(app_);
        Platform platform;
        platform.windows = windows;
        platform.webViews = std::make_shared<gtk::GtkPlatformWebViewFactory>();
        Platform::install(std::move(platform));
        server.route("/oidc/auth", FixtureHttpServer::html("<!doctype html><title>登录</title><p>sign in</p>"));
    }
    void TearDown() override {
        task.cancel();
        session.reset();
        hostWindow.reset();
        hostView.reset();
        if (app_) {
            settle(0.1);
            Platform::uninstall();
            windows.reset();
            g_object_unref(app_);
        }
        GtkTestFixture::TearDown();
    }

    // Starts a sign-in at `path` of the fixture server; with `waitShown`, until its window is
    // on screen.
    void startSession(const std::string& path, std::weak_ptr<PlatformWebView> host = {}, bool waitShown = true) {
        outcome.reset();
        auto created = InAppAuthSession::create(server.url(path), "cn.ostrovan.app://callback", std::move(host));
        ASSERT_TRUE(created);
        session = *created;
        task = spawn<std::string>(session->start(), [this](Outcome<std::string> o) { outcome = std::move(o); });
        if (!waitShown) return;
        ASSERT_TRUE(spinUntil([&] { return authWindow() && xidOf(*authWindow()) && client(xidOf(*authWindow())).viewable; }));
    }

    std::shared_ptr<quillstar::Window> authWindow() const {
        if (!session || !session->windowController()) return nullptr;
        return session->windowController()->window();
    }

    std::optional<std::string> waitForResult(double seconds = 20) {
        if (!spinUntil([&] { return outcome.has_value(); }, seconds)) return std::nullopt;
        return outcome->ok() ? *outcome->value : outcome->errorDescription();
    }

    // A main window showing a web view, as the application's own.
    void showHostWindow() {
        hostView = Platform::current().webViews->createWebView({});
        hostWindow = windows->createWindow({"main", "Fernhill", 900, 700});
        hostWindow->showWebView(hostView);
        hostWindow->show();
        ASSERT_TRUE(spinUntil([&] { return xidOf(*hostWindow) && client(xidOf(*hostWindow)).viewable; }));
    }

    GtkApplication* app_ = nullptr;
    std::shared_ptr<gtk::GtkWindowSystem> windows;
    FixtureHttpServer server;
    std::shared_ptr<InAppAuthSession> session;
    std::optional<Outcome<std::string>> outcome;
    TaskHandle task;
    std::shared_ptr<PlatformWebView> hostView;
    std::shared_ptr<quillstar::Window> hostWindow;
};

}  // namespace

TEST_F(AuthWindowGtkTest, WithoutAHostItOpensAloneCentredNeverBelowItsMinimumAndAsksForNoMinimising) {
    startSession("/oidc/auth");
    unsigned long id = xidOf(*authWindow());
    Geometry root = geometry("-root");

    // Centred once the window manager has framed it.
    auto centred = [&] {
        Geometry f = frameOf(id);
        return std::labs(f.x * 2 + f.width - root.width) <= 2 && std::labs(f.y * 2 + f.height - root.height) <= 2;
    };
    EXPECT_TRUE(spinUntil(centred, 5)) << frameOf(id).x << "," << frameOf(id).y;
    Geometry own = client(id);
    EXPECT_EQ(own.width, 760);
    EXPECT_EQ(own.height, 720);

    EXPECT_NE(xprop(id, "_NET_WM_NAME").find("\"统一登录\""), std::string::npos) << xprop(id, "_NET_WM_NAME");
    EXPECT_EQ(xprop(id, "WM_TRANSIENT_FOR").find("window id"), std::string::npos) << "alone";
    EXPECT_EQ(xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);
    EXPECT_TRUE(spinUntil([&] { return std::strtoul(shell("xdotool getactivewindow").out.c_str(), nullptr, 10) == id; }, 5))
        << "made key";

    // The window manager is asked for no minimising: the Motif functions leave it out (and
    // keep closing, moving and resizing). Openbox ignores that one function by design; other
    // managers drop the button.
    auto motif = numbers(xprop(id, "_MOTIF_WM_HINTS"));
    ASSERT_GE(motif.size(), 2u) << xprop(id, "_MOTIF_WM_HINTS");
    EXPECT_TRUE(motif[0] & 1) << "functions given";
    EXPECT_FALSE(motif[1] & (1 | 8)) << "neither all functions nor minimising";
    EXPECT_EQ(motif[1] & (2 | 4 | 32), 2 | 4 | 32) << "resizing, moving and closing stay";

    // Asked to shrink, it stops at its minimum.
    shell("xdotool windowsize " + std::to_string(id) + " 200 200");
    settle(0.5);
    Geometry shrunk = client(id);
    EXPECT_GE(shrunk.width, 480);
    EXPECT_GE(shrunk.height, 520);
    EXPECT_LT(shrunk.width, 760) << "it did shrink as far as it may";

    // The page sits below the cancel button, which keeps to the top-trailing corner.
    GtkWidget* top = GTK_WIDGET(dynamic_cast<gtk::GtkMainWindow&>(*authWindow()).gtkWindow());
    GtkWidget* button = buttonLabelled(top, "取消登录");
    ASSERT_NE(button, nullptr);
    auto* webView = dynamic_cast<gtk::GtkPlatformWebView*>(session->authPage()->webView().get());
    ASSERT_NE(webView, nullptr);
    graphene_rect_t b, v;
    ASSERT_TRUE(gtk_widget_compute_bounds(button, top, &b));
    ASSERT_TRUE(gtk_widget_compute_bounds(webView->widget(), top, &v));
    int width = gtk_widget_get_width(top), height = gtk_widget_get_height(top);
    EXPECT_NEAR(b.origin.y, 12, 0.5);
    EXPECT_NEAR(b.origin.x + b.size.width, width - 16, 0.5);
    EXPECT_NEAR(v.origin.y, b.origin.y + b.size.height + 12, 0.5);
    EXPECT_NEAR(v.origin.x, 0, 0.5);
    EXPECT_NEAR(v.size.width, width, 0.5);
    EXPECT_NEAR(v.origin.y + v.size.height, height, 0.5);

    // Escape, as the user presses it, cancels and takes the window away.
    shell("xdotool key Escape");
    EXPECT_EQ(waitForResult(), "已取消登录");
    EXPECT_TRUE(spinUntil([&] { return !client(id).viewable; }, 5));
}

TEST_F(AuthWindowGtkTest, WithAHostWindowItIsAModalSheetTransientForItUntilTheSessionEnds) {
    showHostWindow();
    unsigned long hostId = xidOf(*hostWindow);
    EXPECT_EQ(windows->windowShowing(*hostView), hostWindow);
    EXPECT_FALSE(hostView->windowHasAttachedSheet());
    // A normal window leaves the functions alone.
    auto hostMotif = numbers(xprop(hostId, "_MOTIF_WM_HINTS"));
    EXPECT_TRUE(hostMotif.size() < 2 || !(hostMotif[0] & 1) || (hostMotif[1] & (1 | 8)))
        << xprop(hostId, "_MOTIF_WM_HINTS");

    startSession("/oidc/auth", hostView);
    unsigned long id = xidOf(*authWindow());
    EXPECT_EQ(authWindow()->sheetParent(), hostWindow.get());
    EXPECT_NE(xprop(id, "WM_TRANSIENT_FOR").find(hex(hostId)), std::string::npos) << xprop(id, "WM_TRANSIENT_FOR");
    EXPECT_TRUE(spinUntil(
        [&] { return xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL") != std::string::npos; }, 5))
        << xprop(id, "_NET_WM_STATE");
    EXPECT_TRUE(hostView->windowHasAttachedSheet());
    Geometry own = client(id);
    EXPECT_EQ(own.width, 760);
    EXPECT_EQ(own.height, 720);

    // The close button asks; the session cancels and ends the sheet.
    shell("wmctrl -i -c " + hex(id));
    EXPECT_EQ(waitForResult(), "已取消登录");
    EXPECT_FALSE(hostView->windowHasAttachedSheet());
    EXPECT_EQ(authWindow(), nullptr);
    EXPECT_TRUE(spinUntil([&] { return !client(id).viewable; }, 5));
    EXPECT_TRUE(client(hostId).viewable);
    EXPECT_EQ(windows->windowShowing(*hostView), hostWindow);
}

TEST_F(AuthWindowGtkTest, TheRealViewCapturesTheProvidersRedirectAndEndsOnAMainFrameHttpError) {
    // The provider redirects to the callback: the URL comes back whole, and the cancelled load
    // ends no other way.
    std::string callback = "cn.ostrovan.app://callback?code=a%2Bb&state=xyz";
    server.route("/oidc/redirect", FixtureHttpServer::Response{302, "Found", {{"Location", callback}}, ""});
    startSession("/oidc/redirect", {}, false);
    EXPECT_EQ(waitForResult(), callback);
    settle(0.5);
    EXPECT_EQ(authWindow(), nullptr);

    // A page missing in the main frame ends the session; the same answer to a frame does not.
    server.route("/oidc/framed", FixtureHttpServer::html("<!doctype html><iframe src='/oidc/missing'></iframe>"));
    startSession("/oidc/framed");
    ASSERT_TRUE(spinUntil([&] { return server.requested("/oidc/missing"); }));
    settle(1);
    EXPECT_FALSE(outcome.has_value());
    ASSERT_NE(authWindow(), nullptr);
    authWindow()->performClose();
    EXPECT_EQ(waitForResult(), "已取消登录");

    startSession("/oidc/nothing-here", {}, false);
    EXPECT_EQ(waitForResult(), "登录服务暂时不可用（HTTP 404），请稍后重试");
}
