// One HTTP exchange with printers that are real servers in the printer namespace: nginx, lighttpd
// and Python's http.server for the framings they use, nginx storing an upload, and the fixture
// peer (tests/Printer/peers/fixture_peer.py) for the rows no server plays: an answer during the
// body, a reset, silence. Time-outs run in virtual time; a wait on a peer holds the clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Quillstar/Printer/PrinterLanHTTP.h"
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

// How one run() ended, and every progress count in order, all read on the main thread.
struct Exchange {
    // Set by the callback in start() however run() ended, so tests poll this one flag and then
    // look at reply, error and cancelled. An exception of a foreign type leaves all three at their
    // defaults with done set.
    bool done = false;
    std::optional<PrinterLanReply> reply;
    std::optional<Kind> error;
    bool cancelled = false;
    // Filled by tasks on the loop, so a count can show up here a little after the piece was sent.
    // A test that compares the full list should drain the loop first.
    std::vector<std::int64_t> progress;
    // The last progress count when run() returned.
    std::int64_t sentAtEnd = -1;
    // Kept so that a test can cancel the awaiting task, which is a different route from calling
    // cancel() on the exchange object.
    TaskHandle task;
};

// The returned callback holds `exchange` by reference. The Exchange must stay alive and in place
// until the loop has run everything the callback posted.
PrinterLanHTTP::Progress progressInto(ManualLoop& loop, Exchange& exchange) {
    return [ref = loop.ref(), &exchange](std::int64_t sent) {
        // Posting keeps changes to the vector on the loop, whichever thread reports the count, and
        // keeps the order in which they were posted.
        ref.post([&exchange, sent] { exchange.progress.push_back(sent); });
    };
}

// Spawns run() and files its ending into `exchange`, which is captured by reference and so must
// outlive the task. It returns at once; the caller has to drive the loop until done is set.
void start(const std::shared_ptr<PrinterLanHTTP>& http, Exchange& exchange) {
    auto ended = [&exchange](Outcome<PrinterLanReply> outcome) {
        exchange.done = true;
        // Copied at this moment because later posts may still append to progress. It stays -1 if
        // no count had arrived by then, which a test can tell from a count of 0.
        if (!exchange.progress.empty()) exchange.sentAtEnd = exchange.progress.back();
        exchange.cancelled = outcome.cancelled();
        if (outcome.ok()) {
            exchange.reply = *outcome.value;
            return;
        }
        // The outcome carries an exception_ptr, so the kind can be read only by rethrowing. Other
        // exception types are swallowed, which leaves error empty and makes a comparison with an
        // expected Kind fail.
        try {
            std::rethrow_exception(outcome.error);
        } catch (const PrinterLanError& error) {
            exchange.error = error.kind();
        } catch (...) {
        }
    };
    exchange.task = spawn(http->run(), std::function<void(Outcome<PrinterLanReply>)>(ended));
}

// A GET to the printer, run until it ends while the peer is waited for in real time.
Exchange fetch(ManualLoop& loop, std::uint16_t port, const std::string& path) {
    Exchange exchange;
    // After the headers come the prefix, the suffix, the optional file, its size, the offset in
    // it, the time-out in seconds and the progress callback. Size stands before offset and both
    // are integers, so swapping them would compile.
    auto http = PrinterLanHTTP::make(pn::kPrinter, port, "GET", path, {{"Accept", "*/*"}}, "", "", std::nullopt, 0, 0,
                                     15, progressInto(loop, exchange));
    start(http, exchange);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. Callers therefore
    // check reply or error themselves.
    EXPECT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
    // Counts posted shortly before the end may still be queued, and they refer to this local
    // object. Running them here completes the list and leaves none behind for the time after the
    // return.
    loop.runUntilIdle();
    return exchange;
}

