// The scripted panels: handles cancel once, and an open panel shown as a sheet is what the
// view's window reports until it completes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "Platform/Platform.h"
#include "Platform/Sim/SimPanels.h"
#include "Platform/Sim/SimPlatformWebView.h"

using namespace quillstar;

namespace {

using Paths = std::optional<std::vector<std::filesystem::path>>;

// The fixture makes its own scripted panels the current platform's for the length of each test.
// The tests then drive the panels directly and check what two independent views report, so a sheet
// on one view can be told apart from a panel on the other.
class SimPanelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform platform;
        // Copying the shared pointer leaves the test and the installed platform with one
        // SimPanels, so answers given here reach panels opened through either.
        platform.panels = panels;
        Platform::install(std::move(platform));
    }
    // GoogleTest runs this before it destroys the fixture, so the platform is uninstalled while
    // the panels and views still exist.
    void TearDown() override { Platform::uninstall(); }

    std::shared_ptr<SimPanels> panels = std::make_shared<SimPanels>();
    SimPlatformWebView view{WebViewConfiguration{}};
    SimPlatformWebView other{WebViewConfiguration{}};
};

TEST_F(SimPanelsTest, ASheetIsTheViewsUntilItCompletesAndItsHandleCancelsOnce) {
    std::vector<Paths> answers;
    // Starts true so that only a callback that ran and found no sheet can make it false. A
    // callback that was never called would fail the check below.
    bool sheetWhileAnswered = true;
    OpenPanelSpec sheet;
    sheet.asSheet = true;
    auto handle = panels->runOpenPanel(sheet, &view, [&](Paths p) {
        sheetWhileAnswered = view.windowHasAttachedSheet();
        answers.push_back(std::move(p));
    });
    // A modal panel that is not a sheet leaves its view's window as it was.
    auto plain = panels->runOpenPanel(OpenPanelSpec{}, &other, [](Paths) {});
    ASSERT_TRUE(handle);
    EXPECT_TRUE(view.windowHasAttachedSheet());
    EXPECT_FALSE(other.windowHasAttachedSheet());

    handle->cancel();
    // The second cancel must do nothing: the callback has had its answer, and the count of one
    // below would become two.
    handle->cancel();
    ASSERT_EQ(answers.size(), 1u);
    // A cancelled panel answers with no value at all, which differs from a list that holds no
    // paths.
    EXPECT_FALSE(answers[0].has_value());
    EXPECT_FALSE(sheetWhileAnswered) << "the caller hears the answer with the sheet gone";
    EXPECT_FALSE(view.windowHasAttachedSheet());
    EXPECT_EQ(panels->openOpenPanelCount(), 1u) << "the other panel stays open";

    // The scripted flag still counts on its own.
    other.setSheetAttached(true);
    // No panel for this view is a sheet, so the flag alone makes the window report one.
    EXPECT_TRUE(other.windowHasAttachedSheet());
}

TEST_F(SimPanelsTest, AnAnsweredPanelIgnoresItsHandleAndADroppedHandleLeavesThePanelOpen) {
    std::vector<std::optional<std::filesystem::path>> saves;
    auto dropped = panels->runSavePanel(SavePanelSpec{}, [&](auto p) { saves.push_back(std::move(p)); });
    auto kept = panels->runSavePanel(SavePanelSpec{}, [&](auto p) { saves.push_back(std::move(p)); });
    // Letting go of a handle is not a cancel. The panel stays open and can still be answered,
    // which is why two are counted afterwards.
    dropped.reset();
    EXPECT_EQ(panels->openSavePanelCount(), 2u);

    // Each call completes one open panel, so two calls are needed to answer both, including the
    // one whose handle is gone.
    panels->answerSave(std::filesystem::path("/tmp/a.txt"));
    panels->answerSave(std::filesystem::path("/tmp/b.txt"));
    // Both panels have been answered by now, so this late cancel must not add a third entry to
    // saves.
    kept->cancel();
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0], std::filesystem::path("/tmp/a.txt"));
    EXPECT_EQ(saves[1], std::filesystem::path("/tmp/b.txt"));
}

}  // namespace
