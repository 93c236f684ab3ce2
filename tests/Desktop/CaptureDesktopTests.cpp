// The engine's window on the real desktop: the system window it matches for the fixture's
// accessibility window against wmctrl and xwininfo, and the verified capture of that window,
// compared with ImageMagick's image of it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Desktop/DesktopSession.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// One line of `wmctrl -lpG`: the window, its process and its size (its position is shifted by
// the manager's frame, so xwininfo gives that).
struct Listed {
    // Held as a number, parsed from the hexadecimal text wmctrl prints, so it compares directly
    // with the engine's window number.
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    int width = 0, height = 0;
};

// Keeps the rows whose process column equals pid, in wmctrl's order. The result is empty when the
// process has no listed window, and also when wmctrl printed nothing.
std::vector<Listed> wmctrlWindowsOf(std::int32_t pid) {
    std::vector<Listed> found;
    std::istringstream in(shell("wmctrl -lpG").out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string hexId;
        long desktop = 0, owner = 0, x = 0, y = 0, width = 0, height = 0;
        // The extraction runs first, so a line with too few or non-numeric columns is dropped
        // before its owner is compared. Host and title follow these columns and stay unread, so
        // spaces in a title do no harm.
        if (!(fields >> hexId >> desktop >> owner >> x >> y >> width >> height) || owner != pid) continue;
        // Base 16 accepts the 0x prefix: "0x03a00007" becomes 60817415.
        found.push_back({static_cast<std::uint32_t>(std::stoul(hexId, nullptr, 16)), static_cast<std::int32_t>(owner),
                         static_cast<int>(width), static_cast<int>(height)});
    }
    return found;
}

// Binary PPM: a text header, then three bytes per pixel, row by row from the top, with no padding.
// A 200 by 150 image has 90000 bytes after its header. The stream is opened as binary so no byte
// is translated as a line end.
void writePpm(const Bitmap& image, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << image.width() << " " << image.height() << "\n255\n";
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            auto p = image.pixel(x, y);
            out.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
        }
}

class CaptureDesktop : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // A skip in the base class only leaves the base's own SetUp, so this one has to stop by
        // itself before using the session's members.
        if (IsSkipped()) return;
        // The engine wants a shared_ptr, but the test fixture keeps ownership of ax_. The empty
        // deleter stops the engine from destroying it, and in return the engine must not outlive
        // it.
        std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
        engine_ = std::make_unique<ComputerAutomation>(ComputerAutomation::Services{borrowed, nullptr, {}, windows_});
        std::string pattern = (std::filesystem::temp_directory_path() / "quillstar-verified-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so pattern then holds the real
        // path. On failure folder_ stays empty, which TearDown and the image comparison both check
        // for.
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    void TearDown() override {
        // The engine goes before the base class tears down, because it borrows ax_.
        engine_.reset();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
        DesktopTest::TearDown();
    }

    // The window's frame as the engine works with it: its accessibility position and size.
    DesktopRect frameOf(const AXElement& window) {
        // The values are read back by place: position first, size second, as asked for here.
        AXOutcome frame = ax_->copyMultipleValues(window, {"AXPosition", "AXSize"});
        EXPECT_EQ(frame.error, AXError::success);
        const auto* values = frame.value.get<AXValue::List>();
        // A missing or mistyped value gives an empty rectangle of width 0 instead of a null
        // dereference.
        if (!values || values->size() != 2 || !(*values)[0].get<AXPoint>() || !(*values)[1].get<AXSize>()) return {};
        const AXPoint p = *(*values)[0].get<AXPoint>();
        const AXSize s = *(*values)[1].get<AXSize>();
        return {p.x, p.y, s.width, s.height};
    }

    // At most one of these is filled after a capture has ended. All three stay empty when it did
    // not end in time.
    struct Captured {
        std::optional<ComputerAutomation::VerifiedCapture> shot;
        std::optional<ComputerControlError> error;
        std::string otherError;
    };

    Captured capture(ComputerAutomation::CaptureTarget target) {
        // Shared with the completion callback, which may still run after this function has stopped
        // waiting. The outer optional tells "not ended yet" from "ended without a picture".
        auto result = std::make_shared<std::optional<Captured>>();
        // The deadline handed to the engine lies 60 ahead, beyond the 30 that spinUntil waits
        // below, so a stuck capture fails the test first.
        auto task = engine_->captureVerifiedWindow(target, MainLoop::main().uptime() + 60, [] { return true; },
                                                   [this](const std::string& stage) { reports_.push_back(stage); });
        spawn<ComputerAutomation::VerifiedCapture>(std::move(task), [result](auto outcome) {
            Captured c;
            if (outcome.ok()) {
                c.shot = std::move(*outcome.value);
            } else {
                try {
                    // Rethrowing is how the stored exception's type is recovered. A
                    // ComputerControlError is kept whole so tests can read its code and
                    // description; other standard exceptions leave just their text.
                    std::rethrow_exception(outcome.error);
                } catch (const ComputerControlError& e) {
                    c.error = e;
                } catch (const std::exception& e) {
                    c.otherError = e.what();
                }
            }
            *result = std::move(c);
        });
        EXPECT_TRUE(spinUntil([&] { return result->has_value(); }, 30)) << "the capture never ended";
        return result->value_or(Captured{});
    }

    std::unique_ptr<ComputerAutomation> engine_;
    std::vector<std::string> reports_;
    std::filesystem::path folder_;
};

}  // namespace

