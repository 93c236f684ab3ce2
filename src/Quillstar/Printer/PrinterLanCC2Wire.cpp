/*
 * Builds the head of one part and reads the printer's answer to it, working on bytes alone.
 * PrinterLanCC2PartResponse gathers receives until the head parses, then frame finds the end of
 * the body from the headers, and settle fixes the first final result. Judging the body is a
 * separate step in isAcceptedCC2Part, so a well-formed answer can still refuse the part. Size
 * limits bound what is buffered and what is returned.
 */
#include "Quillstar/Printer/PrinterLanCC2Wire.h"

#include <algorithm>
#include <array>
#include <set>
#include <variant>

#include "Quillstar/Printer/PrinterLanText.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr std::size_t kMaxSizeLine = 64;
// Applies to the body however it is framed: chunked, by length or by the end of the stream.
constexpr std::size_t kMaxBody = 1048576;
constexpr std::size_t kMaxTrailers = 32768;
constexpr std::size_t kMaxHead = 32768;
// Twice the body limit, since the raw buffer also holds the head, chunk size lines and trailers.
constexpr std::size_t kMaxBuffered = 2097152;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlockEnd = "\r\n\r\n";

// Names the fixed lines already carry, or that would change how the printer reads the part.
constexpr std::array<std::string_view, 9> kReservedNames = {
    "host", "connection", "content-length", "content-range", "transfer-encoding", "content-encoding",
    "proxy-authorization", "proxy-connection", "expect",
};

// For results without a body: a partly decoded one is never handed out.
PrinterLanChunked chunked(PrinterLanChunked::State state) { return PrinterLanChunked{state, {}}; }

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass the comparison.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Stricter than parsing a number: a sign, a space or an empty text is refused.
bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trailer fields are dropped, but only once each line is a field.
bool isTrailerBlock(std::string_view block) {
    if (!isValidUtf8(block)) return false;
    std::size_t from = 0;
    while (true) {
        const auto end = block.find(kLineEnd, from);
        // The block was cut before its closing CRLF pair, so the last line has no line end and
        // runs to the end of the text.
        const auto line = block.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        if (line.find(':') == std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        from = end + kLineEnd.size();
    }
}

}  // namespace

// Keeps no state between calls: the caller passes the whole buffer again after each receive. For
// "3", CRLF, "abc", CRLF, "0", CRLF, CRLF the first chunk's data starts at 3, the next size line
// at 8, and the end falls at 13, exactly the input's length.
PrinterLanChunked decodeChunkedStrict(std::string_view body) {
    using State = PrinterLanChunked::State;
    PrinterLanChunked out;
    std::size_t offset = 0;
    while (offset < body.size()) {
        const auto lineEnd = body.find(kLineEnd, offset);
        if (lineEnd == std::string_view::npos) return chunked(State::incomplete);
        const auto line = body.substr(offset, lineEnd - offset);
        if (line.size() > kMaxSizeLine || !isAscii(line)) return chunked(State::error);
        // A chunk extension is ignored: "a;x=1" gives "a", which is 10 bytes. Without a semicolon
        // the whole line is the size.
        const auto digits = line.substr(0, line.find(';'));
        const auto size = digits.empty() ? std::nullopt : parsePrinterLanInteger(digits, 16);
        if (!size || *size < 0) return chunked(State::error);
        // Written as a subtraction so a huge size cannot overflow a sum; the body never exceeds
        // the limit, so the difference cannot wrap.
        if (static_cast<std::uint64_t>(*size) > kMaxBody - out.body.size()) return chunked(State::error);

        const auto length = static_cast<std::size_t>(*size);
        const auto next = lineEnd + kLineEnd.size();
        const auto following = body.size() - next;
        if (length > 0) {
            if (following < length + kLineEnd.size()) return chunked(State::incomplete);
            // The data must end exactly where the size said; anything else there means the framing
            // is wrong.
            if (body.substr(next + length, kLineEnd.size()) != kLineEnd) return chunked(State::error);
            out.body.append(body.substr(next, length));
            offset = next + length + kLineEnd.size();
            continue;
        }

        // The last chunk: an empty line or trailer fields, and nothing after them.
        if (following < kLineEnd.size()) return chunked(State::incomplete);
        if (body.substr(next, kLineEnd.size()) == kLineEnd) {
            // The next part is not sent before this answer is settled, so extra bytes cannot be
            // the start of a valid next answer.
            if (next + kLineEnd.size() != body.size()) return chunked(State::error);
            out.state = State::complete;
            return out;
        }
        const auto blockEnd = body.find(kBlockEnd, next);
        // The end of the trailers has not come yet; waiting is allowed only while they fit the
        // limit.
        if (blockEnd == std::string_view::npos)
            return chunked(following <= kMaxTrailers ? State::incomplete : State::error);
        const auto block = body.substr(next, blockEnd - next);
        if (block.size() > kMaxTrailers || blockEnd + kBlockEnd.size() != body.size() || !isTrailerBlock(block))
            return chunked(State::error);
        out.state = State::complete;
        return out;
    }
    // Reached for an empty input, or when the bytes stop right after a whole chunk: the last chunk
    // is still to come.
    return chunked(State::incomplete);
}