// The fixture peer on kPrinter:`port` with `script` (JSON), recording what it read.
class FixturePeer {
public:
    // Returns an empty string on success and the reason otherwise, so that tests can compare it
    // with "" and have the reason printed on failure.
    std::string start(const std::string& script, std::uint16_t port = 80) {
        const auto file = dir_.write("script.json", script);
        auto failed = process_.start({pn::kPython, pn::peerScript("fixture_peer.py").string(), "--bind", pn::kPrinter,
                                      "--port", std::to_string(port), "--script", file.string(), "--record",
                                      record().string()});
        if (!failed.empty()) return failed;
        // Waiting for this line means the port accepts connections before a test connects.
        // Otherwise an early connect would be refused, and the exchange would sit out its
        // time-out.
        if (!process_.waitForLine("listening")) return "the fixture peer did not listen:\n" + process_.log();
        return {};
    }
    // The bytes the peer read from its connection. Wait for the peer's "done" line before reading
    // it, or the file may be incomplete.
    fs::path record() const { return dir_ / "received.bin"; }
    pn::PrinterPeer& process() { return process_; }

private:
    // Declared before process_ and so destroyed after it: the script and the record outlast the
    // process object that was given their paths.
    TempDir dir_;
    pn::PrinterPeer process_;
};

// The head a server answers `request` with, read over a plain socket.
std::string rawResponseHead(const std::string& request, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each recv() to 15 seconds of real time. When it expires recv() returns -1 and the
    // read loop ends, so a silent server cannot hang the test.
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, pn::kPrinter, &target.sin_addr);
    std::string received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        // The search covers all bytes so far and not just the last piece, since the four-byte
        // separator can be split between two reads. A close, an error or the time limit also ends
        // the loop.
        while (received.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Without a separator find() gives npos and everything received is returned, which is an empty
    // string if the connection or the send failed. Body bytes that came with the head are cut off.
    return received.substr(0, received.find("\r\n\r\n"));
}

class PrinterLanHttpNetTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLSTAR_REQUIRE_PRINTER_NET(); }

    // Drives both kinds of waiting: waitForReal lets a real peer act while virtual time stands
    // still, and runUntil lets virtual time run on to the next timer.
    ManualLoop loop;
    TempDir files;
};

TEST_F(PrinterLanHttpNetTest, NginxRepliesWithLengthErrorPagesAndChunkedPages) {
    pn::NginxPrinterPeer nginx;
    // The name has three characters but takes nine bytes in UTF-8, so a body measured in
    // characters instead of bytes would not compare equal.
    const std::string info = "{\"state\":\"idle\",\"name\":\"打印机\"}";
    // 100,007 bytes with the tags. nginx cannot announce a length for a page that goes through its
    // SSI filter, so in HTTP/1.1 it sends the page chunked.
    const std::string page = "<p>" + std::string(100000, 'x') + "</p>";
    nginx.addFile("/info.json", info);
    nginx.addSsiPage("/page.html", page);
    ASSERT_EQ(nginx.start(pn::kPrinter, 80), "");

    auto answered = fetch(loop, 80, "/info.json");
    ASSERT_TRUE(answered.reply) << nginx.log();
    EXPECT_EQ(answered.reply->status, 200);
    EXPECT_EQ(answered.reply->body, info);
    // Nothing to send after the head: told once for the empty prefix, once for the empty suffix.
    EXPECT_EQ(answered.progress, (std::vector<std::int64_t>{0, 0}));

    auto missing = fetch(loop, 80, "/missing.json");
    ASSERT_TRUE(missing.reply);
    // An HTTP error status is still a complete answer: it comes back as a reply, and error is for
    // exchanges that failed.
    EXPECT_EQ(missing.reply->status, 404);
    EXPECT_NE(missing.reply->body.find("404 Not Found"), std::string::npos) << missing.reply->body;

    auto chunked = fetch(loop, 80, "/page.html");
    ASSERT_TRUE(chunked.reply);
    EXPECT_EQ(chunked.reply->status, 200);
    EXPECT_EQ(chunked.reply->body, page);
    // The same request, seen raw: the page did come chunked.
    auto head = PrinterLanHTTP::make(pn::kPrinter, 80, "GET", "/page.html", {}, "", "", std::nullopt, 0, 0, 15, {})
                    ->requestHead();
    // The decoded body looks the same for either framing. Without this check the test would still
    // pass if nginx began to send the page with a length, and chunks would go untested.
    EXPECT_NE(rawResponseHead(head, 80).find("Transfer-Encoding: chunked"), std::string::npos);

    // The server's own view of the request line, showing that it parsed the path and was asked in
    // HTTP/1.1.
    EXPECT_NE(nginx.accessLog().find("\"GET /info.json HTTP/1.1\" 200"), std::string::npos) << nginx.accessLog();
}

