/*
 * Drives a store that keeps one 64-digit lowercase hex digest per host in a JSON file, through its
 * two calls: one looks a host up, the other records a digest for it. The tests then inspect the
 * file itself: its JSON, mode, inode and neighbours in the folder. The fixture gives each test a
 * fresh temporary directory in which neither the folder nor the file exists yet, and searches the
 * captured log when the test ends. Several tests change the file behind a live store, because the
 * answers have to follow the file and not an earlier lookup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ApplicationData.h"
#include "Quillstar/Printer/PrinterLanTlsPins.h"
#include "Support/Json.h"
#include "Support/Logger.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

namespace fs = std::filesystem;

const std::string kHost = "192.168.77.2";
const std::string kOtherHost = "192.168.77.3";
// A valid digest from which bad ones are cut: substr(1) leaves 63 characters, and adding "a" makes
// 65.
const std::string kFirst(64, 'a');
const std::string kSecond = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// lstat looks at the path itself, not at a link's target. The mask drops the file type but keeps
// the setuid, setgid and sticky bits, so a stray one would fail a comparison with 0600.
mode_t modeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Text that does not parse gives a default Json, so the caller's comparison fails instead of an
// empty result being dereferenced.
Json fileJson(const fs::path& path) {
    auto parsed = json::parse(test::readFile(path));
    return parsed ? *parsed : Json();
}

// Hosts and digests never reach the log, whatever happens to the file.
void expectNothingRevealed(const LogCapture& log) {
    for (const auto& line : log.lines()) {
        for (const std::string& secret : {kHost, kOtherHost, kFirst, kSecond})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
}

class PrinterLanTlsPinsTest : public ::testing::Test {
protected:
    // Has to stay the first member: folder and file are initialised from it.
    test::TempDir dir;
    // Two levels deep, so the first record has to create the parent as well.
    fs::path folder = dir / "data" / "cn.test.app";
    fs::path file = folder / PrinterLanTlsPins::kFileName;
    LogCapture log;

    void TearDown() override { expectNothingRevealed(log); }
};

TEST_F(PrinterLanTlsPinsTest, TheFirstPinOfAHostStays) {
    PrinterLanTlsPins pins(file);
    EXPECT_EQ(pins.pin(kHost), std::nullopt);
    EXPECT_TRUE(pins.record(kHost, kFirst));
    // False means that another digest already stands for the host. Repeating the recorded digest
    // on the next line gives true.
    EXPECT_FALSE(pins.record(kHost, kSecond));
    EXPECT_TRUE(pins.record(kHost, kFirst));
    EXPECT_TRUE(pins.record(kOtherHost, kSecond));
    EXPECT_EQ(pins.pin(kHost), kFirst);
    EXPECT_EQ(pins.pin(kOtherHost), kSecond);
    EXPECT_EQ(pins.pin("192.168.77.9"), std::nullopt);

    // What one store wrote, another reads; and an entry removed by hand is forgotten at once.
    PrinterLanTlsPins again(file);
    EXPECT_EQ(again.pin(kHost), kFirst);
    EXPECT_EQ(fileJson(file), (Json{{kHost, kFirst}, {kOtherHost, kSecond}}));
    Json edited = fileJson(file);
    edited.erase(kHost);
    test::TempDir scratch;
    fs::copy_file(scratch.write("pins", edited.dump()), file, fs::copy_options::overwrite_existing);
    // This store returned kFirst for the host a moment ago, so an empty answer shows that it went
    // back to the file.
    EXPECT_EQ(pins.pin(kHost), std::nullopt);
    EXPECT_TRUE(again.record(kHost, kSecond));
    EXPECT_EQ(pins.pin(kHost), kSecond);
}

TEST_F(PrinterLanTlsPinsTest, FileIsPrivateAndReplacedWhole) {
    // With an empty mask the modes checked below are the store's own doing; a usual mask of 022
    // could hide permissions that were asked for too widely.
    const mode_t oldMask = ::umask(0);
    PrinterLanTlsPins pins(file);
    ASSERT_TRUE(pins.record(kHost, kFirst));
    ::umask(oldMask);
    EXPECT_EQ(modeOf(dir / "data"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // The old file still exists while its replacement is written, so the two inode numbers must
    // differ. Writing in place would keep the number.
    const ino_t before = inodeOf(file);
    ASSERT_TRUE(pins.record(kOtherHost, kSecond));
    EXPECT_NE(inodeOf(file), before);  // a new file renamed over the old one
    EXPECT_EQ(modeOf(file), 0600u);
    // The only name left is the pin file, so no temporary file stays behind.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{PrinterLanTlsPins::kFileName});

    // A folder that others may enter is closed to them on the next write.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // A host without a pin, so that this record has to write.
    ASSERT_TRUE(pins.record("192.168.77.4", kFirst));
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(PrinterLanTlsPinsTest, MalformedFilesHoldNoPinsAndAreRewrittenClean) {
    struct Case {
        const char* name;
        std::string content;
        Json kept;  // the entries that still count
    };
    const std::string upper(64, 'A');
    // In the last case each bad entry breaks one rule: uppercase digits, 63 digits, 65 digits, a
    // "g", a number, an object, an empty host. Of its eight entries only the one for kOtherHost
    // counts.
    const std::vector<Case> cases{
        {"empty", "", Json::object()},
        {"not JSON", "{\"" + kHost + "\": \"" + kSecond + "\"", Json::object()},
        {"an array", Json::array({kHost, kSecond}).dump(), Json::object()},
        {"a string", Json(kSecond).dump(), Json::object()},
        {"null", "null", Json::object()},
        {"not UTF-8", "{\"\xff\": \"" + kSecond + "\"}", Json::object()},
        {"bad entries skipped, good ones kept",
         Json{{kHost, upper},
              {"192.168.77.4", kSecond.substr(1)},
              {"192.168.77.5", kSecond + "0"},
              {"192.168.77.6", std::string(63, 'a') + "g"},
              {"192.168.77.7", 42},
              {"192.168.77.8", Json{{"sha256", kSecond}}},
              {"", kSecond},
              {kOtherHost, kSecond}}
             .dump(),
         Json{{kOtherHost, kSecond}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder);
        test::TempDir scratch;
        fs::copy_file(scratch.write("pins", c.content), file, fs::copy_options::overwrite_existing);
        PrinterLanTlsPins pins(file);
        EXPECT_EQ(pins.pin(kHost), std::nullopt);
        EXPECT_EQ(pins.pin(kOtherHost), c.kept.contains(kOtherHost) ? std::optional(kSecond) : std::nullopt);
        EXPECT_TRUE(pins.record(kHost, kFirst));
        // The rewrite keeps the good entries and adds the new one; the last case shrinks from
        // eight entries to two.
        Json expected = c.kept;
        expected[kHost] = kFirst;
        EXPECT_EQ(fileJson(file), expected);
        EXPECT_EQ(modeOf(file), 0600u);
        fs::remove(file);
    }
}

TEST_F(PrinterLanTlsPinsTest, FilesThatCannotBeReadHoldNoPins) {
    fs::create_directories(folder);
    PrinterLanTlsPins pins(file);

    // Far too large to be a pin file.
    const Json big{{"padding", std::string(PrinterLanTlsPins::kMaxFileBytes, ' ')}, {kHost, kFirst}};
    // The padding alone has kMaxFileBytes characters, so the quotes and keys push the file over
    // the limit. It is valid JSON with a good pin, which leaves its size as the reason for the
    // empty answer.
    test::TempDir scratch;
    fs::copy_file(scratch.write("pins", big.dump()), file);
    EXPECT_EQ(pins.pin(kHost), std::nullopt);
    fs::remove(file);

    // A FIFO answers at once, without a writer.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // A blocking open for reading would wait for a writer, and none ever comes here.
    EXPECT_EQ(pins.pin(kHost), std::nullopt);
    EXPECT_TRUE(pins.record(kHost, kFirst));
    EXPECT_EQ(pins.pin(kHost), kFirst);
    fs::remove(file);

    // A folder in the file's place cannot be replaced: the pin is not kept, but nothing stands
    // against it either.
    fs::create_directory(file);
    EXPECT_EQ(pins.pin(kHost), std::nullopt);
    EXPECT_TRUE(pins.record(kHost, kFirst));
    EXPECT_EQ(pins.pin(kHost), std::nullopt);
    EXPECT_TRUE(fs::is_directory(file));
    // The failed write leaves no temporary file, neither beside the directory nor inside it.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{PrinterLanTlsPins::kFileName});
    EXPECT_EQ(namesIn(file), std::vector<std::string>{});
}

TEST_F(PrinterLanTlsPinsTest, OnlyDigestsAreRecorded) {
    PrinterLanTlsPins pins(file);
    for (const std::string& digest :
         {std::string(), std::string(64, 'A'), kFirst.substr(1), kFirst + "a", std::string(63, 'a') + "g"}) {
        SCOPED_TRACE(digest);
        EXPECT_FALSE(pins.record(kHost, digest));
    }
    EXPECT_FALSE(pins.record("", kFirst));
    // Refused input is turned away before the disk is touched: not even the folder was created.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PrinterLanTlsPinsTest, DefaultFileIsInTheApplicationDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned. An unset variable is
    // kept apart from an empty one, so that it can be unset again below.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    EXPECT_EQ(PrinterLanTlsPins::defaultFile(), applicationDataFolder() / "printer-lan-tls-pins.json");
    EXPECT_EQ(applicationDataFolder().parent_path(), dir / "xdg");
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quillstar