TEST_F(CaptureDesktop, TheMatchedWindowIsTheOneWmctrlListsAndItsCaptureIsThatWindowAtTheRequestedSize) {
    // The pointer away from the window, so no hover redraws it between the two images.
    shell("xdotool mousemove 0 0");
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement window = windowsOfFixture(1)[0];
    const DesktopRect frame = frameOf(window);
    ASSERT_GT(frame.width, 0);

    auto listed = wmctrlWindowsOf(pid_);
    // One window exactly, since everything below takes listed[0] as the fixture's window.
    ASSERT_EQ(listed.size(), 1u) << shell("wmctrl -lpG").out;
    auto match = engine_->matchSystemWindow(pid_, std::nullopt, frame);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->identity.windowID, listed[0].id);
    EXPECT_EQ(match->identity.pid, listed[0].pid);
    EXPECT_EQ(match->frame.width, listed[0].width);
    EXPECT_EQ(match->frame.height, listed[0].height);
    const auto origin = xOrigin(listed[0].id);
    EXPECT_EQ(match->frame.x, origin.first);
    EXPECT_EQ(match->frame.y, origin.second);
    EXPECT_EQ(match->layer, 0);
    EXPECT_TRUE(match->onScreen);
    EXPECT_TRUE(engine_->matchSystemWindow(pid_, listed[0].id, frame));
    // The process and frame still fit here, so a given window number has to agree as well.
    EXPECT_FALSE(engine_->matchSystemWindow(pid_, listed[0].id + 1, frame)) << "another number never matches";
    // An offset of 3 in x alone is already too far for a match.
    EXPECT_FALSE(engine_->matchSystemWindow(pid_, std::nullopt, {frame.x + 3, frame.y, frame.width, frame.height}));

    // Active and drawn: from here on its picture stays.
    ASSERT_TRUE(windows_->activateWindow(listed[0].id));
    ASSERT_TRUE(command("drawn"));
    // Half size, so the capture has to be scaled; fractions are dropped, and a width of 641 gives
    // 320.
    const int width = static_cast<int>(frame.width) / 2, height = static_cast<int>(frame.height) / 2;
    Captured c = capture({pid_, frame, std::nullopt, width, height});
    ASSERT_TRUE(c.shot) << (c.error ? c.error->errorDescription().value_or("") : c.otherError);
    EXPECT_EQ(c.shot->windowId, listed[0].id);
    EXPECT_EQ(c.shot->image.width(), width);
    EXPECT_EQ(c.shot->image.height(), height);
    EXPECT_EQ(engine_->captureEvidence(), (Json{{"provider", "screencapturekit"}}));
    EXPECT_TRUE(reports_.empty()) << "no fallback";

    // The same picture as ImageMagick's image of the window, reduced alike.
    ASSERT_FALSE(folder_.empty());
    const auto theirs = folder_ / "theirs.png", ours = folder_ / "ours.ppm";
    // The "!" makes ImageMagick ignore the aspect ratio and produce exactly width by height.
    // Without it, rounding could leave the two images with different sizes.
    ASSERT_EQ(shell("import -window " + std::to_string(listed[0].id) + " -resize " + std::to_string(width) + "x" +
                    std::to_string(height) + "! " + quoted(theirs.string()))
                  .status,
              0);
    writePpm(c.shot->image, ours);
    // AE counts the pixels that differ by more than the 10% fuzz. compare prints that count on
    // stderr, hence the redirection, and null: discards the difference image. Its exit status is
    // non-zero for images that merely differ, so the printed number is judged instead.
    Ran compared = shell("compare -metric AE -fuzz 10% " + quoted(theirs.string()) + " " + quoted(ours.string()) +
                         " null: 2>&1");
    char* end = nullptr;
    const long differing = std::strtol(compared.out.c_str(), &end, 10);
    // strtol leaves end at the start when there is no number, as with an error message, which
    // would otherwise read as 0 differing pixels.
    ASSERT_NE(end, compared.out.c_str()) << compared.out;
    // Two percent may differ, as two programs scaled the images: 320 by 240 allows 1536 pixels.
    EXPECT_LE(differing, width * height / 50) << "pixels that differ";
}

