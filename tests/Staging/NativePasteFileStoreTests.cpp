/*
 * Exercises the store through its public calls: paste and stageDroppedFile put files or clipboard
 * images into a private folder and return descriptors, lookup turns a descriptor's URL back into a
 * path, and pruning or endDropBatch takes entries away again. Tests usually stage something, then
 * compare descriptor, path and folder listing. The harness's clock can be set, so image names and
 * the age of folders do not depend on real time. The stale-folder tests fill the base folder
 * before they create a store, because old entries are removed at creation.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TestSupport/PasteStoreTestSupport.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Support/Image/ImageCodec.h"

using namespace quillstar;
using namespace quillstar::test;
using namespace quillstar::test::paste;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PasteStore : public ::testing::Test {
protected:
    void SetUp() override { harness.makeStore(); }

    NativePasteFileStore& store() { return *harness.store; }
    std::optional<fs::path> lookup(const std::string& url) { return store().lookup(url); }
    // Assumes the URL starts with the prefix; what follows it is the token, which is also the
    // staged file's name without its extension.
    std::string token(const NativePasteFileStore::Descriptor& d) {
        return d.url.substr(NativePasteFileStore::kPastePrefix.size());
    }
    std::int64_t nowMilliseconds() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(harness.clock->time_since_epoch()).count();
    }
    // The name holds whole seconds, while lastModified holds milliseconds of the same clock; both
    // casts drop the remainder.
    std::string clipboardName() const {
        return "剪贴板图片-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(harness.clock->time_since_epoch()).count()) + ".png";
    }

    PasteStoreHarness harness;
    TempDir desktop;
};

}  // namespace

TEST_F(PasteStore, CreatesItsOwnPrivateFolder) {
    auto dir = store().directory();
    EXPECT_EQ(dir.parent_path(), harness.base.path());
    auto name = dir.filename().string();
    // Asserted first because substr(14) below throws on a shorter name. The prefix is 14
    // characters long.
    ASSERT_TRUE(name.starts_with("FernhillPaste-"));
    EXPECT_TRUE(NativePasteFileStore::isUuidText(name.substr(14)));
    // The search starts after the prefix, which itself contains lower-case letters from this
    // range.
    EXPECT_EQ(name.find_first_of("abcdef", 14), std::string::npos) << "upper-case UUID";
    EXPECT_EQ(modeBits(dir), 0700u);
    // dir is a copy of the path, so it stays usable after the store is destroyed.
    harness.store.reset();
    EXPECT_FALSE(pathExists(dir)) << "a released store removes its folder";
}

TEST_F(PasteStore, SevenFilesStageTheFirstFiveInOrderAndSayWhy) {
    std::vector<fs::path> files;
    for (int i = 0; i < 7; ++i) files.push_back(desktop.write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
    auto result = store().paste({.files = files});
    // The surplus gives one message for the whole paste, not one for each file left out.
    EXPECT_EQ(result.errors, std::vector<std::string>{"一次最多粘贴 5 个文件"});
    ASSERT_EQ(result.files.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const auto& d = result.files[i];
        EXPECT_EQ(d.name, "f" + std::to_string(i) + ".txt");
        auto staged = lookup(d.url);
        ASSERT_TRUE(staged);
        EXPECT_EQ(readFile(*staged), "file " + std::to_string(i));
        // On disk the file is named by its token and keeps just the extension; the user's file
        // name lives in the descriptor alone.
        EXPECT_EQ(staged->filename(), token(d) + ".txt");
        EXPECT_EQ(staged->parent_path(), store().directory());
        EXPECT_EQ(modeBits(*staged), 0600u);
    }
    // The sixth and seventh files must not leave copies behind.
    EXPECT_EQ(entries(store().directory()).size(), 5u);
}

TEST_F(PasteStore, FailedFilesAreNamedAndTheOthersStillStaged) {
    auto a = desktop.write("a.pdf", "%PDF");
    fs::create_directory(desktop / "报告");
    auto b = desktop.write("b", "plain");
    // A folder item from the clipboard may carry a trailing slash.
    auto result = store().paste({.files = {a, fs::path((desktop / "报告").string() + "/"), b, desktop / "gone.txt"}});
    ASSERT_EQ(result.files.size(), 2u);
    EXPECT_EQ(result.files[0].name, "a.pdf");
    EXPECT_EQ(result.files[1].name, "b");
    EXPECT_EQ(result.errors, (std::vector<std::string>{"「报告」请选择普通文件，文件夹请压缩后上传",
                                                       "「gone.txt」原文件读取失败，请确认已下载并允许访问"}));
    EXPECT_EQ(lookup(result.files[1].url)->filename(), token(result.files[1])) << "no extension, no dot";
}

TEST_F(PasteStore, DescriptorCarriesNameTypeSizeAndTheSourceTimeInMilliseconds) {
    // The content is 1500 letters, not a real PDF, so the expected type can come from the
    // extension alone. The name has a space and non-ASCII characters, which must reach the
    // descriptor unchanged.
    auto pdf = desktop.write("季度 报告.pdf", std::string(1500, 'p'));
    // 123,999,999 nanoseconds must become 123 milliseconds. Rounding would give 124.
    setModificationTime(pdf, SystemTime(1'700'000'000s) + 123'999'999ns);
    auto odd = desktop.write("data.qsunknown", "x");
    auto result = store().paste({.files = {pdf, odd}});
    ASSERT_EQ(result.files.size(), 2u);
    const auto& d = result.files[0];
    EXPECT_TRUE(d.url.starts_with("/__fernhill_native_paste__/"));
    EXPECT_TRUE(NativePasteFileStore::isUuidText(token(d)));
    EXPECT_EQ(d.name, "季度 报告.pdf");
    EXPECT_EQ(d.type, "application/pdf");
    EXPECT_EQ(d.size, 1500);
    EXPECT_EQ(d.lastModified, 1'700'000'000'123);
    EXPECT_EQ(result.files[1].type, "application/octet-stream");
    EXPECT_EQ(d.json(), (Json{{"url", d.url}, {"name", "季度 报告.pdf"}, {"type", "application/pdf"}, {"size", 1500},
                              {"lastModified", 1'700'000'000'123}}));
}

TEST_F(PasteStore, ClipboardPngIsStagedByteForByte) {
    std::string png = *ImageCodec::pngFromTiff(makeTiff(desktop, samplePixels()));
    // The clipboard offers the same picture in two formats, and this must yield one file, not two.
    auto result = store().paste({.png = png, .tiff = makeTiff(desktop, samplePixels())});
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_TRUE(result.errors.empty());
    const auto& d = result.files[0];
    EXPECT_EQ(d.name, clipboardName());
    EXPECT_EQ(d.type, "image/png");
    EXPECT_EQ(d.size, static_cast<std::int64_t>(png.size()));
    // A clipboard image has no source file, so its time is taken from the store's clock.
    EXPECT_EQ(d.lastModified, nowMilliseconds());
    EXPECT_EQ(readFile(*lookup(d.url)), png);
    EXPECT_EQ(lookup(d.url)->extension(), ".png");
}

TEST_F(PasteStore, ClipboardTiffIsConvertedToPngWithTheSamePixels) {
    Rgba pixels = samplePixels();
    auto result = store().paste({.tiff = makeTiff(desktop, pixels)});
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(result.files[0].name, clipboardName());
    EXPECT_EQ(result.files[0].type, "image/png");
    auto decoded = decodePng(readFile(*lookup(result.files[0].url)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, pixels.width);
    EXPECT_EQ(decoded->height, pixels.height);
    // Opaque pixels exactly, the half-transparent one within rounding, the transparent one's alpha.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(decoded->pixels[i], pixels.pixels[i]) << "byte " << i;
    // With four bytes per pixel, bytes 0 to 15 are the four opaque pixels, 16 to 19 the
    // half-transparent one and 23 the alpha of the transparent one. Bytes 20 to 22 are not
    // compared, since the colour of an invisible pixel may be lost in conversion.
    for (std::size_t i = 16; i < 20; ++i) EXPECT_NEAR(decoded->pixels[i], pixels.pixels[i], 2) << "byte " << i;
    EXPECT_EQ(decoded->pixels[23], 0);
}

TEST_F(PasteStore, NothingUsableOnTheClipboardPastesNothing) {
    EXPECT_TRUE(store().paste({}).empty());
    // The length is given because the text contains a zero byte; without it the string would end
    // after "II*". The bytes begin like a TIFF but cannot be decoded, and this counts as nothing
    // to paste, not as an error.
    EXPECT_TRUE(store().paste({.tiff = std::string("II*\0garbage", 11)}).empty());
    EXPECT_TRUE(store().paste({.tiff = std::string("not an image")}).empty());
    EXPECT_TRUE(entries(store().directory()).empty());
}

TEST_F(PasteStore, ClipboardImageThatCannotBeWrittenReportsTheFailure) {
    // Removing the folder makes the write fail. Unlike an image that cannot be decoded, this
    // failure must reach the user as a message.
    fs::remove_all(store().directory());
    auto result = store().paste({.png = std::string("\x89PNG\r\n\x1a\n", 8)});
    EXPECT_TRUE(result.files.empty());
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_TRUE(result.errors[0].starts_with("剪贴板图片读取失败：")) << result.errors[0];
}

// The limit of ten counts across separate pastes. The eleventh pushes out the oldest, and both its
// lookup entry and its file must go.
TEST_F(PasteStore, TheEleventhPastePrunesTheFirst) {
    std::vector<NativePasteFileStore::Descriptor> staged;
    for (int i = 0; i < 11; ++i) {
        auto result = store().paste({.files = {desktop.write("p" + std::to_string(i) + ".txt", "x")}});
        ASSERT_EQ(result.files.size(), 1u);
        if (i < 10) {
            EXPECT_TRUE(lookup(result.files[0].url));
        }
        staged.push_back(result.files[0]);
    }
    EXPECT_FALSE(lookup(staged[0].url));
    EXPECT_FALSE(pathExists(store().directory() / (token(staged[0]) + ".txt")));
    for (int i = 1; i < 11; ++i) EXPECT_TRUE(lookup(staged[i].url)) << i;
    EXPECT_EQ(entries(store().directory()).size(), 10u);
}

TEST_F(PasteStore, FilesOfAnOpenBatchAreNeverPrunedAndGoWithTheirBatch) {
    const std::string batch = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    ASSERT_TRUE(store().beginDropBatch(batch).hasValue());
    std::vector<std::string> batchURLs;
    // Twelve files exceed the limit of ten, so pruning would show if it applied to an open batch.
    for (int i = 0; i < 12; ++i) {
        auto d = store().stageDroppedFile(desktop.write("d" + std::to_string(i), "d"), batch, std::nullopt);
        ASSERT_TRUE(d.hasValue());
        batchURLs.push_back(d->url);
    }
    std::vector<std::string> loose;
    // at(0) throws if a paste staged nothing, which fails the test instead of reading past the
    // end.
    for (int i = 0; i < 10; ++i) loose.push_back(store().paste({.files = {desktop.write("l" + std::to_string(i), "l")}}).files.at(0).url);
    for (const auto& url : batchURLs) EXPECT_TRUE(lookup(url));
    for (const auto& url : loose) EXPECT_TRUE(lookup(url)) << "batch files do not count toward the ten";

    // Until here the folder holds 22 files, 12 from the batch and 10 loose. Ending the batch
    // removes its own 12 and leaves the others.
    store().endDropBatch(batch);
    for (const auto& url : batchURLs) EXPECT_FALSE(lookup(url));
    for (const auto& url : loose) EXPECT_TRUE(lookup(url));
    EXPECT_EQ(entries(store().directory()).size(), 10u);
}

TEST_F(PasteStore, LookupFindsOnlyKnownTokensDirectlyAfterThePrefix) {
    auto d = store().paste({.files = {desktop.write("a.txt", "a")}}).files.at(0);
    ASSERT_TRUE(lookup(d.url));
    const std::string prefix = "/__fernhill_native_paste__/";
    // In order: no token, a segment after the token, a segment before it, a well-formed but
    // unknown UUID, the prefix without its final slash, the token without the prefix, and an empty
    // path.
    for (const auto& path : {prefix, prefix + token(d) + "/x", prefix + "x/" + token(d), prefix + "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                             "/__fernhill_native_paste__" + token(d), "/" + token(d), std::string()})
        EXPECT_FALSE(lookup(path)) << path;
}

TEST_F(PasteStore, LookupIsSafeFromAnotherThreadWhilePasting) {
    std::atomic<bool> done{false};
    // "x" is never a token, so each lookup misses, but it still searches the entries that paste is
    // adding and pruning on the main thread.
    std::thread server([&] {
        while (!done) (void)store().lookup("/__fernhill_native_paste__/x");
    });
    for (int i = 0; i < 30; ++i) store().paste({.files = {desktop.write("c" + std::to_string(i), "c")}});
    // Must be set before join, or the loop would never end.
    done = true;
    server.join();
    EXPECT_EQ(entries(store().directory()).size(), 10u);
}

// Folders of earlier runs: only this user's, only the store's prefix, only older than a day,
// never through a link.
TEST(PasteStoreStaleFolders, RemovesOwnOldEntriesOfThePrefixOnlyAtCreation) {
    PasteStoreHarness harness;
    TempDir outside;
    const auto& base = harness.base;
    // Taken from the harness's clock, because the store judges age by that clock and not by real
    // time.
    SystemTime now = *harness.clock;

    auto old = base / "FernhillPaste-OLD";
    fs::create_directories(old / "inner");
    base.write("FernhillPaste-OLD/inner/a.txt", "a");
    auto victim = outside.write("victim.txt", "must stay");
    // Deleting the old folder must remove this link itself and leave the file it points to.
    fs::create_symlink(victim, old / "inner" / "link");
    // Set last, because creating entries in a folder updates its modification time and would make
    // it look fresh.
    setModificationTime(old, now - 25h);

    auto recent = base / "FernhillPaste-RECENT";
    fs::create_directory(recent);
    setModificationTime(recent, now - 23h);

    // An old plain file with the prefix is removed as well; the rule is not limited to folders.
    auto plainFile = base.write("FernhillPaste-file", "old");
    setModificationTime(plainFile, now - 25h);

    auto otherPrefix = base / "Other-OLD";
    fs::create_directory(otherPrefix);
    setModificationTime(otherPrefix, now - 48h);

    fs::create_directory(outside / "target");
    outside.write("target/keep.txt", "keep");
    // The target is made old too, so a cleanup that followed the link would find it stale and
    // delete its content.
    setModificationTime(outside / "target", now - 48h);
    auto link = base / "FernhillPaste-LINK";
    fs::create_symlink(outside / "target", link);
    setModificationTime(link, now - 48h);

    std::optional<fs::path> foreign;
    // Giving a folder to another user needs root, so this part is skipped in an ordinary run. The
    // file inside is written first and the time set last, for the same reason as above.
    if (::geteuid() == 0) {
        foreign = base / "FernhillPaste-FOREIGN";
        fs::create_directory(*foreign);
        base.write("FernhillPaste-FOREIGN/theirs.txt", "theirs");
        ASSERT_EQ(::lchown(foreign->c_str(), 65534, 65534), 0);
        setModificationTime(*foreign, now - 48h);
    }

    // Cleanup happens here, so everything above had to be in place already.
    harness.makeStore();
    EXPECT_FALSE(pathExists(old));
    EXPECT_EQ(readFile(victim), "must stay");
    EXPECT_TRUE(pathExists(recent));
    EXPECT_FALSE(pathExists(plainFile));
    EXPECT_TRUE(pathExists(otherPrefix));
    EXPECT_TRUE(pathExists(link)) << "a link is never followed nor removed";
    EXPECT_EQ(readFile(outside / "target" / "keep.txt"), "keep");
    if (foreign) {
        EXPECT_TRUE(pathExists(*foreign)) << "another user's folder is not ours to remove";
        EXPECT_TRUE(pathExists(*foreign / "theirs.txt"));
    }
    EXPECT_TRUE(pathExists(harness.store->directory()));

    // A second store of the same run keeps the first one's fresh folder.
    auto first = harness.store->directory();
    setModificationTime(first, now - 1h);  // made in real time; the test's clock is elsewhere
    NativePasteFileStore::Options options;
    options.temporaryDirectory = base.path();
    options.clock = [now] { return now; };
    // Creating this store runs the cleanup again while the first one is still in use. Both share
    // the base folder, so the first one's folder is spared by its age.
    NativePasteFileStore second(std::move(options));
    EXPECT_TRUE(pathExists(first));
    EXPECT_TRUE(pathExists(recent));
}

// Brackets the one-day limit from both sides. The clock is moved before the store is created,
// since age is judged at that moment.
TEST(PasteStoreStaleFolders, TwentyFiveHoursIsStaleTwentyThreeIsNot) {
    PasteStoreHarness harness;
    auto a = harness.base / "FernhillPaste-A";
    auto b = harness.base / "FernhillPaste-B";
    fs::create_directory(a);
    fs::create_directory(b);
    setModificationTime(a, *harness.clock - 23h);
    setModificationTime(b, *harness.clock - 23h);
    *harness.clock += 2h;  // a is now 25 hours old
    // Stamped again against the moved clock; otherwise b would be 25 hours old like a.
    setModificationTime(b, *harness.clock - 23h);
    harness.makeStore();
    EXPECT_FALSE(pathExists(a));
    EXPECT_TRUE(pathExists(b));
}
