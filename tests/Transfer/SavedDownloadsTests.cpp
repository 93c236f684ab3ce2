// Where saved downloads went: the index on real files in a temporary folder, read back by
// python3's plistlib, and the file manager played by the simulated workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Platform/Workspace.h"
#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Support/Json.h"
#include "Support/ManualLoop.h"
#include "Support/PropertyValue.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

namespace fs = std::filesystem;

// An absolute path, so the interpreter found does not depend on PATH. readIndexWithPython checks
// that it is executable before the child process is started.
constexpr const char* kPython = "/usr/bin/python3";

// The index as plistlib sees it: its first eight bytes, the top-level type, and per identifier
// the member names and types, the path and the bookmark's JSON.
constexpr const char* kReadIndexScript = R"(
import json, plistlib, sys
raw = open(sys.argv[1], 'rb').read()
top = plistlib.loads(raw, fmt=plistlib.FMT_BINARY)
entries = {}
for key, value in top.items():
    entries[key] = {
        'members': sorted(value.keys()),
        'pathType': type(value['path']).__name__,
        'bookmarkType': type(value['bookmark']).__name__,
        'path': value['path'],
        'bookmark': json.loads(value['bookmark'].decode('utf-8')),
    }
print(json.dumps({'magic': raw[:8].decode('latin-1'), 'type': type(top).__name__, 'entries': entries}))
)";