TEST_F(PrinterLanHttpNetTest, LighttpdBodyOfOneMebibytePassesAndOneByteMoreIsRefused) {
    pn::LighttpdPeer lighttpd;
    // 1,048,576 is 1024 * 1024, the largest body the exchange accepts. The other file is one byte
    // longer, so the pair fixes the limit from both sides.
    const auto exact = pn::patterned(1048576);
    lighttpd.addFile("/exact.bin", exact);
    lighttpd.addFile("/over.bin", pn::patterned(1048577));
    ASSERT_EQ(lighttpd.start(pn::kPrinter, 18910), "");

    auto passed = fetch(loop, 18910, "/exact.bin");
    ASSERT_TRUE(passed.reply) << lighttpd.log();
    EXPECT_EQ(passed.reply->status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two bodies of
    // a mebibyte each.
    EXPECT_TRUE(passed.reply->body == exact) << passed.reply->body.size();

    auto refused = fetch(loop, 18910, "/over.bin");
    // The server answers properly here, so the refusal is the exchange's own. It is reported as a
    // response error and no part of the body is handed over.
    EXPECT_EQ(refused.error, Kind::response);
}

TEST_F(PrinterLanHttpNetTest, PythonHttpServerRepliesInHttp10) {
    pn::PythonHttpServer server;
    server.addFile("/status.txt", "ready\n");
    ASSERT_EQ(server.start(pn::kPrinter, 18910), "");
    // Python's http.server answers in HTTP/1.0 by default even when asked in 1.1. Asserting it
    // first makes sure the exchange below really meets the older version.
    ASSERT_EQ(rawResponseHead("GET /status.txt HTTP/1.1\r\nHost: x\r\n\r\n", 18910).substr(0, 9), "HTTP/1.0 ");

    auto exchange = fetch(loop, 18910, "/status.txt");
    ASSERT_TRUE(exchange.reply) << server.log();
    EXPECT_EQ(exchange.reply->status, 200);
    EXPECT_EQ(exchange.reply->body, "ready\n");
}

TEST_F(PrinterLanHttpNetTest, UploadStreamsPrefixFileAndSuffixByteForByte) {
    pn::NginxPrinterPeer nginx;
    nginx.acceptPut();
    ASSERT_EQ(nginx.start(pn::kPrinter, 80), "");
    const auto content = pn::patterned(3000000);
    const auto file = files.write("model.gcode", content);
    const std::string prefix = "--boundary\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    const std::string suffix = "\r\n--boundary--\r\n";
    struct Case {
        const char* path;
        std::int64_t offset;
        std::int64_t size;
    };
    // The second case starts at byte 1,000,001 and stops at 2,500,001, inside the file, so
    // ignoring either the offset or the size would change what is stored.
    for (const auto& c : {Case{"/whole.bin", 0, 3000000}, Case{"/middle.bin", 1000001, 1500000}}) {
        SCOPED_TRACE(c.path);
        Exchange exchange;
        auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "PUT", c.path, {{"Content-Type", "multipart/form-data"}},
                                         prefix, suffix, file, c.size, c.offset, 720, progressInto(loop, exchange));
        start(http, exchange);
        ASSERT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
        ASSERT_TRUE(exchange.reply) << nginx.log();
        // nginx answers 201 when a PUT creates a file and 204 when it replaces one, so each case
        // needs a path of its own.
        EXPECT_EQ(exchange.reply->status, 201);
        // The leading slash has to go: joining a filesystem path with an absolute one would
        // discard the root.
        const auto stored = readFile(nginx.root() / std::string(c.path).substr(1));
        const auto expected =
            prefix + content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.size)) + suffix;
        EXPECT_TRUE(stored == expected) << stored.size() << " bytes stored, " << expected.size() << " sent";

        // Told after the prefix, after every piece of at most 64 KiB, after the suffix.
        const auto total = static_cast<std::int64_t>(prefix.size() + suffix.size()) + c.size;
        // front() and back() are undefined on an empty vector, so this has to stop the test and
        // not merely record a failure.
        ASSERT_GE(exchange.progress.size(), 3u);
        EXPECT_EQ(exchange.progress.front(), static_cast<std::int64_t>(prefix.size()));
        EXPECT_EQ(exchange.progress.back(), total);
        // One count for the prefix, one for the suffix, and the file pieces rounded up. 3,000,000
        // bytes make 46 pieces and so 48 counts; 1,500,000 bytes make 23 pieces and so 25 counts.
        EXPECT_EQ(exchange.progress.size(), 2 + static_cast<std::size_t>((c.size + 65535) / 65536));
        for (std::size_t i = 1; i < exchange.progress.size(); ++i) {
            // Strict growth holds because prefix and suffix are not empty here. With empty ones a
            // count repeats, as the GET test shows with 0 and 0.
            EXPECT_GT(exchange.progress[i] - exchange.progress[i - 1], 0);
            EXPECT_LE(exchange.progress[i] - exchange.progress[i - 1], 65536);
        }
    }
}

