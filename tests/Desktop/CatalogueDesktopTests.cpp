// The application catalogue on the real desktop: desktop entries in folders the test writes
// (each accepted by desktop-file-validate), read through X11Applications (GKeyFile), icons from
// the display's icon theme decoded by gdk-pixbuf and checked with ImageMagick's identify, and the
// gnome-calculator that Debian installs.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Crypto.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestImages.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

namespace fs = std::filesystem;

const std::string kOwnId = "org.quillstar.Quillstar";
const std::string kTestIcon = "org.quillstar.TestIcon";
const fs::path kCalculatorEntry = "/usr/share/applications/org.gnome.Calculator.desktop";

using Row = std::pair<std::string, std::string>;  // appId, name

// The environment variable as it was, put back afterwards.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedVariable() {
        if (value_) setenv(name_, value_->c_str(), 1);
        else unsetenv(name_);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

// A 48 × 48 icon: the left half opaque red, the right half half-transparent blue.
std::vector<std::uint8_t> iconPixels() {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            if (x < 24) rgba.insert(rgba.end(), {255, 0, 0, 255});
            else rgba.insert(rgba.end(), {0, 0, 255, 128});
        }
    return rgba;
}

// The test icon in the session's own data folder, in the hicolor theme that every theme falls
// back to (its index is the system's).
fs::path installTestIcon() {
    static const fs::path file = [] {
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        fs::path folder = fs::path(dataHome ? dataHome : "") / "icons" / "hicolor" / "48x48" / "apps";
        fs::create_directories(folder);
        fs::path png = folder / (kTestIcon + ".png");
        std::ofstream(png, std::ios::binary) << pngFromPixels(48, 48, PNG_FORMAT_RGBA, iconPixels());
        return png;
    }();
    return file;
}

class CatalogueDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSTAR_REQUIRE(std::getenv("QUILLSTAR_DESKTOP_SESSION"),
                          "not in a desktop session (scripts/desktop-session.sh)");
        QUILLSTAR_REQUIRE(std::getenv("DISPLAY"), "no X display");
        QUILLSTAR_REQUIRE_TOOL("desktop-file-validate");
        QUILLSTAR_REQUIRE_TOOL("identify");
        installTestIcon();
        // The icon theme (through GLib) and the MIME database that image loading tells formats by
        // keep the data folders they first see for the whole process: read now, before the test
        // sets its own folders below, they are the system's, as on a real desktop. The catalogue
        // reads the variables afresh.
        g_get_user_data_dir();
        g_get_system_data_dirs();
        gboolean uncertain = FALSE;
        g_free(g_content_type_guess("icon.png", nullptr, 0, &uncertain));
        // The icon theme is the display's.
        QUILLSTAR_REQUIRE(gtk_init_check(), "GTK cannot open the display");
        loop_ = std::make_unique<gtk::GLibMainLoop>();
        MainLoop::setMain(loop_.get());
        windows_ = std::make_shared<gtk::X11Desktop>();
        apps_ = std::make_unique<gtk::X11Applications>(windows_);

        // The application folders are the test's own.
        setenv("XDG_DATA_DIRS", ((dir_.path() / "most").string() + ":" + (dir_.path() / "least").string()).c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_.path() / "home").c_str(), 1);
        unsetenv("LANGUAGE");
    }
    void TearDown() override {
        apps_.reset();
        windows_.reset();
        if (loop_) {
            loop_->close();
            MainLoop::setMain(nullptr);
        }
    }

    fs::path least() const { return dir_.path() / "least" / "applications"; }
    fs::path most() const { return dir_.path() / "most" / "applications"; }
    fs::path home() const { return dir_.path() / "home" / "applications"; }

    // Writes a desktop entry of `lines` (after its group header), to be validated.
    fs::path entry(const fs::path& file, const std::string& lines) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\n" << lines;
        written_.push_back(file);
        return file;
    }
    fs::path app(const fs::path& file, const std::string& name, const std::string& more = "") {
        return entry(file, "Type=Application\nName=" + name + "\nExec=true\n" + more);
    }
    // Every entry written is one the desktop's validator accepts.
    void expectValid() {
        std::string command = "desktop-file-validate";
        for (const auto& file : written_) command += " " + quoted(file.string());
        Ran ran = shell(command + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.out;
    }

    std::vector<Json> list(bool refresh) { return ComputerAutomation::listApplications(refresh, *apps_, kOwnId); }
    // The rows of entries: programs that happen to run on the display are left out.
    std::vector<Row> names(const std::vector<Json>& rows) {
        std::set<std::string> running;
        for (const auto& app : apps_->runningApplications()) running.insert(app.id);
        std::vector<Row> out;
        for (const Json& row : rows)
            if (!running.count(row.value("appId", ""))) out.emplace_back(row.value("appId", ""), row.value("name", ""));
        return out;
    }
    static std::optional<std::string> iconOfRow(const std::vector<Json>& rows, const std::string& id) {
        for (const Json& row : rows)
            if (row.value("appId", "") == id && row.contains("icon")) return row.value("icon", "");
        return std::nullopt;
    }
    // ImageMagick's view of the PNG: "PNG 48x48".
    std::string identify(const std::string& png) {
        fs::path file = dir_.path() / "icon.png";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << png;
        return shell("identify -format '%m %wx%h' " + quoted(file.string())).out;
    }

    SavedVariable savedDirs_{"XDG_DATA_DIRS"};
    SavedVariable savedHome_{"XDG_DATA_HOME"};
    SavedVariable savedLanguage_{"LANGUAGE"};
    TempDir dir_;
    std::unique_ptr<gtk::GLibMainLoop> loop_;
    std::shared_ptr<gtk::X11Desktop> windows_;
    std::unique_ptr<gtk::X11Applications> apps_;
    std::vector<fs::path> written_;
};

