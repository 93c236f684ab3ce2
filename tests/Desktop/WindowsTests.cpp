// The window side of the Linux desktop: the window list, minimizing, activation, the pointer and
// window images, each checked against the X tools.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Desktop/CoverWindow.h"
#include "Desktop/DesktopSession.h"
#include "Desktop/PictureWindow.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

std::optional<DesktopWindowRow> rowOf(const std::optional<std::vector<DesktopWindowRow>>& rows, std::uint32_t id) {
    if (!rows) return std::nullopt;
    for (const auto& r : *rows)
        if (r.windowId == id) return r;
    return std::nullopt;
}

// RGB only: ImageMagick reads it without help.
void writePpm(const Bitmap& image, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << image.width() << " " << image.height() << "\n255\n";
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            auto p = image.pixel(x, y);
            out.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
        }
}

// Pixels that differ beyond `fuzz` (ImageMagick's absolute-error count).
long differingPixels(const std::filesystem::path& a, const std::filesystem::path& b, const std::string& fuzz) {
    Ran r = shell("compare -metric AE -fuzz " + fuzz + " " + test::quoted(a.string()) + " " + test::quoted(b.string()) +
                  " null: 2>&1");
    return r.out.empty() ? -1 : std::atol(r.out.c_str());
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillstar-capture-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

TEST_F(DesktopTest, TheWindowListAgreesWithWmctrlAndTheStackingOrder) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("window"));
    windowsOfFixture(2);
    auto rows = windows_->windowList(false);
    ASSERT_TRUE(rows);

    // wmctrl -lpG: id, desktop, pid, x, y, width, height, host, title.
    Ran listed = shell("wmctrl -lpG");
    std::istringstream in(listed.out);
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string hexId;
        long desktop = 0, pid = 0, x = 0, y = 0, width = 0, height = 0;
        if (!(fields >> hexId >> desktop >> pid >> x >> y >> width >> height)) continue;
        auto id = static_cast<std::uint32_t>(std::stoul(hexId, nullptr, 16));
        SCOPED_TRACE(line);
        auto row = rowOf(rows, id);
        ASSERT_TRUE(row);
        ++seen;
        EXPECT_EQ(row->pid, static_cast<std::int32_t>(pid));
        EXPECT_EQ(row->layer, 0);
        EXPECT_EQ(row->alpha, 1.0);
        EXPECT_EQ(row->onScreen, true);
        EXPECT_EQ(row->bounds->width, width);
        EXPECT_EQ(row->bounds->height, height);
        // wmctrl shifts positions by the manager's frame; xwininfo gives the window's own.
        auto origin = xOrigin(id);
        EXPECT_EQ(row->bounds->x, origin.first);
        EXPECT_EQ(row->bounds->y, origin.second);
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(static_cast<int>(rows->size()), seen);

    // Front to back: the reverse of the manager's stacking list.
    Ran stacking = shell("xprop -root -notype _NET_CLIENT_LIST_STACKING");
    std::vector<std::uint32_t> bottomToTop;
    for (std::size_t at = 0; (at = stacking.out.find("0x", at)) != std::string::npos; at += 2)
        bottomToTop.push_back(static_cast<std::uint32_t>(std::stoul(stacking.out.substr(at), nullptr, 16)));
    ASSERT_EQ(bottomToTop.size(), rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].windowId, bottomToTop[rows->size() - 1 - i]);

    // The shareable list is the same rows, answered from a worker.
    auto shareable = await<std::vector<DesktopWindowRow>>([&](auto done) { windows_->shareableWindows(done); });
    ASSERT_TRUE(shareable && shareable->value);
    EXPECT_EQ(*shareable->value, *rows);
}

TEST_F(DesktopTest, AMinimizedWindowIsOffScreenAndShowingItAgainBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement window = windowsOfFixture(1)[0];
    std::uint32_t id = xWindow("Quillstar Fixture");
    EXPECT_EQ(ax_->copyValue(window, "AXMinimized").value, AXValue(false));

    shell("xdotool windowminimize " + std::to_string(id));
    EXPECT_TRUE(spinUntil([&] { return rowOf(windows_->windowList(false), id)->onScreen == false; }));
    EXPECT_FALSE(rowOf(windows_->windowList(true), id)) << "not among the windows on screen";
    EXPECT_EQ(ax_->copyValue(window, "AXMinimized").value, AXValue(true));

    EXPECT_EQ(ax_->setValue(window, "AXMinimized", true), AXError::illegalArgument);
    EXPECT_EQ(ax_->setValue(window, "AXMinimized", false), AXError::success);
    EXPECT_TRUE(spinUntil([&] { return rowOf(windows_->windowList(false), id)->onScreen == true; }));
    EXPECT_TRUE(spinUntil([&] { return ax_->copyValue(window, "AXMinimized").value == AXValue(false); }));
    EXPECT_NE(shell("xwininfo -id " + std::to_string(id)).out.find("IsViewable"), std::string::npos);
}

TEST_F(DesktopTest, ActivationBringsAWindowToTheFrontAndItsProcessBecomesFrontmost) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("window"));
    windowsOfFixture(2);
    std::uint32_t main = xWindow("Quillstar Fixture"), second = xWindow("Quillstar Fixture 2");
    auto active = [] { return static_cast<std::uint32_t>(std::strtoul(shell("xdotool getactivewindow").out.c_str(), nullptr, 10)); };
    for (std::uint32_t target : {main, second, main}) {
        ASSERT_TRUE(windows_->activateWindow(target));
        EXPECT_TRUE(spinUntil([&] { return active() == target; })) << target;
        auto front = windows_->windowList(true);
        ASSERT_TRUE(front && !front->empty());
        EXPECT_EQ(front->front().windowId, target);
    }
    std::int32_t theirs = std::atoi(shell("xdotool getactivewindow getwindowpid").out.c_str());
    EXPECT_EQ(windows_->frontmostPid(), theirs);
    EXPECT_EQ(theirs, pid_);
}