TEST_F(PrinterLanHttpNetTest, FileShorterThanItsSizeEndsWithFile) {
    pn::NginxPrinterPeer nginx;
    nginx.acceptPut();
    ASSERT_EQ(nginx.start(pn::kPrinter, 80), "");
    const auto file = files.write("short.gcode", pn::patterned(100000));
    struct Case {
        const char* label;
        fs::path file;
        std::int64_t offset;
        // Counts include the three bytes of "pre". No case lists the four of "post", because a
        // failed file must keep the suffix from being sent.
        std::vector<std::int64_t> progress;
    };
    // The first case ends at 3 + 99,999 = 100,002 of the 100,003 bytes due before the suffix. The
    // other two still tell the 3 of the prefix: a file that is missing or too short is noticed
    // only after the prefix went out.
    const std::vector<Case> cases = {
        // 65,536 bytes, then 34,463 of the 34,464 asked for, then nothing.
        {"one byte missing at the end", file, 1, {3, 3 + 65536, 3 + 99999}},
        {"offset past the end", file, 200000, {3}},
        {"no such file", files / "gone.gcode", 0, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange exchange;
        auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "PUT", "/short.bin", {}, "pre", "post", c.file, 100000,
                                         c.offset, 720, progressInto(loop, exchange));
        start(http, exchange);
        ASSERT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
        // Runs the counts still queued, which the full comparison needs, and which would otherwise
        // refer to this round's Exchange after it is gone.
        loop.runUntilIdle();
        EXPECT_EQ(exchange.error, Kind::file);
        EXPECT_EQ(exchange.progress, c.progress);
    }
    // nginx moves an upload into place only once the whole body has arrived. The cases share one
    // path, so this single check covers all three.
    EXPECT_FALSE(fs::exists(nginx.root() / "short.bin"));
}

