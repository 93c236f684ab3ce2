// The exchange's own rules that need no printer: what make() refuses, the head it builds, and how
// an exchange that never reaches a printer ends. The exchanges with real servers are in
// tests/PrinterNet.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Printer/PrinterLanHTTP.h"
#include "Support/ManualLoop.h"
#include "Support/Task.h"
#include "TestSupport/RealTimeWait.h"

namespace quillstar {
namespace {

using Kind = PrinterLanError::Kind;

// How one run ended. done is set for success and failure alike, so a run that ends with an
// exception other than PrinterLanError leaves done true with both optionals empty.
struct Ending {
    bool done = false;
    std::optional<PrinterLanReply> reply;
    std::optional<Kind> error;
};

// Starts the exchange and records its end through a reference, so the Ending must outlive the run;
// the tests wait for done before they read it. The exception arrives as an exception_ptr, and
// rethrowing it is what allows its type to be told apart.
void runInto(const std::shared_ptr<PrinterLanHTTP>& exchange, Ending& ending) {
    spawn(exchange->run(), std::function<void(Outcome<PrinterLanReply>)>([&ending](Outcome<PrinterLanReply> outcome) {
              ending.done = true;
              if (outcome.ok()) {
                  ending.reply = *outcome.value;
                  return;
              }
              try {
                  std::rethrow_exception(outcome.error);
              } catch (const PrinterLanError& error) {
                  ending.error = error.kind();
              } catch (...) {
              }
          }));
}

std::shared_ptr<PrinterLanHTTP> get(const std::string& host, int port = 80) {
    return PrinterLanHTTP::make(host, port, "GET", "/x", {}, "", "", std::nullopt, 0, 0, 15, {});
}

// Host and port are fixed to accepted values, so a refusal can only come from the method, path or
// headers under test.
std::shared_ptr<PrinterLanHTTP> request(const std::string& method, const std::string& path,
                                        const PrinterLanHeaders& headers) {
    return PrinterLanHTTP::make("192.168.77.2", 80, method, path, headers, "", "", std::nullopt, 0, 0, 15, {});
}

TEST(PrinterLanHTTP, MakeRefusesFileNumbersOutOfRangeOrWithoutAFile) {
    const std::filesystem::path file = "/nonexistent/print.bin";  // only opened by run()
    struct Case {
        const char* label;
        std::optional<std::filesystem::path> file;
        std::int64_t size;
        std::int64_t offset;
        bool accepted;
    };
    // 512 MiB is 536870912 bytes. Size and offset are each held to that limit on their own, as the
    // accepted case with both at the limit shows, and without a file both must be 0.
    const std::vector<Case> cases = {
        {"size below 0", file, -1, 0, false},
        {"size one over 512 MiB", file, 536870913, 0, false},
        {"offset below 0", file, 0, -1, false},
        {"offset one over 512 MiB", file, 0, 536870913, false},
        {"size and offset at 512 MiB", file, 536870912, 536870912, true},
        {"an empty file", file, 0, 0, true},
        {"a size without a file", std::nullopt, 1, 0, false},
        {"an offset without a file", std::nullopt, 0, 1, false},
        {"neither", std::nullopt, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A case passes in one of two ways: make() returns and accepted is true, or it throws
        // invalid and accepted is false. An exception of another type is not caught here and fails
        // the test.
        try {
            auto exchange = PrinterLanHTTP::make("192.168.77.2", 80, "PUT", "/upload", {}, "pre", "post", c.file,
                                                 c.size, c.offset, 720, {});
            EXPECT_TRUE(c.accepted);
        } catch (const PrinterLanError& error) {
            EXPECT_FALSE(c.accepted);
            EXPECT_EQ(error.kind(), Kind::invalid);
        }
    }
}

TEST(PrinterLanHTTP, MakeRefusesWhatTheHeadMayNotCarry) {
    // The odd capitals show that reserved names are matched without regard to case.
    const PrinterLanHeaders reserved = {{"eXpect", "100-continue"}};
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"port 8080", [] { get("192.168.77.2", 8080); }},
        {"lower-case method", [] { request("get", "/x", {}); }},
        {"a reserved header", [&] { request("POST", "/x", reserved); }},
        {"a path with a space", [] { request("GET", "/a b", {}); }},
    };
    for (const auto& [label, make] : cases) {
        SCOPED_TRACE(label);
        try {
            make();
            // Reached only when make() did not throw, which would otherwise let the case pass
            // without a check.
            ADD_FAILURE() << "accepted";
        } catch (const PrinterLanError& error) {
            EXPECT_EQ(error.kind(), Kind::invalid);
        }
    }
}

TEST(PrinterLanHTTP, HeadAnnouncesPrefixFileAndSuffixTogether) {
    EXPECT_EQ(get("192.168.77.2")->requestHead(),
              "GET /x HTTP/1.1\r\nHost: 192.168.77.2:80\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    auto upload = PrinterLanHTTP::make("192.168.77.2", 18910, "POST", "/gcode_upload", {{"X-Token", "t"}}, "--b\r\n",
                                       "\r\n--b--\r\n", std::filesystem::path("/tmp/a.gcode"), 536870912, 7, 720, {});
    // The announced length is 5 bytes of prefix, 536870912 of file and 9 of suffix, 536870926 in
    // all. The offset of 7 is not subtracted, so the size given to make() is the number of file
    // bytes to announce. Extra headers follow the fixed ones.
    EXPECT_EQ(upload->requestHead(),
              "POST /gcode_upload HTTP/1.1\r\nHost: 192.168.77.2:18910\r\nConnection: close\r\n"
              "Content-Length: 536870926\r\nX-Token: t\r\n\r\n");
}

TEST(PrinterLanHTTP, CancelBeforeRunStopsItWithoutConnecting) {
    ManualLoop loop;
    // Nothing is meant to listen here: a connection attempt would wait for the time-out, which
    // cannot pass while the wait below holds the clock.
    auto exchange = get("127.0.0.1");
    // Nothing is running yet, so the exchange has to remember the cancel until run() is called.
    exchange->cancel();
    Ending ending;
    runInto(exchange, ending);
    ASSERT_TRUE(test::waitForReal(loop, [&] { return ending.done; }));
    // An empty optional never equals a Kind, so a reply or an exception of another type fails this
    // check too.
    EXPECT_EQ(ending.error, Kind::stopped);

    // A second run, and a cancel after the end, change nothing.
    Ending again;
    // A fresh Ending shows that the second run reports its own end, again as stopped.
    runInto(exchange, again);
    ASSERT_TRUE(test::waitForReal(loop, [&] { return again.done; }));
    EXPECT_EQ(again.error, Kind::stopped);
    exchange->cancel();
    // Lets anything the late cancel may have queued run while the exchange and both Endings still
    // exist.
    loop.runUntilIdle();
}

TEST(PrinterLanHTTP, ConnectionThatFailsEndsAsNetwork) {
    ManualLoop loop;
    // Not an address: the connection fails as it starts (the time-out cannot pass meanwhile).
    auto exchange = get("printer.local");
    Ending ending;
    // make() accepted the host name, so the failure has to be reported through run().
    runInto(exchange, ending);
    ASSERT_TRUE(test::waitForReal(loop, [&] { return ending.done; }));
    EXPECT_EQ(ending.error, Kind::network);
}

}  // namespace
}  // namespace quillstar
