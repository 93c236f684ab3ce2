// The accessibility grant read from, and requested of, a real accessibility bus launcher on a
// private session bus; the settings pane started as a real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Gtk/PrivateBusFixture.h"
#include "Platform/Gtk/GtkComputerPermissions.h"
#include "TestSupport/PrivateBus.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::test::ScopedEnv;

namespace {

class GtkComputerPermissionsTest : public test::PrivateBusFixture {
protected:
    void SetUp() override {
        PrivateBusFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto why = test::AccessibilityBus::unavailableReason()) QUILLSTAR_MISSING(*why);
        ASSERT_EQ(session.start("session", baseEnvironment()), std::nullopt);
        address = session.address();
        ASSERT_EQ(a11y.start(address, baseEnvironment()), std::nullopt);
    }
    void TearDown() override {
        a11y.stop();
        session.stop();
        PrivateBusFixture::TearDown();
    }

    void setEnabledExternally(bool on) { EXPECT_EQ(a11y.setEnabled(on), std::nullopt); }

    test::PrivateBus session;
    test::AccessibilityBus a11y;
    std::string address;
};

}  // namespace

TEST_F(GtkComputerPermissionsTest, ReadsTheAccessibilityBusSwitchAsItIsNow) {
    gtk::GtkComputerPermissions permissions(address);
    EXPECT_FALSE(permissions.accessibilityTrusted()) << "a fresh launcher starts disabled";
    for (bool on : {true, false, true}) {
        setEnabledExternally(on);
        EXPECT_EQ(permissions.accessibilityTrusted(), on) << "after IsEnabled was set to " << on;
    }
    EXPECT_TRUE(permissions.screenCaptureGranted()) << "X11 needs no grant to read the screen";
}

TEST_F(GtkComputerPermissionsTest, TheRequestTurnsTheSwitchOnAndReturnsAtOnce) {
    gtk::GtkComputerPermissions permissions(address);
    ASSERT_FALSE(permissions.accessibilityTrusted());
    permissions.requestAccessibility();
    permissions.requestScreenCapture();  // nothing to ask on X11
    ASSERT_TRUE(spinUntil([&] { return a11y.enabled() == true; }));
    EXPECT_TRUE(permissions.accessibilityTrusted());
}

TEST_F(GtkComputerPermissionsTest, AHungStoppedOrLostBusReadsAsNotGranted) {
    gtk::GtkComputerPermissions permissions(address);
    setEnabledExternally(true);
    ASSERT_TRUE(permissions.accessibilityTrusted());

    // A launcher that does not answer: the read gives up on its own short limit rather than
    // GDBus's default of 25 s, and the next read after it recovers is true again.
    ASSERT_GT(a11y.pid(), 0);
    ::kill(a11y.pid(), SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(permissions.accessibilityTrusted());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::kill(a11y.pid(), SIGCONT);
    EXPECT_TRUE(permissions.accessibilityTrusted());

    // No launcher on the bus (and nothing to activate one).
    a11y.stop();
    ASSERT_TRUE(spinUntil([&] { return !test::nameHasOwner(address, "org.a11y.Bus"); }));
    EXPECT_FALSE(permissions.accessibilityTrusted());

    // No bus at all.
    session.stop();
    EXPECT_FALSE(permissions.accessibilityTrusted());
    permissions.requestAccessibility();  // fails quietly
    EXPECT_FALSE(permissions.accessibilityTrusted());
}

// Opening the settings pane needs no bus.
TEST(GtkComputerPermissionsSettingsTest, OpensUniversalAccessWhenTheSettingsProgramIsInstalledAndOnlyThen) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    auto record = dir / "opened";
    // A stand-in for the settings program: writes its arguments and whether a descriptor the
    // application left open without close-on-exec reached it.
    constexpr int kStrayFd = 47;
    dir.write("bin/gnome-control-center", "#!/bin/sh\n"
                                          "if [ -e /proc/$$/fd/" + std::to_string(kStrayFd) + " ]; then fd=leaked; else fd=closed; fi\n"
                                          "echo \"$* $fd\" > '" + record.string() + ".tmp'\n"
                                          "/bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    std::filesystem::permissions(dir / "bin/gnome-control-center", std::filesystem::perms::owner_all);
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 0);
    ASSERT_EQ(::dup2(stray, kStrayFd), kStrayFd);
    ::close(stray);

    gtk::GtkComputerPermissions permissions;
    {
        ScopedEnv path("PATH", (dir / "empty").string());
        EXPECT_FALSE(permissions.openSettings(ComputerPermissionKind::Accessibility)) << "no settings program";
        EXPECT_FALSE(permissions.openSettings(ComputerPermissionKind::ScreenRecording));
    }
    {
        ScopedEnv path("PATH", (dir / "bin").string());
        EXPECT_FALSE(permissions.openSettings(ComputerPermissionKind::ScreenRecording)) << "there is no such pane";
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_TRUE(permissions.openSettings(ComputerPermissionKind::Accessibility));
    }
    ::close(kStrayFd);
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!std::filesystem::exists(record) && g_get_monotonic_time() < deadline) g_usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(test::readFile(record), "universal-access closed\n");
}
