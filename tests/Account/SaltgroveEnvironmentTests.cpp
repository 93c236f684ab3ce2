// The workbench service's environment and the fleet known-hosts copy, on real files in a
// throw-away folder that holds both homes.

#include "Quillstar/Account/SaltgroveEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"

using namespace quillstar;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Checks, on real files, how known-hosts files of the user's fleet folder are copied into the
// application's home, and which variables the service environment receives. FleetHomes lays out
// both homes in one temporary folder, and the fixtures build on it. The copy rules are tested
// first by calling the sync directly, then through serviceEnvironment, which runs the same copy
// when a user home is given and the two homes differ. Results are read back from disk as names,
// contents and modes, so unwanted writes show up as well.
const std::string kAccepted =
    "# fleet host 10.1.2.3\n"
    "10.1.2.3 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBh1\n"
    "\n"
    "10.1.2.3 ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAI\n"
    "10.1.2.3 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ\n";

// Uses lstat, so a symbolic link reports itself and not its target. The mask keeps the set-id and
// sticky bits, which makes a comparison with 0700 fail if one of those is set. After a failed
// lstat the result is 0, as the struct starts zeroed.
mode_t modeOf(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A folder that cannot be opened gives an empty set instead of an exception. An empty result
// therefore does not prove that the folder exists; tests that care check this separately.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

// Two homes side by side, the user's fleet folder under the first.
struct FleetHomes {
    fs::path userHome() const { return temp / "user"; }
    fs::path appHome() const { return temp / "app"; }
    fs::path source() const { return userHome() / ".copperfen" / "fleet-ssh"; }
    fs::path destination() const { return appHome() / ".copperfen" / "fleet-ssh"; }

    // The mode is set after writing, so the process's umask has no say in it. The relative path
    // has to stay in step with source(), since the two spell the same folder separately.
    fs::path writeSource(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        auto path = temp.write("user/.copperfen/fleet-ssh/" + name, content);
        fs::permissions(path, static_cast<fs::perms>(mode));
        return path;
    }
    void sync() const { syncFleetKnownHosts(userHome(), appHome()); }

    TempDir temp;
};

// Lets test bodies call sync() and the path helpers directly. The table test uses plain FleetHomes
// instead, because it needs a fresh pair of homes for each row.
class SaltgroveFleetTest : public ::testing::Test, public FleetHomes {};

// How one source entry is made.
enum class Make { File, Symlink, Directory, Fifo };

// One source entry and whether it should be copied. The mode applies to plain files and pipes;
// links and folders are made without it.
struct FleetCase {
    const char* what;
    std::string name;
    std::string content;
    bool copied;
    mode_t mode = 0600;
    Make make = Make::File;
};

// A copied file is a regular one named by an IPv4 address plus .known_hosts, not writable by group
// or others, valid UTF-8 and at most 16,384 bytes. Its lines are empty, begin with "# ", or begin
// with that same address and a blank. At least one key line must be of an ssh- type: ecdsa lines
// may stand beside it but do not suffice alone.
std::vector<FleetCase> fleetCases() {
    // 0xC3 opens a two-byte UTF-8 sequence, but a line feed follows where the second byte belongs.
    std::string invalidUtf8 = kAccepted + "# caf\xC3\n";
    std::string longest = kAccepted + "# ";
    // Fills a comment line up to exactly 16,384 bytes, keeping one byte for the final line feed.
    // The row that adds another line feed only gains an empty line, which is allowed, so its
    // refusal rests on the size alone.
    longest += std::string(16384 - longest.size() - 1, 'x') + "\n";
    return {
        {"comment, blank and key lines", "10.1.2.3.known_hosts", kAccepted, true},
        {"readable by all", "10.1.2.3.known_hosts", kAccepted, true, 0644},
        {"one ssh line without final line feed", "10.1.2.3.known_hosts", "10.1.2.3 ssh-rsa AAAA", true},
        {"16,384 bytes", "10.1.2.3.known_hosts", longest, true},
        {"16,385 bytes", "10.1.2.3.known_hosts", longest + "\n", false},
        {"only ecdsa lines", "10.1.2.3.known_hosts", "10.1.2.3 ecdsa-sha2-nistp256 AAAA\n", false},
        {"a line for another address", "10.1.2.3.known_hosts", kAccepted + "10.1.2.4 ssh-rsa AAAA\n", false},
        {"a longer address with the same start", "10.1.2.3.known_hosts", kAccepted + "10.1.2.33 ssh-rsa AAAA\n",
         false},
        {"a line without prefix", "10.1.2.3.known_hosts", kAccepted + "ssh-rsa AAAA\n", false},
        {"a comment without its blank", "10.1.2.3.known_hosts", kAccepted + "#note\n", false},
        {"a line of blanks", "10.1.2.3.known_hosts", kAccepted + "  \n", false},
        {"only blank lines", "10.1.2.3.known_hosts", "\n\n\n", false},
        {"empty", "10.1.2.3.known_hosts", "", false},
        {"invalid UTF-8", "10.1.2.3.known_hosts", invalidUtf8, false},
        {"host name", "fleet.example.known_hosts", "fleet.example ssh-rsa AAAA\n", false},
        {"IPv6 address", "fe80::1.known_hosts", "fe80::1 ssh-rsa AAAA\n", false},
        {"three parts", "1.2.3.known_hosts", "1.2.3 ssh-rsa AAAA\n", false},
        {"other extension", "10.1.2.3.known_host", kAccepted, false},
        {"no extension", "10.1.2.3", kAccepted, false},
        {"group-writable", "10.1.2.3.known_hosts", kAccepted, false, 0620},
        {"other-writable", "10.1.2.3.known_hosts", kAccepted, false, 0602},
        {"symbolic link to an acceptable file", "10.1.2.3.known_hosts", kAccepted, false, 0600, Make::Symlink},
        {"folder", "10.1.2.3.known_hosts", "", false, 0700, Make::Directory},
        {"named pipe (would block an open without O_NONBLOCK)", "10.1.2.3.known_hosts", "", false, 0600, Make::Fifo},
    };
}

TEST(SaltgroveFleetTableTest, CopiesOnlyAcceptableFilesOwnerOnly) {
    for (const FleetCase& c : fleetCases()) {
        SCOPED_TRACE(c.what);
        // Fresh homes for each row: copies are not replaced, so a file left by an earlier row
        // would distort the next.
        FleetHomes f;
        switch (c.make) {
            case Make::File:
                f.writeSource(c.name, c.content, c.mode);
                break;
            case Make::Symlink: {
                // The target's name and content would pass, and it lies outside the source folder,
                // so the row turns on the entry being a link.
                auto target = f.temp.write("elsewhere/10.1.2.3.known_hosts", c.content);
                fs::create_directories(f.source());
                fs::create_symlink(target, f.source() / c.name);
                break;
            }
            case Make::Directory:
                fs::create_directories(f.source() / c.name);
                break;
            case Make::Fifo:
                fs::create_directories(f.source());
                // Nothing ever writes to this pipe, so a plain blocking open for reading would
                // hang the test here instead of failing it.
                ASSERT_EQ(::mkfifo((f.source() / c.name).c_str(), c.mode), 0);
                break;
        }

        f.sync();

        // The folder is made even when nothing is copied into it; no temporary name stays behind.
        ASSERT_TRUE(fs::is_directory(f.destination()));
        EXPECT_EQ(modeOf(f.destination()), 0700u);
        // The parent folder is created by the sync too, and has to be closed to others just like
        // the inner one.
        EXPECT_EQ(modeOf(f.appHome() / ".copperfen"), 0700u);
        if (!c.copied) {
            EXPECT_EQ(entriesOf(f.destination()), std::set<std::string>{});
            continue;
        }
        EXPECT_EQ(entriesOf(f.destination()), std::set<std::string>{c.name});
        auto copy = f.destination() / c.name;
        EXPECT_EQ(test::readFile(copy), c.content);
        // Holds for the 0644 source as well: the copy gets its own mode, not that of the source.
        EXPECT_EQ(modeOf(copy), 0600u);
        // A count of one shows that the copy is not a hard link to the source and shares its data
        // with no leftover temporary name.
        EXPECT_EQ(fs::hard_link_count(copy), 1u);
    }
}

TEST_F(SaltgroveFleetTest, CopiesEachAcceptableFileOnceAndNeverReplacesOne) {
    writeSource("10.1.2.3.known_hosts", kAccepted);
    writeSource("192.168.0.1.known_hosts", "192.168.0.1 ssh-ed25519 AAAA\n");
    writeSource("192.168.0.2.known_hosts", "192.168.0.2 ssh-ed25519 BBBB\n");
    writeSource("notes.txt", "10.1.2.3 ssh-rsa AAAA\n");
    // Copies made earlier, one since changed in the source, and a dangling link in its place.
    temp.write("app/.copperfen/fleet-ssh/192.168.0.1.known_hosts", "kept as it was\n");
    // Differs from the 0600 a new copy would get, so finding 0644 afterwards shows that the file
    // was left alone.
    fs::permissions(destination() / "192.168.0.1.known_hosts", static_cast<fs::perms>(0644));
    // The link's target does not exist, so a check that follows links would take the name as free,
    // and writing through it would create "outside".
    fs::create_symlink(temp / "outside", destination() / "192.168.0.2.known_hosts");

    sync();
    // The source changes between two syncs. The first copy must stay, since an existing name is
    // left as it is even when the contents now differ.
    writeSource("10.1.2.3.known_hosts", kAccepted + "10.1.2.3 ssh-ed25519 AAAAchanged\n");
    sync();

    EXPECT_EQ(entriesOf(destination()),
              (std::set<std::string>{"10.1.2.3.known_hosts", "192.168.0.1.known_hosts", "192.168.0.2.known_hosts"}));
    EXPECT_EQ(test::readFile(destination() / "10.1.2.3.known_hosts"), kAccepted);
    EXPECT_EQ(test::readFile(destination() / "192.168.0.1.known_hosts"), "kept as it was\n");
    EXPECT_EQ(modeOf(destination() / "192.168.0.1.known_hosts"), 0644u);
    EXPECT_TRUE(fs::is_symlink(destination() / "192.168.0.2.known_hosts"));
    EXPECT_FALSE(fs::exists(temp / "outside"));
}

TEST_F(SaltgroveFleetTest, SkipsAFileOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    auto path = writeSource("10.1.2.3.known_hosts", kAccepted);
    // A second, acceptable file shows that the sync ran and passed over only the one with the
    // foreign owner.
    writeSource("10.1.2.4.known_hosts", "10.1.2.4 ssh-rsa AAAA\n");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

    sync();

    EXPECT_EQ(entriesOf(destination()), std::set<std::string>{"10.1.2.4.known_hosts"});
}

// Two levels are missing here, "missing" and "app". The outermost created folder must be
// owner-only too, not just the fleet folder at the end.
TEST_F(SaltgroveFleetTest, MakesTheMissingApplicationHomeOwnerOnly) {
    writeSource("10.1.2.3.known_hosts", kAccepted);
    auto home = temp / "missing" / "app";

    syncFleetKnownHosts(userHome(), home);

    EXPECT_EQ(modeOf(temp / "missing"), 0700u);
    EXPECT_EQ(modeOf(home / ".copperfen" / "fleet-ssh"), 0700u);
    EXPECT_EQ(test::readFile(home / ".copperfen" / "fleet-ssh" / "10.1.2.3.known_hosts"), kAccepted);
}

TEST_F(SaltgroveFleetTest, LeavesTheApplicationHomeAloneWithoutASourceFolder) {
    // The parent exists but has no fleet-ssh in it, so it is the missing source folder itself that
    // must stop the sync before it creates anything.
    fs::create_directories(userHome() / ".copperfen");
    fs::create_directories(appHome());

    sync();

    EXPECT_FALSE(fs::exists(appHome() / ".copperfen"));
}

TEST_F(SaltgroveFleetTest, NeverWritesThroughALinkedDestinationFolder) {
    writeSource("10.1.2.3.known_hosts", kAccepted);
    fs::create_directories(temp / "elsewhere");
    fs::create_directories(appHome() / ".copperfen");
    // The last folder of the destination path is a link to a real, empty folder, so a copy that
    // followed it would appear in "elsewhere".
    fs::create_symlink(temp / "elsewhere", destination());

    sync();

    EXPECT_EQ(entriesOf(temp / "elsewhere"), std::set<std::string>{});
}

// Works on the text alone: "/home/b/../a" becomes "/home/a" without asking whether b exists or is
// a link. The root keeps its only slash.
TEST(SaltgroveEnvironmentPathTest, StandardisedPathIsLexicallyNormalWithoutTrailingSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/a", "/home/a"},   {"/home/a/", "/home/a"},     {"/home/./a", "/home/a"},
        {"/home//a/", "/home/a"}, {"/home/b/../a", "/home/a"}, {"/", "/"},
    };
    for (const auto& [path, standardised] : cases) EXPECT_EQ(standardisedPath(path), standardised) << path;
}

