/*
 * Drives PrinterLanCC2Upload from construction to its final outcome, first without a network and
 * then against a one-connection printer on the loopback. For a run, the test spawns `run()` and
 * waits in real time on a ManualLoop whose own clock is expected to stand still. LoopbackPrinter
 * accepts the connection on a thread of its own and hands it to a script, which reads and answers
 * through PeerLink. The script's records in `seen` are shared with the test, which joins that
 * thread before it reads them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quillstar/Printer/PrinterLanCC2Upload.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

using Kind = PrinterLanError::Kind;

// Turns the outcome of `make` into a value: nullopt when it accepts, the error's kind when it
// refuses. The path names a file that does not exist, so an accepted case also shows that `make`
// does not need the file. An exception of another type is not caught here and fails the test.
std::optional<Kind> makeRefusal(std::int64_t size, const PrinterLanHeaders& headers) {
    try {
        PrinterLanCC2Upload::make("192.168.77.2", "/nonexistent/file.gcode", size, headers, {});
        return std::nullopt;
    } catch (const PrinterLanError& error) {
        return error.kind();
    }
}

// These checks belong to construction: a bad size or header has to be refused before there is a
// run to await.
TEST(PrinterLanCC2Upload, MakeRefusesSizesAndHeadersItCouldNeverSend) {
    struct Case {
        const char* label;
        std::int64_t size;
        PrinterLanHeaders headers;
        bool accepted;
    };
    // The sizes sit on both sides of the limits: 1 and 536870912 (512 * 1048576) pass, 0 and
    // 536870913 do not. Each refused header case uses the valid size 10, so only the header can be
    // the reason. The last value alone fills 32768 bytes, so its head is over the limit whatever
    // the fixed lines take.
    const Case cases[] = {
        {"one byte", 1, {}, true},
        {"largest file", 536870912, {}, true},
        {"page headers", 3000000, {{"Content-Type", "application/octet-stream"}, {"X-Token", "abc"}}, true},
        {"empty file", 0, {}, false},
        {"negative size", -1, {}, false},
        {"one byte too many", 536870913, {}, false},
        {"names differing in case", 10, {{"X-File", "a"}, {"x-file", "b"}}, false},
        {"content-range", 10, {{"Content-Range", "bytes 0-0/1"}}, false},
        {"content-encoding", 10, {{"CONTENT-ENCODING", "gzip"}}, false},
        {"HOST", 10, {{"HOST", "elsewhere"}}, false},
        {"line feed in a value", 10, {{"X-Token", "a\nInjected: 1"}}, false},
        {"space in a name", 10, {{"X Token", "a"}}, false},
        {"head over 32 KiB", 10, {{"X-Long", std::string(32768, 'v')}}, false},
    };
    for (const auto& c : cases) {
        const auto refusal = makeRefusal(c.size, c.headers);
        if (c.accepted) {
            EXPECT_EQ(refusal, std::nullopt) << c.label;
        } else {
            EXPECT_EQ(refusal, Kind::invalid) << c.label;
        }
    }
}

// A file of 1048577 bytes is one byte more than a full part of 1048576, so it gives a full first
// part and a last part of a single byte.
TEST(PrinterLanCC2Upload, PartHeadsCarryTheirRangeAndThePageHeaders) {
    auto upload = PrinterLanCC2Upload::make("192.168.77.2", "/nonexistent/file.gcode", 1048577,
                                            {{"Content-Type", "application/octet-stream"}, {"X-Token", "t0"}}, {});
    // The range names its last byte inclusively: offset 0 and length 1048576 end at 0 + 1048576 -
    // 1 = 1048575. The number after the slash is the size of the whole file, not of the part.
    EXPECT_EQ(upload->chunkRequestHeader(0, 1048576),
              "PUT /upload HTTP/1.1\r\nHost: 192.168.77.2\r\nConnection: keep-alive\r\nContent-Length: 1048576\r\n"
              "Content-Range: bytes 0-1048575/1048577\r\nContent-Type: application/octet-stream\r\nX-Token: t0\r\n\r\n");
    // With length 1, the first and last byte of the range are the same, 1048576. The page headers
    // are repeated here, since each part is a request of its own.
    EXPECT_EQ(upload->chunkRequestHeader(1048576, 1),
              "PUT /upload HTTP/1.1\r\nHost: 192.168.77.2\r\nConnection: keep-alive\r\nContent-Length: 1\r\n"
              "Content-Range: bytes 1048576-1048576/1048577\r\nContent-Type: application/octet-stream\r\n"
              "X-Token: t0\r\n\r\n");
    // 1048576 + 2 is 1048578, one more than the file holds, so a head for this range must throw
    // instead of announcing bytes that don't exist.
    EXPECT_THROW(upload->chunkRequestHeader(1048576, 2), PrinterLanError) << "past the end of the file";
}

// Outcomes that come before any connection: the printer's address here is never reached (the
// loop's clock stands still, so the guard cannot end the wait either).
TEST(PrinterLanCC2Upload, RunEndsBeforeConnectingWhenCancelledOrTheFileIsWrong) {
    test::TempDir dir;
    const auto tenBytes = dir.write("ten.gcode", "0123456789");
    struct Case {
        const char* label;
        std::filesystem::path file;
        std::int64_t size;
        bool cancelFirst;
        Kind expected;
    };
    // The ten-byte file is announced once as 11 and once as 9 bytes, so a mismatch in either
    // direction must end the run. The cases that are not cancelled expect `file`, which sets them
    // apart from the `stopped` of the last one.
    const Case cases[] = {
        {"missing file", dir / "missing.gcode", 10, false, Kind::file},
        {"file shorter than the size", tenBytes, 11, false, Kind::file},
        {"file longer than the size", tenBytes, 9, false, Kind::file},
        {"a folder", dir.path(), 10, false, Kind::file},
        // A missing file would be `file` had it been opened.
        {"cancelled before it ran", dir / "missing.gcode", 10, true, Kind::stopped},
    };
    for (const auto& c : cases) {
        ManualLoop loop;
        std::int64_t progressCalls = 0;
        auto upload = PrinterLanCC2Upload::make("127.0.0.1", c.file, c.size, {},
                                                [&progressCalls](std::int64_t) { ++progressCalls; });
        // Cancelling comes before `run()` is called, so the run has to notice a request that was
        // made earlier.
        if (c.cancelFirst) upload->cancel();
        std::optional<Kind> error;
        bool done = false;
        const double started = loop.uptime();
        // The callback keeps only the kind of a PrinterLanError. Success or an exception of
        // another type leaves `error` empty, which the comparison below then reports as a
        // mismatch.
        spawn<PrinterLanCC2Upload::Reply>(upload->run(), [&](Outcome<PrinterLanCC2Upload::Reply> outcome) {
            done = true;
            try {
                if (outcome.error) std::rethrow_exception(outcome.error);
            } catch (const PrinterLanError& failure) {
                error = failure.kind();
            } catch (...) {
            }
        });
        ASSERT_TRUE(test::waitForReal(loop, [&] { return done; })) << c.label;
        EXPECT_EQ(error, c.expected) << c.label;
        EXPECT_EQ(loop.uptime(), started) << c.label;
        EXPECT_EQ(progressCalls, 0) << c.label;
    }
}

// One connection's bytes as a printer reads them: heads, bodies, the end.
class PeerLink {
public:
    // Borrows the descriptor and never closes it: LoopbackPrinter::serve does that after the
    // script returns.
    explicit PeerLink(int fd) : fd_(fd) {
        timeval limit{30, 0};  // only stops a broken run
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The next request head, empty when the client stopped first.
    std::string head() {
        // One receive may end inside a head or reach into the body behind it. So the search runs
        // over everything buffered, and the bytes after the blank line stay in `buffer_` for the
        // next `body()` or `head()`.
        while (buffer_.find("\r\n\r\n") == std::string::npos)
            if (!more()) return {};
        // The 4 covers the two line ends that close a head, so the returned text includes them and
        // the body starts at the front of the buffer.
        const auto end = buffer_.find("\r\n\r\n") + 4;
        auto head = buffer_.substr(0, end);
        buffer_.erase(0, end);
        return head;
    }
    // Must follow the `head()` whose text it gets, because it takes its bytes from where that call
    // stopped. Without a length line, or with the empty head of a stopped client, the length is 0
    // and nothing is read.
    std::string body(const std::string& head) {
        const auto at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the number starts right after it; `stoul`
        // stops at the carriage return.
        const auto length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (buffer_.size() < length)
            if (!more()) return {};
        auto body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return body;
    }
    // MSG_NOSIGNAL makes a send to a client that has already closed fail with an error. Without
    // it, SIGPIPE would end the whole test process.
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until the client closes; true when it did.
    bool untilClosed() {
        while (more()) buffer_.clear();
        return closed_;
    }

private:
    // Appends what one receive brings. False means the end, an error or the 30-second limit;
    // `closed_` tells the first of these from a timeout.
    bool more() {
        char chunk[65536];
        const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            // A reset counts as a close as well: a client that closes with unread bytes in its
            // socket can cause one instead of an orderly end.
            closed_ = got == 0 || errno == ECONNRESET;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    const int fd_;
    std::string buffer_;
    bool closed_ = false;
};

// The printer's upload port on 127.0.0.1, in this process: the upload can only ask port 80,
// so these cases need it free (and the right to listen there).
class LoopbackPrinter {
public:
    // Returns null when the port can't be had, which lets the caller skip instead of fail. The
    // socket is already listening on return, so a client may connect before `serve` has started
    // its thread.
    static std::unique_ptr<LoopbackPrinter> listen() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        // Past connections' TIME_WAIT may stay; a live listener still keeps the port.
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PrinterLanCC2Upload::kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return nullptr;
        }
        // The constructor is private, so `make_unique` could not reach it.
        return std::unique_ptr<LoopbackPrinter>(new LoopbackPrinter(fd));
    }
    // The thread polls and accepts on `fd_`, so it has to end before the descriptor is closed.
    ~LoopbackPrinter() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // On a thread of its own: accepts one connection and plays `script` on it.
    void serve(std::function<void(PeerLink&)> script) {
        // The thread uses `this`; the join in the destructor keeps the object alive until the
        // thread is done. Call `serve` at most once before a join, as assigning to a running
        // std::thread terminates the process.
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, 30000) != 1) return;  // the limit only stops a broken run
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            PeerLink link(connection);
            script(link);
            ::close(connection);
        });
    }
    // After this returns, whatever the script wrote is visible to the calling thread and can be
    // read without a lock. The destructor's own join is then skipped.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    explicit LoopbackPrinter(int fd) : fd_(fd) {}
    const int fd_;
    std::thread thread_;
};

// The body is 16 bytes long, as its length line says; a changed body needs a changed length.
const std::string kAccepted = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"error_code\":0}";

// Whole exchanges with a printer on the loopback: what the upload makes of answers that come at
// different moments of a part.
TEST(PrinterLanCC2Upload, PartsCompleteOnlyWithTheirLastPieceAndAnAcceptedAnswer) {
    // `uploaded` and `delivered` may differ: a last part that is read in full and then refused
    // gives 1048577 delivered but 1048576 uploaded. Without a `status` the run is expected to
    // throw, and `body` and `uploaded` are not compared.
    struct Case {
        const char* label;
        std::int64_t size;
        std::function<void(PeerLink&, std::vector<std::string>&)> script;
        std::optional<int> status;
        std::string body;
        std::int64_t uploaded;
        std::optional<Kind> error;
        std::optional<bool> allSent;  // every file byte was handed over (unknown: a race)
        std::int64_t delivered = 0;    // file bytes the printer read as part bodies
    };
    // Scripts that store what they read push a head and then its body, an order the checks at the
    // end rely on. Most scripts finish by waiting for the client's close, so that the end of the
    // connection comes from the upload and not from the printer.
    const Case cases[] = {
        {"two parts accepted", 1048577,
         [](PeerLink& link, std::vector<std::string>& seen) {
             for (int part = 0; part < 2; ++part) {
                 const auto head = link.head();
                 seen.push_back(head);
                 seen.push_back(link.body(head));
                 link.send(kAccepted);
             }
             link.untilClosed();
         },
         200, "{\"error_code\":0}", 1048577, std::nullopt, true, 1048577},
        // The accepted answer waits for the last piece.
        {"accepted before the body", 300000,
         [](PeerLink& link, std::vector<std::string>& seen) {
             const auto head = link.head();
             link.send(kAccepted);
             seen.push_back(head);
             seen.push_back(link.body(head));
             link.untilClosed();
         },
         200, "{\"error_code\":0}", 300000, std::nullopt, true, 300000},
        // A refusal does not.
        {"refused before the body", 1048576,
         [](PeerLink& link, std::vector<std::string>&) {
             link.head();
             link.send("HTTP/1.1 507 Full\r\nContent-Length: 4\r\n\r\nfull");
             link.untilClosed();
         },
         507, "full", 0, std::nullopt, std::nullopt},
        // Status 200 without error code 0 refuses too; the part is not counted.
        {"second part refused with 200", 1048577,
         [](PeerLink& link, std::vector<std::string>& seen) {
             for (const char* answer : {"{\"error_code\":0}", "{\"error_code\":1}"}) {
                 const auto head = link.head();
                 seen.push_back(head);
                 seen.push_back(link.body(head));
                 link.send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + std::string(answer));
             }
             link.untilClosed();
         },
         200, "{\"error_code\":1}", 1048576, std::nullopt, true, 1048577},
        // HTTP/1.0 without keep-alive ends the connection after its answer, even while the printer
        // still holds it open: no second part is sent.
        {"HTTP/1.0 answer to the first part", 1048577,
         [](PeerLink& link, std::vector<std::string>& seen) {
             const auto head = link.head();
             seen.push_back(head);
             seen.push_back(link.body(head));
             link.send("HTTP/1.0 200 OK\r\nContent-Length: 16\r\n\r\n{\"error_code\":0}");
             // Ends with the client's close; a second head instead makes the printer hang up.
             link.head();
         },
         200, "{\"error_code\":0}", 1048576, std::nullopt, false, 1048576},
        {"more bytes than announced", 10,
         [](PeerLink& link, std::vector<std::string>&) {
             link.body(link.head());
             link.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab");
             link.untilClosed();
         },
         std::nullopt, "", 0, Kind::response, true},
        {"closed without an answer", 10,
         [](PeerLink& link, std::vector<std::string>&) { link.body(link.head()); },
         std::nullopt, "", 0, Kind::response, true},
    };
    for (const auto& c : cases) {
        ManualLoop loop;
        auto printer = LoopbackPrinter::listen();
        // The skip leaves the whole test, not just this case.
        if (!printer) GTEST_SKIP() << "cannot listen on 127.0.0.1:80";
        test::TempDir dir;
        std::string content(static_cast<std::size_t>(c.size), '\0');
        // Neighbouring bytes differ by 16 or 17 (indexes 0, 1 and 2 give 0, 16 and 32), so a lost
        // or doubled byte shifts the pattern and shows in the comparison. The pattern repeats
        // after 2048 bytes.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
        const auto file = dir.write("print.gcode", content);

        std::vector<std::string> seen;
        printer->serve([&c, &seen](PeerLink& link) { c.script(link, seen); });
        std::vector<std::int64_t> progress;
        auto upload = PrinterLanCC2Upload::make("127.0.0.1", file, c.size, {{"X-Token", "t0"}},
                                                [ref = loop.ref(), &progress](std::int64_t sent) {
                                                    // The callback posts to the loop instead of
                                                    // appending directly, so `progress` changes only
                                                    // when the loop runs the posted call.
                                                    ref.post([&progress, sent] { progress.push_back(sent); });
                                                });
        std::optional<PrinterLanCC2Upload::Reply> reply;
        std::optional<Kind> error;
        bool done = false;
        const double started = loop.uptime();
        spawn<PrinterLanCC2Upload::Reply>(upload->run(), [&](Outcome<PrinterLanCC2Upload::Reply> outcome) {
            done = true;
            if (outcome.ok()) {
                reply = std::move(*outcome.value);
                return;
            }
            try {
                std::rethrow_exception(outcome.error);
            } catch (const PrinterLanError& failure) {
                error = failure.kind();
            } catch (...) {
            }
        });
        ASSERT_TRUE(test::waitForReal(loop, [&] { return done; })) << c.label;
        // No loop time has passed, so the outcome comes from the exchange and not from a time
        // limit counted on that clock.
        EXPECT_EQ(loop.uptime(), started) << c.label;
        printer->join();  // the upload closed its connection, so the printer's script is over

        EXPECT_EQ(error, c.error) << c.label;
        if (c.status) {
            ASSERT_TRUE(reply) << c.label;
            EXPECT_EQ(reply->status, *c.status) << c.label;
            EXPECT_EQ(reply->body, c.body) << c.label;
            EXPECT_EQ(reply->uploadedBytes, c.uploaded) << c.label;
        }
        // The last progress value tells how far the file was handed over. In the HTTP/1.0 case it
        // can't be the full size, as the one-byte second part is never sent.
        if (c.allSent) {
            EXPECT_EQ(!progress.empty() && progress.back() == c.size, *c.allSent) << c.label;
        }
        if (!seen.empty()) {
            std::string bodies;
            // Bodies sit at the odd indexes of `seen`, so the loop starts at 1 and steps by 2.
            // Joined, they must equal the first `delivered` bytes of the file.
            for (std::size_t i = 1; i < seen.size(); i += 2) bodies += seen[i];
            // A plain truth check keeps up to a megabyte of content out of the failure message.
            EXPECT_TRUE(bodies == content.substr(0, static_cast<std::size_t>(c.delivered))) << c.label;
            EXPECT_NE(seen[0].find("\r\nX-Token: t0\r\n"), std::string::npos) << c.label;
        }
    }
}

}  // namespace
}  // namespace quillstar