// Device and inode together name one file on the machine. The tests compare them with the numbers
// stored in a bookmark, and use the inode of the index itself to tell whether it was replaced.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// stat follows links, so a link yields the identity of its target. The check is an EXPECT because
// the function has to return a value. If stat fails, the test is marked failed and the zeroed
// struct gives {0, 0}.
FileId fileId(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// lstat looks at the entry itself, not at what a link points to. The mask drops the file type
// bits, so a regular file with mode 0100600 comes back as 0600.
mode_t permissions(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each test gets its own temporary folder, loop, simulated platform and index. Members are built
// in the order they are declared, so dir has to come before platform and indexPath, which take
// paths from it, and indexPath before index. They are destroyed in reverse, so the index goes
// while its folder still exists.
class SavedDownloadsTest : public ::testing::Test {
protected:
    // The shared index is process-wide state set through a plain pointer. Clearing it here keeps a
    // test from starting with an object that an earlier one put there.
    void SetUp() override { MacSavedDownloads::setSharedForTesting(nullptr); }

    // A file as a finished download leaves it.
    fs::path download(const std::string& relative, const std::string& content = "bytes") {
        return dir.write("Downloads/" + relative, content);
    }

    // As a later process sees the index: read from disk afresh.
    void restart() { index = std::make_unique<MacSavedDownloads>(indexPath); }

    // Turns the callback lookup into a plain return value. The loop is run until idle so that an
    // answer posted for a later turn arrives too. The optional shows whether the callback ran at
    // all and catches a second call. Without an answer the test fails and a default result is
    // returned.
    MacSavedDownloads::LookupResult ask(const std::string& key, bool reveal = false) {
        std::optional<MacSavedDownloads::LookupResult> result;
        index->lookup(key, reveal, [&](MacSavedDownloads::LookupResult r) {
            EXPECT_FALSE(result) << "answered twice";
            result = r;
        });
        loop.runUntilIdle();
        EXPECT_TRUE(result) << "no answer for " << key;
        return result.value_or(MacSavedDownloads::LookupResult{});
    }
    // This is more than a query: a lookup drops an entry whose file is gone and renews the
    // bookmark of one that was replaced, and both changes reach the disk. The tests below rely on
    // that when they read the index after calling it.
    bool exists(const std::string& key) { return ask(key).exists; }

    // A key of nullopt stands for a download that has no identifier. A failed ASSERT here leaves
    // this helper and not the calling test, which carries on with the failure recorded. Tests that
    // expect an error therefore call index->remember directly.
    void remember(const std::optional<std::string>& key, const fs::path& file) {
        auto remembered = index->remember(key, file);
        ASSERT_TRUE(remembered) << remembered.error();
    }

    // The index file read by plistlib, in a child process.
    Json readIndexWithPython() {
        // A missing interpreter is a failure and not a skip, since the on-disk format would
        // otherwise go unchecked. The nullptr becomes a JSON null, which is why callers test
        // is_object() before they use members.
        if (::access(kPython, X_OK) != 0) {
            ADD_FAILURE() << "python3 is not installed";
            return nullptr;
        }
        // The script goes to the top of the temporary folder, outside the index's own folder,
        // where a test counts the entries.
        auto script = dir.write("read-index.py", kReadIndexScript);
        auto ran = test::shell(std::string(kPython) + " " + test::quoted(script.string()) + " " +
                               test::quoted(indexPath.string()));
        EXPECT_EQ(ran.status, 0) << ran.out;
        // With exceptions turned off, unparsable output gives a discarded value. That is not an
        // object, so the next check fails and prints what the child wrote.
        Json parsed = Json::parse(ran.out, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << ran.out;
        return parsed;
    }
    // The identifiers on disk and the paths they point at.
    std::map<std::string, std::string> pathsOnDisk() {
        // An empty map also comes back when the index could not be read, but the reader has
        // already recorded a failure then. A test that expects an empty map cannot pass by that
        // route.
        std::map<std::string, std::string> paths;
        Json read = readIndexWithPython();
        if (!read.is_object()) return paths;
        for (auto& [key, entry] : read["entries"].items()) paths[key] = entry["path"].get<std::string>();
        return paths;
    }

    test::TempDir dir;
    ManualLoop loop;
    SimPlatform platform{dir.path()};
    // Neither data nor cn.test.app exists at first. The first save has to make both folders.
    fs::path indexPath = dir / "data/cn.test.app/saved-downloads.plist";
    std::unique_ptr<MacSavedDownloads> index = std::make_unique<MacSavedDownloads>(indexPath);
};

TEST_F(SavedDownloadsTest, TheIndexIsABinaryPropertyListThatPlistlibReads) {
    // The name has a space, a number sign and characters outside ASCII, so an index that stored an
    // escaped or URL form of the path would fail the comparison below.
    auto report = download("报告 #1.pdf");
    auto sheet = download("sheet.csv");
    remember("d-1", report);
    remember("d-2", sheet);

    Json read = readIndexWithPython();
    ASSERT_TRUE(read.is_object());
    // A binary property list starts with these eight bytes, which the script passes on as Latin-1
    // text. An XML list would fail here.
    EXPECT_EQ(read["magic"], "bplist00");
    EXPECT_EQ(read["type"], "dict");
    ASSERT_EQ(read["entries"].size(), 2u);
    for (auto [key, file] : {std::pair{"d-1", report}, std::pair{"d-2", sheet}}) {
        SCOPED_TRACE(key);
        const Json& entry = read["entries"][key];
        // The script sorts the member names, so this comparison ignores their order on disk but
        // notices an extra or missing member.
        EXPECT_EQ(entry["members"], Json::array({"bookmark", "path"}));
        EXPECT_EQ(entry["pathType"], "str");
        EXPECT_EQ(entry["bookmarkType"], "bytes");
        // The path is stored in canonical form, so the expected value goes through canonicalPath
        // as well. The temporary folder might itself lie behind a link.
        EXPECT_EQ(entry["path"], MacSavedDownloads::canonicalPath(file));
        // The bookmark is UTF-8 JSON kept as bytes. It repeats the canonical path and adds the
        // file's device and inode, which lets a later lookup notice that another file has taken
        // the place.
        auto id = fileId(file);
        EXPECT_EQ(entry["bookmark"], (Json{{"path", MacSavedDownloads::canonicalPath(file)},
                                           {"device", id.device},
                                           {"inode", id.inode}}));
    }
    // The folders made for it are the user's alone, and so is the file.
    EXPECT_EQ(permissions(dir / "data"), 0700u);
    // Both new levels are checked, because restricting the innermost folder alone would leave its
    // parent with the default mode.
    EXPECT_EQ(permissions(dir / "data/cn.test.app"), 0700u);
    EXPECT_EQ(permissions(indexPath), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(indexPath.parent_path()), fs::directory_iterator()), 1);

    // The first index still has both entries in memory. A new object shows that the file on disk
    // is enough to answer from.
    restart();
    EXPECT_TRUE(exists("d-1"));
    EXPECT_TRUE(exists("d-2"));
}

// The index is one-to-one in both directions: saving removes an older entry for the same file as
// well as an older file for the same identifier. Otherwise two downloads would both claim a file
// that holds the content of the later one.
TEST_F(SavedDownloadsTest, AFileIsRememberedUnderOneIdentifierAndAnIdentifierForOneFile) {
    auto first = download("a.pdf");
    auto second = download("b.pdf");

    // Two downloads saved to the same file: the later identifier wins.
    remember("d-1", first);
    // The second identifier takes the file over, so the entry under d-1 must go although nobody
    // asked about it in between.
    remember("d-2", first);
    EXPECT_FALSE(exists("d-1"));
    EXPECT_TRUE(exists("d-2"));

    // One identifier saved twice: only the later file.
    remember("d-2", second);
    // The whole map is compared, so a leftover d-1 or the earlier path of d-2 would show up.
    EXPECT_EQ(pathsOnDisk(), (std::map<std::string, std::string>{{"d-2", MacSavedDownloads::canonicalPath(second)}}));
    restart();
    EXPECT_TRUE(exists("d-2"));
    EXPECT_FALSE(exists("d-1"));
}

TEST_F(SavedDownloadsTest, AnIdentifierWithANulIsNeverWrittenAsAnotherOne) {
    auto plain = download("plain.pdf");
    auto other = download("other.pdf");
    // The length is given because construction from a C string would stop at the NUL. The five
    // characters are d, -, 1, NUL and x; without the 5 the key would be plain "d-1" and the test
    // would prove nothing.
    const std::string withNul("d-1\0x", 5);
    remember("d-1", plain);
    remember(withNul, other);
    // In memory the full identifier works as a key of its own. The limit applies to what is
    // written to disk.
    EXPECT_TRUE(exists(withNul));

    // Cut at the NUL it would have replaced "d-1" on disk, and answered for it after a restart.
    EXPECT_EQ(pathsOnDisk(), (std::map<std::string, std::string>{{"d-1", MacSavedDownloads::canonicalPath(plain)}}));
    // After reloading, the identifier with the NUL is unknown, because its entry lived in the
    // first object's memory and had no counterpart on disk.
    restart();
    EXPECT_TRUE(exists("d-1"));
    EXPECT_FALSE(exists(withNul));
}

// A download without an identifier adds no entry, but it may have overwritten a remembered file.
// The index then has to drop that entry and leave the others alone.
TEST_F(SavedDownloadsTest, ADownloadWithoutIdentifierForgetsOnlyWhatItOverwrote) {
    auto kept = download("kept.pdf");
    auto overwritten = download("sub/overwritten.pdf");
    auto untouched = download("other.pdf");

    // Nothing remembered and nothing asked for: nothing is written.
    EXPECT_FALSE(exists("never-saved"));
    // The file is not in the index, so there is nothing to forget and no reason to create the
    // index or its folder.
    remember(std::nullopt, untouched);
    EXPECT_FALSE(fs::exists(indexPath));

    remember("keep", kept);
    remember("gone", overwritten);
    // The inode serves as a change detector. A save that alters something puts a new file in place
    // of the old one, which the inequality further down confirms, so an unchanged inode means that
    // no save took place.
    auto before = fileId(indexPath);
    remember(std::nullopt, untouched);
    // An empty identifier is treated like a missing one. It must not become a key that later
    // downloads without identifiers would share.
    remember("", untouched);
    EXPECT_FALSE(exists("never-saved"));
    EXPECT_EQ(fileId(indexPath).inode, before.inode) << "the index was rewritten";

    // The same file reached through a link to its folder and a roundabout spelling.
    fs::create_directory_symlink(dir / "Downloads/sub", dir / "linked");
    // Downloads/.. cancels out, the link leads to Downloads/sub, and the result is
    // Downloads/sub/overwritten.pdf, the file remembered as "gone". Comparing the spellings as
    // they stand would miss the match.
    remember(std::nullopt, dir / "Downloads/../linked/./overwritten.pdf");
    EXPECT_NE(fileId(indexPath).inode, before.inode);
    // The entry is gone from disk before any lookup asks for it, so the save itself removed it.
    EXPECT_EQ(pathsOnDisk(), (std::map<std::string, std::string>{{"keep", MacSavedDownloads::canonicalPath(kept)}}));
    EXPECT_FALSE(exists("gone"));
    EXPECT_TRUE(exists("keep"));
}

// What counts is a regular file at the remembered path. Each case breaks that in a different way,
// and a lookup alone must notice it, answer no and remove the entry from disk.
TEST_F(SavedDownloadsTest, AFileThatWasDeletedMovedOrReplacedByNoRegularFileIsForgotten) {
    // change is run on a file that is already remembered, so each case describes what happens to
    // it after the download.
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> change;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const fs::path& f) { fs::remove(f); }},
        {"moved to another folder",
         [&](const fs::path& f) {
             // rename does not create the target's folder, so it is made first.
             fs::create_directories(dir / "Elsewhere");
             fs::rename(f, dir / "Elsewhere" / f.filename());
         }},
        {"renamed in place", [](const fs::path& f) { fs::rename(f, f.parent_path() / "renamed.pdf"); }},
        {"replaced by a folder",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         }},
        {"replaced by a link to a file",
         [&](const fs::path& f) {
             // The target is a regular file, so a check that followed the link would wrongly
             // answer yes.
             auto target = dir.write("target.pdf", "other");
             fs::remove(f);
             fs::create_symlink(target, f);
         }},
        {"replaced by a FIFO",
         [](const fs::path& f) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own identifier and folder, for instance d-1 with
        // case-1/file.pdf, so what one case leaves behind cannot affect the next.
        std::string key = "d-" + std::to_string(++n);
        auto file = download("case-" + std::to_string(n) + "/file.pdf");
        remember(key, file);
        // Confirms that the entry answers before the change. Without this, a no afterwards could
        // come from a save that did not work.
        ASSERT_TRUE(exists(key));
        c.change(file);
        EXPECT_FALSE(exists(key));
        // The first question has already removed the entry, so this one takes the path of an
        // unknown identifier and must give the same answer.
        EXPECT_FALSE(exists(key)) << "the second question";
        EXPECT_EQ(pathsOnDisk().count(key), 0u);
    }
}

