#pragma once
// The bytes of one printer HTTP exchange, without any I/O: the request head, the response head,
// the lenient chunked body decoder, the response reader and the integer reading both kinds of
// exchange share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillstar {

// The page's headers, in its order.
using PrinterLanHeaders = std::vector<std::pair<std::string, std::string>>;

struct PrinterLanReply {
    int status = 0;
    std::string body;
};

// The request head of a one-shot exchange: "<METHOD> <path> HTTP/1.1", Host with the port,
// "Connection: close", Content-Length, then the page's headers, ended by an empty line.
// Throws PrinterLanError(invalid) for anything it must not send.
std::string printerLanRequestHead(const std::string& host, int port, const std::string& method,
                                  const std::string& path, const PrinterLanHeaders& headers,
                                  std::int64_t contentLength);

struct PrinterLanResponseHead {
    std::string version;                          // as the status line wrote it
    int status = 0;                               // 200 ... 599
    std::map<std::string, std::string> headers;   // lower-case name -> trimmed value
    std::size_t length = 0;                       // bytes of the head, its empty line included
};
enum class PrinterLanScan { incomplete, malformed };

// Reads a response head from the start of `buffer`. `exactVersion` admits only "HTTP/1.0" and
// "HTTP/1.1"; otherwise any version beginning "HTTP/1." passes.
std::variant<PrinterLanResponseHead, PrinterLanScan> parsePrinterLanResponseHead(std::string_view buffer,
                                                                                  bool exactVersion);

struct PrinterLanChunked {
    enum class State { incomplete, complete, error };
    State state = State::incomplete;
    std::string body;  // the decoded body once complete
};

// Decodes a whole chunked body read so far (from its first byte on each call), stopping at the
// last chunk without looking at trailers.
PrinterLanChunked decodeChunkedLenient(std::string_view body);

// The response of a one-shot exchange, read from the receives as they come: the head, then the
// body framed by chunked transfer coding, Content-Length or the end of the stream. Bounded at
// every stage: head 32,768 bytes, buffer 2,097,152, body 1,048,576.
class PrinterLanResponseReader {
public:
    enum class Step { more, accepted, failed };

    static constexpr std::size_t kMaxHead = 32768;
    static constexpr std::size_t kMaxBuffered = 2097152;
    static constexpr std::size_t kMaxBody = 1048576;

    // One receive: its bytes, whether it ended the stream and whether it came with an error.
    // `more` means the next receive is wanted; once accepted or failed, later calls change nothing.
    Step feed(std::string_view content, bool ended, bool error);
    // The response, once `feed` said accepted.
    const PrinterLanReply& reply() const { return reply_; }

private:
    Step framedBody(bool ended);
    Step accept(std::string body);

    Step done_ = Step::more;
    std::string buffer_;
    std::optional<PrinterLanResponseHead> head_;
    PrinterLanReply reply_;
};

// An integer as the printer tools write it: one optional sign, then digits of `radix` only, no
// spaces; nothing on overflow or anything else.
std::optional<std::int64_t> parsePrinterLanInteger(std::string_view text, int radix);

}  // namespace quillstar