bool isAcceptedCC2Part(int status, std::string_view body) {
    if (status != 200) return false;
    // A body that is not JSON, or not an object, counts as a refusal and not as an error.
    const auto value = json::parse(body);
    if (!value || !value->is_object()) return false;
    // Integral numbers only (0.0 is one, false is none); the only accepted code is 0.
    const auto code = json::readIntegral(*value, "error_code");
    return code && *code == 0;
}

// The range check compares the offset with size minus length, because adding offset and length
// could overflow.
std::string printerLanCC2PartHead(const std::string& host, std::int64_t offset, std::int64_t length,
                                  std::int64_t size, const PrinterLanHeaders& headers) {
    // The host is a dotted address the session checked, and the range one the upload worked out;
    // this only keeps either from writing anything else into the head.
    if (host.empty() || !isHeaderSafe(host) || offset < 0 || length < 1 || size < length || offset > size - length)
        throw PrinterLanError(PrinterLanError::Kind::invalid);
    // The range's last byte is inclusive: offset 1,048,576 and length 524,288 of 1,572,864 give
    // "bytes 1048576-1572863/1572864". The line is left open here; each header, or the closing
    // block end, begins with the CRLF that ends it.
    std::string head = "PUT /upload HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\nContent-Length: " +
                       std::to_string(length) + "\r\nContent-Range: bytes " + std::to_string(offset) + "-" +
                       std::to_string(offset + length - 1) + "/" + std::to_string(size);
    std::set<std::string> seen;
    for (const auto& [name, value] : headers) {
        // Header names ignore case, so "X-Id" and "x-id" count as a duplicate, and a reserved name
        // is caught in any spelling.
        const auto lower = toLower(name);
        const bool reserved =
            std::find(kReservedNames.begin(), kReservedNames.end(), lower) != kReservedNames.end();
        // Control characters in a value are refused because a CR or LF would start a new header
        // line.
        if (!seen.insert(lower).second || !isHeaderName(name) || reserved || containsControlCharacter(value))
            throw PrinterLanError(PrinterLanError::Kind::invalid);
        head.append(kLineEnd).append(name).append(": ").append(value);
        // Refused already; no need to build the rest of a head that will never be sent.
        if (head.size() > kMaxHead) throw PrinterLanError(PrinterLanError::Kind::invalid);
    }
    head.append(kBlockEnd);
    // Needed after the loop too: the block end adds four bytes, and without headers the loop never
    // checked.
    if (head.size() > kMaxHead) throw PrinterLanError(PrinterLanError::Kind::invalid);
    return head;
}

