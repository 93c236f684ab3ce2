#pragma once
// Tests of the GTK platform on a real X display: GTK initialised once, the GLib main loop as
// the main loop, and bounded ways to let the default context run.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/GtkPlatformWebView.h"
#include "TestSupport/Requirements.h"

namespace quillstar::test {

class GtkTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSTAR_REQUIRE(std::getenv("DISPLAY"), "no X display");
        ::setenv("GDK_BACKEND", "x11", 0);
        static bool ready = gtk_init_check();
        QUILLSTAR_REQUIRE(ready, "GTK could not open the display");
        loop_ = std::make_unique<gtk::GLibMainLoop>();
        MainLoop::setMain(loop_.get());
    }
    void TearDown() override {
        if (loop_) MainLoop::setMain(nullptr);
    }
    // Iterates the default context until `done`, within a bound.
    bool spinUntil(const std::function<bool()>& done, double seconds = 15) {
        gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
        while (!done()) {
            if (g_get_monotonic_time() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }
    // A few more turns, so events that should not come get their chance to.
    void settle(double seconds = 0.3) {
        gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
        while (g_get_monotonic_time() < until) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
    }

    std::unique_ptr<gtk::GLibMainLoop> loop_;
};

// A fixture whose web views load the project's web-process extension from the build.
class GtkWebExtensionFixture : public GtkTestFixture {
protected:
    void SetUp() override {
        const char* binaryDir = std::getenv("QUILLSTAR_BINARY_DIR");
        QUILLSTAR_REQUIRE(binaryDir, "QUILLSTAR_BINARY_DIR is unset: no web-process extension");
        ::setenv("QUILLSTAR_WEBEXTENSION_DIR", (std::string(binaryDir) + "/webextension").c_str(), 1);
        ASSERT_TRUE(gtk::GtkPlatformWebView::webExtensionDirectory()) << "the extension is not built";
        GtkTestFixture::SetUp();
    }
};

}  // namespace quillstar::test