TEST_F(SavedDownloadsTest, AnotherRegularFileAtThePlaceRenewsTheBookmark) {
    // The file keeps its path throughout the test while its inode changes, so the two parts of the
    // entry can be told apart.
    auto file = download("report.pdf", "first");
    remember("d-1", file);
    auto first = fileId(file);

    // Saved over by another program: a new file (new inode) at the same place.
    auto replacement = dir.write("replacement.pdf", "second");
    // Both files exist at the same moment before the rename, so their inodes differ. Deleting and
    // recreating the file could reuse the number, and writing into it would keep it.
    fs::rename(replacement, file);
    auto second = fileId(file);
    // If the inode had stayed the same, the checks below could not show a renewal.
    ASSERT_NE(second.inode, first.inode);

    // The answer is yes because a regular file is at the path, even though it is not the one
    // saved. This lookup also writes the new bookmark, which the reader then finds on disk.
    EXPECT_TRUE(exists("d-1"));
    Json read = readIndexWithPython();
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["entries"]["d-1"]["bookmark"]["inode"], second.inode);
    EXPECT_EQ(read["entries"]["d-1"]["path"], MacSavedDownloads::canonicalPath(file));
    restart();
    EXPECT_TRUE(exists("d-1"));
}

TEST_F(SavedDownloadsTest, RevealShowsTheFileAndARefusalKeepsTheEntry) {
    auto file = download("report.pdf");
    // The path is remembered with a "./" in it, while the file manager is later expected to
    // receive the canonical spelling.
    remember("d-1", dir / "Downloads/./report.pdf");

    auto shown = ask("d-1", true);
    EXPECT_TRUE(shown.exists);
    EXPECT_FALSE(shown.revealError);
    EXPECT_EQ(platform.workspace->selectedFiles(), (std::vector<fs::path>{MacSavedDownloads::canonicalPath(file)}));

    // Makes the simulated file manager report failure. It still records the path it was asked to
    // select, which matters for the counts below.
    platform.workspace->selectResult = false;
    auto refused = ask("d-1", true);
    EXPECT_EQ(refused.revealError, std::optional<std::string>("无法在访达中显示文件"));
    // A refusal says nothing about the file, which is still in place. The entry is kept so that
    // the user can try again.
    EXPECT_TRUE(exists("d-1"));
    EXPECT_EQ(pathsOnDisk().count("d-1"), 1u);

    // A file that is gone is not shown: the answer is false, the file manager is not asked.
    fs::remove(file);
    auto gone = ask("d-1", true);
    EXPECT_FALSE(gone.exists);
    EXPECT_FALSE(gone.revealError);
    // Two requests so far: one that was shown and one that was refused. The missing file added
    // none.
    EXPECT_EQ(platform.workspace->selectedFiles().size(), 2u);
    EXPECT_FALSE(ask("never-saved", true).exists);
    EXPECT_EQ(platform.workspace->selectedFiles().size(), 2u);
}

