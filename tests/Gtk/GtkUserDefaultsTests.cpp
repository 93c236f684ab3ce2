/*
 * Checks the file-backed defaults store against real files in temporary folders. The tests of
 * stored values write through one instance and read through a second on the same path, so a value
 * has to survive on disk and not just in memory. Others look at what lies on disk: permissions,
 * format and what becomes of a file that cannot be parsed. The last one checks how the default
 * path follows the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "Platform/Gtk/GtkUserDefaults.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::gtk::GtkUserDefaults;

namespace {

// Uses lstat, so a symbolic link would show its own mode and not its target's. If the call fails,
// the zeroed struct gives mode 0, which matches neither mode expected below.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

TEST(GtkUserDefaults, EveryKindComesBackWithItsKindInTheNextRun) {
    test::TempDir dir;
    auto file = dir / "cn.ostrovan.app" / "cn.ostrovan.app.plist";
    // Pairs such as true and integer 1, or integer 1 and real 1.0, are there because a careless
    // conversion would merge them.
    const std::vector<std::pair<std::string, PropertyValue>> values = {
        {"flag", true},
        {"zero-flag", false},
        {"port", std::int64_t{49372}},
        {"one", std::int64_t{1}},  // an integer 1 is not the Boolean true
        {"ratio", 1.0},            // a real 1.0 is not the integer 1
        {"text", "本地服务"},
        {"empty-text", ""},
        {"bytes", PropertyValue::Data{0x00, 0xff, 0x10}},
        {"when", PlistDate{1700000000.5}},
        {"list", PropertyValue::Array{std::int64_t{1}, "two", false}},
        {"map", PropertyValue::Dictionary{{"k", 2.5}}},
    };
    {
        // The inner scope destroys the writer before the second instance opens the file.
        GtkUserDefaults defaults(file);
        for (auto& [key, value] : values) defaults.set(key, value);
    }
    GtkUserDefaults reread(file);
    for (auto& [key, value] : values) {
        auto got = reread.object(key);
        ASSERT_TRUE(got) << key;
        // Compared apart from the value, so a changed kind is reported as such.
        EXPECT_EQ(got->kind(), value.kind()) << key;
        EXPECT_EQ(*got, value) << key;
    }
    EXPECT_FALSE(reread.object("missing"));
    EXPECT_EQ(reread.integer("port"), 49372);
    EXPECT_TRUE(reread.boolean("flag"));
}

TEST(GtkUserDefaults, RemovalAndOverwriteAreKept) {
    test::TempDir dir;
    auto file = dir / "cfg" / "app.plist";
    {
        GtkUserDefaults defaults(file);
        defaults.set("a", std::int64_t{1});
        defaults.set("b", "x");
        // The overwrite also changes the kind, from integer to text.
        defaults.set("a", "now a text");
        defaults.remove("b");
        // Removing a key that was never set must leave the others as they are.
        defaults.remove("never-set");
    }
    GtkUserDefaults reread(file);
    ASSERT_TRUE(reread.string("a"));
    EXPECT_EQ(*reread.string("a"), "now a text");
    EXPECT_FALSE(reread.object("b"));
}

TEST(GtkUserDefaults, FileIsABinaryPropertyListOnlyTheOwnerCanRead) {
    test::TempDir dir;
    auto folder = dir / "cn.ostrovan.app";
    auto file = folder / "cn.ostrovan.app.plist";
    GtkUserDefaults defaults(file);
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is written before the first change";
    defaults.set("k", true);
    // The folder did not exist before the first set, so its mode comes from the store.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    // A binary property list begins with these eight bytes.
    EXPECT_EQ(test::readFile(file).substr(0, 8), "bplist00");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(GtkUserDefaults, AnUnreadableFileIsKeptAsideNotOverwritten) {
    test::TempDir dir;
    auto file = dir.write("cfg/app.plist", "this is not a property list");
    GtkUserDefaults defaults(file);
    EXPECT_FALSE(defaults.object("anything"));
    defaults.set("k", std::int64_t{7});
    // The suffix goes after the whole name, giving app.plist.unreadable.
    auto aside = file;
    aside += ".unreadable";
    EXPECT_EQ(test::readFile(aside), "this is not a property list");
    // A fresh instance shows that the new value reached a readable file at the original path.
    EXPECT_EQ(GtkUserDefaults(file).integer("k"), 7);
}

TEST(GtkUserDefaults, DefaultFileFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied, because changing the variable may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(GtkUserDefaults::defaultFile("cn.ostrovan.app"),
              std::filesystem::path("/somewhere/config/cn.ostrovan.app/cn.ostrovan.app.plist"));
    // Restores the environment for later tests. The check above is non-fatal, so this runs after a
    // mismatch too, and an unset variable goes back to unset, not to empty.
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}