class SaltgroveServiceEnvironmentTest : public SaltgroveFleetTest {
protected:
    ServiceEnvironmentInputs inputs() const {
        // HOME starts with a value belonging to neither home, so a test can see that it was
        // overwritten and not passed through.
        return {{{"PATH", "/usr/bin:/bin"}, {"HOME", "/inherited"}, {"LANG", "zh_CN.UTF-8"}}, appHome(), userHome()};
    }
};

TEST_F(SaltgroveServiceEnvironmentTest, SetsHomeAndTheUsersSshFolderOverThePassedEnvironment) {
    auto in = inputs();
    in.applicationHome = appHome().string() + "/";
    fs::create_directories(appHome());

    auto env = serviceEnvironment(in);

    // The full map is compared: other variables pass through, the trailing slash is gone from
    // HOME, and no simulation variable appears because neither candidate file exists.
    EXPECT_EQ(env, (ServiceEnvironment{{"PATH", "/usr/bin:/bin"},
                                       {"HOME", appHome().string()},
                                       {"LANG", "zh_CN.UTF-8"},
                                       {"SALTGROVE_OPENSSH_DIR", (userHome() / ".ssh").string()}}));
}

TEST_F(SaltgroveServiceEnvironmentTest, WithoutAUserHomeOnlyHomeIsSet) {
    auto in = inputs();
    in.userHome.reset();
    // Set beforehand to show that an inherited value is neither removed nor replaced when there is
    // no user home to search.
    in.base["SALTGROVE_SIMULATION_SSH_CONFIG"] = "/inherited/config";
    writeSource("10.1.2.3.known_hosts", kAccepted);

    auto env = serviceEnvironment(in);

    EXPECT_EQ(env["HOME"], appHome().string());
    EXPECT_EQ(env.count("SALTGROVE_OPENSSH_DIR"), 0u);
    EXPECT_EQ(env["SALTGROVE_SIMULATION_SSH_CONFIG"], "/inherited/config");
    // The source file does exist on disk, but without a user home in the inputs the copy must not
    // take place.
    EXPECT_FALSE(fs::exists(destination()));
}