TEST_F(CatalogueDesktopTest, ListsTwoLevelsOfTheFoldersWithLaterFoldersWinningAndSkipsWhatIsNoApplication) {
    // The same id in three folders, and in two.
    app(least() / "org.quillstar.Override.desktop", "From Least");
    app(most() / "org.quillstar.Override.desktop", "From Most");
    app(home() / "org.quillstar.Override.desktop", "From Home");
    app(least() / "org.quillstar.Layered.desktop", "Layered Least");
    app(most() / "org.quillstar.Layered.desktop", "Layered Most");
    // A sub-folder is read, one below it is not, nor a folder reached through a link.
    app(most() / "vendor" / "tool.desktop", "Vendor Tool");
    app(most() / "vendor" / "deep" / "inner.desktop", "Too Deep");
    app(dir_.path() / "outside" / "folder" / "via.desktop", "Through Link");
    fs::create_directory_symlink(dir_.path() / "outside" / "folder", most() / "linked");
    // A linked desktop file counts, under the link's name.
    app(dir_.path() / "outside" / "target.desktop", "Link Target");
    fs::create_symlink(dir_.path() / "outside" / "target.desktop", home() / "org.quillstar.Linked.desktop");
    // What the desktop does not show, or cannot run.
    app(most() / "org.quillstar.NoDisplay.desktop", "No Display", "NoDisplay=true\n");
    app(most() / "org.quillstar.Hidden.desktop", "Hidden", "Hidden=true\n");
    entry(most() / "org.quillstar.Link.desktop", "Type=Link\nName=A Link\nURL=https://example.com/\n");
    entry(most() / "org.quillstar.NoExec.desktop", "Type=Application\nName=No Exec\nDBusActivatable=true\n");
    app(most() / "org.quillstar.MissingTry.desktop", "Missing Try", "TryExec=/nonexistent/quillstar-no-such-program\n");
    app(most() / "org.quillstar.FoundTry.desktop", "Found Try", "TryExec=sh\n");
    app(most() / ".org.quillstar.Dotted.desktop", "Dotted File");
    std::ofstream(most() / "notes.txt") << "not an entry\n";
    // Never operated: a terminal, and this application itself.
    app(most() / "org.gnome.Terminal.desktop", "Terminal");
    app(most() / (kOwnId + ".desktop"), "Quillstar");
    expectValid();

    EXPECT_EQ(names(list(true)), (std::vector<Row>{
                                     {"org.quillstar.FoundTry", "Found Try"},
                                     {"org.quillstar.Override", "From Home"},
                                     {"org.quillstar.Layered", "Layered Most"},
                                     {"org.quillstar.Linked", "Link Target"},
                                     {"vendor-tool", "Vendor Tool"},
                                 }));

    // The linked entry lies where the link points.
    ComputerAutomation::CatalogueEntries entries;
    ComputerAutomation::applicationDescription((home() / "org.quillstar.Linked.desktop").string(),
                                               "org.quillstar.Linked", kOwnId, entries, *apps_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second.location, fs::canonical(dir_.path() / "outside" / "target.desktop").string());
}