// A file manager that answers on a later turn, as the real one does over D-Bus.
class LaterWorkspace final : public Workspace {
public:
    // The interface requires this method, but the lookups in this test do not open addresses.
    void openURL(const std::string&) override {}
    // Keeps the callback and does not call it, so the test decides when the file manager answers
    // and can change files or the index in between.
    void selectFile(const fs::path&, std::function<void(bool)> done) override { pending.push_back(std::move(done)); }
    // One callback per selectFile call, in the order the calls came. The test answers them by
    // position.
    std::vector<std::function<void(bool)>> pending;
};

TEST_F(SavedDownloadsTest, ALateRefusalForAFileGoneMeanwhileForgetsItAndAGoneIndexHearsNothing) {
    auto later = std::make_shared<LaterWorkspace>();
    // Replaces the fixture's simulated workspace on the current platform, so that reveal requests
    // reach the one that waits.
    Platform::current().workspace = later;
    auto file = download("report.pdf");
    remember("d-1", file);

    std::optional<MacSavedDownloads::LookupResult> result;
    // ask() cannot be used here: it runs the loop and fails when no answer has come, and the point
    // is that the answer is still outstanding.
    index->lookup("d-1", true, [&](MacSavedDownloads::LookupResult r) { result = r; });
    ASSERT_EQ(later->pending.size(), 1u);
    EXPECT_FALSE(result);
    fs::remove(file);
    // The file was removed after the request went out. The refusal makes the index look again, and
    // the result is a plain no without an error text, because the missing file explains it.
    later->pending[0](false);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->exists);
    EXPECT_FALSE(result->revealError);
    EXPECT_TRUE(pathsOnDisk().empty());

    // The identifier saved again while the file manager was asked: that entry is not the one
    // the refusal was about.
    file = download("report.pdf");
    // The same identifier now starts a new entry, and the next lookup asks about this one.
    remember("d-1", file);
    result.reset();
    index->lookup("d-1", true, [&](MacSavedDownloads::LookupResult r) { result = r; });
    fs::remove(file);
    auto second = download("second.pdf");
    // While the request for report.pdf is pending, d-1 comes to mean second.pdf. Forgetting by
    // identifier alone would delete the new entry when the old request fails.
    remember("d-1", second);
    later->pending[1](false);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->exists);
    // The pending question was answered no for the old file, yet the identifier still resolves to
    // the new one. This lookup does not reveal, so it adds no callback and the next one is at
    // position 2.
    EXPECT_TRUE(exists("d-1"));

    index->lookup("d-1", true, [&](MacSavedDownloads::LookupResult) { ADD_FAILURE() << "answered by a gone index"; });
    // The file manager still holds the callback after the index is destroyed. Calling it must
    // neither touch the destroyed object nor produce an answer.
    index.reset();
    later->pending[2](true);
}

