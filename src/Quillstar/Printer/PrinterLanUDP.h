#pragma once
// One datagram to a printer's query port and the first datagram back, on a plain non-blocking
// socket connected to the printer (so only the printer's address and port reach it). Made on
// the main thread; its state lives on the printer queue, where a readable watch brings the
// reply and a time-out on the main loop's clock ends the wait. The descriptor is closed exactly
// once, on every path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Task.h"

namespace quillstar {

namespace net {
class ReadableWatch;
}

class PrinterLanUDP : public std::enable_shared_from_this<PrinterLanUDP> {
public:
    static constexpr std::uint16_t kPort = 52700;
    static constexpr std::size_t kMaxQuery = 16384;
    static constexpr std::size_t kMaxReply = 65536;
    static constexpr double kMaxTimeout = 5.0;

    // Opens and connects the socket; nothing is sent yet. Throws PrinterLanError: invalid for a
    // port other than kPort, 0 or more than kMaxQuery bytes, a time-out outside (0, kMaxTimeout]
    // or a host that is not a dotted IPv4 address; network when the socket cannot be set up.
    // Nothing stays open after a throw.
    static std::shared_ptr<PrinterLanUDP> make(const std::string& host, std::uint16_t port, std::string data,
                                               double timeout);
    ~PrinterLanUDP();
    PrinterLanUDP(const PrinterLanUDP&) = delete;
    PrinterLanUDP& operator=(const PrinterLanUDP&) = delete;

    // Main thread: sends the datagram and returns the first reply (1 ... kMaxReply bytes), or
    // `network` when none came within the time-out. Called once.
    Task<std::string> run();
    // Any thread: ends the query with `stopped` unless it has ended already (on the printer
    // queue: at once; elsewhere: once the queue gets to it).
    void cancel();

    struct WouldBlock {};
    // One receive on a non-blocking descriptor: the reply, nothing yet, or `response` for an
    // error (a refusal reported by the system included), an empty or an oversized datagram.
    static std::variant<std::string, PrinterLanError, WouldBlock> readDatagram(int fd);

private:
    PrinterLanUDP(int fd, std::string data, double timeout);
    // The rest runs on the printer queue.
    void start(Resolver<std::string> resolver);
    void readStep();
    void finish(std::variant<std::string, PrinterLanError> outcome);
    void closeDescriptor();

    int fd_;
    std::string data_;
    double timeout_;
    bool finished_ = false;
    // While it exists, the watch owns closing the descriptor.
    std::shared_ptr<net::ReadableWatch> watch_;
    std::optional<Resolver<std::string>> continuation_;
};

}  // namespace quillstar
