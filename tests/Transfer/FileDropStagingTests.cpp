// What a drop's items become: which items a drop takes, how each is staged on the bridge's
// queue into the test's own store, and the one text each kind of failure leaves in the batch.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>

#include "TestSupport/PasteStoreTestSupport.h"
#include "Transfer/FileDropTestSupport.h"

namespace quillstar::test::drop {
namespace {

// Makes a promise that announces `types` files. The number is its weight against the limit of
// five; with 0 it names no type and still weighs one.
std::shared_ptr<SimFilePromise> promiseOf(std::size_t types) {
    return std::make_shared<SimFilePromise>(std::vector<std::string>(types, "public.data"));
}

// Keeps the staging queue busy until released, so a test can act between the drop and the
// staging of its items.
class QueueGate {
public:
    // The blocked task holds up whatever is dispatched after it on this serial queue, so the gate
    // must be made before the drop. The task gets its own copy of the shared future and does not
    // refer back to this object.
    explicit QueueGate(SerialQueue& queue) {
        queue.dispatch([opened = opened_] {
            opened.wait();
            return std::function<void()>();
        });
    }
    // Opens the gate at the end of the scope at the latest, so a test that leaves early through a
    // failed ASSERT still lets the queue run on.
    ~QueueGate() { release(); }
    void release() {
        // A second set_value() on the same promise throws, so the flag turns the destructor's call
        // into a no-op after an explicit release().
        if (!released_) open_.set_value();
        released_ = true;
    }

private:
    // Must stay declared before opened_, whose initialiser takes the future from it: members are
    // initialised in the order of their declaration.
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
    bool released_ = false;
};

// duration_cast cuts the fraction off instead of rounding, so 42.9 seconds give "42".
std::string seconds(SystemTime time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// These tests look at one drop per page, so a case that drops again builds a new page first. A
// batch delivered twice shows up in delivered() as no batch at all and fails the ASSERT on it.
class FileDropStaging : public FileDropFixture {
protected:
    // What the one drop event delivered; none unless exactly one was sent.
    std::optional<DeliveredBatch> delivered() const {
        auto drops = events(NativeFileDropBridge::kDropEvent);
        if (drops.size() != 1) return std::nullopt;
        return deliveredBatch(drops[0], *store);
    }

    // Number and content match, so f3.txt holds "content 3" and a mix-up of names and contents
    // would show.
    std::vector<fs::path> numberedFiles(int count) {
        std::vector<fs::path> paths;
        for (int i = 1; i <= count; ++i)
            paths.push_back(source("f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
        return paths;
    }
};

// ---- which items a drop takes ----

TEST(FileDropRules, ItemsReadFromThePasteboard) {
    using Kind = std::string;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<DropPasteboard>()> board;
        std::vector<Kind> kept;  // "file:<path>", "promise:<weight>", "image:<type>:<extension>"
        bool overflow;
    };
    using B = SimDropPasteboardBuilder;
    // Gives back the builder, not a finished pasteboard, so a case can append a promise or another
    // file before build().
    auto files = [](int count) {
        B b;
        for (int i = 1; i <= count; ++i) b.file("/f" + std::to_string(i));
        return b;
    };
    const std::vector<Kind> firstFive = {"file:/f1", "file:/f2", "file:/f3", "file:/f4", "file:/f5"};
    // File items win over legacy names and images, PNG over TIFF, and TIFF over JPEG. The cases
    // list the losing kind first on the board, so the order of listing cannot be what decides.
    const std::string png = DropPasteboard::kPngType;
    const std::string tiff = DropPasteboard::kTiffType;
    const std::string jpeg = DropPasteboard::kJpegType;
    // A file weighs one and a promise as many as it has types. Items are kept in order while the
    // weight so far is below five: four files make 4, so a promise of three is still kept whole,
    // the sum is 7, and /z is left out. A promise of three takes /a and /b up to 5, and /c
    // overflows. In legacy names a relative path such as "b" is skipped alone, but a single
    // non-string entry voids the whole list, and the image is taken instead.
    const Case cases[] = {
        {"five files", [&] { return files(5).build(); }, firstFive, false},
        {"six files", [&] { return files(6).build(); }, firstFive, true},
        {"seven files", [&] { return files(7).build(); }, firstFive, true},
        // The last kept item may promise more than fit: its weight still counts in full.
        {"a file and a promise of five", [] { return B().file("/a").promise(promiseOf(5)).build(); },
         {"file:/a", "promise:5"}, true},
        {"four files and a promise of three", [&] { return files(4).promise(promiseOf(3)).file("/z").build(); },
         {"file:/f1", "file:/f2", "file:/f3", "file:/f4", "promise:3"}, true},
        {"a promise of three, then files", [] { return B().promise(promiseOf(3)).file("/a").file("/b").file("/c").build(); },
         {"promise:3", "file:/a", "file:/b"}, true},
        {"a promise that names no type", [] { return B().promise(promiseOf(0)).build(); }, {"promise:1"}, false},
        {"legacy names", [] { return B().legacyFileNames(Json{"/a", "b", "/c"}).build(); }, {"file:/a", "file:/c"}, false},
        {"legacy names that are not all strings", [&] { return B().legacyFileNames(Json{"/a", 3}).image(jpeg, "j").build(); },
         {"image:image/jpeg:jpg"}, false},
        {"legacy names that are not a list", [] { return B().legacyFileNames(Json("/a")).build(); }, {}, false},
        {"files before legacy names", [] { return B().legacyFileNames(Json{"/legacy"}).file("/a").build(); },
         {"file:/a"}, false},
        {"files before images", [&] { return B().image(png, "p").file("/a").build(); }, {"file:/a"}, false},
        {"PNG and TIFF", [&] { return B().image(tiff, "t").image(png, "p").build(); }, {"image:image/png:png"}, false},
        {"TIFF and JPEG", [&] { return B().image(jpeg, "j").image(tiff, "t").build(); }, {"image:image/tiff:tiff"}, false},
        {"an image offered without data", [&] { return B().image(png, std::nullopt).build(); }, {"image:image/png:png"}, false},
        {"text only", [] { return B().type("text/plain").build(); }, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = c.board();
        // One bump makes the expected count 1, so an image that kept a default of 0 would be
        // noticed.
        board->bumpChangeCount();
        auto read = rules::inputs(board);
        std::vector<Kind> kept;
        for (const auto& item : read.items) {
            // Each item is flattened to a short string, so kind, order and payload are compared in
            // one step and a mismatch prints readably.
            if (const auto* file = std::get_if<rules::Input::File>(&item.value)) {
                kept.push_back("file:" + file->path.string());
            } else if (std::holds_alternative<rules::Input::Promise>(item.value)) {
                kept.push_back("promise:" + std::to_string(item.weight()));
            } else {
                const auto& image = std::get<rules::Input::Image>(item.value);
                kept.push_back("image:" + image.type + ":" + image.extension);
                // The item refers to the board and remembers its count, which lets staging notice
                // later that the board has been replaced.
                EXPECT_EQ(image.pasteboard, board);
                EXPECT_EQ(image.changeCount, 1) << "the count when the drop was read";
            }
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(read.overflow, c.overflow);
    }
    // A null pasteboard is allowed and gives no items.
    EXPECT_TRUE(rules::inputs(nullptr).items.empty());
}

// One supported type among others is enough, as with plain text beside a JPEG. Being an image is
// not: GIF is turned down, and so is an empty list.
TEST(FileDropRules, SupportedDrags) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"text/uri-list"}, true},
        {{"text/plain", "image/jpeg"}, true},
        {{"image/png"}, true},
        {{"image/tiff"}, true},
        {{DropPasteboard::kLegacyFileNamesType}, true},
        {{DropPasteboard::kFilePromiseType}, true},
        {{"text/plain", "text/html"}, false},
        {{"image/gif"}, false},
        {{}, false},
    };
    for (const auto& [types, supported] : cases) EXPECT_EQ(rules::isSupported(types), supported) << json::compact(types);
}

// Whether a failure earns a second try (coordinated read, then the sheet), and its text.
TEST(FileDropRules, FailureKindsAndTexts) {
    using Stage = NativeFileStage;
    const std::string read = rules::kReadFailedText;
    const std::string save = rules::kSaveFailedText;
    // A failure comes in two shapes: with the stage at which it happened, made here, or as a bare
    // error, made by `plain` below. Both rules have to handle either.
    auto staging = [](Stage stage, NativeFileError cause) {
        return NativePasteFileStore::DropFileFailure(NativeFileStageError(stage, cause));
    };
    auto plain = [](NativeFileError error) { return NativePasteFileStore::DropFileFailure(error); };
    struct Case {
        NativePasteFileStore::DropFileFailure failure;
        bool permission;
        std::string text;
    };
    // With a stage, the stage decides first: EACCES earns a second try at sourceOpen and read, but
    // not at sourceStat or verify, and at destinationCreate it even gets the save text. Without a
    // stage, domain and code count together: 257 is a refusal in the Cocoa domain but not as a
    // POSIX code, and 13 the other way round.
    const Case cases[] = {
        {staging(Stage::sourceOpen, NativeFileError::posix(EACCES)), true, read},
        {staging(Stage::sourceOpen, NativeFileError::posix(EPERM)), true, read},
        {staging(Stage::read, NativeFileError::posix(EACCES)), true, read},
        {staging(Stage::sourceOpen, NativeFileError::posix(ENOENT)), false, read},
        {staging(Stage::sourceStat, NativeFileError::posix(EACCES)), false, read},
        {staging(Stage::verify, NativeFileError::posix(EACCES)), false, read},
        {staging(Stage::cancelled, NativeFileError::userCancelled()), false, read},
        {staging(Stage::destinationCreate, NativeFileError::posix(EACCES)), false, save},
        {staging(Stage::destinationMode, NativeFileError::posix(EPERM)), false, save},
        {staging(Stage::write, NativeFileError::posix(ENOSPC)), false, save},
        {staging(Stage::close, NativeFileError::posix(EIO)), false, save},
        {staging(Stage::registration, NativeFileError::userCancelled()), false, save},
        {plain(NativeFileError::posix(EACCES)), true, read},
        {plain(NativeFileError::posix(EPERM)), true, read},
        {plain(NativeFileError::cocoa(257)), true, read},
        {plain(NativeFileError::posix(257)), false, read},
        {plain(NativeFileError::cocoa(13)), false, read},
        {plain(NativeFileError::cocoa(256)), false, read},
        {plain(NativeFileError::userCancelled()), false, read},
    };
    for (const auto& c : cases) {
        // The stage is put in front of the description because the same cause appears in several
        // rows with different results.
        std::string label = std::visit([](const auto& e) { return e.description(); }, c.failure);
        if (const auto* s = std::get_if<NativeFileStageError>(&c.failure))
            label = std::string(rawValue(s->stage())) + " " + label;
        EXPECT_EQ(rules::isReadPermissionError(c.failure), c.permission) << label;
        EXPECT_EQ(rules::stagingFailureMessage(c.failure), c.text) << label;
    }
}

// ---- staged items ----

TEST_F(FileDropStaging, WhatDropsOfFilesAndImagesStage) {
    std::string png = paste::makePng(3, 2);
    std::string tiff = paste::makeTiff(sources, paste::samplePixels());
    std::string jpeg = paste::makeJpeg(4, 4);
    ASSERT_FALSE(tiff.empty());
    struct Case {
        const char* name;
        std::function<std::shared_ptr<DropPasteboard>()> board;
        std::vector<std::string> names;
        std::vector<std::string> contents;  // empty: not compared
        std::vector<std::string> errors;
    };
    const std::string overflow = NativeFileDropBridge::kOverflowText;
    *clock = storeEpoch() + std::chrono::seconds(42) + std::chrono::milliseconds(900);
    // The clock is set before this name is built, so the expected name and the bridge's come from
    // the same instant. The extra 900 ms must not push the seconds up by one.
    const std::string imageName = "拖入图片-" + seconds(*clock);
    // Seven files stage five, and the two left over share a single overflow text. PNG and JPEG are
    // compared byte for byte; a lone TIFF is staged as PNG, so its contents stay empty here and
    // are checked by decoding below.
    const Case cases[] = {
        {"seven files", [&] { return SimDropPasteboardBuilder().files(numberedFiles(7)).build(); },
         {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"},
         {"content 1", "content 2", "content 3", "content 4", "content 5"}, {overflow}},
        {"five files", [&] { return SimDropPasteboardBuilder().files(numberedFiles(5)).build(); },
         {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"}, {}, {}},
        {"legacy names",
         [&] {
             // The relative "b.txt" is left out without an error text: the page sees two files and
             // no failure.
             Json names = {source("a.txt", "A").string(), "b.txt", source("c.txt", "C").string()};
             return SimDropPasteboardBuilder().legacyFileNames(names).build();
         },
         {"a.txt", "c.txt"}, {"A", "C"}, {}},
        {"PNG and TIFF",
         [&] {
             return SimDropPasteboardBuilder().image(DropPasteboard::kTiffType, tiff).image(DropPasteboard::kPngType, png).build();
         },
         {imageName + ".png"}, {png}, {}},
        {"TIFF alone", [&] { return SimDropPasteboardBuilder().image(DropPasteboard::kTiffType, tiff).build(); },
         {imageName + ".png"}, {}, {}},
        {"JPEG", [&] { return SimDropPasteboardBuilder().image(DropPasteboard::kJpegType, jpeg).build(); },
         {imageName + ".jpg"}, {jpeg}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        enable();
        ASSERT_TRUE(dropPasteboard(c.board()));
        settle();
        auto got = delivered();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->names, c.names);
        if (!c.contents.empty()) {
            EXPECT_EQ(got->contents, c.contents);
        }
        EXPECT_EQ(got->errors, c.errors);
        if (std::string_view(c.name) == "TIFF alone") {
            // The bytes of the converted picture depend on the encoder, so its size is compared
            // with the source's instead.
            auto decoded = paste::decodePng(got->contents.at(0));
            ASSERT_TRUE(decoded) << "converted to PNG";
            EXPECT_EQ(decoded->width, paste::samplePixels().width);
            EXPECT_EQ(decoded->height, paste::samplePixels().height);
        }
    }
}

// A promise counts one outcome per announced file; the batch waits for each of them, and keeps
// five descriptors of the six.
TEST_F(FileDropStaging, APromiseIsWaitedForFileByFile) {
    LogCapture log;
    enable();
    auto promise = promiseOf(5);
    ASSERT_TRUE(dropPasteboard(SimDropPasteboardBuilder().file(source("a.txt", "A")).promise(promise).build()));
    const std::string id = lastBatchId();
    // The file weighs 1 and the promise 5, so six outcomes are expected although only five files
    // may be kept. Overflow is known at the drop, before anything is staged.
    EXPECT_EQ(log.count("inputs count=2 expected=6 overflow=true"), 1u);
    // An ASSERT, because the loop below writes its files into this folder.
    ASSERT_EQ(promise->requestedDestination(), batchFolder(id)) << "promised files are asked into the batch folder";
    settle();

    // The check comes before each delivery: at i = 5 a.txt and four promised files are in, five
    // outcomes of six, and the batch must still be waiting.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(events(NativeFileDropBridge::kDropEvent).empty()) << "after " << i - 1 << " promised files";
        auto promised = batchFolder(id) / ("p" + std::to_string(i) + ".txt");
        // The stream is a temporary that closes at the end of the statement, so the content is
        // written out before deliver() announces the file.
        std::ofstream(promised) << "P" << i;
        ASSERT_TRUE(promise->deliver(promised));
        settle();
    }
    auto got = delivered();
    ASSERT_TRUE(got);
    // p5.txt is the sixth outcome and completes the batch, but it gets no descriptor; the overflow
    // text stands for it.
    EXPECT_EQ(got->names, (std::vector<std::string>{"a.txt", "p1.txt", "p2.txt", "p3.txt", "p4.txt"}));
    EXPECT_EQ(got->contents, (std::vector<std::string>{"A", "P1", "P2", "P3", "P4"}));
    EXPECT_EQ(got->errors, std::vector<std::string>{NativeFileDropBridge::kOverflowText});
    EXPECT_EQ(log.count("prepared success=true received=6 expected=6"), 1u);
}

// ---- failures ----

TEST_F(FileDropStaging, EachKindOfFailureLeavesItsTextOnce) {
    std::string png = paste::makePng(2, 2);
    struct Case {
        const char* name;
        StoreSetup setup;
        // Drops and plays whatever the case needs until the batch has all its outcomes.
        std::function<void()> play;
        std::vector<std::string> staged;
        std::vector<std::string> errors;
        std::string logLine;
    };
    // Only write is replaced, so source and destination still open and the failure falls into the
    // write stage. ENOSPC is the code 28 in that case's log line.
    Ops failingWrites = Ops::system();
    failingWrites.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    // The promise is answered only after the drop, once the bridge has had the chance to ask for
    // its files. A failing ASSERT in here returns from this lambda alone: the answer is skipped,
    // and the case then fails at the checks in the loop.
    auto promiseDrop = [this](const std::function<void(SimFilePromise&)>& answer) {
        auto promise = promiseOf(1);
        ASSERT_TRUE(dropPasteboard(SimDropPasteboardBuilder().promise(promise).build()));
        answer(*promise);
    };
    // Items that fail alike share one text: two folders leave a single read text, and good.txt
    // between them is still staged. Different causes may also share a text, so the log line is
    // what tells them apart.
    const Case cases[] = {
        {"folders among files", {},
         [this] {
             fs::create_directories(sources / "folder1");
             fs::create_directories(sources / "folder2");
             ASSERT_TRUE(dropFiles({sources / "folder1", source("good.txt", "good"), sources / "folder2"}));
         },
         {"good.txt"}, {rules::kReadFailedText}, "error stage=file_source_stat"},
        {"no private folder", {.privateBase = false},
         [this] { ASSERT_TRUE(dropFiles({source("a.txt", "a"), source("b.txt", "b"), source("c.txt", "c")})); },
         {}, {rules::kDestinationFailedText}, "error stage=destination domain=NSPOSIXErrorDomain code=2"},
        {"writing the copy", {.fileOperations = failingWrites},
         [this] { ASSERT_TRUE(dropFiles({source("a.txt", "a"), source("b.txt", "b")})); },
         {}, {rules::kSaveFailedText}, "error stage=file_write domain=NSPOSIXErrorDomain code=28"},
        {"a promise that fails", {},
         [&] { promiseDrop([](SimFilePromise& p) { ASSERT_TRUE(p.fail(EIO)); }); },
         {}, {rules::kPromiseFailedText}, "error stage=promise domain=NSPOSIXErrorDomain code=5"},
        {"a promised file outside the batch folder", {},
         [&] {
             // The file exists and can be read, so its place alone makes it fail: a promised file
             // has to lie in the batch folder it was asked into.
             auto outside = source("outside.txt", "x");
             promiseDrop([&](SimFilePromise& p) { ASSERT_TRUE(p.deliver(outside)); });
         },
         {}, {rules::kReadFailedText}, "error stage=file domain=NSCocoaErrorDomain code=257"},
        {"an image offered without data", {},
         [this] {
             ASSERT_TRUE(dropPasteboard(SimDropPasteboardBuilder().image(DropPasteboard::kPngType, std::nullopt).build()));
         },
         {}, {rules::kImageFailedText}, "error stage=image domain=NSCocoaErrorDomain code=256"},
        {"an image the pasteboard replaced after the drop", {},
         [&] {
             auto board = SimDropPasteboardBuilder().image(DropPasteboard::kPngType, png).build();
             // With the queue blocked, the count is certain to change before the image is staged;
             // otherwise staging might win the race and succeed. The PNG itself is valid, so only
             // the changed count can cause the failure.
             QueueGate gate(bridge->queue());
             ASSERT_TRUE(dropPasteboard(board));
             board->bumpChangeCount();
             gate.release();
         },
         {}, {rules::kImageFailedText}, "error stage=image domain=NSCocoaErrorDomain code=256"},
        {"image bytes that do not decode", {},
         [this] {
             // Here the data is present and unchanged but cannot be decoded, which logs 259;
             // missing or replaced data logs 256. The page gets the same text for all three.
             ASSERT_TRUE(dropPasteboard(SimDropPasteboardBuilder().image(DropPasteboard::kPngType, "not a png").build()));
         },
         {}, {rules::kImageFailedText}, "error stage=image domain=NSCocoaErrorDomain code=259"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.setup);
        enable();
        // Capturing starts once the page is ready, so the lines come from this case's drop and not
        // from the setup.
        LogCapture log;
        c.play();
        settle();
        auto got = delivered();
        ASSERT_TRUE(got) << "the batch is dispatched with what it has";
        EXPECT_EQ(got->names, c.staged);
        EXPECT_EQ(got->errors, c.errors);
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        // The one failure has to account for all three files: counted as a single outcome it would
        // leave the batch at 1 of 3, still waiting.
        if (!c.setup.privateBase) {
            EXPECT_EQ(log.count("prepared success=false received=3 expected=3"), 1u) << "one outcome for all three";
        }
    }
}

}  // namespace
}  // namespace quillstar::test::drop
