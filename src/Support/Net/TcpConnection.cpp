#include "Support/Net/TcpConnection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "Support/Net/TcpConnectionImpl.h"

namespace quillstar::net {

namespace {
// How long and how much a finished connection keeps reading what the peer still sends.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
// Most that one read takes: a request head rarely needs more, and a longer one just takes
// several reads.
constexpr std::size_t kReadPiece = 4096;
// Most that one send writes before the queue's other sockets get their turn.
constexpr std::uint64_t kBytesPerTurn = 8 << 20;
// The piece size where a file's bytes have to be copied through this process.
constexpr std::size_t kCopyPiece = 64 * 1024;

boost::system::error_code systemError(int number) { return {number, boost::system::system_category()}; }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The queue's thread blocks SIGPIPE, so a sendfile to a closed peer leaves the signal pending
// there; it is taken back so that it never reaches anyone later.
void discardBrokenPipeSignal() {
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    timespec noWait{};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) == SIGPIPE) {
    }
}
}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, minimum, maximum, handler = std::move(handler)]() mutable {
        if (impl->cancelled || !impl->socket.is_open() || impl->reading) {
            handler({}, false, cancelledNetError());
            return;
        }
        impl->reading = true;
        const std::size_t least = std::max<std::size_t>(minimum, 1);
        // The bytes are read into the very string handed on, no bigger than a read usually
        // needs (more comes in later reads), so a read costs no large buffer.
        auto bytes = std::make_unique<std::string>(std::min(std::max<std::size_t>(maximum, 1), std::max(least, kReadPiece)), '\0');
        auto into = boost::asio::buffer(*bytes);
        boost::asio::async_read(
            impl->socket, into, boost::asio::transfer_at_least(least),
            [impl, bytes = std::move(bytes), handler = std::move(handler)](const boost::system::error_code& ec,
                                                                             std::size_t n) mutable {
                impl->reading = false;
                bytes->resize(n);
                if (!ec) handler(std::move(*bytes), false, std::nullopt);
                else if (ec == boost::asio::error::eof) handler(std::move(*bytes), true, std::nullopt);
                else handler(std::move(*bytes), false, makeNetError(ec));
            });
    });
}

void TcpConnection::send(std::string bytes, SendHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, bytes = std::move(bytes), handler = std::move(handler)]() mutable {
        Impl::PendingSend next;
        next.bytes = std::move(bytes);
        next.handler = std::move(handler);
        impl->waitingSends.push_back(std::move(next));
        impl->pumpSends();
    });
}

void TcpConnection::sendFile(std::string head, FileRegion file, FileSendHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, head = std::move(head), file = std::move(file),
                                            handler = std::move(handler)]() mutable {
        Impl::PendingSend next;
        next.bytes = std::move(head);
        next.file = std::move(file);
        next.fileHandler = std::move(handler);
        impl->waitingSends.push_back(std::move(next));
        impl->pumpSends();
    });
}

void TcpConnection::cancel() {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl] {
        if (impl->cancelled) return;
        impl->cancelled = true;
        if (impl->reading) {
            impl->closeNow();
            return;
        }
        if (impl->sending) {
            // The write under way may finish (the peer never sees half a send), but not
            // for longer than the linger itself would take.
            impl->lingerTimer.expires_after(kLingerTime);
            impl->lingerTimer.async_wait([self = impl](const boost::system::error_code& timerError) {
                if (!timerError) self->closeNow();
            });
            return;
        }
        impl->pumpSends();
    });
}

void TcpConnection::Impl::pumpSends() {
    // Handlers run one at a time: a send or cancel made from a handler only queues up here
    // and is taken in turn once the handler has returned.
    if (sending || reporting) return;
    while (!sending && !waitingSends.empty()) {
        PendingSend next = std::move(waitingSends.front());
        waitingSends.pop_front();
        if (sendFailure) {
            report(next, sendFailure);
            continue;
        }
        if (cancelled || !socket.is_open()) {
            report(next, cancelledNetError());
            continue;
        }
        sending = std::move(next);
        transfer();  // finishes later, never inside this call
    }
    if (!sending && cancelled && !lingering && socket.is_open()) linger();
}