TEST_F(PrinterLanHttpNetTest, AnswerDuringTheBodyIsHeldUntilTheSuffixIsSent) {
    // A small window keeps most of the body unsent when the answer comes.
    FixturePeer peer;
    // The peer answers after reading 70,000 body bytes, then pauses and reads the rest. An
    // exchange that returned as soon as it saw the 413 would end during that pause.
    ASSERT_EQ(peer.start(R"({"rcvbuf": 4096, "steps": [{"read": "head"}, {"read": 70000},
        {"send": "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 9\r\n\r\ntoo large"},
        {"pause": 0.2}, {"read": "body"}, {"hold": true}]})"),
              "");
    const auto file = files.write("large.gcode", pn::patterned(16000000));
    Exchange exchange;
    auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "PUT", "/upload", {}, "pre", "post", file, 16000000, 0, 720,
                                     progressInto(loop, exchange));
    start(http, exchange);
    ASSERT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
    ASSERT_TRUE(exchange.reply) << peer.process().log();
    EXPECT_EQ(exchange.reply->status, 413);
    EXPECT_EQ(exchange.reply->body, "too large");
    // 16,000,007 bytes in all. sentAtEnd was taken when run() ended, so the suffix must have been
    // counted before the reply was delivered; a later count could not make this pass.
    EXPECT_EQ(exchange.sentAtEnd, 3 + 16000000 + 4);
}

TEST_F(PrinterLanHttpNetTest, ResetAfterAnAnswerDuringTheBodyIsNetwork) {
    FixturePeer peer;
    // The answer is complete and the peer reads none of the body before it resets, so sending
    // stalls with most of the file still to go.
    ASSERT_EQ(peer.start(R"({"rcvbuf": 4096, "steps": [{"read": "head"},
        {"send": "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n"},
        {"pause": 0.5}, {"reset": true}]})"),
              "");
    const auto file = files.write("large.gcode", pn::patterned(16000000));
    Exchange exchange;
    auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "PUT", "/upload", {}, "", "", file, 16000000, 0, 720,
                                     progressInto(loop, exchange));
    start(http, exchange);
    ASSERT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
    // A connection lost while the request is still being sent counts as a network error, and the
    // 413 already received is not delivered. A reset after the request is complete is a response
    // error instead.
    EXPECT_EQ(exchange.error, Kind::network);
    // Shows that the failure came during the body and not after it.
    EXPECT_LT(exchange.sentAtEnd, 16000000);
}

TEST_F(PrinterLanHttpNetTest, AnswersSplitByPausesAreJoined) {
    struct Case {
        const char* label;
        std::string steps;
        int status;
        std::string body;
    };
    // The first case has body bytes in the same piece as the last byte of the head. In the second
    // the size is hexadecimal and cut in two: "1" and then "0" make 10, which is 16 bytes, and the
    // extension after the semicolon is skipped. Both then hold the connection, so the end must be
    // found from the framing and not from a close.
    const std::vector<Case> cases = {
        {"a head cut inside its empty line", R"([{"read": "head"},
            {"send": "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r"}, {"pause": 0.1}, {"send": "\nab"}, {"pause": 0.1},
            {"send": "cd"}, {"hold": true}])", 200, "abcd"},
        {"chunks cut inside a size line and their data", R"([{"read": "head"},
            {"send": "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n1"}, {"pause": 0.1},
            {"send": "0;name=x\r\n0123456789abcdef"}, {"pause": 0.1}, {"send": "\r\n3\r\nxyz\r\n0\r\n"},
            {"pause": 0.1}, {"send": "\r\n"}, {"hold": true}])", 202, "0123456789abcdefxyz"},
        {"an HTTP/1.0 answer ended by closing", R"([{"read": "head"}, {"send": "HTTP/1.0 204 No Content\r\n\r\n"},
            {"close": true}])", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new peer for each case, since the script is played on the first connection and every
        // case uses the same port.
        FixturePeer peer;
        ASSERT_EQ(peer.start(R"({"steps": )" + c.steps + "}"), "");
        auto exchange = fetch(loop, 80, "/info");
        ASSERT_TRUE(exchange.reply) << peer.process().log();
        EXPECT_EQ(exchange.reply->status, c.status);
        EXPECT_EQ(exchange.reply->body, c.body);
    }
}

