#pragma once
// A print file sent to a Centauri Carbon 2 printer as "PUT /upload" parts of at most 1 MiB, one
// after another over one kept-alive plain TCP connection to port 80. Each part goes out in
// pieces of at most 64 KiB (each read from the file only once the previous one was taken) while
// the printer's answer to it is read; a part is done once its last piece is sent and its answer
// accepts it, and only then does the next one start.
//
//   auto upload = PrinterLanCC2Upload::make("192.168.1.20", file, size, headers,
//                                           [](std::int64_t sent) { ... });
//   PrinterLanCC2Upload::Reply reply = co_await upload->run();
//
// A part the printer refuses ends the upload as a reply carrying the printer's status and body
// and the bytes it accepted before; so does a printer that closes the connection after
// accepting a part (fewer `uploadedBytes` than the file holds). Everything else that goes wrong
// is a PrinterLanError. Made on the main thread; after that its state lives on the printer queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Quillstar/Printer/PrinterLanCC2Wire.h"
#include "Quillstar/Printer/PrinterLanHttpWire.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

namespace quillstar {

namespace net {
class TcpClientConnection;
}

class PrinterLanCC2Upload : public std::enable_shared_from_this<PrinterLanCC2Upload> {
public:
    struct Reply {
        int status = 0;
        std::string body;
        std::int64_t uploadedBytes = 0;  // file bytes of the parts the printer accepted
    };
    // File bytes handed to the connection so far (part heads not counted). Printer queue.
    using Progress = std::function<void(std::int64_t fileBytesSent)>;

    static constexpr int kPort = 80;
    static constexpr std::int64_t kPart = kPrinterLanCC2PartBytes;
    static constexpr std::int64_t kMaxFileBytes = 536870912;
    static constexpr std::size_t kPiece = 65536;
    // The whole upload, and the wait for the rest of a refusal once its status line came.
    static constexpr double kGuardSeconds = 720.0;
    static constexpr double kRefusalSeconds = 15.0;

    // Builds the first part's head, so headers it must not send are refused before anything
    // is opened or sent, and creates the connection without starting it. Throws
    // PrinterLanError(invalid) for a size outside 1 ... kMaxFileBytes or a refused header.
    // Main thread.
    static std::shared_ptr<PrinterLanCC2Upload> make(std::string host, std::filesystem::path file, std::int64_t size,
                                                     PrinterLanHeaders headers, Progress progress);
    ~PrinterLanCC2Upload();
    PrinterLanCC2Upload(const PrinterLanCC2Upload&) = delete;
    PrinterLanCC2Upload& operator=(const PrinterLanCC2Upload&) = delete;

    // The head of the part of `length` bytes at `offset`. Throws PrinterLanError(invalid).
    std::string chunkRequestHeader(std::int64_t offset, std::int64_t length) const;

    // Checks the file (its length must be the size), then connects and sends the parts; the
    // whole upload ends with `network` kGuardSeconds (main loop's clock) after this call.
    // Throws PrinterLanError: stopped (cancelled, also before this call), invalid, network,
    // response or file. Called once, on the main thread; a second call is `stopped`.
    // Cancelling the awaiting task cancels the upload.
    Task<Reply> run();
    // Ends the upload with `stopped` and closes the connection, unless it has ended already.
    // Any thread; takes effect on the printer queue (at once when called there).
    void cancel();

private:
    PrinterLanCC2Upload(std::string host, std::filesystem::path file, std::int64_t size, PrinterLanHeaders headers,
                        Progress progress, std::shared_ptr<net::TcpClientConnection> connection);

    // All below: printer queue.
    void begin(Resolver<Reply> continuation, LoopRef loop);
    void connectionEnded();
    void sendPart();
    void armReceive();
    void received(std::string_view bytes, bool complete, bool error);
    void sent(std::size_t length, bool error);
    void sendPiece();
    void completePart();
    void refusalWaitPassed();
    void succeed(int status, std::string body);
    void fail(PrinterLanError::Kind kind);
    void finish(std::optional<Reply> reply, PrinterLanError::Kind error);
    void closeFile();

    const std::string host_;
    const std::filesystem::path file_;
    const std::int64_t size_;
    const PrinterLanHeaders headers_;
    Progress progress_;
    std::shared_ptr<net::TcpClientConnection> connection_;

    std::optional<Resolver<Reply>> continuation_;
    LoopRef loop_;
    bool ran_ = false;
    int handle_ = -1;
    bool finished_ = false;
    bool started_ = false;
    std::int64_t acknowledged_ = 0;
    std::int64_t chunkLength_ = 0;
    std::int64_t chunkSent_ = 0;
    bool bodyComplete_ = false;
    PrinterLanCC2PartResponse response_;
    std::optional<PrinterLanReply> acceptedResponse_;
};

}  // namespace quillstar
