// The web host builds the loopback server itself; with the remembered port held by another
// socket, these check the waiting it wires in: 20 bind attempts, 0.5 s apart in virtual time,
// then the busy text.

#include <gtest/gtest.h>

#include <vector>

#include "Quillstar/Shell/WebAppHost.h"
#include "Support/Logger.h"
#include "TestSupport/ShellFixture.h"

using namespace quillstar;

namespace {

class WebAppHostPort : public test::ShellFixture {
protected:
    // Runs the host's start to its end and returns the virtual times, relative to the start,
    // at which the loop went on: the start itself and the end of every pause.
    std::vector<double> runStart(WebAppHost& host) {
        const double begun = loop.uptime();
        std::vector<double> times;
        spawn<void>(host.start());
        EXPECT_TRUE(loop.runUntil([&] {
            double t = loop.uptime() - begun;
            if (times.empty() || times.back() != t) times.push_back(t);
            return !host.isStarting();
        }));
        return times;
    }

    static std::vector<double> halfSeconds(int count) {
        std::vector<double> out;
        for (int i = 0; i < count; ++i) out.push_back(0.5 * i);
        return out;
    }

    const std::string busyText = "本地服务地址暂时被占用，请关闭其他应用副本，稍后重试";
};

}  // namespace

TEST_F(WebAppHostPort, BusyPortIsTriedTwentyTimesHalfASecondApartThenReported) {
    auto holder = holdRememberedPort();
    const int held = holder->port();
    LogCapture log;
    WebAppHost host;
    auto times = runStart(host);

    // An attempt at 0 s and after each of 19 pauses of 0.5 s: 20 attempts, 9.5 s in all.
    EXPECT_EQ(times, halfSeconds(20));
    EXPECT_EQ(host.failureMessage(), busyText);
    EXPECT_FALSE(host.entryURL());
    EXPECT_FALSE(host.server());
    EXPECT_EQ(log.count("原本地服务地址仍被占用，保留已有地址并等待用户重试"), 1u);
    EXPECT_EQ(platform->defaults->integer("localWebServer.originPort"), held) << "the remembered port stays";
}

TEST_F(WebAppHostPort, TheTwentiethAttemptStillTakesAPortFreedJustBeforeIt) {
    auto holder = holdRememberedPort();
    const int held = holder->port();
    auto release = loop.schedule(9.4, [&] { holder->release(); });
    WebAppHost host;
    auto times = runStart(host);

    // The free port is found at 9.5 s, on the remembered port, not on another one.
    EXPECT_EQ(times.back(), 9.5);
    EXPECT_FALSE(host.failureMessage());
    EXPECT_EQ(host.entryURL(), "http://127.0.0.1:" + std::to_string(held) + "/index.html");
}
