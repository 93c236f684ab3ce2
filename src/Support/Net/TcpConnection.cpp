#include "Support/Net/TcpConnection.h"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "Support/Net/BrokenPipe.h"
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

}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() = default;

TcpConnection::Impl::Impl(std::shared_ptr<IoQueue::Impl> q, int descriptor)
    : queue(std::move(q)), fd(descriptor), lingerTimer(queue->io) {}

TcpConnection::Impl::~Impl() {
    if (fd < 0) return;
    if (pollId != 0) queue->unwatch(pollId);
    ::close(fd);
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
    auto impl = impl_;
    boost::asio::dispatch(impl->queue->io, [impl, minimum, maximum, handler = std::move(handler)]() mutable {
        if (impl->cancelled || !impl->isOpen() || impl->reading) {
            handler({}, false, cancelledNetError());
            return;
        }
        impl->reading = true;
        impl->pendingRead = Impl::PendingRead{
            {}, std::max<std::size_t>(minimum, 1), std::max<std::size_t>(maximum, 1), std::move(handler)};
        impl->readNow();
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
        if (cancelled || !isOpen()) {
            report(next, cancelledNetError());
            continue;
        }
        sending = std::move(next);
        transfer();  // finishes later, never inside this call
    }
    if (!sending && cancelled && !lingering && isOpen()) linger();
}

// Writes what the send under way still has to write, for as long as the socket takes it;
// then waits until it takes more, or reports the send's end through the queue.
void TcpConnection::Impl::transfer() {
    if (!isOpen()) {
        completeSoon(boost::asio::error::operation_aborted);
        return;
    }
    if (!writable) {
        waitWritable();
        return;
    }
    PendingSend& s = *sending;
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
            // Short means a full socket or the file's end: the next call tells which.
            s.fileSent += static_cast<std::uint64_t>(n);
            budget -= static_cast<std::uint64_t>(n);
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
        // The queue's thread blocks SIGPIPE, so a sendfile to a closed peer leaves it pending.
        if (error == EPIPE) discardBrokenPipe();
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
    ssize_t n = ::send(fd, s.copyBuffer.get() + s.copyStart, s.copyEnd - s.copyStart, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// The poller says when there is room again.
void TcpConnection::Impl::waitWritable() {
    writable = false;
    waitingWritable = true;
}

// What the poller reports: a readable or writable edge, or the peer's end.
void TcpConnection::Impl::onReady(std::uint32_t events) {
    if (!isOpen()) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerFinished = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
    if (readable && pendingRead) readNow();
    else if (readable && lingering) drain();
    if (writable && waitingWritable && isOpen()) {
        waitingWritable = false;
        transfer();
    }
}

// Reads what the read under way wants once the socket may hold something. A short read
// means the socket is empty: the next arrival brings an event (unless the peer has finished,
// when what is left is the end itself).
void TcpConnection::Impl::readNow() {
    if (!pendingRead || !readable) return;
    PendingRead& r = *pendingRead;
    while (r.got.size() < r.least && r.got.size() < r.maximum) {
        const std::size_t had = r.got.size();
        const std::size_t piece = std::min(kReadPiece, r.maximum - had);
        r.got.resize(had + piece);
        ssize_t n = ::recv(fd, r.got.data() + had, piece, 0);
        r.got.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            if (static_cast<std::size_t>(n) < piece && !peerFinished) readable = false;
            continue;
        }
        if (n == 0) {
            completeRead(true, std::nullopt);
            return;
        }
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            readable = false;
            return;
        }
        completeRead(false, makeNetError(systemError(errno)));
        return;
    }
    completeRead(false, std::nullopt);
}

// Like a send's, a read's end is reported from the queue, never from inside `receive`.
void TcpConnection::Impl::completeRead(bool complete, std::optional<NetError> error) {
    PendingRead done = std::move(*pendingRead);
    pendingRead.reset();
    boost::asio::post(queue->io, [self = shared_from_this(), done = std::move(done), complete,
                                  error = std::move(error)]() mutable {
        self->reading = false;
        done.handler(std::move(done.got), complete, std::move(error));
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
        error = isOpen() ? makeNetError(ec) : cancelledNetError();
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
    lingerTimer.cancel();
    if (!isOpen()) return;
    if (pollId != 0) queue->unwatch(pollId);
    pollId = 0;
    ::close(fd);
    fd = -1;
    // What waited on the socket ends as cut short.
    if (pendingRead) completeRead(false, makeNetError(boost::asio::error::operation_aborted));
    if (sending && waitingWritable) {
        waitingWritable = false;
        completeSoon(boost::asio::error::operation_aborted);
    }
}

void TcpConnection::Impl::linger() {
    lingering = true;
    if (::shutdown(fd, SHUT_WR) != 0) {
        closeNow();
        return;
    }
    lingerTimer.expires_after(kLingerTime);
    lingerTimer.async_wait([self = shared_from_this()](const boost::system::error_code& timerError) {
        if (!timerError) self->closeNow();
    });
    drain();
}

// Reads and drops what the peer still sends, until its end (or the limits) closes the socket.
void TcpConnection::Impl::drain() {
    constexpr std::size_t size = IoQueue::Impl::kDiscardBufferSize;
    while (isOpen() && readable) {
        ssize_t n = ::recv(fd, queue->discardBuffer.get(), size, 0);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
            if (drained > kLingerBytes) break;
            if (static_cast<std::size_t>(n) < size && !peerFinished) readable = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno)) {
            readable = false;
            return;
        }
        break;  // the peer's end, or an error
    }
    if (isOpen() && !readable && drained <= kLingerBytes) return;  // the poller says when more comes
    closeNow();
}

}  // namespace quillstar::net
