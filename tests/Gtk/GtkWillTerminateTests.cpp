// The application's will-terminate notice on a real GtkApplication run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "Gtk/GtkTestFixture.h"
#include "Platform/Gtk/GtkApplicationService.h"

using namespace quillstar;

namespace {

// Runs an application whose activation at once asks the service to terminate, then compares the
// listener counts after the run has returned. The counters are locals captured by reference, so
// the service is released while they still exist.
class GtkWillTerminateTest : public test::GtkTestFixture {};

}  // namespace

TEST_F(GtkWillTerminateTest, QuittingTellsEveryListenerOnceBeforeTheRunEnds) {
    // Non-unique, so another instance on the same session cannot take over the activation.
    GtkApplication* app = gtk_application_new("cn.ostrovan.app.tests.willterminate", G_APPLICATION_NON_UNIQUE);
    auto service = std::make_shared<gtk::GtkApplicationService>(app, "1.0");
    int first = 0, second = 0, dropped = 0;
    auto a = service->onWillTerminate([&] { ++first; });
    auto b = service->onWillTerminate([&] { ++second; });
    auto c = service->onWillTerminate([&] { ++dropped; });
    // Disconnected before the run, so its counter has to stay at zero.
    c.disconnect();
    g_signal_connect_swapped(app, "activate", G_CALLBACK(+[](gtk::GtkApplicationService* s) { s->terminate(); }),
                             service.get());
    EXPECT_EQ(g_application_run(G_APPLICATION(app), 0, nullptr), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(dropped, 0);
    service.reset();
    g_object_unref(app);
}
