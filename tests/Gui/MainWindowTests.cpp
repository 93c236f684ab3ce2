// The real application under Xvfb with openbox: its main window, its page and the quit
// confirmation that closing the window brings up.
#include <gtest/gtest.h>

#include <regex>

#include "Support/PropertyValue.h"
#include "TestSupport/AppUnderTest.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr double kStartSeconds = 30;

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        app_.start();
        auto window = app_.waitForWindow("Quillstar", kStartSeconds);
        ASSERT_TRUE(window) << app_.log();
        window_ = *window;
    }

    std::string id(unsigned long window) const { return std::to_string(window); }

    void closeMainWindow() {
        auto r = runCommand({"wmctrl", "-i", "-c", id(window_)}, 5);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::optional<unsigned long> waitForQuitAlert() { return app_.waitForWindow("退出 Quillstar", 10); }

    AppUnderTest app_;
    unsigned long window_ = 0;
};

}  // namespace

TEST_F(MainWindowTest, OpensAt1200By800WithAMinimumSizeAndServesTheEntryPage) {
    auto size = windowSize(window_);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::pair(1200, 800));

    // The content keeps at least 768 × 600; the menu bar sits above it in the same window.
    auto hints = runCommand({"xprop", "-id", id(window_), "WM_NORMAL_HINTS"}).output;
    std::smatch min;
    ASSERT_TRUE(std::regex_search(hints, min, std::regex(R"(minimum size: (\d+) by (\d+))"))) << hints;
    EXPECT_EQ(std::stoi(min[1]), 768);
    EXPECT_GE(std::stoi(min[2]), 600);
    EXPECT_LE(std::stoi(min[2]), 660) << "only the menu bar may add to the content's minimum height";

    ASSERT_TRUE(app_.waitForServer(kStartSeconds)) << app_.log();
    auto page = runCommand({"curl", "-sS", "--max-time", "5", app_.entryURL()});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("fixture page"), std::string::npos) << page.output;

    // The settings live under the test's XDG_CONFIG_HOME and remember the port with its kind.
    auto plist = app_.configHome() / "cn.ostrovan.app" / "cn.ostrovan.app.plist";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(plist); }, 5));
    auto stored = PropertyValue::readFile(plist);
    ASSERT_TRUE(stored && stored->get("localWebServer.originPort"));
    EXPECT_EQ(stored->get("localWebServer.originPort")->asInteger(), app_.port());
}

TEST_F(MainWindowTest, ClosingAsksFirstAndCancelKeepsTheWindowOpen) {
    closeMainWindow();
    auto alert = waitForQuitAlert();
    ASSERT_TRUE(alert) << app_.log();

    // A second quit request while the alert is open is refused: still exactly one alert.
    pressKeys(*alert, "ctrl+q");
    closeMainWindow();
    EXPECT_FALSE(waitUntil([&] { return app_.windows("退出 Quillstar").size() > 1; }, 1.5));
    ASSERT_EQ(app_.windows("退出 Quillstar").size(), 1u) << runCommand({"wmctrl", "-l", "-p"}).output << app_.log();

    pressKeys(*alert, "Escape");  // "取消"
    ASSERT_TRUE(waitUntil([&] { return app_.windows("退出 Quillstar").empty(); }, 10));
    EXPECT_TRUE(app_.isRunning());
    EXPECT_EQ(app_.windows("Quillstar"), std::vector<unsigned long>{window_});

    // Asking again works: the alert was not left half open.
    closeMainWindow();
    ASSERT_TRUE(waitForQuitAlert());
}

TEST_F(MainWindowTest, QuitOnTheDefaultButtonEndsTheProcessWithExitCodeZero) {
    closeMainWindow();
    auto alert = waitForQuitAlert();
    ASSERT_TRUE(alert) << app_.log();
    pressKeys(*alert, "Return");  // "退出", the first and default button
    auto code = app_.waitForExit(15);
    ASSERT_TRUE(code) << "still running\n" << app_.log();
    EXPECT_EQ(*code, 0) << app_.log();
}

TEST_F(MainWindowTest, ControlQQuitsThroughTheSameConfirmation) {
    pressKeys(window_, "ctrl+q");
    auto alert = waitForQuitAlert();
    ASSERT_TRUE(alert) << app_.log();
    pressKeys(*alert, "Return");
    auto code = app_.waitForExit(15);
    ASSERT_TRUE(code) << app_.log();
    EXPECT_EQ(*code, 0);
}
