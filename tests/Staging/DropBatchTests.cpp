/*
 * Checks the staging store's drop batches: a batch is opened under a UUID, dropped files and
 * images are copied in under it, and ending it takes all of them away. Each staged item gets a URL
 * that lookup() resolves only while its batch is open, whereas pasted files belong to no batch and
 * stay. Staging may run on another thread than the one ending the batch, so registration has to
 * recheck the batch and delete the copy if it has ended. Failures come back as a plain file error
 * or as a stage error naming the step that failed, and most tests finish by listing the store's
 * directory for leftovers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "TestSupport/PasteStoreTestSupport.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Support/Image/ImageCodec.h"

using namespace quillstar;
using namespace quillstar::test;
using namespace quillstar::test::paste;
namespace fs = std::filesystem;
using NativeByteCopyOps = NativeFileByteCopy::FileOperations;

namespace {

// Spelled in lowercase on purpose: the folder name and the open-batch lookup use the id exactly as
// given.
const std::string kBatch = "3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c";

class DropBatch : public ::testing::Test {
protected:
    void SetUp() override { harness.makeStore(); }

    NativePasteFileStore& store() { return *harness.store; }
    fs::path batchFolder(const std::string& id = kBatch) { return store().directory() / ("drop-" + id); }
    // Returns an empty path on failure, because a fatal gtest assertion cannot be used in a
    // function that returns a value.
    fs::path open(const std::string& id = kBatch) {
        auto folder = store().beginDropBatch(id);
        EXPECT_TRUE(folder.hasValue());
        return folder.hasValue() ? *folder : fs::path();
    }
    // Gives -1 for a stage error and for a file error of another domain, so a test expecting 257
    // fails on either.
    static int cocoaCode(const NativePasteFileStore::DropFileFailure& failure) {
        const auto* error = std::get_if<NativeFileError>(&failure);
        return error && error->domain() == NativeFileError::Domain::cocoa ? error->code() : -1;
    }
    // Reads the harness clock, the same one that supplies the number in the names of dropped
    // images.
    std::string seconds() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(harness.clock->time_since_epoch()).count());
    }

    PasteStoreHarness harness;
    TempDir desktop;
};

}  // namespace

TEST_F(DropBatch, OpensAPrivateFolderNamedAfterTheIdAsGiven) {
    auto folder = open(kBatch);
    EXPECT_EQ(folder, batchFolder());
    EXPECT_EQ(folder.filename(), "drop-3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c");
    EXPECT_EQ(modeBits(folder), 0700u);
    EXPECT_TRUE(store().isDropBatchOpen(kBatch));
    // Work without a batch id counts as belonging to an open batch, so it is not cancelled.
    EXPECT_TRUE(store().isDropBatchOpen(std::nullopt));
    // The same UUID in uppercase is another key; no case folding takes place.
    EXPECT_FALSE(store().isDropBatchOpen(std::string("3F2A9C1E-7B4D-4E8A-9F0C-1D2E3F4A5B6C")));
}

TEST_F(DropBatch, RefusesIdsThatAreNotUuidsAndBatchesAlreadyOpen) {
    // These cover an empty id, free text, a last group one digit short, added braces, missing
    // hyphens, a non-hex digit and a relative path. The id becomes part of a folder name, so the
    // form is checked strictly before anything is created.
    for (const std::string id : {"", "not-a-uuid", "3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6", "{3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c}",
                                 "3f882e7528e9bb495ae22899a99b47f5", "3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6g", "../../../../etc/passwdxxxxxxx"}) {
        auto result = store().beginDropBatch(id);
        ASSERT_FALSE(result.hasValue()) << id;
        EXPECT_EQ(result.error(), NativeFileError::cocoa(514)) << id;
    }
    EXPECT_TRUE(entries(store().directory()).empty());

    open();
    auto again = store().beginDropBatch(kBatch);
    ASSERT_FALSE(again.hasValue());
    EXPECT_EQ(again.error(), NativeFileError::cocoa(516));
    EXPECT_TRUE(store().isDropBatchOpen(kBatch)) << "the open batch is untouched";

    store().endDropBatch(kBatch);
    EXPECT_TRUE(store().beginDropBatch(kBatch).hasValue()) << "an ended id may be opened again";
}

TEST_F(DropBatch, FolderThatCannotBeCreatedLeavesNoBatch) {
    // With the parent gone, creating the batch folder fails with ENOENT. The store does not
    // recreate the parent, and the id must not stay marked as open.
    fs::remove_all(store().directory());
    auto result = store().beginDropBatch(kBatch);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error(), NativeFileError::posix(ENOENT));
    EXPECT_FALSE(store().isDropBatchOpen(kBatch));
}

// A file delivered into a folder is accepted only if its resolved path lies inside that folder.
// The cases leave it through a link, a sibling folder and ".." steps, and each must be refused
// before anything is read.
TEST_F(DropBatch, FilesMustResolveInsideTheirContainingFolder) {
    auto folder = open();
    auto promised = desktop.write("x", "");  // placeholder so desktop exists
    fs::remove(promised);
    std::ofstream(folder / "promised.txt") << "promised";
    auto elsewhere = desktop.write("elsewhere.txt", "elsewhere");
    fs::create_symlink(elsewhere, folder / "escape.txt");
    fs::create_symlink(folder / "promised.txt", folder / "inner-link.txt");
    // The sibling's path starts with the batch folder's whole path followed by "x". A bare string
    // prefix comparison would accept it, so the check has to respect path components.
    auto sibling = store().directory() / ("drop-" + kBatch + "x");
    fs::create_directory(sibling);
    std::ofstream(sibling / "s.txt") << "sibling";

    struct Case {
        fs::path file;
        int code;  // 0: staged; 257: refused before reading; -1: refused by the copy
    };
    const Case cases[] = {
        {folder / "promised.txt", 0},
        {folder / "escape.txt", 257},
        {sibling / "s.txt", 257},
        {folder / ".." / ("drop-" + kBatch + "x") / "s.txt", 257},
        {folder / "sub" / ".." / ".." / "x", 257},
        {folder / "inner-link.txt", -1},  // inside once resolved, but a link is never opened
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto result = store().stageDroppedFile(c.file, kBatch, folder);
        if (c.code == 0) {
            ASSERT_TRUE(result.hasValue());
            EXPECT_EQ(readFile(*store().lookup(result->url)), "promised");
        } else if (c.code == 257) {
            ASSERT_FALSE(result.hasValue());
            EXPECT_EQ(cocoaCode(result.error()), 257);
        } else {
            ASSERT_FALSE(result.hasValue());
            const auto* stage = std::get_if<NativeFileStageError>(&result.error());
            // This link passes the containment check, since its target is inside; the refusal
            // comes later, when the copy opens its source without following links. That is why the
            // error is a stage error and not 257.
            ASSERT_TRUE(stage);
            EXPECT_EQ(stage->stage(), NativeFileStage::sourceOpen);
        }
    }
    EXPECT_EQ(readFile(elsewhere), "elsewhere");
}

TEST_F(DropBatch, PlainDroppedFilesAndTheirFailures) {
    open();
    auto ok = store().stageDroppedFile(desktop.write("设计稿.png", "bytes"), kBatch, std::nullopt);
    ASSERT_TRUE(ok.hasValue());
    EXPECT_EQ(ok->name, "设计稿.png");
    EXPECT_EQ(ok->type, "image/png");
    EXPECT_TRUE(store().dropBatchHoldsURL(kBatch, ok->url));

    fs::create_directory(desktop / "folder");
    // A directory can be opened but is not a regular file, so it is turned down at the stat step.
    auto folder = store().stageDroppedFile(desktop / "folder", kBatch, std::nullopt);
    ASSERT_FALSE(folder.hasValue());
    ASSERT_TRUE(std::holds_alternative<NativeFileStageError>(folder.error()));
    EXPECT_EQ(std::get<NativeFileStageError>(folder.error()).stage(), NativeFileStage::sourceStat);

    // A well-formed id that was never opened is treated like an ended batch: the staging is
    // reported as cancelled.
    auto ended = store().stageDroppedFile(desktop.write("late.txt", "late"), "00000000-0000-4000-8000-000000000000", std::nullopt);
    ASSERT_FALSE(ended.hasValue());
    EXPECT_EQ(std::get<NativeFileStageError>(ended.error()).stage(), NativeFileStage::cancelled);
    // The total covers the failures too: neither the directory nor the late file left an entry.
    EXPECT_EQ(entries(store().directory()).size(), 2u) << "the batch folder and the one staged file";
}

// TIFF data is converted and stored as PNG, while JPEG and PNG data are kept byte for byte. The
// file name takes its extension from the stored format, not from the one dropped.
TEST_F(DropBatch, ImagesByType) {
    open();
    Rgba pixels = samplePixels();
    std::string tiff = makeTiff(desktop, pixels);
    std::string png = *ImageCodec::pngFromTiff(tiff);
    std::string jpeg = makeJpeg(8, 8);

    auto fromTiff = store().stageDroppedImage(tiff, "tiff", kBatch);
    ASSERT_TRUE(fromTiff.hasValue());
    EXPECT_EQ(fromTiff->name, "拖入图片-" + seconds() + ".png");
    EXPECT_EQ(fromTiff->type, "image/png");
    auto decoded = decodePng(readFile(*store().lookup(fromTiff->url)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, pixels.width);

    auto fromJpeg = store().stageDroppedImage(jpeg, "jpg", kBatch);
    ASSERT_TRUE(fromJpeg.hasValue());
    EXPECT_EQ(fromJpeg->name, "拖入图片-" + seconds() + ".jpg");
    EXPECT_EQ(fromJpeg->type, "image/jpeg");
    EXPECT_EQ(readFile(*store().lookup(fromJpeg->url)), jpeg);

    EXPECT_TRUE(store().stageDroppedImage(makePng(2000, 1500), "png", kBatch).hasValue()) << "a large photo";
    auto fromPng = store().stageDroppedImage(png, "png", kBatch);
    ASSERT_TRUE(fromPng.hasValue());
    EXPECT_EQ(readFile(*store().lookup(fromPng->url)), png);

    struct Refused {
        std::string bytes;
        std::string type;
    };
    // The type must be exactly "tiff", "jpg" or "png", so "jpeg" and "PNG" are refused even with
    // good data. The others have damaged or cut-off bytes, bytes that contradict the type, or a
    // width of 70,000 pixels.
    const Refused refused[] = {
        {jpeg, "jpeg"}, {png, "gif"}, {tiff, "TIFF"}, {png, "PNG"},
        {"not an image", "png"}, {png.substr(0, png.size() / 2), "png"}, {jpeg.substr(0, 20), "jpg"},
        {"II*\0broken", "tiff"}, {png, "tiff"},
        {makePng(70'000, 1), "png"},  // too wide to be worth decoding
    };
    for (const auto& r : refused) {
        auto result = store().stageDroppedImage(r.bytes, r.type, kBatch);
        ASSERT_FALSE(result.hasValue()) << r.type;
        EXPECT_EQ(result.error(), NativeFileError::cocoa(259)) << r.type;
    }
    EXPECT_EQ(entries(store().directory()).size(), 5u) << "the batch folder and four images";
}

TEST_F(DropBatch, ImageForAnEndedBatchIsCancelledAndRemoved) {
    open();
    store().endDropBatch(kBatch);
    auto result = store().stageDroppedImage(makeJpeg(4, 4), "jpg", kBatch);
    ASSERT_FALSE(result.hasValue());
    // An image reports the ended batch as a plain Cocoa error, where a dropped file reports the
    // cancelled stage.
    EXPECT_EQ(result.error(), NativeFileError::cocoa(3072));
    EXPECT_TRUE(entries(store().directory()).empty());
}

TEST_F(DropBatch, EndingRemovesItsFilesAndFolderAndNothingElse) {
    auto folder = open();
    // Written straight into the folder without being staged, so the store has no record of it; it
    // can go only with the folder itself.
    std::ofstream(folder / "promised.bin") << "p";
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        auto d = store().stageDroppedFile(desktop.write("d" + std::to_string(i), "d"), kBatch, std::nullopt);
        ASSERT_TRUE(d.hasValue());
        urls.push_back(d->url);
    }
    // Pasted without a batch id, this file is the control: it must keep its URL and its bytes
    // after the batch has ended.
    auto loose = store().paste({.files = {desktop.write("loose.txt", "loose")}}).files.at(0);
    for (const auto& url : urls) {
        EXPECT_TRUE(store().lookup(url)) << "served while the batch is open";
        EXPECT_TRUE(store().dropBatchHoldsURL(kBatch, url));
        EXPECT_FALSE(store().dropBatchHoldsURL("00000000-0000-4000-8000-000000000000", url));
    }
    EXPECT_FALSE(store().dropBatchHoldsURL(kBatch, loose.url));

    store().endDropBatch(kBatch);
    for (const auto& url : urls) {
        EXPECT_FALSE(store().lookup(url));
        EXPECT_FALSE(store().dropBatchHoldsURL(kBatch, url));
    }
    EXPECT_FALSE(pathExists(folder));
    // An exact listing, so a batch file left on disk without a URL would be noticed as well.
    EXPECT_EQ(entries(store().directory()), std::vector<std::string>{store().lookup(loose.url)->filename().string()});
    store().endDropBatch(kBatch);  // ending again does nothing
    EXPECT_TRUE(store().lookup(loose.url));
}

TEST_F(DropBatch, RegistrationIntoAnEndedBatchRemovesTheFile) {
    auto file = desktop.write("staged", "x");
    // Calls the last step of staging directly, with a batch that was never opened. Registration
    // takes charge of the file it is handed, so on refusal it deletes the file and publishes no
    // URL.
    auto result = store().registerFile("TOKEN", file, "staged", 1, std::nullopt, kBatch);
    ASSERT_FALSE(result.hasValue());
    EXPECT_TRUE(result.error().isUserCancelled());
    EXPECT_FALSE(pathExists(file));
    EXPECT_FALSE(store().lookup("/__fernhill_native_paste__/TOKEN"));
}

// Staging on the drop queue while the main thread ends the batch: whatever the interleaving,
// nothing staged for the batch survives its end.
TEST_F(DropBatch, NothingStagedForABatchSurvivesItsEnd) {
    std::vector<fs::path> sources;
    // Written once and reused in all rounds, as staging copies its sources and leaves them in
    // place.
    for (int i = 0; i < 40; ++i) sources.push_back(desktop.write("s" + std::to_string(i), std::string(70'000, 's')));
    for (int round = 0; round < 5; ++round) {
        // The same id is opened again each round, which works only because the previous round
        // ended it.
        open();
        std::atomic<int> staged{0};
        std::atomic<bool> finished{false};
        std::thread queue([&] {
            for (const auto& s : sources)
                if (store().stageDroppedFile(s, kBatch, std::nullopt).hasValue()) ++staged;
            finished = true;
        });
        // Bounded by the queue's own end: a staging that fails cannot keep this waiting.
        while (staged < round * 3 && !finished) std::this_thread::yield();
        // The end falls at a different point each round: the wait above asks for 0, 3, 6, 9 and
        // then 12 staged files. Files finished earlier are removed here; one still being copied
        // must be dropped by its own staging.
        store().endDropBatch(kBatch);
        // Joined before the listing, because the queue may still be copying and removing its last
        // files. A thread must also be joined before it is destroyed.
        queue.join();
        EXPECT_TRUE(entries(store().directory()).empty()) << "round " << round;
    }
}

// The store's options carry the copy's system calls, so a failure put in there surfaces as the
// dropped file's failure at its step, and the half-made copy is gone.
TEST(DropBatchFileOperations, FailuresPutIntoTheStoreOptionsReachDroppedFiles) {
    TempDir base;
    TempDir desktop;
    auto source = desktop.write("报告.pdf", std::string(100'000, 'r'));
    struct Case {
        const char* name;
        std::function<void(NativeByteCopyOps&)> inject;
        NativeFileStage stage;
        int errorNumber;
    };
    const Case cases[] = {
        {"write",
         [](NativeByteCopyOps& ops) {
             // Fails on the first write, when the destination already exists, so there is a
             // partial file to clean up.
             ops.write = [](int, const void*, std::size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         },
         NativeFileStage::write, ENOSPC},
        {"source open",
         [&](NativeByteCopyOps& ops) {
             // The capture copies the existing function before the assignment replaces it. Only
             // the source path fails; other opens still reach the real call, so the failure is
             // pinned to the source.
             ops.open = [source, real = ops.open](const char* path, int flags, mode_t mode) {
                 if (fs::path(path) == source) {
                     errno = EACCES;
                     return -1;
                 }
                 return real(path, flags, mode);
             };
         },
         NativeFileStage::sourceOpen, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativePasteFileStore::Options options;
        options.temporaryDirectory = base.path();
        // Must come before the store is built, since the options are moved into it on the next
        // line.
        c.inject(options.fileOperations);
        NativePasteFileStore store(std::move(options));
        ASSERT_TRUE(store.beginDropBatch(kBatch).hasValue());

        auto result = store.stageDroppedFile(source, kBatch, std::nullopt);
        ASSERT_FALSE(result.hasValue());
        const auto* failure = std::get_if<NativeFileStageError>(&result.error());
        ASSERT_TRUE(failure);
        EXPECT_EQ(rawValue(failure->stage()), rawValue(c.stage));
        EXPECT_EQ(failure->underlying(), NativeFileError::posix(c.errorNumber));
        // The batch stays open after a failed file, so its empty folder is the one entry expected.
        EXPECT_EQ(entries(store.directory()), std::vector<std::string>{"drop-" + kBatch}) << "no copy left behind";
    }
}
