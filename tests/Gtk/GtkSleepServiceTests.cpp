// The sleep service against a stand-in for logind (tests/Gtk/fixtures/fake-logind.py) on a
// private bus given as the system bus.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Gtk/PrivateBusFixture.h"
#include "Platform/Gtk/GtkSleepService.h"
#include "Support/Logger.h"
#include "TestSupport/SourcePath.h"

using namespace quillstar;
using quillstar::test::ScopedEnv;

namespace {

// Matched as a substring of log lines, so text around it in a message does not matter.
constexpr const char* kUnavailable = "系统休眠通知不可用";

// Descriptors of this process that a child would inherit.
std::set<int> inheritableDescriptors() {
    std::set<int> fds;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The listing shows the descriptor opened to read the directory as well; it is
        // close-on-exec, so the filter below leaves it out.
        int fd = std::atoi(entry.path().filename().c_str());
        int flags = ::fcntl(fd, F_GETFD);
        // Descriptors 0 to 2 are the standard streams, inheritable by design. A negative result
        // means the number is no longer open.
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

// Gives a test its own bus in place of the system bus. It does not start the fake logind: a test
// calls startLogind() when it wants one, which lets others run with the name unowned.
class GtkSleepServiceTest : public test::PrivateBusFixture {
protected:
    void SetUp() override {
        PrivateBusFixture::SetUp();
        // A skip or fatal failure in the base returns from the base's SetUp only, so it has to be
        // looked for here before a bus is started.
        if (IsSkipped() || HasFatalFailure()) return;
        QUILLSTAR_REQUIRE_TOOL("/usr/bin/python3");
        QUILLSTAR_REQUIRE(std::filesystem::exists("/usr/lib/python3/dist-packages/gi"), "python3-gi is not installed");
        address = startBus("system");
        ASSERT_FALSE(address.empty());
        // Set before the test body runs, so a service built there finds the private bus.
        systemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
    }
    void TearDown() override {
        // The base is torn down while the variable still names the private bus. The reset does
        // nothing when SetUp stopped before setting it.
        PrivateBusFixture::TearDown();
        systemBus.reset();
    }

    // Spins until the helper prints "ready" or exits. Watching for the exit ends the wait early
    // when the script cannot run, and its error output becomes the failure message.
    test::HelperProcess& startLogind() {
        std::string script = test::sourcePath("tests/Gtk/fixtures/fake-logind.py").string();
        auto& logind = spawnHelper("/usr/bin/python3", {script}, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
        EXPECT_TRUE(spinUntil([&] { return logind.has("ready") || logind.exited; })) << logind.errors;
        EXPECT_FALSE(logind.exited) << logind.errors;
        return logind;
    }
    // Sends one command line and spins until the helper acknowledges it with a new "sent" line. A
    // fatal assertion in here ends this helper only, not the test that called it.
    void command(test::HelperProcess& logind, const std::string& what) {
        // Counted before writing, so an earlier acknowledgement cannot satisfy the wait: for a
        // second "sleep" the count is already 1 and has to reach 2.
        std::size_t sent = logind.countPrefix("sent " + what);
        ASSERT_FALSE(logind.process->write(what + "\n"));
        ASSERT_TRUE(spinUntil([&] { return logind.countPrefix("sent " + what) > sent; })) << logind.errors;
    }

    std::string address;
    std::optional<ScopedEnv> systemBus;
};

}  // namespace

// Runs two sleep cycles, the first with a hold and the second without. The numbers in the helper's
// "inhibit N" and "released N" lines tell one lock from the next.
TEST_F(GtkSleepServiceTest, TheLockIsHeldWhileAHoldLivesLetGoAfterWillSleepAndRetakenOnWake) {
    auto& logind = startLogind();
    gtk::GtkSleepService sleep;
    int willSleep = 0, didWake = 0;
    bool heldDuringWillSleep = false;
    std::size_t releasedBeforeWillSleepReturned = 0;
    auto a = sleep.onWillSleep([&] {
        // Sampled inside the listener, because the lock may be gone as soon as it returns; the
        // checks after the cycle could not see this moment.
        ++willSleep;
        heldDuringWillSleep = sleep.delayLockHeld();
        releasedBeforeWillSleepReturned = logind.countPrefix("released");
    });
    auto b = sleep.onDidWake([&] { ++didWake; });
    // Waiting for logind first means the bus connection is already open when the descriptors are
    // listed, so only the lock can add to the set.
    ASSERT_TRUE(spinUntil([&] { return sleep.logindPresent(); }));

    auto before = inheritableDescriptors();
    auto hold = sleep.holdSleepDelay("电脑控制");
    ASSERT_TRUE(spinUntil([&] { return sleep.delayLockHeld(); }));
    EXPECT_TRUE(logind.has("inhibit 1 sleep|Quillstar|电脑控制|delay"));
    EXPECT_EQ(inheritableDescriptors(), before) << "the inhibitor's descriptor is close-on-exec";

    command(logind, "sleep");
    ASSERT_TRUE(spinUntil([&] { return logind.has("released 1"); }));
    EXPECT_EQ(willSleep, 1);
    EXPECT_TRUE(heldDuringWillSleep) << "the lock lasts until the listeners returned";
    EXPECT_EQ(releasedBeforeWillSleepReturned, 0u);
    EXPECT_FALSE(sleep.delayLockHeld());

    command(logind, "wake");
    // The helper's output and the reply to the service arrive separately, so both are waited for.
    ASSERT_TRUE(spinUntil([&] { return logind.has("inhibit 2 sleep|Quillstar|电脑控制|delay") && sleep.delayLockHeld(); }));
    EXPECT_EQ(didWake, 1);

    // One lock for any number of holds; it goes with the last.
    auto second = sleep.holdSleepDelay("通知");
    // No event marks a call that is not made, so the loop is simply given time before the count is
    // checked.
    settle();
    EXPECT_EQ(logind.countPrefix("inhibit"), 2u);
    // The first hold goes while the second lives, so the lock must stay although the hold that
    // caused it is gone.
    hold.reset();
    settle();
    EXPECT_TRUE(sleep.delayLockHeld());
    EXPECT_FALSE(logind.has("released 2"));
    second.reset();
    ASSERT_TRUE(spinUntil([&] { return logind.has("released 2"); }));
    EXPECT_FALSE(sleep.delayLockHeld());

    // Without a hold the notices still come, and no lock is taken.
    command(logind, "sleep");
    command(logind, "wake");
    ASSERT_TRUE(spinUntil([&] { return willSleep == 2 && didWake == 2; }));
    settle();
    EXPECT_EQ(logind.countPrefix("inhibit"), 2u);
}

TEST_F(GtkSleepServiceTest, PrepareForSleepFromAnyoneButLogindIsIgnored) {
    auto& logind = startLogind();
    gtk::GtkSleepService sleep;
    int willSleep = 0, didWake = 0;
    auto a = sleep.onWillSleep([&] { ++willSleep; });
    auto b = sleep.onDidWake([&] { ++didWake; });
    auto hold = sleep.holdSleepDelay("电脑控制");
    ASSERT_TRUE(spinUntil([&] { return sleep.delayLockHeld(); }));

    // Broadcast and sent straight to us, from a peer that does not own the name; logind's own
    // wake follows, so once it arrived the spoofed notices had their turn before it.
    command(logind, "spoof");
    command(logind, "wake");
    ASSERT_TRUE(spinUntil([&] { return didWake == 1; }));
    settle();
    EXPECT_EQ(willSleep, 0);
    EXPECT_TRUE(sleep.delayLockHeld());
    // A lock dropped and taken again would pass the check above; the release count would give it
    // away.
    EXPECT_EQ(logind.countPrefix("released"), 0u);
}

TEST_F(GtkSleepServiceTest, WithoutLogindNothingFailsAndHoldsDoNothing) {
    struct Case {
        const char* name;
        bool bus;  // a system bus without logind, else no bus at all
    };
    for (auto c : {Case{"no logind on the bus", true}, Case{"no system bus", false}}) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> noBus;
        // Replaces the fixture's address for this round. Declared ahead of the service, it is
        // undone after the service is destroyed.
        if (!c.bus) noBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-such-socket").string());
        // Capturing starts before the service exists, so a message logged during its construction
        // is caught too.
        LogCapture log;
        gtk::GtkSleepService sleep;
        int notices = 0;
        auto a = sleep.onWillSleep([&] { ++notices; });
        auto hold = sleep.holdSleepDelay("电脑控制");
        // A hold is handed out even when there is nothing to delay, so callers need no special
        // case.
        ASSERT_TRUE(hold);
        ASSERT_TRUE(spinUntil([&] { return log.contains(kUnavailable); }));
        // A further hold and a release after the notice are chances to log it again; the count
        // below must still be 1.
        auto again = sleep.holdSleepDelay("通知");
        hold.reset();
        settle();
        EXPECT_FALSE(sleep.delayLockHeld());
        EXPECT_EQ(notices, 0);
        std::size_t lines = 0;
        // The comparison adds 1 for a matching line and 0 for another.
        for (auto& line : log.lines()) lines += line.message.find(kUnavailable) != std::string::npos;
        EXPECT_EQ(lines, 1u) << "said once";
    }
}

TEST_F(GtkSleepServiceTest, LogindLeavingDropsTheLockAndItsReturnRetakesIt) {
    // A pointer, because a second helper process takes the first one's place below.
    auto* logind = &startLogind();
    gtk::GtkSleepService sleep;
    auto hold = sleep.holdSleepDelay("电脑控制");
    ASSERT_TRUE(spinUntil([&] { return sleep.delayLockHeld(); }));
    // Written directly, since command() would go on to wait for an acknowledgement.
    EXPECT_FALSE(logind->process->write("quit\n"));
    ASSERT_TRUE(spinUntil([&] { return !sleep.logindPresent(); }));
    EXPECT_FALSE(sleep.delayLockHeld());

    logind = &startLogind();
    ASSERT_TRUE(spinUntil([&] { return sleep.delayLockHeld(); }));
    // Looked up in the new helper's own output, where numbering starts at 1 again. The hold was
    // never renewed, so the service itself asked for the lock on its behalf.
    EXPECT_TRUE(logind->has("inhibit 1 sleep|Quillstar|电脑控制|delay"));
}

TEST_F(GtkSleepServiceTest, AServiceGoneWhileLogindAnswersLeavesNoLockBehind) {
    auto& logind = startLogind();
    // On the heap so it can be destroyed in the middle of the test, ahead of the hold it gave out.
    auto sleep = std::make_unique<gtk::GtkSleepService>();
    ASSERT_TRUE(spinUntil([&] { return sleep->logindPresent(); }));
    auto hold = sleep->holdSleepDelay("电脑控制");  // the Inhibit call is under way
    sleep.reset();
    // Needed before the comparison below, which is already true at 0 and 0 while the call is still
    // on its way.
    settle(1);
    // Comparing counts covers both outcomes: a lock granted and closed gives 1 and 1, a call that
    // never reached the helper gives 0 and 0.
    EXPECT_TRUE(spinUntil([&] { return logind.countPrefix("released") == logind.countPrefix("inhibit"); }))
        << "an inhibitor granted to a service that went is closed";
    hold.reset();  // outlives its service harmlessly
}
