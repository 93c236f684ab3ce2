/*
 * Runs NativeFileByteCopy::copy on real files and replaces single entries of its table of system
 * calls to force errors, interruptions and races at a chosen call. The fixture supplies a store, a
 * folder for sources and one fixed destination inside the store's folder; a test copies, then
 * checks the result and what is left at the destination. Injected lambdas run in the middle of a
 * copy, so a test can change the source or end the drop batch at an exact read. Failures are
 * compared by stage and errno, cancellations by stage and user text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include "TestSupport/PasteStoreTestSupport.h"
#include "Quillstar/Staging/NativeFileByteCopy.h"
#include "Quillstar/Staging/NativeFileStage.h"

using namespace quillstar;
using namespace quillstar::test;
using namespace quillstar::test::paste;
namespace fs = std::filesystem;
using Ops = NativeFileByteCopy::FileOperations;

namespace {

// The copy streams through one buffer of this many bytes.
constexpr std::size_t kChunk = 65'536;
// A copy made with this id must come after beginDropBatch for it, because a copy for a batch that
// was never opened is refused as cancelled.
const char* kBatch = "6f1c2b0e-9a7d-4c3e-8b21-0d4f5a6b7c8d";

// The values start 7, 38, 69 and repeat after 256 bytes. As 31 is odd, each byte value occurs once
// per period, so a byte lost or shifted inside a chunk changes the content instead of hiding among
// equal neighbours.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return s;
}

// Linux only. The listing may include the descriptor used to read the folder, so the number means
// something only when compared with another count taken the same way.
int openDescriptorCount() { return static_cast<int>(entries("/proc/self/fd").size()); }

class ByteCopy : public ::testing::Test {
protected:
    // store() and destination() dereference harness.store, so neither may be used before this has
    // run.
    void SetUp() override { harness.makeStore(); }

    NativePasteFileStore& store() { return *harness.store; }
    // Each copy made through the helper below goes to this one path. Loops over cases depend on a
    // failed copy removing it: a leftover would make the next case fail with EEXIST at
    // destinationCreate.
    fs::path destination() const { return harness.store->directory() / "COPY.bin"; }
    fs::path source(const std::string& content) { return files.write("source.bin", content); }

    // Without a batch the copy is tied to no drop and endDropBatch cannot cancel it. Tests pass
    // their own ops to intercept calls.
    Expected<NativeFileByteCopy::Result, NativeFileStageError> copy(const fs::path& from, const Ops& ops = Ops::system(),
                                                                    std::optional<std::string> batch = std::nullopt) {
        return NativeFileByteCopy::copy(from, destination(), batch, store(), ops);
    }

    PasteStoreHarness harness;
    TempDir files;
};

// ASSERT returns from this helper alone, so the caller's later checks, such as the absent
// destination, still run. It also keeps error() from being read on a successful result.
void expectFailure(const Expected<NativeFileByteCopy::Result, NativeFileStageError>& result, NativeFileStage stage,
                   int code) {
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(rawValue(result.error().stage()), rawValue(stage));
    EXPECT_EQ(result.error().underlying(), NativeFileError::posix(code)) << result.error().underlying().code();
}

// A cancellation carries a user-cancelled error, not an errno, hence the separate helper.
void expectCancelled(const Expected<NativeFileByteCopy::Result, NativeFileStageError>& result) {
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().stage(), NativeFileStage::cancelled);
    EXPECT_TRUE(result.error().underlying().isUserCancelled());
    EXPECT_EQ(result.error().description(), "接收已取消，请在当前对话重新添加文件");
}

}  // namespace

// The strings are matched exactly, including case. The enumerator registration has the raw value
// "register", so its own C++ name must not parse.
TEST(NativeFileStage, RawValuesAreExactAndRoundTrip) {
    const std::vector<std::string> raws = {"source_open", "source_stat", "destination_create", "destination_mode", "read",
                                           "write",       "verify",      "close",              "cancelled",        "register"};
    for (const auto& raw : raws) {
        auto stage = nativeFileStageFromRawValue(raw);
        ASSERT_TRUE(stage) << raw;
        EXPECT_EQ(rawValue(*stage), raw);
    }
    EXPECT_EQ(nativeFileStageFromRawValue("destination_mode"), NativeFileStage::destinationMode);
    EXPECT_FALSE(nativeFileStageFromRawValue("Destination_Mode"));
    EXPECT_FALSE(nativeFileStageFromRawValue("registration"));
    EXPECT_FALSE(nativeFileStageFromRawValue(""));
}

// The underlying error is EIO in each case, so a difference in text can come from the stage alone.
TEST(NativeFileStage, UserTextsFollowTheStage) {
    struct Case { NativeFileStage stage; const char* text; };
    const Case cases[] = {
        {NativeFileStage::sourceOpen, "原文件读取失败，请确认已下载并允许访问"},
        {NativeFileStage::read, "原文件读取失败，请确认已下载并允许访问"},
        {NativeFileStage::sourceStat, "请选择普通文件，文件夹请压缩后上传"},
        {NativeFileStage::destinationCreate, "临时保存文件失败，请稍后重试"},
        {NativeFileStage::destinationMode, "临时保存文件失败，请稍后重试"},
        {NativeFileStage::write, "临时保存文件失败，请稍后重试"},
        {NativeFileStage::close, "临时保存文件失败，请稍后重试"},
        {NativeFileStage::verify, "文件在接收期间发生变化，请下载完成后重试"},
        {NativeFileStage::cancelled, "接收已取消，请在当前对话重新添加文件"},
        {NativeFileStage::registration, "接收已取消，请在当前对话重新添加文件"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeFileStageError(c.stage, NativeFileError::posix(EIO)).description(), c.text) << rawValue(c.stage);
}

TEST_F(ByteCopy, CopiesEveryByteIntoAnExclusive0600FileAndReportsTheSourceTime) {
    // 196,731 bytes: three full chunks and a last one of 123, so both full and short reads are
    // covered.
    auto from = source(patterned(3 * kChunk + 123));
    // Nanoseconds matter: the page gets milliseconds truncated from this exact time.
    SystemTime when = SystemTime(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(123'456'789);
    setModificationTime(from, when);
    // With the mask cleared the system strips no bits, so 0600 has to come from the copy itself. A
    // mask of 077 would hide a mode that is too wide.
    mode_t previous = ::umask(0);  // the mode must not depend on the mask
    int before = openDescriptorCount();
    auto result = copy(from);
    ::umask(previous);
    // Asserted after the mask is restored: a failing ASSERT leaves the test at once, and the mask
    // belongs to the whole process.
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    EXPECT_EQ(result->size, static_cast<std::int64_t>(3 * kChunk + 123));
    EXPECT_EQ(result->modifiedAt, when);
    EXPECT_EQ(readFile(destination()), readFile(from));
    EXPECT_EQ(modeBits(destination()), 0600u);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(ByteCopy, ReadsInChunksOf64KiB) {
    auto from = source(patterned(2 * kChunk + 1));
    Ops ops = Ops::system();
    std::vector<std::size_t> asked, got;
    // Records what was asked for and what came back. A result of -1 is stored as 0, since casting
    // it to size_t would give a huge number.
    ops.read = [&](int fd, void* buffer, std::size_t count) {
        asked.push_back(count);
        ssize_t n = ::read(fd, buffer, count);
        got.push_back(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n;
    };
    ASSERT_TRUE(copy(from, ops).hasValue());
    // The source has 131,073 bytes. Reads return 65,536, 65,536, 1 and 0, and each asks for a full
    // chunk, even the one that gets a single byte. The final empty read is what confirms the end
    // of the file.
    EXPECT_EQ(asked, std::vector<std::size_t>(4, kChunk));
    EXPECT_EQ(got, (std::vector<std::size_t>{kChunk, kChunk, 1, 0}));
}

// The first read already reports the end, yet the destination must still be created and the copy
// counts as a success.
TEST_F(ByteCopy, EmptyFileCopiesToAnEmptyFile) {
    auto result = copy(source(""));
    ASSERT_TRUE(result.hasValue());
    EXPECT_EQ(result->size, 0);
    ASSERT_TRUE(pathExists(destination()));
    EXPECT_EQ(readFile(destination()), "");
}

TEST_F(ByteCopy, RefusedSourcesAndDestinationsLeaveNothingBehind) {
    struct Case {
        const char* name;
        // Called inside the loop, so a link or folder is made just before its own case.
        std::function<fs::path()> prepare;  // returns the source
        NativeFileStage stage;
        int code;
    };
    auto target = files.write("target.txt", "secret");
    // Each case isolates one reason. The link points to a readable regular file, so ELOOP is about
    // the link itself. The relative path gives EINVAL, not ENOENT, so its form is refused before
    // any search for the file. /dev/zero opens and reads without ever ending, so it has to be
    // turned away by its file type before the first read.
    const Case cases[] = {
        {"symbolic link",
         [&] {
             fs::create_symlink(target, files / "link.txt");
             return files / "link.txt";
         },
         NativeFileStage::sourceOpen, ELOOP},
        {"missing file", [&] { return files / "missing.txt"; }, NativeFileStage::sourceOpen, ENOENT},
        {"relative path", [&] { return fs::path("target.txt"); }, NativeFileStage::sourceOpen, EINVAL},
        {"folder",
         [&] {
             fs::create_directory(files / "folder");
             return files / "folder";
         },
         NativeFileStage::sourceStat, EINVAL},
        {"device", [&] { return fs::path("/dev/zero"); }, NativeFileStage::sourceStat, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure(copy(c.prepare()), c.stage, c.code);
        EXPECT_FALSE(pathExists(destination()));
    }
    EXPECT_EQ(readFile(target), "secret");
    // The folder made by its case above is still there and is reused to check the text shown to
    // the user.
    auto folder = copy(files / "folder");
    ASSERT_FALSE(folder.hasValue());
    EXPECT_EQ(folder.error().description(), "请选择普通文件，文件夹请压缩后上传");
}

TEST_F(ByteCopy, NamedPipeIsRefusedWithoutBlocking) {
    auto fifo = files / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, so the copy runs on its own thread
    // and is given ten seconds.
    auto pending = std::async(std::launch::async, [&] { return copy(fifo); });
    // FAIL returns and destroys pending, whose destructor waits for the async task. Without a
    // writer to release the open, the test would hang there.
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        int writer = ::open(fifo.c_str(), O_WRONLY);  // lets a blocked open go, so the test ends
        ::close(writer);
        FAIL() << "the copy blocked on a named pipe";
    }
    expectFailure(pending.get(), NativeFileStage::sourceStat, EINVAL);
    EXPECT_FALSE(pathExists(destination()));
}

TEST_F(ByteCopy, ExistingDestinationIsLeftUnchanged) {
    files.write("dummy", "");
    {
        // Mode 0644 is chosen because it differs from the 0600 the copy uses; if the copy had
        // touched the existing file, the mode check below would show it.
        int fd = ::open(destination().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "kept", 4), 4);
        ::close(fd);
    }
    expectFailure(copy(source("new bytes")), NativeFileStage::destinationCreate, EEXIST);
    EXPECT_EQ(readFile(destination()), "kept");
    EXPECT_EQ(modeBits(destination()), 0644u);

    // A missing parent folder is reported, not created.
    auto elsewhere = NativeFileByteCopy::copy(source("x"), files / "no-folder" / "COPY.bin", std::nullopt, store());
    expectFailure(elsewhere, NativeFileStage::destinationCreate, ENOENT);
}

// The source is changed between two chunks; the copy must notice and leave no file.
TEST_F(ByteCopy, SourceChangedDuringTheCopyFailsVerification) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // The cases differ in what gives them away. Appending and truncating change the size. Touching
    // changes the modification time alone. The rewrite replaces byte 0, which has already been
    // copied, and keeps the length. The permission change alters neither size nor modification
    // time, so the status-change time is what reveals it.
    const Case cases[] = {
        {"appended",
         [](const fs::path& p) {
             int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
             std::string more(kChunk, 'x');
             (void)!::write(fd, more.data(), more.size());
             ::close(fd);
         }},
        {"truncated", [](const fs::path& p) { (void)!::truncate(p.c_str(), kChunk); }},
        {"touched", [](const fs::path& p) { setModificationTime(p, fixedNow()); }},
        {"rewritten with the same length",
         [](const fs::path& p) {
             int fd = ::open(p.c_str(), O_WRONLY);
             (void)!::pwrite(fd, "Z", 1, 0);
             ::close(fd);
         }},
        {"permissions changed", [](const fs::path& p) { ::chmod(p.c_str(), 0604); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from = source(patterned(3 * kChunk));
        // An old, fixed time ensures that a write during the copy moves the modification time.
        setModificationTime(from, SystemTime(std::chrono::seconds(1'600'000'000)));
        // A status change within the same clock tick as the last one would not show in the
        // status-change time; wait (briefly) until the file system's clock has moved on.
        struct stat status{};
        ::stat(from.c_str(), &status);
        // Gives up after 1000 steps of at least a millisecond and carries on, so a stuck clock
        // cannot hang the test.
        for (int i = 0; i < 1000; ++i) {
            timespec coarse{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
            if (coarse.tv_sec > status.st_ctim.tv_sec ||
                (coarse.tv_sec == status.st_ctim.tv_sec && coarse.tv_nsec > status.st_ctim.tv_nsec))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Ops ops = Ops::system();
        int reads = 0;
        ops.read = [&](int fd, void* buffer, std::size_t count) {
            // At the second read one chunk is already copied and two remain, so the change falls
            // between the first status check and the final one.
            if (++reads == 2) c.change(from);
            return ::read(fd, buffer, count);
        };
        expectFailure(copy(from, ops), NativeFileStage::verify, EIO);
        EXPECT_FALSE(pathExists(destination()));
        // The next case then starts from a newly created file and does not inherit mode 0604 from
        // the permissions case.
        fs::remove(from);
    }
}

TEST_F(ByteCopy, GrowingSourceStopsAtTheFirstReadPastItsSize) {
    auto from = source(patterned(4 * kChunk));
    Ops ops = Ops::system();
    int reads = 0;
    ops.read = [&](int fd, void* buffer, std::size_t count) {
        // The source grows from 4 to 14 chunks before any byte is read, but after the copy has
        // noted the size.
        if (++reads == 1) {
            int w = ::open(from.c_str(), O_WRONLY | O_APPEND);
            std::string more(10 * kChunk, 'x');
            (void)!::write(w, more.data(), more.size());
            ::close(w);
        }
        return ::read(fd, buffer, count);
    };
    expectFailure(copy(from, ops), NativeFileStage::verify, EIO);
    // Stopping at the first surplus read matters for a source that keeps growing: waiting for its
    // end could go on without limit.
    EXPECT_EQ(reads, 5) << "four chunks of the original size, then the first one past it";
    EXPECT_FALSE(pathExists(destination()));
}

TEST_F(ByteCopy, InjectedFailuresRemoveTheDestination) {
    struct Case {
        const char* name;
        // targetFd is passed by reference because the destination has no descriptor yet when the
        // fault is installed; the open wrapper fills it in during the copy.
        std::function<void(Ops&, int& targetFd)> inject;
        NativeFileStage stage;
        int code;
    };
    // Faults on the second read or write leave a partial destination to clean up. The write that
    // returns 0 sets no errno, and the copy must report EIO instead of retrying for ever.
    const Case cases[] = {
        {"read fails",
         [](Ops& ops, int&) {
             // The counter lives on the heap because inject returns before the copy starts, and
             // copies of the std::function must share one count.
             auto n = std::make_shared<int>(0);
             ops.read = [n](int fd, void* b, std::size_t c) -> ssize_t {
                 // The comma expression sets errno first and then returns -1, as a failing system
                 // call would.
                 if (++*n == 2) return errno = EIO, -1;
                 return ::read(fd, b, c);
             };
         },
         NativeFileStage::read, EIO},
        {"write fails",
         [](Ops& ops, int&) {
             auto n = std::make_shared<int>(0);
             ops.write = [n](int fd, const void* b, std::size_t c) -> ssize_t {
                 if (++*n == 2) return errno = ENOSPC, -1;
                 return ::write(fd, b, c);
             };
         },
         NativeFileStage::write, ENOSPC},
        {"write makes no progress",
         [](Ops& ops, int&) { ops.write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; },
         NativeFileStage::write, EIO},
        {"closing the destination fails",
         [](Ops& ops, int& target) {
             ops.close = [&target](int fd) {
                 // Really closes the descriptor before reporting failure, so the count of open
                 // descriptors below stays meaningful.
                 int r = ::close(fd);
                 if (fd == target) return errno = EIO, -1;
                 return r;
             };
         },
         NativeFileStage::close, EIO},
        {"permission bits cannot be set",
         [](Ops& ops, int&) { ops.fchmod = [](int, mode_t) { return errno = EPERM, -1; }; },
         NativeFileStage::destinationMode, EPERM},
        {"status at the end cannot be read",
         [](Ops& ops, int&) {
             auto n = std::make_shared<int>(0);
             ops.fstat = [n](int fd, struct stat* s) {
                 // The first fstat checks the source before copying; the second is the check at
                 // the end.
                 if (++*n == 2) return errno = EIO, -1;
                 return ::fstat(fd, s);
             };
         },
         NativeFileStage::sourceStat, EIO},
    };
    auto from = source(patterned(2 * kChunk + 5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int target = -1;
        Ops ops = Ops::system();
        ops.open = [&target](const char* path, int flags, mode_t mode) {
            int fd = ::open(path, flags, mode);
            // O_CREAT tells the destination's open from the source's.
            if (flags & O_CREAT) target = fd;
            return fd;
        };
        c.inject(ops, target);
        int before = openDescriptorCount();
        expectFailure(copy(from, ops), c.stage, c.code);
        EXPECT_FALSE(pathExists(destination()));
        EXPECT_EQ(openDescriptorCount(), before) << "a descriptor was left open";
    }
}

TEST_F(ByteCopy, InterruptedReadsAndWritesAreRetried) {
    auto content = patterned(2 * kChunk + 77);
    auto from = source(content);
    Ops ops = Ops::system();
    int reads = 0, writes = 0;
    ops.read = [&](int fd, void* b, std::size_t c) -> ssize_t {
        // Each odd call is interrupted, so each chunk needs two attempts.
        if (++reads % 2 == 1) return errno = EINTR, -1;
        return ::read(fd, b, c);
    };
    ops.write = [&](int fd, const void* b, std::size_t c) -> ssize_t {
        ++writes;
        if (writes % 3 == 1) return errno = EINTR, -1;
        // Of every three calls the first is interrupted and the others take at most 1000 bytes. A
        // full chunk therefore needs 66 successful writes, 65 of 1000 bytes and one of 536, each
        // continuing where the last one stopped.
        return ::write(fd, b, std::min<std::size_t>(c, 1000));  // partial writes too
    };
    auto result = copy(from, ops);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    EXPECT_EQ(readFile(destination()), content);
}

TEST_F(ByteCopy, EndingTheBatchFromAnotherThreadStopsALargeCopyWithinOneChunk) {
    ASSERT_TRUE(store().beginDropBatch(kBatch).hasValue());
    auto from = source(patterned(64 * kChunk));
    std::promise<void> midway, ended;
    auto endedFuture = ended.get_future();
    // The third read signals this thread and then waits until endDropBatch has returned. If ending
    // a batch waited for its copies, the two would block each other and the ten-second wait would
    // fail the test.
    std::thread ender([&, reached = midway.get_future()]() mutable {
        reached.wait();
        store().endDropBatch(kBatch);  // must not wait for the copy
        ended.set_value();
    });
    Ops ops = Ops::system();
    int reads = 0;
    ops.read = [&](int fd, void* b, std::size_t c) {
        // The exact comparison also keeps set_value from running twice, which would throw.
        if (++reads == 3) {
            midway.set_value();
            EXPECT_EQ(endedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        return ::read(fd, b, c);
    };
    auto result = copy(from, ops, kBatch);
    // Joined before the results are checked, because destroying a thread that is still joinable
    // ends the process.
    ender.join();
    expectCancelled(result);
    // The third read still delivers its chunk; the copy must notice the ended batch before asking
    // for a fourth.
    EXPECT_LE(reads, 3) << "the copy went on after its batch ended";
    EXPECT_FALSE(pathExists(destination()));
    EXPECT_FALSE(pathExists(store().directory() / ("drop-" + std::string(kBatch))));
}

TEST_F(ByteCopy, BatchEndedAfterTheLastReadStillRemovesTheCompleteCopy) {
    struct Case {
        const char* name;
        std::function<void(Ops&, std::function<void()> end)> inject;
    };
    // In the first two cases all bytes are already written, so completeness must not save the
    // file. The hooks on close and fstat may run more than once in a copy, so ending a batch that
    // has already ended is covered too.
    const Case cases[] = {
        {"at end of file",
         [](Ops& ops, std::function<void()> end) {
             ops.read = [end](int fd, void* b, std::size_t c) {
                 ssize_t n = ::read(fd, b, c);
                 if (n == 0) end();
                 return n;
             };
         }},
        {"while closing the destination",
         [](Ops& ops, std::function<void()> end) {
             ops.close = [end](int fd) {
                 end();
                 return ::close(fd);
             };
         }},
        {"before the destination is created",
         [](Ops& ops, std::function<void()> end) {
             ops.fstat = [end](int fd, struct stat* s) {
                 end();
                 return ::fstat(fd, s);
             };
         }},
    };
    auto from = source(patterned(kChunk + 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same id is opened again for each case, which works because the previous case ended
        // it.
        ASSERT_TRUE(store().beginDropBatch(kBatch).hasValue());
        Ops ops = Ops::system();
        c.inject(ops, [&] { store().endDropBatch(kBatch); });
        expectCancelled(copy(from, ops, kBatch));
        EXPECT_FALSE(pathExists(destination()));
    }
    // This id differs from kBatch in its first character and was never passed to beginDropBatch.
    expectCancelled(copy(from, Ops::system(), "1f1c2b0e-9a7d-4c3e-8b21-0d4f5a6b7c8d"));  // never opened
}
