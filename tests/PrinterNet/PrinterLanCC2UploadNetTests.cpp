// The part upload against a printer's upload endpoint in the printer namespace
// (tests/Printer/peers/cc2_acceptor.py, which writes each part where its Content-Range puts it):
// files that arrive whole, refusals with and without a body, a printer that closes after a part,
// a wrong size, a cancel in the middle of a part, an upload that stalls. The refusal wait and the
// guard run in virtual time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Quillstar/Printer/PrinterLanCC2Upload.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/PrinterNet.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {
namespace {

namespace pn = printernet;
namespace fs = std::filesystem;
using Kind = PrinterLanError::Kind;
using Reply = PrinterLanCC2Upload::Reply;

constexpr std::int64_t kMiB = 1048576;
const std::string kAccepted = "{\"error_code\":0}";

// How one run() ended and every progress count in order, read on the main thread.
struct Upload {
    bool done = false;
    std::optional<Reply> reply;
    std::optional<Kind> error;
    std::vector<std::int64_t> progress;
};

// The lines of `log` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& log, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

class PrinterLanCC2UploadNetTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLSTAR_REQUIRE_PRINTER_NET(); }

    // Empty once an acceptor listens on the printer's port 80, answering part `at` in `mode`.
    std::string startAcceptor(pn::PrinterPeer& peer, const std::string& mode, int at = 1) {
        auto failed = peer.start({pn::kPython, pn::peerScript("cc2_acceptor.py").string(), "--out", received().string(),
                                  "--mode", mode, "--at", std::to_string(at)});
        if (!failed.empty()) return failed;
        if (!peer.waitForLine("listening")) return "the acceptor did not listen:\n" + peer.log();
        return {};
    }
    fs::path received() const { return files / "received.bin"; }

    // The upload of `content` (declared as `size` bytes), with progress counted on the main loop.
    std::shared_ptr<PrinterLanCC2Upload> make(const std::string& content, std::int64_t size, Upload& upload,
                                              std::function<void(std::int64_t)> onQueue = {},
                                              const std::string& host = pn::kPrinter) {
        const auto file = files.write("print.gcode", content);
        return PrinterLanCC2Upload::make(
            host, file, size, {{"Content-Type", "application/octet-stream"}, {"X-Token", "t0"}},
            [ref = loop.ref(), &upload, onQueue](std::int64_t sent) {
                ref.post([&upload, sent] { upload.progress.push_back(sent); });
                if (onQueue) onQueue(sent);
            });
    }

    void start(const std::shared_ptr<PrinterLanCC2Upload>& cc2, Upload& upload) {
        spawn<Reply>(cc2->run(), [&upload](Outcome<Reply> outcome) {
            upload.done = true;
            if (outcome.ok()) {
                upload.reply = std::move(*outcome.value);
                return;
            }
            try {
                std::rethrow_exception(outcome.error);
            } catch (const PrinterLanError& error) {
                upload.error = error.kind();
            } catch (...) {
            }
        });
    }

    ManualLoop loop;
    TempDir files;
};

TEST_F(PrinterLanCC2UploadNetTest, FilesArriveWholeInPartsOfOneMebibyteOverOneConnection) {
    struct Case {
        std::int64_t size;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {1, {"part 1 0-0/1"}},
        {kMiB, {"part 1 0-1048575/1048576"}},
        {kMiB + 1, {"part 1 0-1048575/1048577", "part 2 1048576-1048576/1048577"}},
    };
    for (const auto& c : cases) {
        pn::PrinterPeer peer;
        fs::remove(received());
        ASSERT_EQ(startAcceptor(peer, "accept"), "");
        const auto content = pn::patterned(static_cast<std::size_t>(c.size));
        Upload upload;
        auto cc2 = make(content, c.size, upload);
        const double started = loop.uptime();
        start(cc2, upload);
        ASSERT_TRUE(waitForReal(loop, [&] { return upload.done; })) << c.size;
        EXPECT_EQ(loop.uptime(), started);

        ASSERT_TRUE(upload.reply) << c.size << "\n" << peer.log();
        EXPECT_EQ(upload.reply->status, 200);
        EXPECT_EQ(upload.reply->body, kAccepted);
        EXPECT_EQ(upload.reply->uploadedBytes, c.size);
        EXPECT_TRUE(readFile(received()) == content) << c.size;
        EXPECT_EQ(linesStarting(peer.log(), "part "), c.parts) << peer.log();
        EXPECT_EQ(linesStarting(peer.log(), "accepted").size(), 1u) << "parts share one connection";

        // File bytes only, in pieces of at most 64 KiB, ending at the size.
        ASSERT_FALSE(upload.progress.empty());
        std::int64_t previous = 0;
        for (const auto sent : upload.progress) {
            EXPECT_GT(sent, previous);
            EXPECT_LE(sent - previous, 65536);
            previous = sent;
        }
        EXPECT_EQ(upload.progress.back(), c.size);
    }
}