// Writes what the send under way still has to write, for as long as the socket takes it;
// then waits until it takes more, or reports the send's end through the queue.
void TcpConnection::Impl::transfer() {
    if (!socket.is_open()) {
        completeSoon(boost::asio::error::operation_aborted);
        return;
    }
    PendingSend& s = *sending;
    const int fd = socket.native_handle();
    while (s.bytesSent < s.bytes.size()) {
        ssize_t n = ::send(fd, s.bytes.data() + s.bytesSent, s.bytes.size() - s.bytesSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (wouldBlock(errno)) waitWritable();
            else completeSoon(systemError(errno));
            return;
        }
        s.bytesSent += static_cast<std::size_t>(n);
        // A short write means a full socket buffer: asking again would only say so.
        if (s.bytesSent < s.bytes.size()) {
            waitWritable();
            return;
        }
    }
    if (s.file.descriptor && s.fileSent < s.file.length && !nonBlocking) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            completeSoon(systemError(errno));
            return;
        }
        nonBlocking = true;
    }
    std::uint64_t budget = kBytesPerTurn;
    while (s.file.descriptor && s.fileSent < s.file.length) {
        if (s.copyBuffer) {
            if (!transferFileByCopy(s, budget)) return;
            continue;
        }
        if (budget == 0) {
            boost::asio::post(queue->io, [self = shared_from_this()] { self->transfer(); });
            return;
        }
        auto offset = static_cast<off_t>(s.file.offset + s.fileSent);
        // Linux moves at most this much in one call.
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>({s.file.length - s.fileSent, budget, 0x7ffff000}));
        ssize_t n = ::sendfile(fd, *s.file.descriptor, &offset, count);
        if (n > 0) {
            s.fileSent += static_cast<std::uint64_t>(n);
            budget -= static_cast<std::uint64_t>(n);
            // Short: the socket is full, or the file ended (the next call then says so).
            if (static_cast<std::size_t>(n) < count) {
                waitWritable();
                return;
            }
            continue;
        }
        if (n == 0) break;  // the file ended early
        const int error = errno;
        if (error == EINTR) continue;
        if (wouldBlock(error)) {
            waitWritable();
            return;
        }
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            // A file system that cannot hand its pages to a socket: copy them over instead.
            s.copyBuffer = std::make_unique_for_overwrite<char[]>(kCopyPiece);
            continue;
        }
        if (error == EPIPE) discardBrokenPipeSignal();
        completeSoon(systemError(error));
        return;
    }
    completeSoon({});
}

// One step of sending the file through `copyBuffer`: false once it has arranged what comes
// next (a wait, the next turn or the send's end), true to go on at once.
bool TcpConnection::Impl::transferFileByCopy(PendingSend& s, std::uint64_t& budget) {
    if (s.copyStart == s.copyEnd) {
        if (budget == 0) {
            boost::asio::post(queue->io, [self = shared_from_this()] { self->transfer(); });
            return false;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, s.file.length - s.fileSent));
        ssize_t n = ::pread(*s.file.descriptor, s.copyBuffer.get(), want, static_cast<off_t>(s.file.offset + s.fileSent));
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            // Nothing more to read: the file ended early, or broke.
            completeSoon(n == 0 ? boost::system::error_code() : systemError(errno));
            return false;
        }
        s.copyStart = 0;
        s.copyEnd = static_cast<std::size_t>(n);
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
    }
    ssize_t n = ::send(socket.native_handle(), s.copyBuffer.get() + s.copyStart, s.copyEnd - s.copyStart,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR) return true;
        if (wouldBlock(errno)) waitWritable();
        else completeSoon(systemError(errno));
        return false;
    }
    s.copyStart += static_cast<std::size_t>(n);
    s.fileSent += static_cast<std::uint64_t>(n);
    if (s.copyStart < s.copyEnd) {
        waitWritable();
        return false;
    }
    return true;
}

void TcpConnection::Impl::waitWritable() {
    socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                          if (ec) self->finishSend(ec);
                          else self->transfer();
                      });
}

// The send's end is reported from the queue, never from inside the call that started it.
void TcpConnection::Impl::completeSoon(const boost::system::error_code& ec) {
    boost::asio::post(queue->io, [self = shared_from_this(), ec] { self->finishSend(ec); });
}

void TcpConnection::Impl::finishSend(const boost::system::error_code& ec) {
    PendingSend done = std::move(*sending);
    sending.reset();
    std::optional<NetError> error;
    if (ec) {
        // Once we closed the socket ourselves, whatever the write met is that close.
        error = socket.is_open() ? makeNetError(ec) : cancelledNetError();
        if (!sendFailure) sendFailure = error;
    }
    report(done, error);
    pumpSends();
}

void TcpConnection::Impl::report(PendingSend& done, std::optional<NetError> error) {
    if (!done.handler && !done.fileHandler) return;
    reporting = true;
    // A handler that throws leaves the exception to the queue's loop, but must not stop the
    // sends behind it: they are taken up on the loop's next turn.
    struct EndReport {
        Impl& impl;
        int exceptions = std::uncaught_exceptions();
        ~EndReport() {
            impl.reporting = false;
            if (std::uncaught_exceptions() > exceptions)
                boost::asio::post(impl.queue->io, [self = impl.shared_from_this()] { self->pumpSends(); });
        }
    } endReport{*this};
    // The file goes as soon as the send is over, not when its last handler copy does.
    done.file.descriptor.reset();
    done.copyBuffer.reset();
    if (done.fileHandler) done.fileHandler(done.fileSent, std::move(error));
    else done.handler(std::move(error));
}

void TcpConnection::Impl::closeNow() {
    cancelled = true;
    boost::system::error_code ignored;
    lingerTimer.cancel();
    socket.close(ignored);
}

void TcpConnection::Impl::linger() {
    lingering = true;
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        closeNow();
        return;
    }
    lingerTimer.expires_after(kLingerTime);
    lingerTimer.async_wait([self = shared_from_this()](const boost::system::error_code& timerError) {
        if (!timerError) self->closeNow();
    });
    drain();
}

void TcpConnection::Impl::drain() {
    socket.async_read_some(boost::asio::buffer(queue->discardBuffer.get(), IoQueue::Impl::kDiscardBufferSize),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                               self->drained += n;
                               if (ec || self->drained > kLingerBytes) {
                                   self->closeNow();
                                   return;
                               }
                               self->drain();
                           });
}

}  // namespace quillstar::net