PrinterLanCC2PartResponse::Step PrinterLanCC2PartResponse::add(std::string_view content, bool ended, bool error) {
    if (settled_) return *settled_;
    buffer_.append(content);
    // Once set it stays set, whatever the headers say about keeping the connection.
    peerClosed_ = peerClosed_ || ended || error;
    if (buffer_.size() > kMaxBuffered) return settle(Step::failed);

    Step step = Step::needMore;
    if (!status_) {
        // Parsed again from the buffer's start on each receive until the head is whole; after that
        // the buffer holds body bytes only.
        auto scan = parsePrinterLanResponseHead(buffer_, /*exactVersion=*/true);
        if (const auto* outcome = std::get_if<PrinterLanScan>(&scan)) {
            if (*outcome == PrinterLanScan::malformed) {
                status_ = statusOfBrokenHead();
                return settle(Step::failed);
            }
        } else {
            auto& head = std::get<PrinterLanResponseHead>(scan);
            status_ = head.status;
            headers_ = std::move(head.headers);
            if (!peerClosed_) {
                // HTTP/1.0 keeps the connection only when asked to; HTTP/1.1 unless told otherwise.
                const auto found = headers_.find("connection");
                const auto connection = found == headers_.end() ? std::string() : lowercased(found->second);
                // "HTTP/1.1" without a connection header stays open, "HTTP/1.0" without one
                // closes, and "close" ends either.
                peerClosed_ = connection == "close" || (head.version == "HTTP/1.0" && connection != "keep-alive");
            }
            // The head is removed so that frame sees the body from its first byte, including bytes
            // that came in the same receive.
            buffer_.erase(0, head.length);
            step = frame(ended);
        }
    } else {
        step = frame(ended);
    }
    // A body framed by the end of the stream has completed in frame by now. Anything still
    // unfinished cannot be completed, and an error alone does not count as such an end.
    if (step == Step::needMore && (ended || error)) step = Step::failed;
    return settle(step);
}

std::optional<int> PrinterLanCC2PartResponse::statusOfBrokenHead() const {
    // A refusal's status stands even when a header line after it is broken: the printer has
    // said no. Only a head that ends in time and is text gets that far.
    const auto end = buffer_.find(kBlockEnd);
    if (end == std::string::npos || end > kMaxHead || !isValidUtf8(std::string_view(buffer_).substr(0, end)))
        return std::nullopt;
    // The status line is given a block end of its own so the same parser can read it without the
    // broken lines. With "HTTP/1.1 403 Forbidden" the upload then reports a refusal with 403
    // instead of a response error.
    const auto statusLine = buffer_.substr(0, buffer_.find(kLineEnd));
    auto scan = parsePrinterLanResponseHead(statusLine + std::string(kBlockEnd), /*exactVersion=*/true);
    if (const auto* head = std::get_if<PrinterLanResponseHead>(&scan)) return head->status;
    return std::nullopt;
}

PrinterLanCC2PartResponse::Step PrinterLanCC2PartResponse::frame(bool ended) {
    const auto encoding = headers_.find("transfer-encoding");
    const auto declared = headers_.find("content-length");
    if (encoding != headers_.end()) {
        // A length beside chunked framing is refused, since the two could disagree about where the
        // body ends.
        if (lowercased(encoding->second) != "chunked" || declared != headers_.end()) return Step::failed;
        // The buffer is left as it is, so an incomplete body is decoded afresh with the next
        // receive.
        auto decoded = decodeChunkedStrict(buffer_);
        switch (decoded.state) {
            case PrinterLanChunked::State::error:
                return Step::failed;
            case PrinterLanChunked::State::incomplete:
                return Step::needMore;
            case PrinterLanChunked::State::complete:
                body_ = std::move(decoded.body);
                return Step::complete;
        }
        return Step::failed;
    }
    if (declared != headers_.end()) {
        const auto length = isDigits(declared->second) ? parsePrinterLanInteger(declared->second, 10) : std::nullopt;
        if (!length || *length > static_cast<std::int64_t>(kMaxBody)) return Step::failed;
        const auto expected = static_cast<std::size_t>(*length);
        if (buffer_.size() < expected) return Step::needMore;
        // More bytes than declared fail the answer instead of being cut off.
        if (buffer_.size() > expected) return Step::failed;
    } else {
        // Framed by the end of the stream.
        if (!ended) return Step::needMore;
        if (buffer_.size() > kMaxBody) return Step::failed;
    }
    body_ = std::move(buffer_);
    // A moved-from string has no specified content; clearing gives it a known one.
    buffer_.clear();
    return Step::complete;
}

PrinterLanCC2PartResponse::Step PrinterLanCC2PartResponse::settle(Step step) {
    // needMore is not stored, or the next add would return it without looking at the new bytes.
    if (step != Step::needMore) {
        settled_ = step;
        buffer_.clear();
    }
    return step;
}

}  // namespace quillstar
