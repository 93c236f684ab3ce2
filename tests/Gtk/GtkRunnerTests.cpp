// The GTK runner's whole run: start-up, a quit, and the teardown after it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "Platform/Gtk/GtkRunner.h"
#include "Platform/Platform.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

namespace {

// Where each probe was when it went: whether the platform and the main loop still stood.
using Seen = std::map<std::string, bool>;

struct Probe {
    std::shared_ptr<Seen> seen;
    std::string name;
    ~Probe() { (*seen)[name] = Platform::isInstalled() && MainLoop::hasMain(); }
};

Task<void> waitLong(std::shared_ptr<Seen> seen) {
    Probe probe{std::move(seen), "task frame"};
    co_await sleepFor(1e6);
}

struct App {
    ScopedTask task;
};

}  // namespace

TEST(GtkRunner, WorkLeftWhenTheApplicationQuitsGoesWhileThePlatformStands) {
    QUILLSTAR_REQUIRE(std::getenv("DISPLAY"), "no X display");
    test::TempDir dir;
    ::setenv("QUILLSTAR_BUNDLE", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    auto seen = std::make_shared<Seen>();
    char name[] = "gtk_tests";
    char* argv[] = {name, nullptr};
    int status = gtk::run(1, argv, [seen]() -> std::shared_ptr<void> {
        auto app = std::make_shared<App>();
        // Cancelled when the application object goes; it resumes only on a later turn.
        app->task = spawn<void>(waitLong(seen));
        // Still queued at the end.
        MainLoop::main().schedule(1e6, [probe = std::make_shared<Probe>(seen, "timer")] {});
        MainLoop::main().post([] { Platform::current().application->terminate(); });
        return app;
    });
    ::unsetenv("QUILLSTAR_BUNDLE");
    ::unsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(status, 0);
    EXPECT_EQ(*seen, (Seen{{"task frame", true}, {"timer", true}}));
    EXPECT_FALSE(Platform::isInstalled());
    EXPECT_FALSE(MainLoop::hasMain());
}
