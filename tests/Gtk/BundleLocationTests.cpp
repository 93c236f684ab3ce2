/*
 * Checks which resource directory wins when an override, the executable's directory and an
 * installed path are passed in together, using a small temporary tree.
 */
#include <gtest/gtest.h>

#include "Platform/Gtk/BundleLocation.h"
#include "TestSupport/TempDir.h"

using quillstar::gtk::BundleLocation;

TEST(BundleLocation, EnvironmentThenResourcesBesideTheExecutableThenTheInstalledCopy) {
    quillstar::test::TempDir dir;
    dir.write("bin/resources/Info.plist", "<plist/>");
    dir.write("bare/resources/www/index.html", "");  // no Info.plist: not a bundle
    const std::filesystem::path installed = "/prefix/share/quillstar/resources";

    // The override wins although dir/custom was never created, so it is returned without an
    // existence check.
    EXPECT_EQ(BundleLocation::resolve(dir / "custom", dir / "bin", installed), dir / "custom");
    EXPECT_EQ(BundleLocation::resolve(std::nullopt, dir / "bin", installed), dir / "bin" / "resources");
    // An empty path counts as no override, just like nullopt.
    EXPECT_EQ(BundleLocation::resolve(std::filesystem::path(), dir / "bin", installed), dir / "bin" / "resources");
    EXPECT_EQ(BundleLocation::resolve(std::nullopt, dir / "bare", installed), installed);
    EXPECT_EQ(BundleLocation::resolve(std::nullopt, std::nullopt, installed), installed);
}
