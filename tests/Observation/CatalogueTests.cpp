// The application catalogue on the scripted desktop: which desktop entries of the folders are
// listed, how running applications join, how long a folder scan serves, the order of names,
// icon names and the icon cache's limits. The same catalogue on folders written to disk and the
// desktop's own icon theme is tested in tests/Desktop/CatalogueDesktopTests.cpp.

#include <gtest/gtest.h>

#include <png.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Sim/SimDesktop.h"
#include "Platform/Sim/SimDesktopApplications.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerIconCache.h"
#include "Support/Crypto.h"
#include "TestSupport/TestImages.h"
#include "Support/ManualLoop.h"

using namespace quillstar;

namespace {

// Given to every listing as the program's own id. Both a desktop entry and a running application
// with this id must stay out of the catalogue.
const std::string kOwnId = "org.quillstar.Quillstar";
// Excludes the program by process as well, for the case where it runs under another id.
constexpr std::int32_t kOwnPid = 4242;

using Row = std::pair<std::string, std::string>;  // appId, name

// Keeps the order of the rows, since several tests check the sorting through it.
std::vector<Row> namesOf(const std::vector<Json>& rows) {
    std::vector<Row> out;
    for (const Json& row : rows) out.emplace_back(row.value("appId", ""), row.value("name", ""));
    return out;
}

// Rows without an icon are left out instead of mapped to empty text, so an empty map means that no
// row carried one.
std::map<std::string, std::string> iconsOf(const std::vector<Json>& rows) {
    std::map<std::string, std::string> out;
    for (const Json& row : rows)
        if (row.contains("icon")) out[row.value("appId", "")] = row.value("icon", "");
    return out;
}

// The colour is stored as given, so a translucent one has to be passed already premultiplied.
Bitmap square(Bitmap::Rgba colour, int side = 48) {
    Bitmap bitmap(side, side, true);
    bitmap.fill(colour);
    return bitmap;
}

// The least an entry needs to be listed: the type and a program to run. Tests spoil one field at a
// time from here, and leaving out the name tests the fallback to the file name.
DesktopEntry application(std::optional<std::string> name, std::optional<std::string> icon = std::nullopt) {
    return DesktopEntry{.type = "Application", .exec = "tool %U", .name = std::move(name), .icon = std::move(icon)};
}

// Only the folder's listing. A file without a scripted entry stands for one that cannot be read.
DesktopFolderItem file(std::string name, bool isLink = false) {
    return DesktopFolderItem{.name = std::move(name), .isDirectory = false, .isLink = isLink};
}
DesktopFolderItem folder(std::string name, bool isLink = false) {
    return DesktopFolderItem{.name = std::move(name), .isDirectory = true, .isLink = isLink};
}

// A scripted desktop with three application folders, least important first. The scan cache and
// the icon cache live for the whole test program: every test's folders are its own, and every
// test starts with a refresh.
class CatalogueTest : public ::testing::Test {
protected:
    // The folder paths contain the test's name, so scans and icons cached by one test cannot
    // answer for another. root is declared before the folders because they are built from it.
    CatalogueTest()
        : root("/sim/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())),
          least(root + "/least/applications"),
          most(root + "/most/applications"),
          home(root + "/home/applications"),
          apps(std::make_shared<SimDesktop>()) {
        // The order carries the priority: a later folder's entry replaces an earlier one with the
        // same id.
        apps.setApplicationFolders({least, most, home});
        apps.setOwnPid(kOwnPid);
    }

    // Lists `folder` with these items and scripts the entries of its desktop files.
    void layFolder(const std::string& folder, std::vector<DesktopFolderItem> items,
                   const std::map<std::string, DesktopEntry>& entries = {}) {
        // Replaces the folder's listing, while entries scripted by an earlier call remain. The
        // scan lifetime test relies on this when it adds a second file and scripts only that one.
        apps.setFolderItems(folder, std::move(items));
        for (const auto& [name, entry] : entries) apps.setEntry(folder + "/" + name, entry);
    }

    std::vector<Json> list(bool refresh) { return ComputerAutomation::listApplications(refresh, apps, kOwnId); }

    // The folders listed since the last call, as "items:<folder>".
    std::vector<std::string> takeFolderReads() {
        std::vector<std::string> reads;
        // Reads of entries and icons are filtered out, so only the walk through the folders is
        // compared.
        for (const std::string& call : apps.catalogueCalls())
            if (call == "folders" || call.rfind("items:", 0) == 0) reads.push_back(call);
        // Clears the whole record, including calls that were not returned, so the next call starts
        // from nothing.
        apps.clearCatalogueCalls();
        return reads;
    }

    // Its clock decides the age of a scan, which lets a test pass sixty seconds without waiting.
    ManualLoop loop;
    std::string root, least, most, home;
    SimDesktopApplications apps;
};

// ---- Folders and entries ------------------------------------------------------------------------

TEST_F(CatalogueTest, ReadsTwoLevelsOfEachFolderAndALaterFolderReplacesAnEarlierOnesEntry) {
    // Layered lies in two folders and Override in all three, so the names that survive show which
    // folder won.
    layFolder(least, {file("org.quillstar.Layered.desktop"), file("org.quillstar.Override.desktop")},
              {{"org.quillstar.Layered.desktop", application("Layered Least")},
               {"org.quillstar.Override.desktop", application("From Least")}});
    layFolder(most,
              {file(".org.quillstar.Dotted.desktop"), folder(".hidden"), folder("linked", true), file("notes.txt"),
               file("org.quillstar.Layered.desktop"), file("org.quillstar.Override.desktop"),
               file("org.quillstar.Unreadable.desktop"), folder("vendor")},
              {{".org.quillstar.Dotted.desktop", application("Dotted")},
               {"org.quillstar.Layered.desktop", application("Layered Most")},
               {"org.quillstar.Override.desktop", application("From Most")}});
    // A file in a sub-folder gets the folder's name in front of its id: vendor/tool.desktop
    // becomes vendor-tool. Without a Name, the title is the bare stem "unnamed", not the prefixed
    // id.
    layFolder(most + "/vendor", {folder("deep"), file("tool.desktop"), file("unnamed.desktop")},
              {{"tool.desktop", application("Vendor Tool")}, {"unnamed.desktop", application(std::nullopt)}});
    // This folder and the two below hold entries that would be listed if reached, so entering one
    // shows up in the names as well as in the reads.
    layFolder(most + "/vendor/deep", {file("inner.desktop")}, {{"inner.desktop", application("Too Deep")}});
    layFolder(most + "/linked", {file("via.desktop")}, {{"via.desktop", application("Through Link")}});
    layFolder(most + "/.hidden", {file("secret.desktop")}, {{"secret.desktop", application("Secret")}});
    // A linked desktop file counts under its own name; the home folder overrides both others.
    layFolder(home, {file("org.quillstar.Linked.desktop", true), file("org.quillstar.Override.desktop")},
              {{"org.quillstar.Linked.desktop", application("Link Target")},
               {"org.quillstar.Override.desktop", application("From Home")}});

    // Unreadable is missing because it has no entry, Dotted because of its leading dot. The rows
    // are ordered by name, which puts "unnamed" before "Vendor Tool".
    EXPECT_EQ(namesOf(list(true)), (std::vector<Row>{
                                       {"org.quillstar.Override", "From Home"},
                                       {"org.quillstar.Layered", "Layered Most"},
                                       {"org.quillstar.Linked", "Link Target"},
                                       {"vendor-unnamed", "unnamed"},  // no Name: the file's stem
                                       {"vendor-tool", "Vendor Tool"},
                                   }));
    // A sub-folder is read right after its parent and before the next main folder, so entries from
    // the home folder are still applied last.
    EXPECT_EQ(takeFolderReads(), (std::vector<std::string>{"folders", "items:" + least, "items:" + most,
                                                           "items:" + most + "/vendor", "items:" + home}))
        << "no folder below a sub-folder, behind a link or hidden is entered";
}

TEST_F(CatalogueTest, ListsOnlyShownApplicationsWithAProgramThatComputerControlMayOperate) {
    struct Case {
        std::string id;
        DesktopEntry entry;
        bool listed;
    };
    // Starts from an entry that would be listed and changes one thing, so a missing row can only
    // be due to that change.
    auto with = [](auto change) {
        DesktopEntry entry = application("Some Name");
        change(entry);
        return entry;
    };
    // An empty Exec counts as no program and hides the entry, whereas an empty TryExec counts as
    // no condition and leaves it listed.
    const std::vector<Case> cases{
        {"org.quillstar.Plain", application("Some Name"), true},
        {"org.quillstar.NoDisplay", with([](DesktopEntry& e) { e.noDisplay = true; }), false},
        {"org.quillstar.Hidden", with([](DesktopEntry& e) { e.hidden = true; }), false},
        {"org.quillstar.Link", with([](DesktopEntry& e) { e.type = "Link"; }), false},
        {"org.quillstar.Directory", with([](DesktopEntry& e) { e.type = "Directory"; }), false},
        {"org.quillstar.NoType", with([](DesktopEntry& e) { e.type.reset(); }), false},
        {"org.quillstar.NoExec", with([](DesktopEntry& e) { e.exec.reset(); }), false},
        {"org.quillstar.EmptyExec", with([](DesktopEntry& e) { e.exec = ""; }), false},
        {"org.quillstar.MissingTry", with([](DesktopEntry& e) { e.tryExec = "quillstar-no-such-program"; }), false},
        {"org.quillstar.FoundTry", with([](DesktopEntry& e) {
             // Whether the program exists is scripted through tryExecFound, so the result does not
             // depend on what the machine has installed.
             e.tryExec = "sh";
             e.tryExecFound = true;
         }),
         true},
        {"org.quillstar.EmptyTry", with([](DesktopEntry& e) { e.tryExec = ""; }), true},
        {"org.gnome.Terminal", application("Some Name"), false},  // the deny list
        {"org.example.TerminalPlus", application("Some Name"), false},
        {kOwnId, application("Some Name"), false},
    };
    std::vector<DesktopFolderItem> items;
    std::map<std::string, DesktopEntry> entries;
    for (const Case& c : cases) {
        items.push_back(file(c.id + ".desktop"));
        entries[c.id + ".desktop"] = c.entry;
    }
    layFolder(most, items, entries);

    std::map<std::string, std::string> listed;
    for (const auto& [id, name] : namesOf(list(true))) listed[id] = name;
    // Checks the rejected ids too, and names the one that fails.
    for (const Case& c : cases) EXPECT_EQ(listed.count(c.id), c.listed ? 1u : 0u) << c.id;

    // The entry lies at the file's own path when it is no link.
    ComputerAutomation::CatalogueEntries built;
    // Calls the step for a single file directly, since the listing shows only id and name and not
    // the path stored with them.
    ComputerAutomation::applicationDescription(most + "/org.quillstar.Plain.desktop", "org.quillstar.Plain", kOwnId,
                                               built, apps);
    EXPECT_EQ(built, (ComputerAutomation::CatalogueEntries{
                         {"org.quillstar.Plain", {"Some Name", most + "/org.quillstar.Plain.desktop"}}}));
}

TEST_F(CatalogueTest, AnEntryOfAMoreImportantFolderThatTheDesktopHidesTakesTheEarlierEntryOut) {
    struct Case {
        std::string id;
        std::optional<DesktopEntry> later;  // the home folder's file; nothing: no entry can be read there
        bool listed;
    };
    // The home folder's version differs from the plain one in a single field, as in the test
    // above, but here it has an earlier entry to displace.
    auto with = [](auto change) {
        DesktopEntry entry = application("From Home");
        change(entry);
        return entry;
    };
    // A readable entry that must not be shown removes the id altogether, and the one from the
    // least important folder does not come back. A file that cannot be read decides nothing, so
    // the earlier entry stays.
    const std::vector<Case> cases{
        {"org.quillstar.Shown", application("From Home"), true},
        {"org.quillstar.NoDisplay", with([](DesktopEntry& e) { e.noDisplay = true; }), false},
        {"org.quillstar.Hidden", with([](DesktopEntry& e) { e.hidden = true; }), false},
        {"org.quillstar.Link", with([](DesktopEntry& e) { e.type = "Link"; }), false},
        {"org.quillstar.MissingTry", with([](DesktopEntry& e) { e.tryExec = "quillstar-no-such-program"; }), false},
        {"org.quillstar.Unreadable", std::nullopt, true},
    };
    std::vector<DesktopFolderItem> items;
    std::map<std::string, DesktopEntry> earlier, later;
    for (const Case& c : cases) {
        // Both folders list every file. They differ only in whether the home folder's copy has an
        // entry behind it.
        items.push_back(file(c.id + ".desktop"));
        earlier[c.id + ".desktop"] = application("From Least");
        if (c.later) later[c.id + ".desktop"] = *c.later;
    }
    layFolder(least, items, earlier);
    layFolder(home, items, later);

    std::map<std::string, std::string> listed;
    for (const auto& [id, name] : namesOf(list(true))) listed[id] = name;
    // The names tell where each survivor came from: Shown was replaced and Unreadable was not.
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"org.quillstar.Shown", "From Home"},
                                                          {"org.quillstar.Unreadable", "From Least"}}));
}

