/*
 * Checks where applicationDataFolder() places the application's data: a base folder from the
 * environment, then a name from the bundle. The function takes no arguments, so the tests steer it
 * through scoped HOME and XDG_DATA_HOME variables and, for the name, through a SimPlatform that is
 * alive during the call. Nothing outside the temporary folders is consulted for the expected
 * paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/ApplicationData.h"
#include "Platform/Sim/SimPlatform.h"
#include "Support/PropertyValue.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

TEST(ApplicationData, FolderIsTheBundleIdentifierWhenItIsAPlainName) {
    test::TempDir dir;
    ScopedEnv home("HOME", (dir / "home").string());
    ScopedEnv data("XDG_DATA_HOME", (dir / "xdg").string());
    struct Case {
        std::optional<std::string> identifier;
        const char* folder;
    };
    // The last two would leave the data folder if they were joined as given: xdg/a/../../b
    // normalizes to a sibling of xdg, and std::filesystem lets an absolute right-hand side such as
    // /etc replace the left.
    const Case cases[] = {
        {"cn.test.app", "cn.test.app"},
        {std::nullopt, "cn.ostrovan.app"},
        {"", "cn.ostrovan.app"},
        {".", "cn.ostrovan.app"},
        {"..", "cn.ostrovan.app"},
        {"a/../../b", "cn.ostrovan.app"},
        {"/etc", "cn.ostrovan.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier.value_or("(none)"));
        test::TempDir bundle;
        PropertyValue::Dictionary info;
        if (c.identifier) info["CFBundleIdentifier"] = *c.identifier;
        ASSERT_TRUE(PropertyValue(info).writeFile(bundle / "Info.plist", PropertyValue::Format::Xml));
        // Lives for one pass, so no platform is left when the check after the loop runs.
        SimPlatform platform(bundle.path());
        EXPECT_EQ(applicationDataFolder(), dir / "xdg" / c.folder);
    }
    // No platform at all: the default name, whatever a bundle would have said.
    EXPECT_EQ(applicationDataFolder(), dir / "xdg" / "cn.ostrovan.app");
    // Nothing is made on the way.
    EXPECT_FALSE(fs::exists(dir / "xdg"));
}

TEST(ApplicationData, DataHomeFallsBackToTheHomeFolder) {
    test::TempDir dir;
    ScopedEnv home("HOME", (dir / "home").string());
    const fs::path fallback = dir / "home" / ".local" / "share" / "cn.ostrovan.app";
    // The XDG rules ignore a relative path, so it falls back just as an unset or empty value does.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/xdg")}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(applicationDataFolder(), fallback);
    }
}

}  // namespace
}  // namespace quillstar