TEST_F(SavedDownloadsTest, AnIndexThatCannotBeReadIsSetAsideAndReplacedByTheNextSave) {
    // A real index to cut short.
    auto file = download("report.pdf");
    remember("old", file);
    std::string whole = test::readFile(indexPath);
    // Ensures that half the file is a real fragment with a header and not just a few bytes.
    ASSERT_GT(whole.size(), 40u);

    // These two lists parse without trouble but hold an entry of the wrong shape: one lacks the
    // bookmark, the other has it as text where bytes are expected. Such a file counts as
    // unreadable, just like garbage.
    PropertyValue::Dictionary missingBookmark{{"old", PropertyValue::Dictionary{{"path", std::string(file)}}}};
    PropertyValue::Dictionary textBookmark{
        {"old", PropertyValue::Dictionary{{"path", std::string(file)}, {"bookmark", std::string("{}")}}}};
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a list at the top", PropertyValue(PropertyValue::Array{"old", 1}).toBytes(PropertyValue::Format::Binary)},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"not a property list", "\x01\x02 garbage"},
        {"empty", ""},
        {"an entry without bookmark", PropertyValue(missingBookmark).toBytes(PropertyValue::Format::Binary)},
        {"a bookmark that is text", PropertyValue(textBookmark).toBytes(PropertyValue::Format::Binary)},
    };
    // operator+= appends to the file name, giving saved-downloads.plist.corrupt beside the index.
    // The slash operator would name a child of it.
    auto corrupt = indexPath;
    corrupt += ".corrupt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the copy from the previous round, so the checks below see what this case
        // produced.
        fs::remove(corrupt);
        dir.write("data/cn.test.app/saved-downloads.plist", c.bytes);
        // The running index has its entries in memory and might not notice the changed file. A new
        // object has to read the damaged bytes.
        restart();
        EXPECT_FALSE(exists("old"));
        EXPECT_FALSE(fs::exists(corrupt)) << "set aside by a lookup";
        // A lookup answers no and leaves the damaged file as it is. Setting it aside is left to
        // the next save, which has something to put in its place.
        EXPECT_EQ(test::readFile(indexPath), c.bytes);

        remember("new", file);
        EXPECT_EQ(pathsOnDisk(), (std::map<std::string, std::string>{{"new", MacSavedDownloads::canonicalPath(file)}}));
        ASSERT_TRUE(fs::exists(corrupt));
        // The copy is byte for byte what was there, so nothing is lost by starting a new index.
        EXPECT_EQ(test::readFile(corrupt), c.bytes);
        remember("newer", download("newer.pdf"));
        // The second save finds a readable index. Moving that one as well would overwrite the
        // damaged copy.
        EXPECT_EQ(test::readFile(corrupt), c.bytes) << "set aside once only";
    }

    // A folder where the index should be cannot be read either.
    fs::remove(indexPath);
    fs::remove(corrupt);
    // The subfolder makes the obstacle a non-empty folder, which cannot be removed like a file.
    // Finding it again under the new name shows that the folder was moved whole.
    fs::create_directories(indexPath / "inside");
    restart();
    EXPECT_FALSE(exists("new"));
    remember("new", file);
    EXPECT_TRUE(fs::is_directory(corrupt / "inside"));
    EXPECT_EQ(pathsOnDisk().size(), 1u);
}

