/*
 * Builds a checked request head and turns the printer's received bytes into one reply. Each
 * receive enters through feed, which collects bytes until parsePrinterLanResponseHead finds a
 * whole head, cuts that head off, and leaves framedBody to decide from the stored headers where
 * the body ends. The reader's state is the raw buffer, the parsed head and the last step; the
 * parsers themselves keep nothing and start again from the front of whatever text they are given.
 * Chunk sizes, Content-Length and the status code all go through parsePrinterLanInteger, so they
 * share its overflow rule.
 */
#include "Quillstar/Printer/PrinterLanHttpWire.h"

#include <array>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Quillstar/Printer/PrinterLanText.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr std::size_t kMaxPath = 8192;
constexpr std::size_t kMaxHeaders = 32;
constexpr std::size_t kMaxHeaderValue = 8192;
constexpr std::size_t kMaxRequestHead = 32768;
constexpr std::size_t kMaxSizeLine = 32;

// Lines the head writes itself, and what the page may not ask of the printer or a proxy.
constexpr std::array<std::string_view, 7> kReservedHeaders = {
    "host", "connection", "content-length", "transfer-encoding", "proxy-authorization", "proxy-connection", "expect",
};

[[noreturn]] void refuse() { throw PrinterLanError(PrinterLanError::Kind::invalid); }

bool isReserved(std::string_view lowerName) {
    for (auto reserved : kReservedHeaders)
        if (lowerName == reserved) return true;
    return false;
}

