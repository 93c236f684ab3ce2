// The workbench service's environment when the password database gives this user another home
// than $HOME, as for an application started with a home of its own. Run by with-passwd-home.sh,
// which answers the password lookups (libnss-wrapper) and names that home.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Quillstar/Account/SaltgroveEnvironment.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are made first, since an ofstream does not create them. The stream is a
// temporary, so the content is flushed and the file closed before the function returns.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(SaltgroveEnvironmentPasswdTest, SshSettingsAndFleetComeFromThePasswordHomeAndHomeFromTheEnvironment) {
    const char* passwdHome = std::getenv("QUILLSTAR_PASSWD_HOME");
    QUILLSTAR_REQUIRE(passwdHome, "libnss-wrapper is not installed, or the test was not run by with-passwd-home.sh");
    const fs::path userHome = passwdHome;
    const std::string home = std::getenv("HOME");

    auto inputs = currentServiceEnvironmentInputs();
    // These two are assertions because the settings written below go under `userHome`; if the
    // lookup gave another home, the later checks would say nothing.
    ASSERT_TRUE(inputs.userHome.has_value());
    ASSERT_EQ(*inputs.userHome, userHome);
    EXPECT_EQ(inputs.applicationHome, fs::path(home));
    EXPECT_EQ(inputs.base.at("HOME"), home);

    const std::string hosts = "# fleet\n10.9.8.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n";
    write(userHome / ".ssh" / "config", "Host *\n");
    write(userHome / ".copperfen" / "fleet-ssh" / "10.9.8.7.known_hosts", hosts);
    // The source gets an exact mode, whatever the umask, so that the mode of the copy can be
    // checked below.
    fs::permissions(userHome / ".copperfen" / "fleet-ssh" / "10.9.8.7.known_hosts", fs::perms(0600));

    auto env = serviceEnvironment();

    // Trailing slashes are cut from the expected value: "/tmp/h//" has its last other character at
    // index 5, so the first 6 characters, "/tmp/h", remain.
    EXPECT_EQ(env.at("HOME"), home.substr(0, home.find_last_not_of('/') + 1));
    EXPECT_NE(env.at("HOME").back(), '/');
    EXPECT_EQ(env.at("SALTGROVE_OPENSSH_DIR"), (userHome / ".ssh").string());
    EXPECT_EQ(env.at("SALTGROVE_SIMULATION_SSH_CONFIG"), (userHome / ".ssh" / "config").string());
    EXPECT_EQ(env.at("NSS_WRAPPER_PASSWD"), std::getenv("NSS_WRAPPER_PASSWD"));
    // The test wrote this file under the password home alone, so finding it under $HOME shows that
    // `serviceEnvironment` copied it.
    const fs::path copy = fs::path(home) / ".copperfen" / "fleet-ssh" / "10.9.8.7.known_hosts";
    EXPECT_EQ(test::readFile(copy), hosts);
    struct stat status{};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
