/*
 * Pins down the wire rules of an upload part as tables of input and expected result, without a
 * socket. One side builds request heads and must refuse values that would break them; the other
 * decodes chunked bodies, reads answers that arrive in pieces and judges whether an answer accepts
 * the part. PrinterLanCC2PartResponse is the one with state: bytes go in through `add` until it
 * completes or fails, and later calls change nothing. Many cases come in pairs around a limit,
 * such as 32768 and 32769 bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Printer/PrinterLanCC2Wire.h"
#include "Quillstar/Printer/PrinterLanTypes.h"

namespace quillstar {
namespace {

using State = PrinterLanChunked::State;
using Step = PrinterLanCC2PartResponse::Step;

// Gives failure messages a word instead of a number. The switch has no default, so compilers that
// check enum switches can point out a new enumerator; the "?" covers a value outside the enum.
const char* name(State state) {
    switch (state) {
        case State::incomplete:
            return "incomplete";
        case State::complete:
            return "complete";
        case State::error:
            return "error";
    }
    return "?";
}

const char* name(Step step) {
    switch (step) {
        case Step::needMore:
            return "needMore";
        case Step::complete:
            return "complete";
        case Step::failed:
            return "failed";
    }
    return "?";
}

std::string repeated(std::size_t count, char c = 'x') { return std::string(count, c); }

// One chunk of `length` bytes, its size line in lower-case hex.
std::string chunk(std::size_t length, char c = 'd') {
    char size[32];
    // `%zx` writes the size in hex, as chunked coding wants it: 1048576 becomes "100000". 32
    // characters leave ample room for the 16 digits of a 64-bit size.
    std::snprintf(size, sizeof size, "%zx", length);
    return std::string(size) + "\r\n" + repeated(length, c) + "\r\n";
}

// The defaults describe a valid part, the single byte of a one-byte file. A test therefore changes
// just the argument it is about, and a refusal can only come from that one. Nullopt means the head
// was built.
std::optional<PrinterLanError::Kind> headRefusal(const PrinterLanHeaders& headers,
                                                 const std::string& host = "192.168.77.2", std::int64_t offset = 0,
                                                 std::int64_t length = 1, std::int64_t size = 1) {
    try {
        printerLanCC2PartHead(host, offset, length, size, headers);
        return std::nullopt;
    } catch (const PrinterLanError& error) {
        return error.kind();
    }
}

TEST(PrinterLanCC2Wire, AcceptsOnlyStatus200WithErrorCodeZero) {
    struct Case {
        int status;
        std::string body;
        bool accepted;
    };
    // Zero counts by value, so 0.0 and -0 pass, but it has to be a number: false, "0", null and
    // [0] do not. The key must sit at the top level of an object that is the whole body.
    // 2147483648 is one above the largest 32-bit int and 1e400 is beyond a double, so neither may
    // wrap or collapse into an accepted value.
    const Case cases[] = {
        {200, R"({"error_code":0})", true},
        {200, R"({"error_code":0.0})", true},
        {200, R"( {"data":{"path":"a.gcode"},"error_code":0} )", true},
        {200, R"({"error_code":-0})", true},
        {200, R"({"error_code":false})", false},
        {200, R"({"error_code":true})", false},
        {200, R"({"error_code":"0"})", false},
        {200, R"({"error_code":1})", false},
        {200, R"({"error_code":-1})", false},
        {200, R"({"error_code":0.5})", false},
        {200, R"({"error_code":2147483648})", false},
        {200, R"({"error_code":1e400})", false},
        {200, R"({"error_code":null})", false},
        {200, R"({"error_code":[0]})", false},
        {200, R"({"data":{"error_code":0}})", false},
        {200, R"({})", false},
        {200, R"([])", false},
        {200, R"([{"error_code":0}])", false},
        {200, "0", false},
        {200, "", false},
        {200, R"({"error_code":0)", false},
        {200, R"({"error_code":0} trailing)", false},
        {201, R"({"error_code":0})", false},
        {500, R"({"error_code":0})", false},
    };
    // The message prints status and body, because these cases have no label.
    for (const auto& c : cases) EXPECT_EQ(isAcceptedCC2Part(c.status, c.body), c.accepted) << c.status << " " << c.body;
}

// Chunked input has three results: complete, still open, or broken for good. The distinction
// matters for a stream, where `incomplete` means wait for more bytes and `error` means that
// waiting is useless.
TEST(PrinterLanCC2Wire, StrictChunkedDecoding) {
    struct Case {
        std::string label;
        std::string input;
        State state;
        std::string body = "";
    };
    // 2 + 62 gives a size line of exactly 64 bytes without its line end, the longest one accepted.
    // The error case adds a single "x" to it.
    const std::string sizeLine64 = "5;" + repeated(62);
    // 2 + 32766 gives 32768 trailer bytes. The colon is needed, as a trailer line without one is
    // an error of its own.
    const std::string trailer32768 = "A:" + repeated(32766);
    // The groups are complete, incomplete, malformed and over a limit. An overlong size line is an
    // error once it has ended, but stays incomplete before that. "100001" is 1048577 in hex and
    // fails on the announcement alone, with no data behind it. Sixteen zeros after a 1 are 2 to
    // the power of 64, which no longer fits 64 bits.
    const std::vector<Case> cases = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", State::complete, "hello"},
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", State::complete, "abcde"},
        {"empty body", "0\r\n\r\n", State::complete},
        {"hex digits either case", "a\r\n0123456789\r\nA\r\n9876543210\r\n0\r\n\r\n", State::complete,
         "01234567899876543210"},
        {"extension after ;", "5;name=value\r\nhello\r\n0;x\r\n\r\n", State::complete, "hello"},
        {"trailer field", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", State::complete, "hello"},
        {"two trailer fields", "0\r\nA: 1\r\nB:\r\n\r\n", State::complete},
        {"size line of 64 bytes", sizeLine64 + "\r\nhello\r\n0\r\n\r\n", State::complete, "hello"},

        {"nothing yet", "", State::incomplete},
        {"size line unfinished", "5", State::incomplete},
        {"long size line unfinished", "5;" + repeated(100), State::incomplete},
        {"data unfinished", "5\r\nhel", State::incomplete},
        {"data without its line end", "5\r\nhello", State::incomplete},
        {"half a line end after data", "5\r\nhello\r", State::incomplete},
        {"no last chunk", "5\r\nhello\r\n", State::incomplete},
        {"last chunk without empty line", "5\r\nhello\r\n0\r\n", State::incomplete},
        {"half the empty line", "0\r\n\r", State::incomplete},
        {"trailer unfinished", "0\r\nA: 1\r\n", State::incomplete},

        {"size line of 65 bytes", sizeLine64 + "x\r\nhello\r\n0\r\n\r\n", State::error},
        {"size line not ASCII", "5;\xC3\xA9\r\nhello\r\n0\r\n\r\n", State::error},
        {"empty size", "\r\nhello\r\n0\r\n\r\n", State::error},
        {"only an extension", ";x\r\n", State::error},
        {"not hex", "g\r\n", State::error},
        {"space before size", " 5\r\nhello\r\n0\r\n\r\n", State::error},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n", State::error},
        {"size over 64 bits", "10000000000000000\r\n", State::error},
        {"data not followed by line end", "5\r\nhelloXY0\r\n\r\n", State::error},
        {"bytes after the empty line", "5\r\nhello\r\n0\r\n\r\nX", State::error},
        {"second empty line", "0\r\n\r\n\r\n", State::error},
        {"trailer without colon", "0\r\nNoColon\r\n\r\n", State::error},
        {"second trailer without colon", "0\r\nA: 1\r\nB\r\n\r\n", State::error},
        {"bytes after trailers", "0\r\nA: 1\r\n\r\nX", State::error},
        {"trailer not UTF-8", "0\r\nA: \xFF\r\n\r\n", State::error},

        {"body of exactly 1 MiB", chunk(1048576) + "0\r\n\r\n", State::complete, repeated(1048576, 'd')},
        {"1 MiB and one byte over two chunks", chunk(1048576) + chunk(1) + "0\r\n\r\n", State::error},
        {"announced size over 1 MiB", "100001\r\n", State::error},
        {"largest size", "7fffffffffffffff\r\n", State::error},
        {"trailers of 32,768 bytes", "0\r\n" + trailer32768 + "\r\n\r\n", State::complete},
        {"trailers of 32,769 bytes", "0\r\n" + trailer32768 + "x\r\n\r\n", State::error},
        {"32,768 unended trailer bytes", "0\r\n" + trailer32768, State::incomplete},
        {"32,769 unended trailer bytes", "0\r\n" + trailer32768 + "x", State::error},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeChunkedStrict(c.input);
        EXPECT_EQ(decoded.state, c.state) << c.label << ": got " << name(decoded.state);
        // The body is compared only when both states are complete, so a wrong state is reported
        // once and not a second time as a wrong body.
        if (c.state == State::complete && decoded.state == State::complete) {
            // Prints the size instead of the content, since a body here can be a whole mebibyte.
            EXPECT_TRUE(decoded.body == c.body) << c.label << ": body of " << decoded.body.size() << " bytes";
        }
    }
}

// The expected text is spelled out in full, because the order of the lines and the case of the
// names are part of what is checked: "x-file-name" stays in lower case and comes last, as given.
TEST(PrinterLanCC2Wire, PartHeadIsTheFixedLinesThenThePageHeaders) {
    const PrinterLanHeaders headers = {{"Content-Type", "application/octet-stream"},
                                       {"X-File-MD5", "0123456789abcdef0123456789abcdef"},
                                       {"x-file-name", "模型 1.gcode"}};
    EXPECT_EQ(printerLanCC2PartHead("192.168.77.2", 0, 1048576, 3000000, headers),
              "PUT /upload HTTP/1.1\r\n"
              "Host: 192.168.77.2\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 1048576\r\n"
              "Content-Range: bytes 0-1048575/3000000\r\n"
              "Content-Type: application/octet-stream\r\n"
              "X-File-MD5: 0123456789abcdef0123456789abcdef\r\n"
              "x-file-name: 模型 1.gcode\r\n"
              "\r\n");

    struct Range {
        std::int64_t offset, length, size;
        std::string lines;
    };
    // The ranges cover a one-byte file, a file of exactly one part, a single byte left over and a
    // shorter third part. For the last, 3000000 - 2 * 1048576 leaves 902848 bytes, which end at
    // 2097152 + 902848 - 1 = 2999999.
    const Range ranges[] = {
        {0, 1, 1, "Content-Length: 1\r\nContent-Range: bytes 0-0/1\r\n"},
        {0, 1048576, 1048576, "Content-Length: 1048576\r\nContent-Range: bytes 0-1048575/1048576\r\n"},
        {1048576, 1, 1048577, "Content-Length: 1\r\nContent-Range: bytes 1048576-1048576/1048577\r\n"},
        {2097152, 902848, 3000000, "Content-Length: 902848\r\nContent-Range: bytes 2097152-2999999/3000000\r\n"},
    };
    for (const auto& r : ranges) {
        EXPECT_EQ(printerLanCC2PartHead("10.0.0.7", r.offset, r.length, r.size, {}),
                  "PUT /upload HTTP/1.1\r\nHost: 10.0.0.7\r\nConnection: keep-alive\r\n" + r.lines + "\r\n");
    }
}

TEST(PrinterLanCC2Wire, PartHeadRefusesHeadersItMustNotSend) {
    // 64 letters are the longest name accepted; the refused list adds one more "N" to the same
    // string.
    const std::string name64 = repeated(64, 'N');
    // An empty value, text outside ASCII and spaces at the ends or doubled inside a value are all
    // fine. Equal values are no conflict either, as long as the names differ.
    const std::vector<PrinterLanHeaders> accepted = {
        {{name64, "v"}},
        {{"X-a-1", ""}},
        {{"X-A", "1"}, {"X-B", "1"}},
        {{"X-Text", "中文，全角"}},
        {{"X-Spaced", " a  b "}},
    };
    for (const auto& headers : accepted) EXPECT_EQ(headRefusal(headers), std::nullopt) << headers.front().first;

    // Names are compared without regard to case, and a repeat is refused even when its value is
    // the same. Names that the head writes itself, or that would change how the request is framed,
    // are refused in mixed spellings. Values may hold no control characters, no U+202E and no
    // invalid UTF-8. The NUL case passes its length of 10, because a plain literal would end at
    // the NUL.
    const std::vector<PrinterLanHeaders> refused = {
        {{"X-Token", "1"}, {"x-token", "2"}},
        {{"X-A", "1"}, {"X-A", "1"}},
        {{"HOST", "h"}},
        {{"Connection", "close"}},
        {{"content-length", "1"}},
        {{"Content-Range", "bytes 0-0/1"}},
        {{"CONTENT-RANGE", "bytes 0-0/1"}},
        {{"Transfer-Encoding", "chunked"}},
        {{"Content-Encoding", "gzip"}},
        {{"content-ENCODING", "gzip"}},
        {{"Proxy-Authorization", "Basic eA=="}},
        {{"proxy-connection", "keep-alive"}},
        {{"eXpect", "100-continue"}},
        {{"", "v"}},
        {{name64 + "N", "v"}},
        {{"X Name", "v"}},
        {{"X_Name", "v"}},
        {{"X-Name:", "v"}},
        {{"X-Näme", "v"}},
        {{"X-A", "line\nX-Injected: 1"}},
        {{"X-A", "line\r"}},
        {{"X-A", "tab\tinside"}},
        {{"X-A", std::string("nul\0inside", 10)}},
        {{"X-A", "del\x7F"}},
        {{"X-A", "bidi\u202Eoverride"}},
        {{"X-A", "not UTF-8 \xFF"}},
    };
    for (const auto& headers : refused) {
        // The message shows the last header of the list, which in the duplicate cases is the one
        // that repeats.
        EXPECT_EQ(headRefusal(headers), PrinterLanError::Kind::invalid)
            << headers.back().first << ": " << headers.back().second;
    }
}

TEST(PrinterLanCC2Wire, PartHeadRefusesAHostOrRangeThatWouldBreakIt) {
    struct Case {
        std::string host;
        std::int64_t offset, length, size;
    };
    // The host goes into the head as text, so a line break in it would start a header of its own.
    // The last range starts inside the file but ends at 1048576 + 1048576 = 2097152, far beyond
    // 1048577.
    const Case cases[] = {
        {"", 0, 1, 1},
        {"192.168.77.2\r\nX-Injected: 1", 0, 1, 1},
        {"192.168.77.2 ", 0, 1, 1},
        {"192.168.77.2", -1, 1, 1},
        {"192.168.77.2", 0, 0, 1},
        {"192.168.77.2", 0, 2, 1},
        {"192.168.77.2", 1048576, 1048576, 1048577},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headRefusal({}, c.host, c.offset, c.length, c.size), PrinterLanError::Kind::invalid)
            << c.host << " " << c.offset << "+" << c.length << "/" << c.size;
    }
}

TEST(PrinterLanCC2Wire, PartHeadMayHaveAtMost32768Bytes) {
    // Building the head without page headers measures the fixed part, including its final blank
    // line, so the limit is tested without a hard-coded length.
    const std::string fixed = printerLanCC2PartHead("192.168.77.2", 0, 1, 1, {});
    // The page header line adds "\r\n" before it: name, ": ", value.
    const std::size_t room = 32768 - fixed.size() - std::string("\r\nX-Pad: ").size();
    // `room` is what remains for the value after the fixed part and the rest of the added line, so
    // this head lands on the limit exactly.
    const std::string atLimit = printerLanCC2PartHead("192.168.77.2", 0, 1, 1, {{"X-Pad", repeated(room)}});
    EXPECT_EQ(atLimit.size(), 32768u);
    // One more byte makes 32769. The defaults of `headRefusal` are the same host and range as used
    // for `fixed`, otherwise the sum would not hold.
    EXPECT_EQ(headRefusal({{"X-Pad", repeated(room + 1)}}), PrinterLanError::Kind::invalid);
    // Many small headers count the same as one large one.
    PrinterLanHeaders many;
    // Each line takes at least 23 bytes, name, ": ", ten digits and the line end, so 2000 of them
    // exceed 46000. The running number keeps the names distinct, so a duplicate can't be the
    // reason for the refusal.
    for (int i = 0; i < 2000; ++i) many.push_back({"X-Field-" + std::to_string(i), "0123456789"});
    EXPECT_EQ(headRefusal(many), PrinterLanError::Kind::invalid);
}

TEST(PrinterLanCC2Wire, PartResponseFramingAndConnectionReuse) {
    // One call of `add`: the bytes received, whether the stream ended with them and whether
    // receiving failed.
    struct Receive {
        std::string content;
        bool ended = false;
        bool error = false;
    };
    // `status` is expected on failures too when the status line could be read. `peerClosed` tells
    // whether the connection is finished for further parts, through the end of the stream, an
    // error or what the head says.
    struct Case {
        std::string label;
        std::vector<Receive> receives;  // every one but the last needs more
        Step step;
        std::optional<int> status = std::nullopt;
        std::string body = "";
        bool peerClosed = false;
    };
    // 16 bytes long: the length in `okHead` and the chunk size "10", which is 16 in hex, both
    // depend on that.
    const std::string accepted = R"({"error_code":0})";
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A head that never reaches its blank line. The cases pad it to 32768 or 32769 bytes in total,
    // so its own length is subtracted there.
    const std::string unendedHead = "HTTP/1.1 200 OK\r\nX: ";
    // A body is framed by a length, by chunks or, with neither, by the end of the stream; a length
    // together with chunks fails. A body framed by the end needs that end to complete, and one
    // over 1 MiB fails when it comes. More than 2 MiB in one receive fails at once, without even a
    // status. "Connection: Close" and plain HTTP/1.0 finish the connection although the answer
    // itself is complete.
    const std::vector<Case> cases = {
        {"length-framed in one piece", {{okHead + accepted}}, Step::complete, 200, accepted},
        {"split anywhere",
         {{"HTTP/1.1 20"}, {"0 OK\r\nContent-Len"}, {"gth: 16\r\n\r"}, {"\n{\"error_"}, {"code\":0}"}},
         Step::complete, 200, accepted},
        {"length 0", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, Step::complete, 200},
        {"refusal with a body", {{"HTTP/1.1 500 Internal\r\nContent-Length: 10\r\n\r\n0123456789"}}, Step::complete,
         500, "0123456789"},
        {"refusal status, body to come", {{"HTTP/1.1 500 Internal\r\nContent-Length: 10\r\n\r\n"}}, Step::needMore,
         500},
        {"refusal status, then closed", {{"HTTP/1.1 500 Internal\r\nContent-Length: 10\r\n\r\n"}, {"", true}},
         Step::failed, 500, "", true},
        {"more bytes than the length", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab"}}, Step::failed,
         200},
        {"length with a sign", {{"HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx"}}, Step::failed, 200},
        {"length not decimal", {{"HTTP/1.1 200 OK\r\nContent-Length: 0x1\r\n\r\nx"}}, Step::failed, 200},
        {"length over 1 MiB", {{"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}}, Step::failed, 200},
        {"length beyond 64 bits", {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"}}, Step::failed,
         200},
        {"stream ends early", {{okHead + "{\"error"}, {"", true}}, Step::failed, 200, "", true},
        {"receive error", {{okHead + "{\"error"}, {"", false, true}}, Step::failed, 200, "", true},
        {"chunked with a trailer", {{chunkedHead + "10\r\n" + accepted + "\r\n0\r\nX-Sum: 1\r\n\r\n"}},
         Step::complete, 200, accepted},
        {"chunked in upper case", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n"}},
         Step::complete, 200},
        {"chunked not yet ended", {{chunkedHead + "10\r\n" + accepted + "\r\n"}}, Step::needMore, 200},
        {"chunked and a length", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"}},
         Step::failed, 200},
        {"another transfer coding", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"}},
         Step::failed, 200},
        {"chunked with bytes after the end", {{chunkedHead + "0\r\n\r\nX"}}, Step::failed, 200},
        {"trailer without colon", {{chunkedHead + "0\r\nNoColon\r\n\r\n"}}, Step::failed, 200},
        {"framed by the end of the stream", {{"HTTP/1.1 200 OK\r\n\r\n" + accepted}, {"", true}}, Step::complete, 200,
         accepted, true},
        {"end-framed, stream still open", {{"HTTP/1.1 200 OK\r\n\r\n" + accepted}}, Step::needMore, 200},
        {"end-framed body over 1 MiB", {{"HTTP/1.1 200 OK\r\n\r\n" + repeated(1048577)}, {"", true}}, Step::failed,
         200, "", true},
        {"over 2 MiB buffered", {{"HTTP/1.1 200 OK\r\n\r\n" + repeated(2097152)}}, Step::failed},
        {"connection close", {{"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n"}}, Step::complete,
         200, "", true},
        {"HTTP/1.0 without keep-alive", {{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}}, Step::complete, 200, "",
         true},
        {"HTTP/1.0 with keep-alive", {{"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"}},
         Step::complete, 200},
        {"HTTP/1.1 keep-alive by default", {{"HTTP/1.1 200 OK\r\nConnection: upgrade\r\nContent-Length: 0\r\n\r\n"}},
         Step::complete, 200},
        {"HTTP/1.2", {{"HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"}}, Step::failed},
        {"HTTP/2", {{"HTTP/2 200\r\nContent-Length: 0\r\n\r\n"}}, Step::failed},
        // The status line stands on its own: a refusal stays one when a later line is broken.
        {"repeated header", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n"}}, Step::failed,
         200},
        {"refusal with a line without colon", {{"HTTP/1.1 500 Internal\r\nBroken\r\n\r\n"}}, Step::failed, 500},
        {"refusal head that is not UTF-8", {{"HTTP/1.1 500 Internal\r\nX: \xff\r\n\r\n"}}, Step::failed},
        {"head not ended in 32,768 bytes", {{unendedHead + repeated(32768 - unendedHead.size())}}, Step::needMore},
        {"head not ended in 32,769 bytes", {{unendedHead + repeated(32769 - unendedHead.size())}}, Step::failed},
        {"closed before the head", {{"HTTP/1.1 200 OK\r\n"}, {"", true}}, Step::failed, std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, because a settled one would ignore the next case's bytes.
        PrinterLanCC2PartResponse response;
        Step step = Step::needMore;
        for (std::size_t i = 0; i < c.receives.size(); ++i) {
            const auto& r = c.receives[i];
            step = response.add(r.content, r.ended, r.error);
            // All receives before the last must leave the answer open. The assertion stops the
            // test here, as an answer that settled early would ignore the rest and make the checks
            // below meaningless.
            if (i + 1 < c.receives.size()) {
                ASSERT_EQ(step, Step::needMore) << c.label << ", receive " << i;
            }
        }
        EXPECT_EQ(step, c.step) << c.label << ": got " << name(step);
        // Checked for failures as well: a 500 with a broken line after it still has to be reported
        // as a 500.
        EXPECT_EQ(response.status(), c.status) << c.label;
        EXPECT_EQ(response.peerClosed(), c.peerClosed) << c.label;
        // The body is compared only for a completed answer; the failing cases make no statement
        // about it.
        if (c.step == Step::complete) {
            EXPECT_TRUE(response.body() == c.body) << c.label;
        }
    }
}

TEST(PrinterLanCC2Wire, PartResponseTakesNothingAfterItIsSettled) {
    PrinterLanCC2PartResponse complete;
    ASSERT_EQ(complete.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false), Step::complete);
    // The second answer would be a refusal at the end of the stream. Step, status, body and even
    // `peerClosed` must stay as the first answer left them.
    EXPECT_EQ(complete.add("HTTP/1.1 500 No\r\n\r\n", true, false), Step::complete);
    EXPECT_EQ(complete.status(), 200);
    EXPECT_EQ(complete.body(), "ok");
    EXPECT_FALSE(complete.peerClosed());

    PrinterLanCC2PartResponse failed;
    // An unknown version fails before a status is taken, although the line does contain 200. The
    // well-formed answer that follows can neither revive the object nor fill in its status.
    ASSERT_EQ(failed.add("HTTP/9 200 OK\r\n\r\n", false, false), Step::failed);
    EXPECT_EQ(failed.add("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false), Step::failed);
    EXPECT_EQ(failed.status(), std::nullopt);
}

}  // namespace
}  // namespace quillstar
