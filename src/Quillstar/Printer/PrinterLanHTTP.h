#pragma once
// One HTTP/1.1 exchange with a printer over plain TCP: a request head built here from checked
// parts, a body streamed from memory (prefix), a file (in pieces of at most 64 KiB, each read
// only once the previous one was taken) and memory again (suffix), and one bounded response.
// It ends exactly once: with the reply (any status 200 ... 599, a 404 too) or a PrinterLanError.
//
//   auto exchange = PrinterLanHTTP::make("192.168.1.20", 80, "GET", "/info", {}, "", "", std::nullopt,
//                                        0, 0, 15, [](std::int64_t sent) { ... });
//   PrinterLanHTTP::Reply reply = co_await exchange->run();
//
// Made on the main thread; after that its state lives on the printer queue. A response that
// comes before the body has been handed over is held until it has, so a send failing in
// between still ends the exchange with `network`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Quillstar/Printer/PrinterLanHttpWire.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Task.h"

namespace quillstar {

namespace net {
class TcpClientConnection;
}

class PrinterLanHTTP : public std::enable_shared_from_this<PrinterLanHTTP> {
public:
    using Reply = PrinterLanReply;
    // Body bytes handed to the connection so far, prefix included. Printer queue.
    using Progress = std::function<void(std::int64_t sent)>;

    static constexpr std::int64_t kMaxFileBytes = 536870912;
    static constexpr std::size_t kPiece = 65536;

    // Checks everything, builds the head and creates the connection without starting it.
    // Throws PrinterLanError(invalid) for a port other than 80 or 18910, a method other than
    // "GET", "POST", "PUT", a bad path or header, more than 32 headers, a file size or offset
    // outside 0 ... kMaxFileBytes, a size or offset without a file, or a head over 32 KiB.
    // Main thread.
    static std::shared_ptr<PrinterLanHTTP> make(std::string host, int port, std::string method, std::string path,
                                                PrinterLanHeaders headers, std::string prefix, std::string suffix,
                                                std::optional<std::filesystem::path> file, std::int64_t fileSize,
                                                std::int64_t fileOffset, double timeout, Progress progress);
    ~PrinterLanHTTP();
    PrinterLanHTTP(const PrinterLanHTTP&) = delete;
    PrinterLanHTTP& operator=(const PrinterLanHTTP&) = delete;

    // Connects, sends, reads; `timeout` seconds on the main loop's clock from this call end it
    // with `network`. Throws PrinterLanError: stopped (cancelled, also before this call),
    // network, response or file. Called once, on the main thread; a second call is `stopped`.
    // Cancelling the awaiting task cancels the exchange.
    Task<Reply> run();
    // Ends the exchange with `stopped` unless it has ended already. Any thread; takes effect on
    // the printer queue (at once when called there).
    void cancel();

    // The request head as it goes on the wire.
    const std::string& requestHead() const { return request_; }

private:
    PrinterLanHTTP(std::string request, std::string prefix, std::string suffix,
                   std::optional<std::filesystem::path> file, std::int64_t fileSize, std::int64_t fileOffset,
                   double timeout, Progress progress, std::shared_ptr<net::TcpClientConnection> connection);

    // All below: printer queue.
    void begin(Resolver<Reply> continuation);
    void connectionReady();
    void armReceive();
    void received(std::string_view bytes, bool complete, bool error);
    // Sends `bytes`; `next` runs once they were taken, unless a send error or a finish came first.
    void sendThen(std::string bytes, std::function<void(PrinterLanHTTP&)> next);
    void fileStep();
    void sendSuffix();
    void report();
    void finish(std::optional<Reply> reply, PrinterLanError::Kind error = PrinterLanError::Kind::stopped);
    void closeFile();

    const std::string request_;
    const std::string prefix_;
    const std::string suffix_;
    const std::optional<std::filesystem::path> file_;
    const std::int64_t fileSize_;
    const std::int64_t fileOffset_;
    const double timeout_;
    Progress progress_;
    std::shared_ptr<net::TcpClientConnection> connection_;

    std::optional<Resolver<Reply>> continuation_;
    bool ran_ = false;
    PrinterLanResponseReader response_;
    int handle_ = -1;
    std::int64_t sent_ = 0;
    bool finished_ = false;
    bool bodyComplete_ = false;
    std::optional<Reply> acceptedResponse_;
};

}  // namespace quillstar