// The application's own file wins over .ssh/config when both exist; with neither, the variable
// stays out altogether.
TEST_F(SaltgroveServiceEnvironmentTest, SimulationConfigIsTheFirstReadableFile) {
    struct Case {
        const char* what;
        bool own;
        bool ssh;
        std::string expected;  // empty: not set
    };
    const std::vector<Case> cases = {
        {"both", true, true, ".copperfen/simulation-ssh.conf"},
        {"only the application's own", true, false, ".copperfen/simulation-ssh.conf"},
        {"only the ssh one", false, true, ".ssh/config"},
        {"neither", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears the files of the previous row; otherwise "only the ssh one" would still find the
        // application's file.
        fs::remove_all(userHome(), ec);
        fs::create_directories(userHome() / ".copperfen");
        fs::create_directories(userHome() / ".ssh");
        if (c.own) temp.write("user/.copperfen/simulation-ssh.conf", "Host *\n");
        if (c.ssh) temp.write("user/.ssh/config", "Host *\n");

        auto env = serviceEnvironment(inputs());

        if (c.expected.empty()) {
            // Uses count, because operator[] on the map would insert the missing key with an empty
            // value and hide the difference.
            EXPECT_EQ(env.count("SALTGROVE_SIMULATION_SSH_CONFIG"), 0u);
        } else {
            EXPECT_EQ(env["SALTGROVE_SIMULATION_SSH_CONFIG"], (userHome() / c.expected).string());
        }
    }
}

TEST_F(SaltgroveServiceEnvironmentTest, CopiesTheFleetOnlyWhenTheHomesDiffer) {
    writeSource("10.1.2.3.known_hosts", kAccepted);
    // The kernel takes ".." after the link, so this spelling of the user's home reaches another
    // folder: a copy would land there, and only the homes' spelt paths are compared.
    fs::create_directories(temp / "deep" / "below");
    fs::create_symlink(temp / "deep" / "below", temp / "link");
    // Read as text this is the user's home, as "link/.." cancels out. On disk the link leads to
    // deep/below, so ".." gives deep and the path ends in deep/user. The empty last part adds a
    // trailing slash.
    auto sameSpelling = temp / "link" / ".." / "user" / "";
    // Gives a mistaken copy a place to land, so that the check for .copperfen below can catch it.
    fs::create_directories(temp / "deep" / "user");

    auto in = inputs();
    in.applicationHome = sameSpelling;
    auto env = serviceEnvironment(in);
    EXPECT_EQ(env["HOME"], (temp / "link" / ".." / "user").string()) << "the home as spelt, less its slash";
    EXPECT_FALSE(fs::exists(temp / "deep" / "user" / ".copperfen"));
    EXPECT_EQ(entriesOf(source()), std::set<std::string>{"10.1.2.3.known_hosts"});

    // The same folder on disk as before, now spelt directly. The text differs from the user's
    // home, so this time the copy is made.
    in.applicationHome = temp / "deep" / "user";
    serviceEnvironment(in);
    EXPECT_EQ(test::readFile(temp / "deep" / "user" / ".copperfen" / "fleet-ssh" / "10.1.2.3.known_hosts"), kAccepted);
}

TEST(SaltgroveEnvironmentInputsTest, TakesThisProcesssEnvironmentAndHome) {
    auto in = currentServiceEnvironmentInputs();
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    // Fatal, since comparing a std::string with a null pointer below would be undefined behaviour.
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(in.base["PATH"], path);
    // With HOME unset or empty the test makes no statement about the application home.
    if (home && *home) {
        EXPECT_EQ(in.applicationHome, fs::path(home));
    }
}

}  // namespace