TEST_F(DesktopTest, ThePointerIsWhereXdotoolPutIt) {
    for (auto [x, y] : {std::pair{123, 234}, std::pair{0, 0}, std::pair{1001, 77}}) {
        shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        EXPECT_EQ(windows_->pointerLocation(), (DesktopPoint{static_cast<double>(x), static_cast<double>(y)}));
    }
}

namespace {

// Captures of the window `id` (`width` × `height`, on screen at `origin`) while a red window
// covers its left half, compared with ImageMagick's image of it uncovered.
void expectCapturedAsUncovered(DesktopTest& test, gtk::X11Desktop& windows, std::uint32_t id, int width, int height,
                               std::pair<int, int> origin) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    auto uncovered = folder.path() / "uncovered.png";
    ASSERT_EQ(shell("import -window " + std::to_string(id) + " " + test::quoted(uncovered.string())).status, 0);

    // Shown once its constructor returns: the server paints its colour as it maps it.
    CoverWindow cover(origin.first, origin.second, width / 2, height, 0xff0000);
    ASSERT_TRUE(cover.shown());
    Ran covered = shell("import -window root -depth 8 -crop 1x1+" + std::to_string(origin.first + width / 4) + "+" +
                        std::to_string(origin.second + height / 2) + " txt:-");
    ASSERT_NE(covered.out.find("#FF0000"), std::string::npos) << "the cover is on screen: " << covered.out;

    auto shot = test.await<Bitmap>([&](auto done) { windows.captureWindow(id, width, height, done); });
    ASSERT_TRUE(shot && shot->value) << (shot && shot->error ? shot->error->message : "no answer");
    ASSERT_EQ(shot->value->width(), width);
    ASSERT_EQ(shot->value->height(), height);
    auto ours = folder.path() / "ours.ppm";
    writePpm(*shot->value, ours);
    EXPECT_LE(differingPixels(uncovered, ours, "2%"), width * height / 1000) << "the cover must not show";

    // At half the size, the same picture resampled.
    auto small = test.await<Bitmap>([&](auto done) { windows.captureWindow(id, width / 2, height / 2, done); });
    ASSERT_TRUE(small && small->value);
    ASSERT_EQ(small->value->width(), width / 2);
    ASSERT_EQ(small->value->height(), height / 2);
    auto smallOurs = folder.path() / "small.ppm", smallTheirs = folder.path() / "small-theirs.png";
    writePpm(*small->value, smallOurs);
    shell("convert " + test::quoted(uncovered.string()) + " -resize " + std::to_string(width / 2) + "x" +
          std::to_string(height / 2) + "! " + test::quoted(smallTheirs.string()));
    EXPECT_LE(differingPixels(smallTheirs, smallOurs, "10%"), width * height / 4 / 50);
}

// The pointer in the screen's far corner, over none of the test's windows: a hover that the
// cover ended would redraw the window between its two images.
void parkPointer() {
    std::istringstream size(shell("xdotool getdisplaygeometry").out);
    int width = 0, height = 0;
    size >> width >> height;
    shell("xdotool mousemove " + std::to_string(width - 1) + " " + std::to_string(height - 1));
}

}  // namespace

TEST_F(DesktopTest, AHalfCoveredWindowIsCapturedAsItLooksUncovered) {
    parkPointer();
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("settext Captured text"));
    std::uint32_t id = xWindow("Quillstar Fixture");
    ASSERT_TRUE(windows_->activateWindow(id));
    // Active, with its text, and drawn so on the X server: from here on its picture stays.
    ASSERT_TRUE(command("drawn"));
    ASSERT_NO_FATAL_FAILURE(expectCapturedAsUncovered(*this, *windows_, id, 800, 600, xOrigin(id)));

    // The window server's image: the window at its own size.
    auto server = await<Bitmap>([&](auto done) { windows_->captureWindowServerImage(id, done); });
    ASSERT_TRUE(server && server->value);
    EXPECT_EQ(server->value->width(), 800);
    EXPECT_EQ(server->value->height(), 600);

    // A window that is not there: an X error, answered all the same.
    auto missing = await<Bitmap>([&](auto done) { windows_->captureWindow(0x7ffffff, 10, 10, done); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->value);
    ASSERT_TRUE(missing->error);
    EXPECT_EQ(missing->error->code, 3) << "BadWindow";
}

// A plain 24-bit window has no pixmap of its own: it is read from its frame's. The first
// capture gives the frame its pixmap while the cover is up, so the covered half must be painted
// anew: the window's picture is one the X server paints itself. A client's own drawing would
// come only once that client answered the exposure, and a capture may come first.
TEST_F(DesktopTest, AHalfCoveredWindowWithoutAlphaIsCapturedThroughItsFrame) {
    PictureWindow window(300, 300, 400, 200);
    std::uint32_t id = window.id();
    ASSERT_NE(id, 0u);
    // Viewable: framed by the window manager and mapped with its frame, hence painted.
    ASSERT_TRUE(spinUntil(
        [&] { return shell("xwininfo -id " + std::to_string(id)).out.find("IsViewable") != std::string::npos; }));
    ASSERT_NE(shell("xwininfo -id " + std::to_string(id)).out.find("Depth: 24"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expectCapturedAsUncovered(*this, *windows_, id, 400, 200, xOrigin(id)));
}