TEST_F(CaptureDesktop, OnceTheWindowIsClosedNothingMatchesAndNothingIsCaptured) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const DesktopRect frame = frameOf(windowsOfFixture(1)[0]);
    auto listed = wmctrlWindowsOf(pid_);
    ASSERT_EQ(listed.size(), 1u);
    // Proves that the window can be captured while open, so the later refusal comes from closing
    // it.
    Captured before = capture({pid_, frame, std::nullopt, 200, 150});
    ASSERT_TRUE(before.shot);

    // Closed through the window manager, as its user would.
    char hexId[16];
    // Ten characters and the terminator, which fits the buffer. With -i, wmctrl takes the argument
    // as a window number instead of a title.
    std::snprintf(hexId, sizeof hexId, "0x%08x", listed[0].id);
    ASSERT_EQ(shell(std::string("wmctrl -ic ") + hexId).status, 0);
    // The close is a request that wmctrl does not wait for, so the window may outlive the command
    // for a moment.
    ASSERT_TRUE(spinUntil([&] { return wmctrlWindowsOf(pid_).empty(); }));

    EXPECT_FALSE(engine_->matchSystemWindow(pid_, std::nullopt, frame));
    EXPECT_FALSE(engine_->matchSystemWindow(pid_, listed[0].id, frame));
    // The remembered number and frame are both stale now, and the capture must end in an error
    // instead of picking another window.
    Captured after = capture({pid_, frame, listed[0].id, 200, 150});
    ASSERT_TRUE(after.error) << after.otherError;
    EXPECT_EQ(after.error->code(), "WINDOW_IDENTITY_UNRESOLVED");
    EXPECT_EQ(after.error->errorDescription(), "同一PID与窗口边界无法唯一匹配，未截图");
    EXPECT_FALSE(after.error->diagnostic());
    EXPECT_EQ(engine_->captureEvidence(), (Json{{"provider", "screencapturekit"}})) << "left as it was";
    EXPECT_TRUE(reports_.empty());
}