TEST_F(CatalogueDesktopTest, NamesFollowTheLanguage) {
    app(most() / "org.quillstar.Sample.desktop", "Calculator Sample", "Name[zh_CN]=计算样例\n");
    expectValid();

    EXPECT_EQ(names(list(true)), (std::vector<Row>{{"org.quillstar.Sample", "Calculator Sample"}}));
    setenv("LANGUAGE", "zh_CN", 1);
    EXPECT_EQ(names(list(true)), (std::vector<Row>{{"org.quillstar.Sample", "计算样例"}}));
}

TEST_F(CatalogueDesktopTest, ARefreshGivesFortyEightPixelPngIconsFromTheIconTheme) {
    app(most() / "org.quillstar.Iconic.desktop", "Iconic", "Icon=" + kTestIcon + "\n");
    app(most() / "org.quillstar.Extension.desktop", "Extension", "Icon=" + kTestIcon + ".png\n");
    app(most() / "org.quillstar.Absolute.desktop", "Absolute", "Icon=" + installTestIcon().string() + "\n");
    app(most() / "org.quillstar.Unknown.desktop", "Unknown", "Icon=org.quillstar.NoSuchIcon\n");
    app(most() / "org.quillstar.Plain.desktop", "Plain");
    expectValid();

    auto rows = list(true);
    for (const char* id : {"org.quillstar.Absolute", "org.quillstar.Unknown", "org.quillstar.Plain"})
        EXPECT_FALSE(iconOfRow(rows, id)) << id << ": a path, an unknown name and no name give no icon";
    for (const char* id : {"org.quillstar.Iconic", "org.quillstar.Extension"}) {
        auto url = iconOfRow(rows, id);
        ASSERT_TRUE(url) << id;
        auto icon = test::pngPixelsOfDataUrl(*url);
        ASSERT_TRUE(icon) << id;
        EXPECT_EQ(identify(icon->png), "PNG 48x48") << id;
        // The theme's own pixels, transparency and all.
        EXPECT_EQ(icon->at(5, 20), (std::vector<int>{255, 0, 0, 255})) << id;
        auto blue = icon->at(40, 20);
        EXPECT_EQ(blue[3], 128) << id;
        EXPECT_NEAR(blue[2], 255, 2) << id;
        EXPECT_EQ(blue[0], 0) << id;
    }

    for (const Json& row : list(false)) EXPECT_FALSE(row.contains("icon")) << row.dump();
}

TEST_F(CatalogueDesktopTest, TheDebianCalculatorIsListedByItsIdWithItsLocalizedNameAndIcon) {
    QUILLSTAR_REQUIRE(fs::exists(kCalculatorEntry), "gnome-calculator is not installed");
    // The system's folders, as a desktop session has them.
    unsetenv("XDG_DATA_DIRS");
    setenv("LANGUAGE", "zh_CN", 1);
    Ran name = shell("sed -n 's/^Name\\[zh_CN\\]=//p' " + quoted(kCalculatorEntry.string()));
    ASSERT_EQ(name.status, 0);
    ASSERT_FALSE(name.out.empty());
    name.out.erase(name.out.find_last_not_of('\n') + 1);

    auto rows = list(true);
    auto calculator = std::find_if(rows.begin(), rows.end(),
                                   [](const Json& row) { return row.value("appId", "") == "org.gnome.Calculator"; });
    ASSERT_NE(calculator, rows.end());
    EXPECT_EQ(calculator->value("name", ""), name.out);
    auto icon = test::pngPixelsOfDataUrl(calculator->value("icon", ""));
    ASSERT_TRUE(icon) << "its scalable icon, drawn by librsvg's loader";
    EXPECT_EQ(identify(icon->png), "PNG 48x48");
    bool drawn = false;
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) drawn = drawn || icon->rgba[i] != 0;
    EXPECT_TRUE(drawn) << "not an empty image";

    rows = list(false);
    calculator = std::find_if(rows.begin(), rows.end(),
                              [](const Json& row) { return row.value("appId", "") == "org.gnome.Calculator"; });
    ASSERT_NE(calculator, rows.end());
    EXPECT_FALSE(calculator->contains("icon"));
}

}  // namespace
