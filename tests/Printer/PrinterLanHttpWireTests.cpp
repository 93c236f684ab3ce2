/*
 * Checks the bytes exchanged with a printer without opening a connection: request heads, response
 * heads, body framing, chunked decoding and integers. Most tests are tables of strings handed
 * straight to the functions under test. Request cases start from an acceptable default, are
 * changed by with() and go through headOf(), which turns a refusal into nullopt. Parsed response
 * heads are flattened into Parsed so that one comparison covers the whole result. The response
 * reader keeps state between calls, so each body case gets a new reader and feeds it the receives
 * in order. Limits are mostly tested in pairs, the last accepted value and the first refused one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Quillstar/Printer/PrinterLanHttpWire.h"
#include "Quillstar/Printer/PrinterLanTypes.h"

namespace quillstar {
namespace {

using namespace std::string_literals;
using Step = PrinterLanResponseReader::Step;

// The expected heads below spell this address out, so a change here has to be made in those
// strings as well.
constexpr const char* kPrinter = "192.168.77.2";

// The defaults give a head that is accepted, so a case that changes one field is refused because
// of that field.
struct Request {
    std::string host = kPrinter;
    int port = 80;
    std::string method = "GET";
    std::string path = "/x";
    PrinterLanHeaders headers;
    std::int64_t contentLength = 0;
};

// The head, or nothing when it was refused as invalid.
std::optional<std::string> headOf(const Request& r) {
    try {
        return printerLanRequestHead(r.host, r.port, r.method, r.path, r.headers, r.contentLength);
    } catch (const PrinterLanError& error) {
        // A refusal of another kind is reported here, because the caller sees only nullopt and
        // could not tell the difference.
        EXPECT_EQ(error.kind(), PrinterLanError::Kind::invalid);
        return std::nullopt;
    }
}

// Each call changes a new default Request, so no change leaks from one table entry to the next,
// and an entry can be written as a single expression.
Request with(const std::function<void(Request&)>& change) {
    Request request;
    change(request);
    return request;
}

// Names run from X-0 to X-(count - 1), so all are different and a count of 33 breaks nothing but
// the limit on the number of headers.
PrinterLanHeaders numberedHeaders(int count) {
    PrinterLanHeaders headers;
    for (int i = 0; i < count; ++i) headers.emplace_back("X-" + std::to_string(i), "v");
    return headers;
}

// Page headers that make the whole GET head exactly `size` bytes.
PrinterLanHeaders headersForHeadOf(std::size_t size) {
    // Three values have the greatest length allowed for one value, 8,192 bytes; the fourth starts
    // empty and takes up whatever remains.
    PrinterLanHeaders headers = {{"X-1", std::string(8192, 'a')}, {"X-2", std::string(8192, 'b')},
                                 {"X-3", std::string(8192, 'c')}, {"X-4", ""}};
    // Measures the head with the fourth value still empty: 80 bytes of fixed lines, three headers
    // of 8,199 bytes and 7 bytes for the empty X-4, 24,684 in all. This head must itself be
    // accepted, since the optional is used unchecked.
    auto without = headOf(with([&](Request& r) { r.headers = headers; }))->size();
    // For 32,768 the filler is 8,084 bytes and for 32,769 it is 8,085, both under the limit for
    // one value, so only the total decides. The subtraction is unsigned: a size below 24,684 would
    // wrap round to a huge count.
    headers.back().second.assign(size - without, 'd');
    return headers;
}

TEST(PrinterLanHttpWire, RequestHeadsRefusedBeforeAnythingIsSent) {
    // The slash counts towards the length: 1 + 8,192 is one byte more than the longest path
    // accepted in the next test.
    const std::string slash8193 = "/" + std::string(8192, 'p');
    // Where a limit is tested, the entry lies one past it: 33 headers, a name of 65 characters, a
    // value of 8,193 bytes. The refused name after good ones shows that checking does not stop at
    // the first header. The value with NUL needs the s suffix, because a plain literal would end
    // at the NUL and leave an acceptable value.
    const std::pair<const char*, Request> cases[] = {
        {"port 8080", with([](Request& r) { r.port = 8080; })},
        {"port 443", with([](Request& r) { r.port = 443; })},
        {"port 18911", with([](Request& r) { r.port = 18911; })},
        {"method in lower case", with([](Request& r) { r.method = "get"; })},
        {"method DELETE", with([](Request& r) { r.method = "DELETE"; })},
        {"method empty", with([](Request& r) { r.method = ""; })},
        {"path without slash", with([](Request& r) { r.path = "x"; })},
        {"path empty", with([](Request& r) { r.path = ""; })},
        {"path of 8,193 bytes", with([&](Request& r) { r.path = slash8193; })},
        {"path with a space", with([](Request& r) { r.path = "/a b"; })},
        {"path with a tab", with([](Request& r) { r.path = "/a\tb"; })},
        {"path with a line break", with([](Request& r) { r.path = "/a\r\nX: y"; })},
        {"path not ASCII", with([](Request& r) { r.path = "/caf\xc3\xa9"; })},
        {"33 headers", with([](Request& r) { r.headers = numberedHeaders(33); })},
        {"HOST", with([](Request& r) { r.headers = {{"HOST", "evil"}}; })},
        {"connection", with([](Request& r) { r.headers = {{"connection", "keep-alive"}}; })},
        {"Content-Length", with([](Request& r) { r.headers = {{"Content-Length", "1"}}; })},
        {"Transfer-Encoding", with([](Request& r) { r.headers = {{"Transfer-Encoding", "chunked"}}; })},
        {"proxy-authorization", with([](Request& r) { r.headers = {{"Proxy-Authorization", "Basic x"}}; })},
        {"proxy-connection", with([](Request& r) { r.headers = {{"PROXY-CONNECTION", "close"}}; })},
        {"eXpect", with([](Request& r) { r.headers = {{"eXpect", "100-continue"}}; })},
        {"refused name after good ones", with([](Request& r) { r.headers = {{"A", "1"}, {"B", "2"}, {"Host", "x"}}; })},
        {"name with underscore", with([](Request& r) { r.headers = {{"X_Token", "1"}}; })},
        {"name with space", with([](Request& r) { r.headers = {{"X Token", "1"}}; })},
        {"name with colon", with([](Request& r) { r.headers = {{"X:", "1"}}; })},
        {"name not ASCII", with([](Request& r) { r.headers = {{"X-\xc3\xa9", "1"}}; })},
        {"empty name", with([](Request& r) { r.headers = {{"", "1"}}; })},
        {"name of 65 characters", with([](Request& r) { r.headers = {{std::string(65, 'n'), "1"}}; })},
        {"value with line feed", with([](Request& r) { r.headers = {{"X-A", "a\nX-B: b"}}; })},
        {"value with carriage return", with([](Request& r) { r.headers = {{"X-A", "a\rb"}}; })},
        {"value with NUL", with([](Request& r) { r.headers = {{"X-A", "a\0b"s}}; })},
        {"value with DEL", with([](Request& r) { r.headers = {{"X-A", "a\x7f"}}; })},
        {"value with zero-width joiner", with([](Request& r) { r.headers = {{"X-A", "a\xe2\x80\x8d"}}; })},
        {"value with U+0085", with([](Request& r) { r.headers = {{"X-A", "a\xc2\x85"}}; })},
        {"value not UTF-8", with([](Request& r) { r.headers = {{"X-A", "a\xff"}}; })},
        {"value of 8,193 bytes", with([](Request& r) { r.headers = {{"X-A", std::string(8193, 'v')}}; })},
        {"head of 32,769 bytes", with([](Request& r) { r.headers = headersForHeadOf(32769); })},
        {"host that would add a line", with([](Request& r) { r.host = "192.168.77.2\r\nX-A: b"; })},
    };
    // headOf() also checks the kind of each refusal, so a match here means refused as invalid.
    for (const auto& [label, request] : cases) EXPECT_EQ(headOf(request), std::nullopt) << label;
}

TEST(PrinterLanHttpWire, RequestHeadsWrittenByteForByte) {
    // The slash and 8,191 letters make exactly 8,192 bytes, the longest path accepted.
    const std::string path8192 = "/" + std::string(8191, 'p');
    const std::string name64(64, 'N');
    const std::string value8192(8192, 'v');
    // The order is fixed: request line, Host, Connection, Content-Length, then the caller's
    // headers in the order given. Those are copied as they are: spaces around a value stay, an
    // empty value still leaves the space after the colon, UTF-8 bytes pass through, and names that
    // differ only in case, such as A and a, are both written.
    const std::pair<Request, std::string> cases[] = {
        {{}, "GET /x HTTP/1.1\r\nHost: 192.168.77.2:80\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {with([](Request& r) {
             r.port = 18910;
             r.method = "PUT";
             r.path = "/upload/a.pwmb?over=1";
             r.contentLength = 3145900;
             r.headers = {{"Content-Type", "multipart/form-data; boundary=--q"},
                          {"x-token", "  spaced  "},
                          {"X-Empty", ""},
                          {"X-Name", "\xe6\x89\x93\xe5\x8d\xb0.pwmb"}};
         }),
         "PUT /upload/a.pwmb?over=1 HTTP/1.1\r\nHost: 192.168.77.2:18910\r\nConnection: close\r\n"
         "Content-Length: 3145900\r\nContent-Type: multipart/form-data; boundary=--q\r\nx-token:   spaced  \r\n"
         "X-Empty: \r\nX-Name: \xe6\x89\x93\xe5\x8d\xb0.pwmb\r\n\r\n"},
        {with([](Request& r) { r.method = "POST"; r.contentLength = 5; r.headers = {{"A", "1"}, {"a", "2"}}; }),
         "POST /x HTTP/1.1\r\nHost: 192.168.77.2:80\r\nConnection: close\r\nContent-Length: 5\r\nA: 1\r\na: 2\r\n\r\n"},
        {with([&](Request& r) { r.path = path8192; }),
         "GET " + path8192 + " HTTP/1.1\r\nHost: 192.168.77.2:80\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {with([&](Request& r) { r.headers = {{name64, value8192}}; }),
         "GET /x HTTP/1.1\r\nHost: 192.168.77.2:80\r\nConnection: close\r\nContent-Length: 0\r\n" + name64 + ": " +
             value8192 + "\r\n\r\n"},
    };
    // Only the path's size is printed, as one of the paths is 8,192 bytes long.
    for (const auto& [request, head] : cases)
        EXPECT_EQ(headOf(request), head) << request.method << ' ' << request.path.size();

    auto thirtyTwo = headOf(with([](Request& r) { r.headers = numberedHeaders(32); }));
    ASSERT_TRUE(thirtyTwo);
    // Ending with X-30 and X-31 shows that the last of the 32 headers was written and that the
    // order was kept.
    EXPECT_TRUE(thirtyTwo->ends_with("\r\nX-30: v\r\nX-31: v\r\n\r\n"));
    auto largest = headOf(with([](Request& r) { r.headers = headersForHeadOf(32768); }));
    ASSERT_TRUE(largest);
    // The limit covers the whole head, including the empty line that closes it.
    EXPECT_EQ(largest->size(), 32768u);
}

// What parsePrinterLanResponseHead gives, as one comparable value.
struct Parsed {
    // Set only when there is no head to show. The other fields then keep their defaults, so two
    // results with the same scan compare equal.
    std::optional<PrinterLanScan> scan;
    std::string version;
    int status = 0;
    // Keyed by the lower-cased name. A map is sorted, so the order of the header lines in the
    // response plays no part in the comparison.
    std::map<std::string, std::string> headers;
    // Bytes taken by the head including its empty line, and so the place where the body starts.
    std::size_t length = 0;
    bool operator==(const Parsed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the same namespace as Parsed. Without it a mismatch would be printed as raw bytes.
void PrintTo(const Parsed& p, std::ostream* out) {
    if (p.scan) {
        *out << (*p.scan == PrinterLanScan::incomplete ? "incomplete" : "malformed");
        return;
    }
    *out << p.version << ' ' << p.status << " length " << p.length;
    for (const auto& [name, value] : p.headers) *out << " [" << name << "]=[" << value << ']';
}

Parsed parsed(std::string_view buffer, bool exactVersion = false) {
    auto result = parsePrinterLanResponseHead(buffer, exactVersion);
    // The parser returns either a scan result or a head. A scan result fills only the first field;
    // otherwise std::get takes the head, and would throw if the variant ever held something else.
    if (auto* scan = std::get_if<PrinterLanScan>(&result)) return {*scan};
    auto& head = std::get<PrinterLanResponseHead>(result);
    return {std::nullopt, head.version, head.status, head.headers, head.length};
}

// Incomplete means that further bytes may still finish the head; malformed is final.
const Parsed kIncomplete{PrinterLanScan::incomplete};
const Parsed kMalformed{PrinterLanScan::malformed};

// A parsed head; its length is the whole buffer unless given.
Parsed head(std::string version, int status, std::map<std::string, std::string> headers, std::size_t length = 0) {
    // A length of 0 marks it as not given. ResponseHeadRules replaces it with the size of the
    // buffer before comparing.
    return {std::nullopt, std::move(version), status, std::move(headers), length};
}

TEST(PrinterLanHttpWire, ResponseHeadRules) {
    struct Case {
        std::string buffer;
        bool exactVersion;
        Parsed expected;
    };
    // Statuses from 200 to 599 pass, and one leading plus is allowed. Unless the exact version is
    // asked for, whatever follows "HTTP/1." is accepted, even nothing; with it only 1.0 and 1.1
    // are. Names are lower-cased but not trimmed, so "X" and "X " are two headers, while
    // Set-Cookie and set-cookie become the same name and the repeat makes the head malformed.
    const Case cases[] = {
        {"", false, kIncomplete},
        {"HTTP/1.1 200 OK\r\n\r", false, kIncomplete},
        {"HTTP/1.0 204 No Content\r\n\r\n", false, head("HTTP/1.0", 204, {})},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         head("HTTP/1.1", 200, {{"content-length", "5"}}, 38)},
        // status bounds and form
        {"HTTP/1.1 199 Early\r\n\r\n", false, kMalformed},
        {"HTTP/1.1 200\r\n\r\n", false, head("HTTP/1.1", 200, {})},
        {"HTTP/1.1 599 X\r\n\r\n", false, head("HTTP/1.1", 599, {})},
        {"HTTP/1.1 600 X\r\n\r\n", false, kMalformed},
        {"HTTP/1.1 +404 Not Found\r\n\r\n", false, head("HTTP/1.1", 404, {})},
        {"HTTP/1.1 2OO OK\r\n\r\n", false, kMalformed},
        {"HTTP/1.1 -200 OK\r\n\r\n", false, kMalformed},
        {"HTTP/1.1\r\n\r\n", false, kMalformed},
        {"HTTP/1.1\t200\r\n\r\n", false, kMalformed},
        {"  HTTP/1.1   500   \r\n\r\n", false, head("HTTP/1.1", 500, {})},
        {"\r\n\r\n", false, kMalformed},
        // version token
        {"HTTP/2 200\r\n\r\n", false, kMalformed},
        {"http/1.1 200\r\n\r\n", false, kMalformed},
        {"XHTTP/1.1 200\r\n\r\n", false, kMalformed},
        {"HTTP/1.2 200\r\n\r\n", false, head("HTTP/1.2", 200, {})},
        {"HTTP/1. 200\r\n\r\n", false, head("HTTP/1.", 200, {})},
        {"HTTP/1.2 200\r\n\r\n", true, kMalformed},
        {"HTTP/1.10 200\r\n\r\n", true, kMalformed},
        {"HTTP/1.0 200\r\n\r\n", true, head("HTTP/1.0", 200, {})},
        {"HTTP/1.1 200\r\n\r\n", true, head("HTTP/1.1", 200, {})},
        // header lines: name lower-cased as it is, value trimmed of tabs and space separators
        {"HTTP/1.1 200 OK\r\nX-A :\t v  w \t\r\n\r\n", false, head("HTTP/1.1", 200, {{"x-a ", "v  w"}})},
        {"HTTP/1.1 200 OK\r\nX: \xc2\xa0v\xe3\x80\x80\r\nY:\r\nZ: a:b\r\n\r\n", false,
         head("HTTP/1.1", 200, {{"x", "v"}, {"y", ""}, {"z", "a:b"}})},
        {"HTTP/1.1 200 OK\r\nX: 1\r\nX : 2\r\n\r\n", false, head("HTTP/1.1", 200, {{"x", "1"}, {"x ", "2"}})},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nset-cookie: b\r\n\r\n", false, kMalformed},
        {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, kMalformed},
        {"HTTP/1.1 200 OK\r\nX: caf\xff\r\n\r\n", false, kMalformed},
    };
    for (const auto& c : cases) {
        auto expected = c.expected;
        // Only the case with a body states its length: 17 bytes of status line, 19 of
        // Content-Length and 2 of empty line give 38, and "hello" is left out. Scan results are
        // skipped because their length stays 0.
        if (!expected.scan && expected.length == 0) expected.length = c.buffer.size();
        EXPECT_EQ(parsed(c.buffer, c.exactVersion), expected)
            << testing::PrintToString(c.buffer) << (c.exactVersion ? " (exact version)" : "");
    }
}

TEST(PrinterLanHttpWire, ResponseHeadEndsWithin32768Bytes) {
    // These 20 bytes open a header line that is never closed, so the buffer can grow to any length
    // without the head ending. Lengths below 20 would wrap in the subtraction that follows.
    const std::string line = "HTTP/1.1 200 OK\r\nX: ";
    auto headOfLength = [&](std::size_t length) { return line + std::string(length - line.size(), 'a'); };

    // At 32,768 bytes an empty line could still begin right after the buffer, so the reader has to
    // wait. One byte more and no permitted position is left.
    EXPECT_EQ(parsed(headOfLength(32768)), kIncomplete);
    EXPECT_EQ(parsed(headOfLength(32769)), kMalformed);
    // The empty line may start at byte 32,768, not after it.
    EXPECT_EQ(parsed(headOfLength(32768) + "\r\n\r\n").length, 32772u);
    // The head is complete here, but its empty line starts one byte too late, so finding the end
    // does not rescue it.
    EXPECT_EQ(parsed(headOfLength(32769) + "\r\n\r\n"), kMalformed);
}

// Where a reader stopped. taken includes the last piece, so taken - lastPiece is what the reader
// had already accepted without stopping.
struct Stop {
    Step step = Step::more;
    std::size_t taken = 0;      // bytes fed when it stopped
    std::size_t lastPiece = 0;  // the size of the last piece fed
};

// Feeds `stream` to a reader in pieces of `piece` bytes, the last one ending the stream, until
// the reader stops asking for more.
Stop readInPieces(const std::string& stream, std::size_t piece) {
    PrinterLanResponseReader reader;
    Stop stop;
    // The second condition ends the loop if the reader still asks for more when the stream is used
    // up; step then stays at more and the caller's check fails.
    while (stop.step == Step::more && stop.taken < stream.size()) {
        // The last piece may be shorter than the rest, and a piece size larger than the stream
        // feeds everything at once.
        stop.lastPiece = std::min(piece, stream.size() - stop.taken);
        bool last = stop.taken + stop.lastPiece == stream.size();
        // The flag for the end of the stream comes with the final bytes, not in an empty call
        // after them.
        stop.step = reader.feed(std::string_view(stream).substr(stop.taken, stop.lastPiece), last, false);
        stop.taken += stop.lastPiece;
    }
    return stop;
}

TEST(PrinterLanHttpWire, HeadNotEndedWithin32769BytesFailsHoweverSplit) {
    // The empty line starts only after 40,020 bytes. With pieces of 65,536 the whole response of
    // 40,028 bytes arrives in one call, and the complete head in it must still be refused.
    const std::string stream = "HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'a') + "\r\n\r\nbody";
    for (std::size_t piece : {1, 7, 4096, 32768, 32769, 65536}) {
        auto stop = readInPieces(stream, piece);
        EXPECT_EQ(stop.step, Step::failed) << "pieces of " << piece;
        // It fails with the piece that brings the 32,769th byte.
        EXPECT_GE(stop.taken, 32769u) << "pieces of " << piece;
        // Together with the check above, this pins the failure to one piece. With pieces of 4,096,
        // eight of them give 32,768 bytes and are accepted; the ninth brings the total to 36,864
        // and fails.
        EXPECT_LT(stop.taken - stop.lastPiece, 32769u) << "pieces of " << piece;
    }
}

// A response as a series of receives: bytes, and whether the receive ended the stream or failed.
struct Receive {
    std::string content;
    // Can be true together with content: those bytes still belong to the response and are used
    // before the end is judged.
    bool ended = false;
    // An error does not undo what has arrived: a body already complete by its Content-Length is
    // accepted, a short one fails.
    bool error = false;
};

TEST(PrinterLanHttpWire, ResponseFramingAndLimits) {
    // Exactly the largest body accepted, 1,048,576 bytes. It is also used twice to fill the buffer
    // to 2,097,152.
    const std::string mebibyte(1048576, 'm');
    struct Case {
        const char* label;
        std::vector<Receive> receives;
        Step step;           // after the last receive
        // Left empty for cases that are not accepted, where it is not compared.
        PrinterLanReply reply;  // when accepted
    };
    // Framing is chosen in order: Transfer-Encoding equal to chunked in any case, then
    // Content-Length, then the end of the stream. So Content-Length: 1 beside Chunked still gives
    // "ok", while "gzip, chunked" is not taken as chunked and a length of 3 cuts "abcdef" to
    // "abc". An unframed body may pass 1,048,576 bytes while the stream is open and is refused at
    // its end, but more than 2,097,152 buffered bytes fail at once; the 19 bytes of head do not
    // count towards that.
    const Case cases[] = {
        {"204 then end of stream", {{"HTTP/1.0 204 No Content\r\n\r\n", true}}, Step::accepted, {204, ""}},
        {"unframed body waits for the end",
         {{"HTTP/1.0 200 OK\r\n\r\nab"}, {"cd"}, {"", true}}, Step::accepted, {200, "abcd"}},
        {"unframed body still open", {{"HTTP/1.0 200 OK\r\n\r\nab"}}, Step::more, {}},
        {"head split in receives",
         {{"HTTP/1.1 404 Not"}, {" Found\r\nContent-Len"}, {"gth: 9\r\n\r"}, {"\nnot found"}},
         Step::accepted, {404, "not found"}},
        {"content length: extra bytes ignored", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello!!"}},
         Step::accepted, {200, "hello"}},
        {"content length 0 needs no end", {{"HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n"}}, Step::accepted, {500, ""}},
        {"content length with a sign", {{"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok"}}, Step::accepted,
         {200, "ok"}},
        {"content length complete with an error", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true}},
         Step::accepted, {200, "ok"}},
        {"content length short at the end", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true}}, Step::failed,
         {}},
        {"content length short with an error", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, true}},
         Step::failed, {}},
        {"content length 1,048,577", {{"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}}, Step::failed, {}},
        {"content length -1", {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}}, Step::failed, {}},
        {"content length not a number", {{"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\n"}}, Step::failed, {}},
        {"content length 1,048,576", {{"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"}, {mebibyte}},
         Step::accepted, {200, mebibyte}},
        {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nWiki\r\n0\r\n\r\n"}},
         Step::accepted, {200, "Wiki"}},
        {"chunked in any case, before content length",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n"}, {"0\r\n\r\n"}},
         Step::accepted, {200, "ok"}},
        {"chunked waits for more", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi"}}, Step::more, {}},
        {"chunked cut by the end", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", true}},
         Step::failed, {}},
        {"chunked broken", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXY"}}, Step::failed, {}},
        {"other transfer coding: content length frames",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabcdef"}},
         Step::accepted, {200, "abc"}},
        {"other transfer coding: the end frames",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", true}}, Step::accepted, {200, "abc"}},
        {"unframed 1,048,576 bytes", {{"HTTP/1.0 200 OK\r\n\r\n"}, {mebibyte, true}}, Step::accepted, {200, mebibyte}},
        {"unframed 1,048,577 bytes", {{"HTTP/1.0 200 OK\r\n\r\n"}, {mebibyte}, {"m", true}}, Step::failed, {}},
        {"2,097,152 bytes buffered", {{"HTTP/1.0 200 OK\r\n\r\n"}, {mebibyte}, {mebibyte}}, Step::more, {}},
        {"2,097,153 bytes buffered", {{"HTTP/1.0 200 OK\r\n\r\n"}, {mebibyte}, {mebibyte}, {"m"}}, Step::failed, {}},
        {"end before the head", {{"HTTP/1.1 200 OK\r\n", true}}, Step::failed, {}},
        {"error before the head", {{"HTTP/1.1 200 OK\r\n", false, true}}, Step::failed, {}},
        {"malformed head", {{"HTTP/2 200 OK\r\n\r\n"}}, Step::failed, {}},
        {"nothing changes once accepted",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {"HTTP/1.1 500 X\r\n\r\n", false, true}},
         Step::accepted, {200, "ok"}},
        {"nothing changes once failed", {{"HTTP/1.1 600 X\r\n\r\n"}, {"HTTP/1.1 200 OK\r\n\r\n", true}},
         Step::failed, {}},
    };
    for (const auto& c : cases) {
        // A reader remembers its buffer and its final step, so it cannot be shared between cases.
        PrinterLanResponseReader reader;
        Step step = Step::more;
        // Feeding goes on even after a final step, which the two "nothing changes" cases rely on.
        // Only the step from the last receive is kept and compared.
        for (const auto& receive : c.receives) step = reader.feed(receive.content, receive.ended, receive.error);
        EXPECT_EQ(step, c.step) << c.label;
        // The reply is read only if the reader really accepted; a wrong step has already been
        // reported above.
        if (step == Step::accepted && c.step == Step::accepted) {
            EXPECT_EQ(reader.reply().status, c.reply.status) << c.label;
            // Compared inside EXPECT_TRUE so that a failure prints the size and not a body of up
            // to a mebibyte.
            EXPECT_TRUE(reader.reply().body == c.reply.body)
                << c.label << ": " << reader.reply().body.size() << " bytes";
        }
    }
}

TEST(PrinterLanHttpWire, LenientChunkedDecoding) {
    using State = PrinterLanChunked::State;
    // The size is hexadecimal: 100000 is 1,048,576, the most that all chunks together may hold.
    const std::string chunkOfMebibyte = "100000\r\n" + std::string(1048576, 'c') + "\r\n";
    struct Case {
        std::string body;
        State state;
        std::string decoded;
    };
    // A size line may have up to 32 bytes without its line break, so "4;" and 30 more pass and 31
    // fail. Sizes take a sign, but only -0 may be negative. After the last chunk two more bytes
    // must be present, whatever they are: "0\r\n\r" waits, "0\r\nXY" is complete. 7fffffffffffffff
    // fits in 64 bits and is refused for its size, and 100001 is refused before any of its data
    // arrives. After a full mebibyte even a chunk of 1 is too much.
    const Case cases[] = {
        {"4;name=value\r\nWiki\r\n0\r\n\r\n", State::complete, "Wiki"},
        {"4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n", State::complete,
         "Wikipedia in\r\n\r\nchunks."},
        {"0\r\n\r\n", State::complete, ""},
        {"0\r\nXY", State::complete, ""},  // what follows the last chunk is not read
        {"0;x\r\nTrailer: 1\r\n\r\n", State::complete, ""},
        {"+4\r\nWiki\r\n-0\r\n\r\n", State::complete, "Wiki"},
        {"a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", State::complete, "01234567890123456789"},
        {"4;" + std::string(30, 'e') + "\r\nWiki\r\n0\r\n\r\n", State::complete, "Wiki"},  // size line of 32 bytes
        {chunkOfMebibyte + "0\r\n\r\n", State::complete, std::string(1048576, 'c')},
        {"", State::incomplete, ""},
        {"4", State::incomplete, ""},
        {"4\r\nWik", State::incomplete, ""},
        {"4\r\nWiki\r", State::incomplete, ""},
        {"4\r\nWiki\r\n", State::incomplete, ""},
        {"0\r\n", State::incomplete, ""},
        {"0\r\n\r", State::incomplete, ""},
        {"4;" + std::string(31, 'e') + "\r\nWiki\r\n0\r\n\r\n", State::error, ""},  // size line of 33 bytes
        {"4;\xc3\xa9\r\nWiki\r\n0\r\n\r\n", State::error, ""},
        {"4\r\nWikiXY0\r\n\r\n", State::error, ""},
        {"4\r\nWiki\n0\r\n\r\n", State::error, ""},
        {"-4\r\nWiki\r\n0\r\n\r\n", State::error, ""},
        {"g\r\n", State::error, ""},
        {"0x4\r\nWiki\r\n", State::error, ""},
        {"\r\nWiki\r\n", State::error, ""},
        {";x\r\nWiki\r\n", State::error, ""},
        {" 4\r\nWiki\r\n", State::error, ""},
        {"4 \r\nWiki\r\n", State::error, ""},
        {"+-4\r\nWiki\r\n", State::error, ""},
        {"8000000000000000\r\n", State::error, ""},  // beyond 64 bits
        {"7fffffffffffffff\r\n", State::error, ""},
        {"100001\r\n", State::error, ""},
        {chunkOfMebibyte + "1\r\n", State::error, ""},
    };
    for (const auto& c : cases) {
        auto result = decodeChunkedLenient(c.body);
        // Shows only the first 48 bytes, since some bodies hold a mebibyte.
        EXPECT_EQ(result.state, c.state) << testing::PrintToString(c.body.substr(0, 48));
        // The decoded text counts only when decoding is complete; the empty strings in the other
        // cases are not compared.
        if (c.state == State::complete) {
            EXPECT_TRUE(result.body == c.decoded) << testing::PrintToString(c.body.substr(0, 48));
        }
    }
}

TEST(PrinterLanHttpWire, IntegersTakeOneSignAndDigitsOfTheRadixOnly) {
    // The two ends differ in size by one: 9223372036854775808 is refused, but with a minus sign it
    // is the smallest value and must be accepted. The same holds for 8000000000000000 in radix 16.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        int radix;
        // nullopt means refused. An overflow is refused as well, neither wrapped nor cut to the
        // nearest limit.
        std::optional<std::int64_t> value;
    };
    // The whole text has to be one number, so spaces, separators and a decimal point are refused
    // on either side or inside. Radix 16 takes letters in both cases but no 0x prefix, and a digit
    // outside ASCII does not count as one.
    const Case cases[] = {
        {"0", 10, 0},
        {"0042", 10, 42},
        {"+12", 10, 12},
        {"-12", 10, -12},
        {"ff", 16, 255},
        {"FF", 16, 255},
        {"9223372036854775807", 10, kMax},
        {"-9223372036854775808", 10, kMin},
        {"-8000000000000000", 16, kMin},
        {"9223372036854775808", 10, std::nullopt},
        {"-9223372036854775809", 10, std::nullopt},
        {"8000000000000000", 16, std::nullopt},
        {"", 10, std::nullopt},
        {"+", 10, std::nullopt},
        {"-", 10, std::nullopt},
        {"+-1", 10, std::nullopt},
        {"--1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"1_000", 10, std::nullopt},
        {"1.0", 10, std::nullopt},
        {"a", 10, std::nullopt},
        {"fg", 16, std::nullopt},
        {"0x10", 16, std::nullopt},
        {"\xef\xbc\x98", 10, std::nullopt},  // a full-width digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePrinterLanInteger(c.text, c.radix), c.value) << '"' << c.text << "\" radix " << c.radix;
}

}  // namespace
}  // namespace quillstar