TEST_F(PrinterLanHttpNetTest, BrokenResponsesFailAsResponse) {
    // 32,769 bytes without the end of the head, in three pieces.
    const std::string longHead = R"([{"read": "head"}, {"send": "HTTP/1.1 200 OK\r\nX-Long: )" +
                                 std::string(16000, 'a') + R"("}, {"pause": 0.1}, {"send": ")" +
                                 std::string(16000, 'b') + R"("}, {"pause": 0.1}, {"send": ")" +
                                 std::string(32769 - 32025, 'c') + R"("}, {"hold": true}])";
    struct Case {
        const char* label;
        std::string steps;
    };
    // longHead counts 17 bytes of status line, 8 of "X-Long: ", twice 16,000 and then 744, which
    // gives 32,769. Where the peer holds the connection, the bytes alone must cause the failure:
    // waiting for the time-out would give a network error.
    const std::vector<Case> cases = {
        {"a head not ended within 32,769 bytes", longHead},
        {"ended inside the body", R"([{"read": "head"}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
            {"close": true}])"},
        {"reset inside the body", R"([{"read": "head"}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
            {"pause": 0.2}, {"reset": true}])"},
        {"a second version", R"([{"read": "head"}, {"send": "HTTP/2 200 OK\r\n\r\n"}, {"hold": true}])"},
        {"closed before any answer", R"([{"read": "head"}, {"close": true}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FixturePeer peer;
        ASSERT_EQ(peer.start(R"({"steps": )" + c.steps + "}"), "");
        auto exchange = fetch(loop, 80, "/info");
        // Here the request is complete before anything goes wrong, so even a close without an
        // answer or a reset is a response error.
        EXPECT_EQ(exchange.error, Kind::response) << peer.process().log();
        // The peer played its whole part (a crash would also have ended the stream).
        EXPECT_EQ(peer.process().log().find("Traceback"), std::string::npos) << peer.process().log();
    }
}

TEST_F(PrinterLanHttpNetTest, SilentPrinterEndsAtTheTimeOutInVirtualTime) {
    FixturePeer peer;
    ASSERT_EQ(peer.start(R"({"steps": [{"read": "head"}, {"hold": true}]})"), "");
    Exchange exchange;
    auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "GET", "/info", {}, "", "", std::nullopt, 0, 0, 15,
                                     progressInto(loop, exchange));
    // Read before the start, because the 15 seconds are counted from the beginning of the run and
    // not from the last byte sent.
    const double started = loop.uptime();
    start(http, exchange);
    // The whole request went out and the printer read it, without the clock moving.
    ASSERT_TRUE(waitForReal(loop, [&] { return exchange.progress.size() == 2; }));
    // The peer prints this once it has read the head, so the silence that follows is the printer's
    // and not a slow start.
    ASSERT_TRUE(peer.process().waitForLine("holding"));
    // Exact equality is possible because the clock is virtual and waitForReal does not advance it.
    EXPECT_EQ(loop.uptime(), started);

    // From here on nothing real is awaited, so the loop may jump to the time-out.
    ASSERT_TRUE(loop.runUntil([&] { return exchange.done; }));
    EXPECT_EQ(exchange.error, Kind::network);
    EXPECT_DOUBLE_EQ(loop.uptime() - started, 15);
}

TEST_F(PrinterLanHttpNetTest, UnreachableOrRefusingPrinterEndsOnlyAtTheTimeOut) {
    struct Case {
        const char* label;
        const char* host;
    };
    // Nobody holds the first address; the second refuses: both are only waited on.
    for (const auto& c : {Case{"unused address", pn::kUnused}, Case{"refused port", pn::kPrinter}}) {
        SCOPED_TRACE(c.label);
        Exchange exchange;
        auto http = PrinterLanHTTP::make(c.host, 18910, "GET", "/info", {}, "", "", std::nullopt, 0, 0, 15,
                                         progressInto(loop, exchange));
        const double started = loop.uptime();
        start(http, exchange);
        ASSERT_TRUE(loop.runUntil([&] { return exchange.done; }));
        EXPECT_EQ(exchange.error, Kind::network);
        // Exactly 15 seconds in both cases: a refused connection, which the system reports at
        // once, must not end the exchange early.
        EXPECT_DOUBLE_EQ(loop.uptime() - started, 15);
        // Without a connection not even the empty prefix is told, unlike the silent printer, where
        // two zeros arrive.
        EXPECT_TRUE(exchange.progress.empty());
    }
}