TEST_F(SavedDownloadsTest, FailuresAreReportedWithoutPathsAndTheChangeStaysInMemory) {
    // The folder name is a marker: it must not turn up in the error text below.
    auto file = download("私人/report.pdf");
    remember("d-1", file);

    // The bookmark of a file that is not there cannot be made: the identifier is forgotten, on
    // disk too.
    auto missing = index->remember("d-1", dir / "Downloads/missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().find("missing.pdf"), std::string::npos) << missing.error();
    // The identifier pointed at report.pdf, which still exists. Keeping that entry would make d-1
    // answer for an older file than the one last saved under it.
    EXPECT_FALSE(exists("d-1"));
    EXPECT_TRUE(pathsOnDisk().empty());

    // The index's folder cannot be made: the error comes back, the entry still answers.
    fs::remove_all(dir / "data");
    // A regular file named data makes creating data/cn.test.app fail for every user. Taking away
    // permissions would not stop root.
    dir.write("data", "a file where the folder goes");
    auto unwritable = index->remember("d-2", file);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().find(dir.path().string()), std::string::npos) << unwritable.error();
    EXPECT_EQ(unwritable.error().find("私人"), std::string::npos) << unwritable.error();
    // Memory is updated even though writing failed, so the entry answers for as long as this
    // object lives.
    EXPECT_TRUE(exists("d-2"));
    // ... and a lookup that forgets shrugs the same failure off.
    fs::remove(file);
    // Forgetting the entry triggers another save that cannot work. A lookup has no place to report
    // that, so the answer is simply no.
    EXPECT_FALSE(exists("d-2"));
}

TEST_F(SavedDownloadsTest, CanonicalPathsResolveLinksElseAreNormalised) {
    auto file = download("a/report.pdf");
    fs::create_directory_symlink(dir / "Downloads/a", dir / "link");
    const std::string real = MacSavedDownloads::canonicalPath(file);
    // Reaching the file through the linked folder and reaching it directly must give the same
    // string, since paths are compared to find the entry for a file.
    EXPECT_EQ(MacSavedDownloads::canonicalPath(dir / "link/report.pdf"), real);
    EXPECT_EQ(MacSavedDownloads::canonicalPath(dir / "Downloads/../link/./report.pdf"), real);
    // Nothing there: the spelling is tidied, nothing resolved.
    const std::string base = MacSavedDownloads::canonicalPath(dir.path());
    // "." is dropped, "y/.." cancels out and the trailing slash goes, which leaves x/z. The base
    // is made canonical first because the temporary folder could be reached through a link.
    EXPECT_EQ(MacSavedDownloads::canonicalPath(fs::path(base) / "x/./y/../z/"), base + "/x/z");
    // A relative path is taken from the current folder. "no-such-folder/.." cancels out as text,
    // although that folder does not exist.
    EXPECT_EQ(MacSavedDownloads::canonicalPath("no-such-folder/../nowhere.pdf"), (fs::current_path() / "nowhere.pdf").string());
}

