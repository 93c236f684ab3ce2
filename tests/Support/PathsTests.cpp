/*
 * Checks which folder paths::privateTemporaryBase() gives for a value of TMPDIR, and that it gives
 * none when something unsuitable already holds the name. The tests set the variable through
 * ScopedEnv and build the expected path with baseName().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Support/Paths.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// For uid 1000 this is "quillstar-1000"; it has to match the name the tested function builds.
std::string baseName() { return "quillstar-" + std::to_string(::getuid()); }

TEST(PrivateTemporaryBase, LivesUnderTmpdirNotTheRuntimeFolder) {
    test::TempDir tmp, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    // Both variables name usable folders, so the result shows which one is preferred.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());

    auto base = paths::privateTemporaryBase();
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, tmp.path() / baseName());
    struct stat st {};
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(base->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // A second call takes the same folder.
    EXPECT_EQ(paths::privateTemporaryBase(), base);
}

TEST(PrivateTemporaryBase, RefusesALinkOrAFolderOthersMayEnter) {
    test::TempDir tmp, elsewhere;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path base = tmp.path() / baseName();

    fs::create_directory_symlink(elsewhere.path(), base);
    EXPECT_FALSE(paths::privateTemporaryBase()) << "a planted link is never followed";
    // Removes the link itself, freeing the name for the folder below.
    fs::remove(base);

    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ::chmod(base.c_str(), 0755);
    EXPECT_FALSE(paths::privateTemporaryBase()) << "a folder others may enter is not private";
}

TEST(PrivateTemporaryBase, ARelativeTmpdirFallsBackToTmp) {
    ScopedEnv tmpdir("TMPDIR", std::string("relative/dir"));
    auto base = paths::privateTemporaryBase();
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, fs::path("/tmp") / baseName());
}

}  // namespace
}  // namespace quillstar