TEST_F(CatalogueTest, NamesSortByNumberValueIgnoringCase) {
    // As plain text, "app 10" would come before "app 9", and every capital before every small
    // letter. By value and without case the order is 2, 9, 10, and "Zed" goes before "zoo".
    std::vector<std::string> names{"zoo", "app 10", "Banana", "App 2", "apple", "Zed", "app 9"};
    std::vector<DesktopFolderItem> items;
    std::map<std::string, DesktopEntry> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The ids follow the unsorted order, App0 being "zoo", so sorting by id could not pass by
        // accident.
        std::string fileName = "org.quillstar.App" + std::to_string(i) + ".desktop";
        items.push_back(file(fileName));
        entries[fileName] = application(names[i]);
    }
    layFolder(most, items, entries);

    std::vector<std::string> sorted;
    for (const auto& [id, name] : namesOf(list(true))) sorted.push_back(name);
    EXPECT_EQ(sorted, (std::vector<std::string>{"App 2", "app 9", "app 10", "apple", "Banana", "Zed", "zoo"}));
}

// ---- Running applications and the scan's lifetime -----------------------------------------------

TEST_F(CatalogueTest, RunningApplicationsJoinAtEveryCallAndNeverEnterTheScan) {
    // The scan holds just these two. Every other application below can only come from the list of
    // running ones.
    layFolder(most, {file("org.quillstar.Editor.desktop"), file("org.quillstar.Named.desktop")},
              {{"org.quillstar.Editor.desktop", application("Editor", "editor")},
               {"org.quillstar.Named.desktop", application("Named Scanned")}});
    // Lies outside the three catalogue folders, so it is reached only through the location given
    // by the running application.
    apps.setEntry(root + "/elsewhere/unlisted.desktop", application("Unlisted", "unlisted"));
    // Two different colours, so a mix-up of the icons would be noticed.
    apps.setIcon("editor", square({0, 0, 255, 255}));
    apps.setIcon("unlisted", square({255, 0, 0, 255}));
    auto running = [](std::int32_t pid, std::string name = "", std::string location = "") {
        return DesktopRunningApplication{.pid = pid, .localizedName = std::move(name), .location = std::move(location)};
    };
    apps.setRunning("org.quillstar.Editor", {running(100)});  // scanned, no name of its own
    // It has neither a name of its own nor a scanned entry, so its id serves as the name. The
    // "Unlisted" in its file supplies the icon but not the title.
    apps.setRunning("org.quillstar.Unlisted", {running(101, "", root + "/elsewhere/unlisted.desktop")});
    // A name reported by the running application takes precedence over the scanned one.
    apps.setRunning("org.quillstar.Named", {running(102, "Named Running")});
    // From here on each application has one reason to be left out: no id, the own process, the
    // deny list, the own id, not being a regular application, or having ended.
    apps.setRunning("", {running(103, "No Id")});
    apps.setRunning("org.quillstar.Self", {running(kOwnPid, "Self")});
    apps.setRunning("org.gnome.Terminal", {running(104, "Terminal")});
    apps.setRunning(kOwnId, {running(105, "Quillstar")});
    DesktopRunningApplication panel = running(106, "Panel");
    panel.regular = false;
    apps.setRunning("org.quillstar.Panel", {panel});
    apps.setRunning("org.quillstar.Gone", {running(107, "Gone")});
    apps.setTerminated(107);

    std::vector<Row> withRunning{
        {"org.quillstar.Editor", "Editor"},
        {"org.quillstar.Named", "Named Running"},
        {"org.quillstar.Unlisted", "org.quillstar.Unlisted"},
    };
    auto refreshed = list(true);
    EXPECT_EQ(namesOf(refreshed), withRunning);
    // The scanned entry's file gives the icon of a running application without a file of its own.
    auto icons = iconsOf(refreshed);
    // Named is scanned and running but has no icon in its entry, so it is listed without one.
    EXPECT_EQ(icons.size(), 2u);
    ASSERT_TRUE(icons.count("org.quillstar.Editor") && icons.count("org.quillstar.Unlisted"));
    EXPECT_EQ(test::pngPixelsOfDataUrl(icons["org.quillstar.Editor"])->at(0, 0), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(test::pngPixelsOfDataUrl(icons["org.quillstar.Unlisted"])->at(0, 0), (std::vector<int>{255, 0, 0, 255}));

    auto cached = list(false);
    // The running applications are joined again on top of the stored scan, so the names are the
    // same as after the refresh.
    EXPECT_EQ(namesOf(cached), withRunning);
    EXPECT_TRUE(iconsOf(cached).empty()) << "icons come with a refresh only";

    apps.setRunning("org.quillstar.Unlisted", {});
    apps.setRunning("org.quillstar.Named", {});
    // With both gone, Unlisted disappears and Named returns to its scanned name. Had the join
    // changed the stored scan, "Named Running" would still be here.
    EXPECT_EQ(namesOf(list(false)),
              (std::vector<Row>{{"org.quillstar.Editor", "Editor"}, {"org.quillstar.Named", "Named Scanned"}}));
}

TEST_F(CatalogueTest, AScanServesSixtySecondsWithoutReadingAFolderAndARefreshScansAgain) {
    layFolder(most, {file("org.quillstar.First.desktop")}, {{"org.quillstar.First.desktop", application("First")}});
    list(true);
    // Drops the reads of the first scan, so that any found later belong to a new one.
    takeFolderReads();
    // Taken straight after the scan, so the ages below are measured from it.
    double scanned = loop.uptime();

    // Installed after the scan: not seen until the next one.
    layFolder(most, {file("org.quillstar.First.desktop"), file("org.quillstar.Second.desktop")},
              {{"org.quillstar.Second.desktop", application("Second")}});
    // Started after the scan too, but unlike the new file it appears at once, because running
    // applications are not part of what is stored.
    apps.setRunning("org.quillstar.Late", {DesktopRunningApplication{.pid = 300}});

    for (double age : {0.0, 30.0, 59.9}) {
        // Advances by the difference to the wanted age: 0, then 30, then 29.9 seconds.
        loop.advance(scanned + age - loop.uptime());
        EXPECT_EQ(namesOf(list(false)),
                  (std::vector<Row>{{"org.quillstar.First", "First"}, {"org.quillstar.Late", "org.quillstar.Late"}}))
            << age;
        EXPECT_TRUE(takeFolderReads().empty()) << age;
    }

    // Exactly 60 seconds, a tenth more than the last age that was still served, so the limit
    // itself already counts as stale.
    loop.advance(scanned + 60 - loop.uptime());
    // First, Second and Late: the file added after the first scan is seen at last.
    EXPECT_EQ(list(false).size(), 3u) << "60 s after the scan it is stale";
    EXPECT_FALSE(takeFolderReads().empty());

    loop.advance(1);
    list(false);
    EXPECT_TRUE(takeFolderReads().empty()) << "the new scan serves in turn";
    // The scan is only one second old here, so nothing but the refresh can cause the reads.
    list(true);
    EXPECT_FALSE(takeFolderReads().empty()) << "a refresh scans whatever the age";
}

// ---- Icons --------------------------------------------------------------------------------------

TEST_F(CatalogueTest, OnlyPlainIconNamesAreLookedUpAndImageExtensionsAreDropped) {
    struct Case {
        std::string icon;
        std::optional<std::string> lookedUp;  // the name asked of the icon theme
    };
    // A name with a slash, a name made only of dots and an empty name are dropped without a
    // lookup. At most one image extension is removed, so "tool.png.png" is asked for as
    // "tool.png".
    const std::vector<Case> cases{
        {"a/b", std::nullopt},
        {"/usr/share/pixmaps/tool.png", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
        {"tool.png", "tool"},
        {"tool.svg", "tool"},
        {"tool.xpm", "tool"},
        {"org.example.Tool", "org.example.Tool"},  // a dotted name is no file name with an extension
        {"tool.png.png", "tool.png"},
    };
    int next = 0;
    for (const Case& c : cases) {
        // Each case needs a path of its own, because an icon already made for a path is returned
        // without any lookup.
        std::string location = root + "/entry" + std::to_string(next++) + ".desktop";
        apps.setEntry(location, application("Tool", c.icon));
        apps.setIcon(c.icon, square({0, 0, 255, 255}));  // would be found, were it asked for as written
        if (c.lookedUp) apps.setIcon(*c.lookedUp, square({0, 0, 255, 255}));
        // Leaves only the calls of the lookup that follows.
        apps.clearCatalogueCalls();
        auto url = ComputerAutomation::applicationIconDataURL(location, apps);
        std::vector<std::string> iconCalls;
        // Keeps the calls that begin with "icon:" and cuts off those five characters, which leaves
        // the name asked for.
        for (const auto& call : apps.catalogueCalls())
            if (call.rfind("icon:", 0) == 0) iconCalls.push_back(call.substr(5));
        if (c.lookedUp) {
            // Exactly one lookup, with the shortened name: the name as written is not tried before
            // or after it.
            EXPECT_EQ(iconCalls, std::vector<std::string>{*c.lookedUp}) << c.icon;
            EXPECT_TRUE(url.has_value()) << c.icon;
        } else {
            EXPECT_TRUE(iconCalls.empty()) << c.icon;
            EXPECT_FALSE(url.has_value()) << c.icon;
        }
    }
}

TEST_F(CatalogueTest, IconsAreFortyEightPixelPngsWithStraightColoursAndAreMadeOnce) {
    // Neither square nor 48 pixels wide, so both the scaling and the fixed output size are tested.
    Bitmap big(96, 64, false);
    big.fill({10, 200, 30, 255});
    apps.setEntry(root + "/big.desktop", application("Big", "big"));
    apps.setIcon("big", big);
    // Half-transparent blue, premultiplied as bitmaps keep it.
    apps.setEntry(root + "/glass.desktop", application("Glass", "glass"));
    apps.setIcon("glass", square({0, 0, 128, 128}));

    auto url = ComputerAutomation::applicationIconDataURL(root + "/big.desktop", apps);
    ASSERT_TRUE(url);
    auto pixels = test::pngPixelsOfDataUrl(*url);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, 48u);
    EXPECT_EQ(pixels->height, 48u);
    // The centre lies inside the picture even if the 3 to 2 shape is fitted with empty bands,
    // which would be 8 rows at the top and bottom.
    EXPECT_EQ(pixels->at(24, 24), (std::vector<int>{10, 200, 30, 255}));

    auto glassUrl = ComputerAutomation::applicationIconDataURL(root + "/glass.desktop", apps);
    auto glass = test::pngPixelsOfDataUrl(glassUrl.value_or(""));
    ASSERT_TRUE(glass);
    // PNG keeps colours unmultiplied, so blue 128 at alpha 128 has to be written as 128 * 255 /
    // 128 = 255. Written without the division, the icon would look too dark.
    EXPECT_EQ(glass->at(0, 0), (std::vector<int>{0, 0, 255, 128}));

    // Made once: the second ask reads neither the entry nor the icon theme.
    apps.clearCatalogueCalls();
    EXPECT_EQ(ComputerAutomation::applicationIconDataURL(root + "/big.desktop", apps), url);
    EXPECT_TRUE(apps.catalogueCalls().empty());

    // No entry was scripted at this path. The case after it has a readable entry whose icon the
    // theme lacks, and both give no URL rather than an error.
    EXPECT_FALSE(ComputerAutomation::applicationIconDataURL(root + "/unreadable.desktop", apps));
    apps.setEntry(root + "/missing.desktop", application("Missing", "no-such-icon"));
    EXPECT_FALSE(ComputerAutomation::applicationIconDataURL(root + "/missing.desktop", apps));
}

// ---- The icon cache -----------------------------------------------------------------------------

TEST(ComputerIconCacheTest, KeepsAtMost512EntriesDroppingTheLeastRecentlyUsed) {
    ComputerIconCache cache;
    // Fills the cache to its limit, with k0 as the oldest entry.
    for (int i = 0; i < 512; ++i) cache.insert("k" + std::to_string(i), "v");
    EXPECT_EQ(cache.count(), 512u);
    // Finding an entry counts as using it. That moves k0 to the front and leaves k1 as the next to
    // go when k512 is inserted.
    EXPECT_EQ(cache.find("k0"), "v");  // now the most recently used
    cache.insert("k512", "v");
    EXPECT_EQ(cache.count(), 512u);
    EXPECT_TRUE(cache.contains("k0"));
    EXPECT_FALSE(cache.contains("k1")) << "the least recently used goes first";
    EXPECT_TRUE(cache.contains("k512"));
}

TEST(ComputerIconCacheTest, KeepsAtMost4MiBOfTextCountedInUtf8Bytes) {
    ComputerIconCache cache;
    // A quarter of the limit: 4 * 1,048,576 = 4,194,304 bytes.
    const std::size_t quarter = 1'048'576;
    for (int i = 0; i < 4; ++i) cache.insert("k" + std::to_string(i), std::string(quarter, 'a'));
    EXPECT_EQ(cache.count(), 4u);
    // Only the values are counted. Had the keys "k0" to "k3" been included, the fourth insert
    // would have gone over the limit.
    EXPECT_EQ(cache.bytes(), 4'194'304u) << "exactly the limit fits";

    cache.insert("one more byte", "x");
    // One byte too many costs a whole entry: k0 goes, which leaves three quarters and the new
    // byte.
    EXPECT_FALSE(cache.contains("k0"));
    EXPECT_EQ(cache.count(), 4u);
    EXPECT_EQ(cache.bytes(), 3 * quarter + 1);

    // Replacing a value counts its new size only.
    cache.insert("k1", "短");  // 3 bytes of UTF-8
    // The old quarter of k1 is taken off before the 3 new bytes are added: from 3 quarters and 1
    // byte to 2 quarters and 4 bytes.
    EXPECT_EQ(cache.bytes(), 2 * quarter + 1 + 3);
    EXPECT_EQ(cache.find("k1"), "短");

    // A value beyond the limit on its own is not kept and pushes nothing out; what it replaces
    // goes.
    cache.insert("huge", std::string(4'194'305, 'b'));
    EXPECT_FALSE(cache.contains("huge"));
    // The refused value is one byte over the limit. Making room for it would have emptied the
    // cache, yet all four entries are still there.
    EXPECT_EQ(cache.count(), 4u);
    // The same oversized value under a key in use. The old text must not stay behind, since find()
    // would then return a value that has been superseded.
    cache.insert("k1", std::string(4'194'305, 'b'));
    EXPECT_FALSE(cache.contains("k1"));
    EXPECT_EQ(cache.count(), 3u);
    // What remains is k2, k3 and the single byte. The 3 bytes of k1 have been taken off the total.
    EXPECT_EQ(cache.bytes(), 2 * quarter + 1);
}

TEST(ComputerIconCacheTest, StaysWithinItsLimitsWhenUsedFromManyThreads) {
    // Small limits, 64 entries and 6,400 bytes, so that entries are pushed out throughout the run.
    ComputerIconCache cache(64, 64 * 100);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // 200 keys for 64 places. As 7 and 200 share no factor, each thread goes through
                // all the keys, and the threads keep replacing one another's values.
                std::string key = "k" + std::to_string((i * 7 + t) % 200);
                // Between 50 and 149 characters, about 100 on average, so 64 entries come close to
                // 6,400 bytes and either limit can be the one that applies.
                std::string value(50 + (i % 100), static_cast<char>('a' + t));
                cache.insert(key, value);
                // Another thread may have removed or replaced the entry in the meantime, so a miss
                // or a foreign value is fine. No thread stores fewer than 50 characters, so a
                // shorter value would be a damaged one.
                if (auto found = cache.find(key); found && found->size() < 50) ++wrong;
            }
        });
    // The totals are read only after every thread has ended, so they describe a cache at rest.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.count(), 64u);
    EXPECT_LE(cache.bytes(), 6400u);
}

}  // namespace