// The tab needs its own test because Unicode classes it as a control character, not as a space
// separator.
bool isBlank(UChar32 c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Without leading and trailing tabs and space separators (U+0020, U+00A0, U+3000 ...). Valid UTF-8.
std::string trimmedBlanks(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    // Walks whole code points, since a blank such as U+00A0 takes two bytes. begin moves only past
    // a blank, so it stops at the first byte of the first character to keep.
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isBlank(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Stops at begin, so a text of blanks only gives an empty string instead of a negative length.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (!isBlank(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::vector<std::string_view> splitAtSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < line.size()) {
        auto space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        // Runs of spaces yield no empty pieces: "HTTP/1.1  404 Not Found" gives "HTTP/1.1", "404",
        // "Not", "Found", with the status still second.
        if (space > at) pieces.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return pieces;
}

// Letters count up to 35 for 'z' whatever the radix; the caller rejects a digit too large for its
// own radix, such as 'g' (16) in hexadecimal.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string printerLanRequestHead(const std::string& host, int port, const std::string& method,
                                  const std::string& path, const PrinterLanHeaders& headers,
                                  std::int64_t contentLength) {
    if (port != 80 && port != 18910) refuse();
    if (method != "GET" && method != "POST" && method != "PUT") refuse();
    if (!path.starts_with('/') || path.size() > kMaxPath) refuse();
    if (!isHeaderSafe(path)) refuse();
    if (headers.size() > kMaxHeaders) refuse();
    // The host is a dotted address the session checked; this only keeps it from adding lines.
    if (host.empty() || !isHeaderSafe(host) || contentLength < 0) refuse();

    std::string head = method + " " + path + " HTTP/1.1\r\n";
    head += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    head += "Connection: close\r\n";
    // Left without its line break on purpose: each header below starts with one, and the final two
    // breaks close the last line and add the empty line, also when there are no headers.
    head += "Content-Length: " + std::to_string(contentLength);
    for (const auto& [name, value] : headers) {
        // The reserved list is lower-case, so the name is lowered first; otherwise "HOST" would
        // get past and a second Host line would go out.
        if (!isHeaderName(name) || isReserved(toLower(name))) refuse();
        if (value.size() > kMaxHeaderValue || containsControlCharacter(value)) refuse();
        head += "\r\n" + name + ": " + value;
    }
    head += "\r\n\r\n";
    // The single limits do not bound the total: four values of 8192 bytes already fill 32768, and
    // 32 headers are allowed.
    if (head.size() > kMaxRequestHead) refuse();
    return head;
}

std::variant<PrinterLanResponseHead, PrinterLanScan> parsePrinterLanResponseHead(std::string_view buffer,
                                                                                  bool exactVersion) {
    constexpr std::size_t kMaxHead = PrinterLanResponseReader::kMaxHead;
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return buffer.size() > kMaxHead ? PrinterLanScan::malformed : PrinterLanScan::incomplete;
    // The limit counts the text before the empty line, while head.length also includes the four
    // bytes of "\r\n\r\n", so that the caller can drop exactly the head.
    if (end > kMaxHead) return PrinterLanScan::malformed;
    auto text = buffer.substr(0, end);
    if (!isValidUtf8(text)) return PrinterLanScan::malformed;

    PrinterLanResponseHead head;
    head.length = end + 4;
    auto lineEnd = text.find("\r\n");
    // Without a line break lineEnd is npos; the whole text is then the status line and the header
    // loop below does not run.
    auto statusLine = text.substr(0, lineEnd);
    auto pieces = splitAtSpaces(statusLine);
    if (pieces.size() < 2) return PrinterLanScan::malformed;
    bool versionOk = exactVersion ? (pieces[0] == "HTTP/1.0" || pieces[0] == "HTTP/1.1")
                                  : pieces[0].starts_with("HTTP/1.");
    if (!versionOk) return PrinterLanScan::malformed;
    auto status = parsePrinterLanInteger(pieces[1], 10);
    // An interim 1xx status is malformed here, not skipped. The words after the status are not
    // looked at.
    if (!status || *status < 200 || *status > 599) return PrinterLanScan::malformed;
    head.version = std::string(pieces[0]);
    head.status = static_cast<int>(*status);

    while (lineEnd != std::string_view::npos) {
        auto start = lineEnd + 2;
        lineEnd = text.find("\r\n", start);
        auto line = text.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return PrinterLanScan::malformed;
        // Compared without regard to case, so a field cannot come twice in two spellings.
        auto [_, added] =
            head.headers.emplace(lowercased(line.substr(0, colon)), trimmedBlanks(line.substr(colon + 1)));
        if (!added) return PrinterLanScan::malformed;
    }
    return head;
}

// Each call decodes from the first byte, so the caller must keep the encoded bytes until the
// result is complete. For "4\r\nabcd\r\n0\r\n\r\n" the data starts at 3, its line break is at 7,
// and the next size line is read from offset 9.
PrinterLanChunked decodeChunkedLenient(std::string_view body) {
    using State = PrinterLanChunked::State;
    constexpr auto kMaxBody = static_cast<std::int64_t>(PrinterLanResponseReader::kMaxBody);
    PrinterLanChunked result;
    std::size_t offset = 0;
    while (true) {
        if (offset >= body.size()) return {State::incomplete, {}};
        auto lineEnd = body.find("\r\n", offset);
        if (lineEnd == std::string_view::npos) return {State::incomplete, {}};
        auto line = body.substr(offset, lineEnd - offset);
        if (line.size() > kMaxSizeLine) return {State::error, {}};
        for (char c : line)
            if (static_cast<unsigned char>(c) >= 0x80) return {State::error, {}};
        auto sizeText = line.substr(0, line.find(';'));  // extensions are ignored
        auto size = sizeText.empty() ? std::nullopt : parsePrinterLanInteger(sizeText, 16);
        if (!size || *size < 0) return {State::error, {}};
        // Compares with the room left rather than adding, so a huge size cannot overflow the sum
        // or n + 2 below. With 1,000,000 bytes decoded, 48,576 remain: "bdc0" still fits, "bdc1"
        // is an error.
        if (*size > kMaxBody - static_cast<std::int64_t>(result.body.size())) return {State::error, {}};

        auto data = lineEnd + 2;
        auto following = body.size() - data;
        if (*size == 0) {
            // The last chunk: whatever trailer comes is not read.
            if (following < 2) return {State::incomplete, {}};
            result.state = State::complete;
            return result;
        }
        auto n = static_cast<std::size_t>(*size);
        // Waits for the data and its closing line break together, which keeps the two index reads
        // below inside the body.
        if (following < n + 2) return {State::incomplete, {}};
        if (body[data + n] != '\r' || body[data + n + 1] != '\n') return {State::error, {}};
        result.body.append(body.substr(data, n));
        offset = data + n + 2;
    }
}

std::optional<std::int64_t> parsePrinterLanInteger(std::string_view text, int radix) {
    if (radix < 2 || radix > 36) return std::nullopt;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Counted below zero, where the lowest value still fits.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        int digit = digitValue(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // Tests before multiplying, as signed overflow is undefined. Division rounds toward zero,
        // which gives the lowest value that can still take this digit: in radix 10 that is
        // -922337203685477580 for digit 8 but -922337203685477579 for digit 9, so a final 9 after
        // 922337203685477580 is refused.
        if (value < (kMin + digit) / radix) return std::nullopt;
        value = value * radix - digit;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart, so 9223372036854775808 is refused without a
    // minus sign and accepted with one.
    if (value == kMin) return std::nullopt;
    return -value;
}

PrinterLanResponseReader::Step PrinterLanResponseReader::feed(std::string_view content, bool ended, bool error) {
    // The first final step is kept, so bytes arriving later can neither reach the buffer nor alter
    // the reply.
    if (done_ != Step::more) return done_;
    buffer_.append(content);
    Step step = Step::more;
    if (!head_) {
        auto parsed = parsePrinterLanResponseHead(buffer_, false);
        if (auto* scan = std::get_if<PrinterLanScan>(&parsed)) {
            step = *scan == PrinterLanScan::malformed ? Step::failed : Step::more;
        } else {
            head_ = std::move(std::get<PrinterLanResponseHead>(parsed));
            // From here on the buffer holds body bytes only, which framedBody relies on when it
            // counts from zero.
            buffer_.erase(0, head_->length);
        }
    }
    // Runs in the same call that completed the head, because one receive may carry both head and
    // body. It also comes before the check for an ended stream, so a body completed by the last
    // receive is accepted.
    if (head_) step = framedBody(ended);
    // An ended or broken stream brings nothing more.
    if (step == Step::more && (ended || error)) step = Step::failed;
    if (step == Step::failed) buffer_ = {};
    return done_ = step;
}

PrinterLanResponseReader::Step PrinterLanResponseReader::framedBody(bool ended) {
    if (buffer_.size() > kMaxBuffered) return Step::failed;
    const auto& headers = head_->headers;
    auto encoding = headers.find("transfer-encoding");
    // Looked at before Content-Length, so chunked framing wins when a response carries both.
    if (encoding != headers.end() && lowercased(encoding->second) == "chunked") {
        auto chunked = decodeChunkedLenient(buffer_);
        if (chunked.state == PrinterLanChunked::State::complete) return accept(std::move(chunked.body));
        return chunked.state == PrinterLanChunked::State::error ? Step::failed : Step::more;
    }
    // A transfer coding other than plain chunked leaves the framing to Content-Length.
    if (auto length = headers.find("content-length"); length != headers.end()) {
        auto count = parsePrinterLanInteger(length->second, 10);
        if (!count || *count < 0 || *count > static_cast<std::int64_t>(kMaxBody)) return Step::failed;
        auto n = static_cast<std::size_t>(*count);
        // Bytes beyond the declared length are dropped: with a length of 5 and 7 bytes buffered,
        // the first 5 become the body. A length of 0 is accepted at once.
        if (buffer_.size() < n) return Step::more;
        return accept(buffer_.substr(0, n));
    }
    // With neither framing header only the end of the stream marks the end of the body, so nothing
    // can be accepted earlier.
    if (!ended) return Step::more;
    if (buffer_.size() > kMaxBody) return Step::failed;
    return accept(std::move(buffer_));
}

// Takes the body by value, so it is already separate from buffer_ when that is emptied. head_ must
// be set, as the status comes from it.
PrinterLanResponseReader::Step PrinterLanResponseReader::accept(std::string body) {
    reply_ = {head_->status, std::move(body)};
    buffer_ = {};
    return Step::accepted;
}

}  // namespace quillstar