TEST_F(SavedDownloadsTest, TheSharedIndexLivesInTheDataFolderUnderTheBundleIdentifier) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable. The nullopt remembers that it was unset, which is not the same as empty.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    // folder is the directory name expected under the data folder for the given bundle identifier.
    struct Case {
        std::optional<std::string> identifier;
        const char* folder;
    };
    // The identifier becomes a folder name, so a value that is missing, empty or not a single
    // plain name falls back to the fixed one. Taken literally, xdg/a/../../b would end up beside
    // xdg and not inside it.
    for (const auto& c : {Case{"cn.test.app", "cn.test.app"}, Case{std::nullopt, "cn.ostrovan.app"},
                          Case{"", "cn.ostrovan.app"}, Case{"..", "cn.ostrovan.app"},
                          Case{"a/../../b", "cn.ostrovan.app"}}) {
        SCOPED_TRACE(c.identifier.value_or("(none)"));
        test::TempDir bundle;
        PropertyValue::Dictionary info;
        // For nullopt the key is left out altogether, which is a different case from a key with an
        // empty value.
        if (c.identifier) info["CFBundleIdentifier"] = *c.identifier;
        ASSERT_TRUE(PropertyValue(info).writeFile(bundle / "Info.plist", PropertyValue::Format::Xml));
        platform.bundle = std::make_shared<FolderBundle>(bundle.path());
        // Installed again after the bundle is exchanged, so that the path is worked out from this
        // round's Info.plist.
        platform.install();
        EXPECT_EQ(MacSavedDownloads::defaultIndexPath(), dir / "xdg" / c.folder / "saved-downloads.plist");
    }
    // The environment belongs to the whole process, so later tests would otherwise look for their
    // data in a deleted folder.
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");

    MacSavedDownloads mine(indexPath);
    MacSavedDownloads::setSharedForTesting(&mine);
    EXPECT_EQ(&MacSavedDownloads::shared(), &mine);
    // mine is a local variable, so the shared pointer has to be cleared before it goes out of
    // scope.
    MacSavedDownloads::setSharedForTesting(nullptr);
}

// The page's questions through the bridge's reply channel.
class SavedDownloadsBridgeTest : public SavedDownloadsTest {
protected:
    // The port is spelled out because the bridge compares it with the sender's. The origin in
    // fromPage has to match this address.
    static constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";

    void SetUp() override {
        SavedDownloadsTest::SetUp();
        // The bridge gets a plain pointer while the fixture keeps ownership. restart() would
        // destroy the object behind it, and the tests of this class do not call it.
        bridge->setSavedDownloads(index.get());
    }

    // A message that passes the sender check: main frame, the entry page's address and its origin.
    // The refusal cases start from it and spoil one thing at a time.
    static ScriptMessage fromPage(Json body) {
        return {std::move(body), true, kEntryURL, {"http", "127.0.0.1", 49372}};
    }

    ScriptResult send(const ScriptMessage& message, NativeDownloadBridge* to = nullptr) {
        // A list and not an optional, so that a missing reply and a repeated one are both noticed.
        // The loop runs before counting, so replies sent on a later turn are included.
        std::vector<ScriptResult> replies;
        (to ? to : bridge.get())->didReceiveScriptMessage(message, [&](ScriptResult r) { replies.push_back(r); });
        loop.runUntilIdle();
        EXPECT_EQ(replies.size(), 1u) << "one reply for " << json::compact(message.body);
        return replies.empty() ? ScriptResult::failure("no reply") : replies.front();
    }

    // Declared in the derived class, so it is destroyed before the index that the base class owns.
    std::shared_ptr<NativeDownloadBridge> bridge = std::make_shared<NativeDownloadBridge>(kEntryURL);
};