TEST_F(PrinterLanHttpNetTest, CancelBeforeRunNeverConnects) {
    FixturePeer peer;
    ASSERT_EQ(peer.start(R"({"steps": [{"read": "head"}, {"send": "HTTP/1.1 204 No Content\r\n\r\n"},
        {"close": true}]})"),
              "");
    Exchange exchange;
    auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "GET", "/info", {}, "", "", std::nullopt, 0, 0, 15,
                                     progressInto(loop, exchange));
    // Called before run() exists, so the object has to remember it and end the later run before it
    // opens a connection.
    http->cancel();
    start(http, exchange);
    ASSERT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
    // Lets any count still queued arrive, so that the empty list below means something.
    loop.runUntilIdle();
    EXPECT_EQ(exchange.error, Kind::stopped);
    EXPECT_TRUE(exchange.progress.empty());

    // The peer plays its script on the first connection it accepts: had the exchange connected,
    // this one would wait behind it unanswered.
    const std::string probe = "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(rawResponseHead(probe, 80), "HTTP/1.1 204 No Content");
    EXPECT_TRUE(peer.process().waitForLine("done")) << peer.process().log();
    // The record equals the probe byte for byte, so no part of the cancelled request reached the
    // peer.
    EXPECT_EQ(readFile(peer.record()), probe);
}

TEST_F(PrinterLanHttpNetTest, CancelDuringTheBodyStopsAndClosesTheConnection) {
    const auto file = files.write("large.gcode", pn::patterned(16000000));
    struct Case {
        const char* label;
        std::function<void(const std::shared_ptr<PrinterLanHTTP>&, Exchange&)> cancel;
        // Tells the two endings apart: cancel() on the exchange makes run() fail with
        // Kind::stopped, while cancelling the task gives a cancelled outcome and no such error.
        bool stopped;
    };
    // The thread is joined inside the lambda, so cancel() has returned before the test goes on,
    // though it ran off the main thread.
    const std::vector<Case> cases = {
        {"cancel from another thread",
         [](const std::shared_ptr<PrinterLanHTTP>& http, Exchange&) { std::thread([http] { http->cancel(); }).join(); },
         true},
        {"the awaiting task cancelled", [](const std::shared_ptr<PrinterLanHTTP>&, Exchange& e) { e.task.cancel(); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FixturePeer peer;
        ASSERT_EQ(peer.start(R"({"rcvbuf": 4096, "steps": [{"read": "head"}, {"read": "eof"}]})"), "");
        Exchange exchange;
        auto http = PrinterLanHTTP::make(pn::kPrinter, 80, "PUT", "/upload", {}, "", "", file, 16000000, 0, 720,
                                         progressInto(loop, exchange));
        start(http, exchange);
        // The first count is the empty prefix, so three counts mean two file pieces are out. The
        // whole upload would give 247 counts, which puts the cancel well inside the body.
        ASSERT_TRUE(waitForReal(loop, [&] { return exchange.progress.size() >= 3; }));
        c.cancel(http, exchange);
        ASSERT_TRUE(waitForReal(loop, [&] { return exchange.done; }));
        if (c.stopped) EXPECT_EQ(exchange.error, Kind::stopped);
        else EXPECT_TRUE(exchange.cancelled);
        // The printer sees the connection end, long before the body would have.
        EXPECT_TRUE(peer.process().waitForLine("done")) << peer.process().log();
        EXPECT_LT(exchange.progress.back(), 16000000);
    }
}

}  // namespace
}  // namespace quillstar::test