TEST_F(PrinterLanCC2UploadNetTest, ARefusedPartEndsTheUploadWithThePrintersAnswer) {
    struct Case {
        const char* mode;
        int at;
        std::string body;
        std::int64_t uploaded;
        double waited;  // virtual seconds until the end
    };
    const Case cases[] = {
        {"refuse-body", 1, "0123456789", 0, 0},
        {"refuse-body", 2, "0123456789", kMiB, 0},
        {"refuse-open", 1, "", 0, 15},
        {"refuse-close", 2, "", kMiB, 0},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.mode) + " at part " + std::to_string(c.at);
        pn::PrinterPeer peer;
        ASSERT_EQ(startAcceptor(peer, c.mode, c.at), "") << label;
        Upload upload;
        auto cc2 = make(pn::patterned(kMiB + 1), kMiB + 1, upload);
        const double started = loop.uptime();
        // Earlier cases' refusal waits are still queued; they find their uploads over.
        const auto timers = loop.pendingTimers();
        start(cc2, upload);
        if (c.waited > 0) {
            // The refusal's status line arms the wait, a timer beside the upload's guard; from
            // then on only the clock can end the upload.
            ASSERT_TRUE(waitForReal(loop, [&] { return upload.done || loop.pendingTimers() >= timers + 2; }))
                << label;
            ASSERT_TRUE(loop.runUntil([&] { return upload.done; })) << label;
        } else {
            ASSERT_TRUE(waitForReal(loop, [&] { return upload.done; })) << label;
        }
        EXPECT_EQ(loop.uptime() - started, c.waited) << label;

        ASSERT_TRUE(upload.reply) << label << "\n" << peer.log();
        EXPECT_EQ(upload.reply->status, 500) << label;
        EXPECT_EQ(upload.reply->body, c.body) << label;
        EXPECT_EQ(upload.reply->uploadedBytes, c.uploaded) << label;
    }
}

TEST_F(PrinterLanCC2UploadNetTest, APrinterClosingAfterAnAcceptedPartEndsItWithFewerBytes) {
    pn::PrinterPeer peer;
    ASSERT_EQ(startAcceptor(peer, "close-after", 1), "");
    const auto content = pn::patterned(3000000);
    Upload upload;
    auto cc2 = make(content, 3000000, upload);
    start(cc2, upload);
    ASSERT_TRUE(waitForReal(loop, [&] { return upload.done; }));

    ASSERT_TRUE(upload.reply) << peer.log();
    EXPECT_EQ(upload.reply->status, 200);
    EXPECT_EQ(upload.reply->body, kAccepted);
    EXPECT_EQ(upload.reply->uploadedBytes, kMiB);
    EXPECT_EQ(linesStarting(peer.log(), "part "), std::vector<std::string>{"part 1 0-1048575/3000000"});
    EXPECT_TRUE(readFile(received()) == content.substr(0, kMiB));
}

TEST_F(PrinterLanCC2UploadNetTest, AFileOfAnotherSizeFailsBeforeAnythingIsSent) {
    pn::PrinterPeer peer;
    ASSERT_EQ(startAcceptor(peer, "accept"), "");
    Upload upload;
    auto cc2 = make(pn::patterned(10), 11, upload);
    start(cc2, upload);
    ASSERT_TRUE(waitForReal(loop, [&] { return upload.done; }));
    EXPECT_EQ(upload.error, Kind::file);
    EXPECT_TRUE(upload.progress.empty());
    EXPECT_TRUE(linesStarting(peer.log(), "accepted").empty()) << peer.log();
}

TEST_F(PrinterLanCC2UploadNetTest, CancelInTheMiddleOfAPartStopsAndClosesTheConnection) {
    pn::PrinterPeer peer;
    ASSERT_EQ(startAcceptor(peer, "accept"), "");
    Upload upload;
    // Cancelled from the queue as the third piece of the first part is handed over.
    std::weak_ptr<PrinterLanCC2Upload> self;
    auto cc2 = make(pn::patterned(3000000), 3000000, upload, [&self](std::int64_t sent) {
        if (sent < 3 * 65536) return;
        if (auto running = self.lock()) running->cancel();
    });
    self = cc2;
    start(cc2, upload);
    ASSERT_TRUE(waitForReal(loop, [&] { return upload.done; }));
    EXPECT_EQ(upload.error, Kind::stopped);
    EXPECT_EQ(upload.progress.back(), 3 * 65536) << "nothing more after the cancel";

    // The acceptor sees the connection end before the part's body was through.
    EXPECT_TRUE(peer.waitForLine("closed")) << peer.log();
    EXPECT_TRUE(linesStarting(peer.log(), "part ").empty()) << peer.log();
}

// Nothing but the guard ends these: no connection ever becomes ready, or the printer took one
// part and never answers the next. The guard covers the whole upload, not one part.
TEST_F(PrinterLanCC2UploadNetTest, TheGuardEndsAnUploadThatStallsAfter720Seconds) {
    struct Case {
        const char* label;
        const char* host;
        bool acceptor;
    };
    const Case cases[] = {
        {"nobody at the address", pn::kUnused, false},
        {"second part never answered", pn::kPrinter, true},
    };
    for (const auto& c : cases) {
        pn::PrinterPeer peer;
        if (c.acceptor) {
            ASSERT_EQ(startAcceptor(peer, "silent", 2), "") << c.label;
        }
        Upload upload;
        auto cc2 = make(pn::patterned(3000000), 3000000, upload, {}, c.host);
        const double started = loop.uptime();
        start(cc2, upload);
        if (c.acceptor) {
            ASSERT_TRUE(peer.waitForLine("silent 2")) << peer.log();
        }
        ASSERT_TRUE(loop.runUntil([&] { return upload.done; })) << c.label;
        EXPECT_DOUBLE_EQ(loop.uptime() - started, 720) << c.label;
        EXPECT_EQ(upload.error, Kind::network) << c.label;
        if (c.acceptor) {
            EXPECT_EQ(linesStarting(peer.log(), "part "),
                      (std::vector<std::string>{"part 1 0-1048575/3000000", "part 2 1048576-2097151/3000000"}));
            EXPECT_TRUE(peer.waitForLine("closed")) << "the guard closes the connection\n" << peer.log();
        }
    }
}

}  // namespace
}  // namespace quillstar::test
