#pragma once
// The bytes of a part upload to a Centauri Carbon 2 printer, without any I/O: the head of one
// part, the reading of the printer's answer to it, and whether that answer accepts the part.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Quillstar/Printer/PrinterLanHttpWire.h"

namespace quillstar {

// The most file bytes one part carries.
inline constexpr std::int64_t kPrinterLanCC2PartBytes = 1048576;

// Decodes a whole chunked body read so far (from its first byte on each call). Stricter than the
// one-shot exchange's decoder: the last chunk must end the bytes exactly, and trailers must be
// well formed and end them too.
PrinterLanChunked decodeChunkedStrict(std::string_view body);

// Whether the printer took the part: status 200 and a JSON object whose "error_code" is the
// number 0 (0.0 too), never a Boolean or a text.
bool isAcceptedCC2Part(int status, std::string_view body);

// The head of the part of `length` bytes at `offset` of a `size`-byte file, the page's headers
// after the fixed ones. Throws PrinterLanError(invalid) for a header it must not send or a head
// over 32,768 bytes.
std::string printerLanCC2PartHead(const std::string& host, std::int64_t offset, std::int64_t length,
                                  std::int64_t size, const PrinterLanHeaders& headers);

// The printer's answer to one part, fed one receive at a time. After `complete` or `failed` it
// takes nothing more.
class PrinterLanCC2PartResponse {
public:
    enum class Step { needMore, complete, failed };

    // One receive: its bytes, whether it ended the stream, whether it carried an error.
    Step add(std::string_view content, bool ended, bool error);

    // Known once the head has been read.
    const std::optional<int>& status() const { return status_; }
    // Whether the printer ends the connection after this answer.
    bool peerClosed() const { return peerClosed_; }
    // The body once complete.
    const std::string& body() const { return body_; }

private:
    Step frame(bool ended);
    std::optional<int> statusOfBrokenHead() const;
    Step settle(Step step);

    std::optional<Step> settled_;
    std::string buffer_;
    std::optional<int> status_;
    std::map<std::string, std::string> headers_;
    bool peerClosed_ = false;
    std::string body_;
};

}  // namespace quillstar
