#include "Quillstar/Printer/PrinterLanUDP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillstar {

namespace {

constexpr int kBufferBytes = 131072;

PrinterLanError failure(PrinterLanError::Kind kind) { return PrinterLanError(kind); }

// Closes `fd` and throws: the constructor leaves nothing open behind a refusal.
[[noreturn]] void closeAndThrow(int fd, PrinterLanError::Kind kind) {
    ::close(fd);
    throw failure(kind);
}

}  // namespace

std::shared_ptr<PrinterLanUDP> PrinterLanUDP::make(const std::string& host, std::uint16_t port, std::string data,
                                                   double timeout) {
    // Written so that NaN fails too.
    const bool timeoutInRange = timeout > 0.0 && timeout <= kMaxTimeout;
    if (port != kPort || data.empty() || data.size() > kMaxQuery || !timeoutInRange)
        throw failure(PrinterLanError::Kind::invalid);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throw failure(PrinterLanError::Kind::network);

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kPort);
    // A NUL inside the text would let the address parser see only the part before it.
    if (host.find('\0') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &destination.sin_addr) != 1)
        closeAndThrow(fd, PrinterLanError::Kind::invalid);

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) closeAndThrow(fd, PrinterLanError::Kind::network);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes) < 0)
        closeAndThrow(fd, PrinterLanError::Kind::network);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
        closeAndThrow(fd, PrinterLanError::Kind::network);

    return std::shared_ptr<PrinterLanUDP>(new PrinterLanUDP(fd, std::move(data), timeout));
}

PrinterLanUDP::PrinterLanUDP(int fd, std::string data, double timeout)
    : fd_(fd), data_(std::move(data)), timeout_(timeout) {}

PrinterLanUDP::~PrinterLanUDP() { closeDescriptor(); }

Task<std::string> PrinterLanUDP::run() {
    // TODO: send the datagram and wait for the reply once the printer queue can watch a
    // descriptor for reading; until then a query cannot run.
    throw failure(PrinterLanError::Kind::invalid);
    co_return std::string();
}

void PrinterLanUDP::cancel() {
    if (finished_) return;
    finished_ = true;
    closeDescriptor();
}

std::variant<std::string, PrinterLanError, PrinterLanUDP::WouldBlock> PrinterLanUDP::readDatagram(int fd) {
    // One byte more than the largest reply, so an oversized datagram shows as such.
    std::string buffer(kMaxReply + 1, '\0');
    ssize_t received;
    do {
        received = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WouldBlock{};
        return failure(PrinterLanError::Kind::response);
    }
    const auto length = static_cast<std::size_t>(received);
    if (length == 0 || length > kMaxReply) return failure(PrinterLanError::Kind::response);
    buffer.resize(length);
    return buffer;
}

void PrinterLanUDP::closeDescriptor() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quillstar
