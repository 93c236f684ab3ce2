/*
 * Sends one UDP query and waits for one reply, with the first of several possible endings deciding
 * the result. make validates the input and prepares a connected socket; run arms the time-out and
 * dispatches start to the printer queue, where a watch calls readStep when data arrives. Reply,
 * time-out, cancel and send failure all go through finish, which releases the descriptor and
 * resumes the caller. Later endings find finished_ set and do nothing.
 */
#include "Quillstar/Printer/PrinterLanUDP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Quillstar/Printer/PrinterLanClock.h"
#include "Support/Net/IoQueue.h"
#include "Support/Net/ReadableWatch.h"

namespace quillstar {

namespace {

// Twice kMaxReply.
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
    // Tested before the socket exists, so this refusal has nothing to close.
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
    // Connecting a UDP socket sends nothing. It fixes the peer, which lets send go without an
    // address and lets the system report a refusal as a receive error.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
        closeAndThrow(fd, PrinterLanError::Kind::network);

    return std::shared_ptr<PrinterLanUDP>(new PrinterLanUDP(fd, std::move(data), timeout));
}

PrinterLanUDP::PrinterLanUDP(int fd, std::string data, double timeout)
    : fd_(fd), data_(std::move(data)), timeout_(timeout) {}

PrinterLanUDP::~PrinterLanUDP() {
    // Unfinished: the watch, if any, still owns the descriptor and closes it once cancelled.
    if (watch_) watch_->cancel();
    else closeDescriptor();
}

Task<std::string> PrinterLanUDP::run() {
    auto self = shared_from_this();
    std::weak_ptr<PrinterLanUDP> weak = self;
    // Never cancelled: once the query is over it finds it finished, or gone.
    schedulePrinterLanTimeout(MainLoop::main(), timeout_, [weak] {
        if (auto query = weak.lock()) query->finish(failure(PrinterLanError::Kind::network));
    });
    auto wait = suspendUntil<std::string>([self, weak](Resolver<std::string> resolver) {
        // Holds the query weakly, so the resolver, which the query stores, does not keep it alive
        // in a cycle.
        resolver.setOnCancel([weak] {
            if (auto query = weak.lock()) query->cancel();
        });
        printerLanQueue().dispatch([self, resolver] { self->start(resolver); });
    });
    std::string reply = co_await std::move(wait);
    co_return reply;
}

void PrinterLanUDP::cancel() {
    if (printerLanQueue().isCurrent()) {
        finish(failure(PrinterLanError::Kind::stopped));
        return;
    }
    // The strong reference keeps the query alive until the queued finish has run.
    printerLanQueue().dispatch([self = shared_from_this()] { self->finish(failure(PrinterLanError::Kind::stopped)); });
}

void PrinterLanUDP::start(Resolver<std::string> resolver) {
    // Also a second run while the first waits: it must not take the first one's place.
    if (finished_ || continuation_) {
        resolver.fail(failure(PrinterLanError::Kind::stopped));
        return;
    }
    // Stored before the watch and the send, because a send failure calls finish, which looks for
    // it here.
    continuation_ = std::move(resolver);
    // The watch does not keep the query alive: the caller's run() does.
    std::weak_ptr<PrinterLanUDP> weak = weak_from_this();
    // Copied for the close handler, because finish sets fd_ to -1 while the watch still has this
    // descriptor to close.
    const int fd = fd_;
    watch_ = net::ReadableWatch::create(
        printerLanQueue(), fd,
        [weak] {
            if (auto query = weak.lock()) query->readStep();
        },
        [fd] { ::close(fd); });
    watch_->resume();
    // A datagram is sent whole or not at all, so a different count means failure. A fast reply
    // cannot run readStep in the middle of this step, since both use the same serial queue.
    if (::send(fd_, data_.data(), data_.size(), 0) != static_cast<ssize_t>(data_.size()))
        finish(failure(PrinterLanError::Kind::network));
}

void PrinterLanUDP::readStep() {
    // An event already queued may arrive after the end, when fd_ is -1.
    if (finished_) return;
    auto result = readDatagram(fd_);
    // A wake-up without data leaves the watch and the time-out in place for the next one.
    if (std::holds_alternative<WouldBlock>(result)) return;
    if (auto* reply = std::get_if<std::string>(&result)) finish(std::move(*reply));
    else finish(std::get<PrinterLanError>(result));
}

void PrinterLanUDP::finish(std::variant<std::string, PrinterLanError> outcome) {
    if (finished_) return;
    finished_ = true;
    if (watch_) {
        watch_->cancel();
        watch_.reset();
        // The cancelled watch closes the descriptor. Forgetting the number here keeps
        // closeDescriptor from closing it again, perhaps after the system has reused it.
        fd_ = -1;
    } else {
        closeDescriptor();
    }
    // Taken out before resuming, so the query is already in its final state when the caller
    // continues. It is empty when the query ended before start ran.
    auto resolver = std::exchange(continuation_, std::nullopt);
    if (!resolver) return;
    if (auto* reply = std::get_if<std::string>(&outcome)) resolver->resolve(std::move(*reply));
    else resolver->fail(std::get<PrinterLanError>(outcome));
}

std::variant<std::string, PrinterLanError, PrinterLanUDP::WouldBlock> PrinterLanUDP::readDatagram(int fd) {
    // One byte more than the largest reply, so an oversized datagram shows as such.
    std::string buffer(kMaxReply + 1, '\0');
    ssize_t received;
    do {
        // Repeated when a signal interrupts the call, which says nothing about the reply.
        received = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WouldBlock{};
        return failure(PrinterLanError::Kind::response);
    }
    const auto length = static_cast<std::size_t>(received);
    // On UDP a length of 0 is an empty datagram, not the end of a stream, and it is refused as a
    // reply.
    if (length == 0 || length > kMaxReply) return failure(PrinterLanError::Kind::response);
    buffer.resize(length);
    return buffer;
}

void PrinterLanUDP::closeDescriptor() {
    // Makes a repeated call harmless, as when the destructor follows finish.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quillstar
