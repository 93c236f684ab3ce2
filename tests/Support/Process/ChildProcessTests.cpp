/*
 * Runs real programs through ChildProcess and checks their output, exit, input queue and launch
 * errors. A ChildProcess reports through the handlers of a Recorder, which arrive by way of a
 * ManualLoop, so a test calls waitForReal with a condition on the recorded state before it checks
 * that state. The fixture holds the loop and recorder, while each test owns its child. The last
 * test does without the fixture because its loop must die before the child does.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport/RealTimeWait.h"
#include "Support/ManualLoop.h"
#include "Support/Process/ChildProcess.h"

using namespace quillstar;
using quillstar::test::waitForReal;

namespace {

// Collects what the handlers deliver. It has no lock, so the handlers must run on the thread that
// reads the fields.
struct Recorder {
    std::string out;
    std::string err;
    std::optional<ChildProcess::Exit> exit;
    // Length of `out` when the exit arrived. A chunk delivered after the exit would leave this
    // smaller than the final size.
    std::size_t outAtExit = 0;
    // A counter and not a flag, so that a repeated report shows.
    int outputEnds = 0;
    std::size_t outAtOutputEnd = 0;
    std::optional<std::error_code> inputFailure;

    // The lambdas capture `this`, so the recorder must neither move nor die while events can still
    // arrive.
    ChildProcess::Handlers handlers() {
        return {
            .output = [this](std::string_view b) { out += b; },
            .outputEnded =
                [this] {
                    ++outputEnds;
                    outAtOutputEnd = out.size();
                },
            .error = [this](std::string_view b) { err += b; },
            .exit =
                [this](ChildProcess::Exit e) {
                    exit = e;
                    outAtExit = out.size();
                },
            .inputFailed = [this](std::error_code ec) { inputFailure = ec; },
        };
    }
};

// The explicit PATH lets the shell scripts find tools such as head and sleep. A test that assigns
// `environment` afresh loses it.
ChildProcess::Options command(std::string executable, std::vector<std::string> arguments = {}) {
    ChildProcess::Options o;
    o.executable = std::move(executable);
    o.arguments = std::move(arguments);
    o.environment = {{"PATH", "/usr/bin:/bin"}};
    return o;
}

class ChildProcessTest : public ::testing::Test {
protected:
    ChildProcessTest() { loop.realTimeLimit = std::chrono::seconds(10); }
    // A failed launch is recorded as a test failure but does not stop the test, so callers must
    // check the returned pointer before using it.
    std::unique_ptr<ChildProcess> spawn(ChildProcess::Options options) {
        auto child = ChildProcess::spawn(std::move(options), rec.handlers(), loop);
        EXPECT_TRUE(child.hasValue()) << (child.hasValue() ? "" : child.error().message());
        return child.hasValue() ? std::move(child.value()) : nullptr;
    }
    // Members are destroyed after the test body's locals, so a child held there goes before the
    // recorder and the loop it refers to.
    ManualLoop loop;
    Recorder rec;
};

}  // namespace

TEST_F(ChildProcessTest, EchoesInputAndReportsOutputBeforeTheExit) {
    auto child = spawn(command("/bin/cat"));
    ASSERT_TRUE(child);
    // write() returns an error code, so false means that the bytes were accepted.
    EXPECT_FALSE(child->write("one\n"));
    EXPECT_FALSE(child->write("two\n"));
    // Waits for the whole text, not for a number of chunks, since two writes may come back in one
    // read or in several.
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.out == "one\ntwo\n"; }));
    // cat ends at the end of its input; without this it would never exit.
    child->closeInput();
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_FALSE(rec.exit->signaled);
    EXPECT_EQ(rec.exit->code, 0);
    EXPECT_FALSE(child->isRunning());
}

TEST_F(ChildProcessTest, AllOutputWrittenBeforeExitArrivesBeforeTheExitEvent) {
    // 3 MB is far more than a pipe holds, so it crosses many reads.
    auto child = spawn(command("/bin/sh", {"-c", "head -c 3000000 /dev/zero; echo tail >&2; exit 7"}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_EQ(rec.outAtExit, 3000000u);
    EXPECT_EQ(rec.err, "tail\n");
    EXPECT_EQ(rec.exit->code, 7);
}

TEST_F(ChildProcessTest, ChildSeesExactlyTheGivenEnvironment) {
    auto options = command("/usr/bin/env");
    // Replaces the PATH that command() set, so the exact comparison below also fails if any other
    // variable slips in. The value "a b=c" has an equals sign of its own, which must survive.
    options.environment = {{"HOME", "/nowhere"}, {"ZED", "a b=c"}};
    auto child = spawn(std::move(options));
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_EQ(rec.out, "HOME=/nowhere\nZED=a b=c\n");
}

TEST_F(ChildProcessTest, InheritedEnvironmentOnlyWhenAsked) {
    ::setenv("QUILLSTAR_CHILD_TEST", "inherited", 1);
    auto options = command("/usr/bin/env");
    options.inheritEnvironment = true;
    options.environment["EXTRA"] = "1";
    auto child = spawn(std::move(options));
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    // Searches for single lines, because the rest of the test program's environment is not known
    // here.
    EXPECT_NE(rec.out.find("QUILLSTAR_CHILD_TEST=inherited\n"), std::string::npos);
    EXPECT_NE(rec.out.find("EXTRA=1\n"), std::string::npos);
    ::unsetenv("QUILLSTAR_CHILD_TEST");
}

TEST_F(ChildProcessTest, LaunchFailuresAreErrorsNotChildren) {
    auto missing = ChildProcess::spawn(command("/nonexistent/program"), {}, loop);
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto badEnv = command("/bin/true");
    // A name containing "=" cannot be passed on faithfully: "A=B=x" would be read as A with the
    // value "B=x".
    badEnv.environment["A=B"] = "x";
    auto refused = ChildProcess::spawn(std::move(badEnv), {}, loop);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
}

TEST_F(ChildProcessTest, WritingToAChildThatNeverReadsReturnsAtOnce) {
    auto child = spawn(command("/bin/sleep", {"60"}));
    ASSERT_TRUE(child);
    // Eight blocks make 8 MiB. The check below asks for more than 7 MiB still queued, which leaves
    // up to 1 MiB for what the pipe took.
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(child->write(block));
    // The pipe took at most its buffer; the rest waits in the queue, the caller did not.
    EXPECT_GT(child->queuedInputBytes(), 7u << 20);
    child->terminate();
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_TRUE(rec.exit->signaled);
    // For a child ended by a signal, `code` holds the signal number.
    EXPECT_EQ(rec.exit->code, SIGTERM);
    // The queued input can never be written now.
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.inputFailure.has_value(); }));
    // The writes had already returned success, so the loss of their data is reported through the
    // handler.
    EXPECT_EQ(*rec.inputFailure, std::errc::broken_pipe);
}

TEST_F(ChildProcessTest, QueueLimitRefusesAWholeWrite) {
    auto options = command("/bin/sleep", {"60"});
    options.maxQueuedInput = 1 << 20;
    auto child = spawn(std::move(options));
    ASSERT_TRUE(child);
    // A single write as large as the limit is still accepted.
    EXPECT_FALSE(child->write(std::string(1 << 20, 'x')));
    auto queued = child->queuedInputBytes();
    // If the pipe took 64 KiB of the first block, 983040 bytes remain queued, and another 1048576
    // would pass the limit. The unchanged count below shows that no part of the refused block was
    // kept.
    EXPECT_EQ(child->write(std::string(1 << 20, 'y')), std::errc::no_buffer_space);
    EXPECT_EQ(child->queuedInputBytes(), queued);
    child->kill();
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_EQ(rec.exit->code, SIGKILL);
}

TEST_F(ChildProcessTest, WriteToAnEndedChildFailsWithBrokenPipe) {
    auto child = spawn(command("/bin/true"));
    ASSERT_TRUE(child);
    // The exit must have been seen first, or the write could still find a live pipe.
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    // With SIGPIPE left at its default this would end the test program.
    EXPECT_EQ(child->write("late\n"), std::errc::broken_pipe);
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalDispositions) {
    // SIGPIPE is ignored here; the child must still die of it quietly, not see EPIPE errors.
    auto child = spawn(command("/bin/sh", {"-c", "yes | head -c 1 >/dev/null; echo done"}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_EQ(rec.out, "done\n");
    // head leaves after one byte, so yes writes into a closed pipe. An ignored SIGPIPE survives
    // exec, and yes would then print a write error here.
    EXPECT_EQ(rec.err, "");
}

TEST_F(ChildProcessTest, NullStreamsAndClosedInput) {
    auto options = command("/bin/sh", {"-c", "cat; echo gone >&2; echo end"});
    // With a null input cat meets the end at once and the script runs on, while write() has no
    // pipe to use and is refused.
    options.input = ChildProcess::Stream::Null;
    options.error = ChildProcess::Stream::Null;
    auto child = spawn(std::move(options));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->write("x"), std::errc::bad_file_descriptor);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    EXPECT_EQ(rec.out, "end\n");
    EXPECT_EQ(rec.err, "");
}

// A child may close its standard output long before it exits: the end is its own event, after
// the last chunk and once. The end of standard error is not reported.
TEST_F(ChildProcessTest, TheEndOfOutputIsReportedOnceAfterItsLastChunk) {
    // The shell closes its own output streams, then blocks in read, which keeps it alive until
    // closeInput().
    auto child = spawn(command("/bin/sh", {"-c", "printf abc; exec 1>&- 2>&-; read line"}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.outputEnds > 0; }));
    EXPECT_EQ(rec.outAtOutputEnd, 3u);
    EXPECT_FALSE(rec.exit.has_value()) << "the child still waits for its input";
    child->closeInput();
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.exit.has_value(); }));
    // Delivers whatever is still waiting, so a second end report would be counted.
    loop.runUntilIdle();
    EXPECT_EQ(rec.outputEnds, 1);
    EXPECT_EQ(rec.out, "abc");
}

TEST_F(ChildProcessTest, ClosingStopsEventsWithoutEndingTheChild) {
    // exec turns the shell into sleep under the same pid, so terminate() reaches sleep itself and
    // leaves no orphan.
    auto child = spawn(command("/bin/sh", {"-c", "echo early; exec sleep 60"}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitForReal(loop, [&] { return rec.out == "early\n"; }));
    child->close();
    loop.runUntilIdle();
    EXPECT_TRUE(child->isRunning());
    // Signal 0 delivers nothing and tests whether the process exists.
    EXPECT_EQ(::kill(child->pid(), 0), 0);
    child->terminate();  // still possible after close; the child is reaped in the background
    loop.runUntilIdle();
    EXPECT_FALSE(rec.exit.has_value());
}

// The child's threads reach the loop only through a revocable reference: a child that goes on
// writing and then exits after its loop died posts into nothing, and can still be closed.
TEST(ChildProcessLoop, AChildThatOutlivesItsLoopPostsNothing) {
    // Declared before the child and outside the loop's block, so the recorder outlives both.
    Recorder rec;
    std::unique_ptr<ChildProcess> child;
    {
        ManualLoop loop;
        // read holds the shell back until a line comes, so its output and exit happen after the
        // loop has gone.
        auto spawned = ChildProcess::spawn(command("/bin/sh", {"-c", "read line; echo \"$line\"; echo err >&2; exit 3"}),
                                           rec.handlers(), loop);
        ASSERT_TRUE(spawned.hasValue());
        child = std::move(spawned.value());
    }
    // This line releases the shell, which writes to both streams and exits with 3.
    EXPECT_FALSE(child->write("late\n"));
    // There is no loop left to wait on, so this polls for at least 5000 times 1 ms, about five
    // seconds, before giving up.
    for (int i = 0; i < 5000 && child->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(child->isRunning());
    child.reset();
    EXPECT_EQ(rec.out, "");
    EXPECT_FALSE(rec.exit.has_value());
}