TEST_F(SavedDownloadsBridgeTest, OnlyTheEntryPagesWellFormedQuestionsAreAnswered) {
    remember("d-1", download("report.pdf"));
    // The extra member shows that unknown fields do not make a question invalid.
    const Json good = {{"downloadId", "d-1"}, {"action", "exists"}, {"other", 1}};
    auto with = [&](const char* key, Json value) {
        Json body = good;
        // A discarded value is used as the sign to remove the member. JSON null would not do,
        // since it would leave the member present.
        if (value.is_discarded()) body.erase(key);
        else body[key] = std::move(value);
        return fromPage(body);
    };
    auto sentFrom = [&](bool mainFrame, std::string scheme, std::string host, int port) {
        ScriptMessage m = fromPage(good);
        m.isMainFrame = mainFrame;
        m.origin = {std::move(scheme), std::move(host), port};
        return m;
    };
    const Json absent = Json(Json::value_t::discarded);
    // Each message differs from the accepted one in a single respect, so a refusal can be put down
    // to that one difference.
    const std::vector<std::pair<const char*, ScriptMessage>> refused = {
        {"a subframe", sentFrom(false, "http", "127.0.0.1", 49372)},
        {"another port", sentFrom(true, "http", "127.0.0.1", 49373)},
        {"another host", sentFrom(true, "http", "localhost", 49372)},
        {"another scheme", sentFrom(true, "https", "127.0.0.1", 49372)},
        {"a list for a body", fromPage(Json::array({"d-1", "exists"}))},
        {"a text for a body", fromPage("d-1")},
        {"an empty identifier", with("downloadId", "")},
        {"no identifier", with("downloadId", absent)},
        {"a number for the identifier", with("downloadId", 1)},
        {"no action", with("action", absent)},
        {"another action", with("action", "delete")},
        {"an action in other case", with("action", "Exists")},
    };
    for (const auto& [what, message] : refused) {
        SCOPED_TRACE(what);
        auto reply = send(message);
        EXPECT_EQ(reply.errorText, std::optional<std::string>("文件位置请求无效"));
        EXPECT_TRUE(reply.value.is_null());
    }
    EXPECT_TRUE(platform.workspace->selectedFiles().empty());

    // An entry URL that names no port, or none at all, admits nobody.
    for (const char* entry : {"http://127.0.0.1/index.html", ""}) {
        SCOPED_TRACE(entry);
        // The sender is the same as before. With no port in the entry URL there is nothing to
        // match 49372 against, and an empty URL offers no origin at all.
        NativeDownloadBridge other(entry);
        other.setSavedDownloads(index.get());
        EXPECT_EQ(send(fromPage(good), &other).errorText, std::optional<std::string>("文件位置请求无效"));
    }

    // The unaltered message goes through, so the refusals above were not caused by something the
    // messages have in common.
    auto answered = send(fromPage(good));
    EXPECT_FALSE(answered.errorText);
    EXPECT_EQ(answered.value, Json(true));
}

TEST_F(SavedDownloadsBridgeTest, ExistsAndRevealAnswerTrueFalseOrTheFileManagersRefusal) {
    auto file = download("report.pdf");
    remember("d-1", file);
    // Hides the fixture's ask(), so the questions in this test take the whole way through the
    // bridge.
    auto ask = [&](const char* id, const char* action) { return send(fromPage({{"downloadId", id}, {"action", action}})); };

    EXPECT_EQ(ask("d-1", "exists").value, Json(true));
    EXPECT_EQ(ask("never-saved", "exists").value, Json(false));
    EXPECT_FALSE(fs::exists(indexPath.parent_path() / "saved-downloads.plist.corrupt"));

    auto shown = ask("d-1", "reveal");
    EXPECT_FALSE(shown.errorText);
    EXPECT_EQ(shown.value, Json(true));
    EXPECT_EQ(platform.workspace->selectedFiles(), (std::vector<fs::path>{MacSavedDownloads::canonicalPath(file)}));

    platform.workspace->selectResult = false;
    auto refused = ask("d-1", "reveal");
    // The refusal reaches the page as an error with a null value, while a missing file is an
    // ordinary answer of false. The page can tell the two apart.
    EXPECT_EQ(refused.errorText, std::optional<std::string>("无法在访达中显示文件"));
    EXPECT_TRUE(refused.value.is_null());
    EXPECT_EQ(ask("d-1", "exists").value, Json(true));

    fs::remove(file);
    auto gone = ask("d-1", "reveal");
    EXPECT_FALSE(gone.errorText);
    EXPECT_EQ(gone.value, Json(false));
    EXPECT_EQ(ask("d-1", "exists").value, Json(false));
}

}  // namespace
}  // namespace quillstar
