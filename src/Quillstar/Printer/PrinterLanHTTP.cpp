/*
 * Runs one HTTP request over a connection of its own: head, prefix, an optional stretch of a file,
 * then suffix, while the answer is read alongside. connectionReady starts a chain of sendThen
 * steps, each run only after the bytes before it went out without an error. The answer may be
 * accepted before the body is through; it then waits in acceptedResponse_, and whichever side is
 * last calls finish. Exchange state changes on the printer queue, and finish acts only once.
 */
#include "Quillstar/Printer/PrinterLanHTTP.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Quillstar/Printer/PrinterLanClock.h"
#include "Support/MainLoop.h"
#include "Support/Net/IoQueue.h"
#include "Support/Net/TcpClientConnection.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {

using Kind = PrinterLanError::Kind;
using Link = net::TcpClientConnection;

[[noreturn]] void refuse() { throw PrinterLanError(Kind::invalid); }

// Keeps a manual loop's clock still while a call made on the main thread crosses to the printer
// queue, so whatever that posts back is seen before a time-out could be. Null elsewhere.
std::shared_ptr<ExternalWork> hopFromMainThread() {
    if (!MainLoop::hasMain() || !detail::onMainThreadOrNone()) return nullptr;
    return std::make_shared<ExternalWork>(MainLoop::main());
}

}  // namespace

std::shared_ptr<PrinterLanHTTP> PrinterLanHTTP::make(std::string host, int port, std::string method, std::string path,
                                                     PrinterLanHeaders headers, std::string prefix, std::string suffix,
                                                     std::optional<std::filesystem::path> file, std::int64_t fileSize,
                                                     std::int64_t fileOffset, double timeout, Progress progress) {
    // The file's numbers first: the length the head announces is only summed once they are sane.
    if (fileSize < 0 || fileSize > kMaxFileBytes || fileOffset < 0 || fileOffset > kMaxFileBytes) refuse();
    // Without a file its size would be announced in the head but never sent, leaving the printer
    // waiting for the missing bytes.
    if (!file && (fileSize != 0 || fileOffset != 0)) refuse();
    // Must equal what the send chain hands over: a prefix of 100, 5,000 file bytes and a suffix of
    // 50 give 5,150. The file offset only moves the starting point and adds nothing.
    auto contentLength = static_cast<std::int64_t>(prefix.size()) + fileSize + static_cast<std::int64_t>(suffix.size());
    auto request = printerLanRequestHead(host, port, method, path, headers, contentLength);
    auto connection = Link::create(printerLanQueue(), {host, static_cast<std::uint16_t>(port), false, {}});
    // Shared from the start, because run and the callbacks rely on shared_from_this and
    // weak_from_this.
    return std::shared_ptr<PrinterLanHTTP>(new PrinterLanHTTP(std::move(request), std::move(prefix), std::move(suffix),
                                                              std::move(file), fileSize, fileOffset, timeout,
                                                              std::move(progress), std::move(connection)));
}

PrinterLanHTTP::PrinterLanHTTP(std::string request, std::string prefix, std::string suffix,
                               std::optional<std::filesystem::path> file, std::int64_t fileSize,
                               std::int64_t fileOffset, double timeout, Progress progress,
                               std::shared_ptr<net::TcpClientConnection> connection)
    : request_(std::move(request)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      file_(std::move(file)),
      fileSize_(fileSize),
      fileOffset_(fileOffset),
      timeout_(timeout),
      progress_(std::move(progress)),
      connection_(std::move(connection)) {}

// Closes the file of an exchange dropped before finish could; otherwise there is nothing left to
// close.
PrinterLanHTTP::~PrinterLanHTTP() { closeFile(); }

Task<PrinterLanHTTP::Reply> PrinterLanHTTP::run() {
    // Holds the exchange until the reply is there; the timer, the cancel hook and the connection's
    // callbacks refer to it only weakly.
    auto self = shared_from_this();
    // The time-out counts from here; once the exchange is over the timer has nothing to end.
    TimerHandle timer;
    // Runs when the await throws as well as when it returns. It is declared after timer and so
    // destroyed before it.
    struct TimerGuard {
        TimerHandle& timer;
        ~TimerGuard() { timer.cancel(); }
    } guard{timer};
    // The timer is captured by reference and filled in here; it lives in the coroutine's frame,
    // which outlasts the wait.
    auto awaiter = suspendUntil<Reply>([self, &timer](Resolver<Reply> resolver) {
        std::weak_ptr<PrinterLanHTTP> weak = self;
        // One limit for connecting, sending and reading together; it is not restarted when bytes
        // move.
        timer = schedulePrinterLanTimeout(MainLoop::main(), self->timeout_, [weak] {
            if (auto exchange = weak.lock()) exchange->finish(std::nullopt, Kind::network);
        });
        resolver.setOnCancel([weak] {
            if (auto exchange = weak.lock()) exchange->cancel();
        });
        // The hop is let go only after begin has returned, so anything begin posts back is already
        // pending when the loop's clock may move again.
        printerLanQueue().dispatch([self, resolver, hop = hopFromMainThread()] {
            self->begin(resolver);
            if (hop) hop->release();
        });
    });
    Reply reply = co_await std::move(awaiter);
    co_return reply;
}

// Calling it again, or after the exchange has ended, changes nothing. Before run it only marks the
// exchange finished, and begin then answers the caller.
void PrinterLanHTTP::cancel() {
    std::weak_ptr<PrinterLanHTTP> weak = weak_from_this();
    printerLanQueue().dispatch([weak, hop = hopFromMainThread()] {
        if (auto exchange = weak.lock()) exchange->finish(std::nullopt, Kind::stopped);
        if (hop) hop->release();
    });
}

void PrinterLanHTTP::begin(Resolver<Reply> continuation) {
    // A second run is turned away with its own continuation; the first one's is left alone.
    if (ran_) {
        continuation.fail(PrinterLanError(Kind::stopped));
        return;
    }
    ran_ = true;
    continuation_ = std::move(continuation);
    // finish has already run here but found no continuation, so the caller must be answered now or
    // would never resume.
    if (finished_) {
        // Cancelled before it ran: nothing was connected and nothing will be.
        auto resolver = std::move(*continuation_);
        continuation_.reset();
        resolver.fail(PrinterLanError(Kind::stopped));
        return;
    }
    std::weak_ptr<PrinterLanHTTP> weak = weak_from_this();
    connection_->setStateHandler([weak](Link::State state, const std::optional<net::NetError>&) {
        auto exchange = weak.lock();
        if (!exchange || exchange->finished_) return;
        switch (state) {
        case Link::State::Ready:
            exchange->connectionReady();
            break;
        case Link::State::Failed:
        case Link::State::Cancelled:
            exchange->finish(std::nullopt, Kind::network);
            break;
        default:
            // Still connecting or retrying: an unreachable printer ends by the time-out only.
            break;
        }
    });
    // Only started once the handler is set, or an early Ready could be missed and nothing would be
    // sent.
    connection_->start();
}

void PrinterLanHTTP::connectionReady() {
    // Listening comes before sending, so an answer given during the body is read at once.
    armReceive();
    if (finished_) return;
    // The head is sent but not counted: sent_ begins with the prefix, so progress covers body
    // bytes only.
    sendThen(request_, [](PrinterLanHTTP& exchange) {
        exchange.sendThen(exchange.prefix_, [](PrinterLanHTTP& self) {
            self.sent_ = static_cast<std::int64_t>(self.prefix_.size());
            self.report();
            // Checked again because the progress callback runs in between, and the file must not
            // be opened after the exchange has ended.
            if (!self.finished_) self.fileStep();
        });
    });
}

void PrinterLanHTTP::armReceive() {
    std::weak_ptr<PrinterLanHTTP> weak = weak_from_this();
    // Only one receive is pending at a time; received arms the next one while the answer needs
    // more bytes.
    connection_->receive(1, kPiece, [weak](std::string bytes, bool complete, std::optional<net::NetError> error) {
        if (auto exchange = weak.lock()) exchange->received(bytes, complete, error.has_value());
    });
}

void PrinterLanHTTP::received(std::string_view bytes, bool complete, bool error) {
    if (finished_) return;
    switch (response_.feed(bytes, complete, error)) {
    case PrinterLanResponseReader::Step::more:
        armReceive();
        break;
    case PrinterLanResponseReader::Step::failed:
        finish(std::nullopt, Kind::response);
        break;
    case PrinterLanResponseReader::Step::accepted:
        // No further receive: the reply waits for the body to be handed over, if it has not been.
        acceptedResponse_ = response_.reply();
        // If the body is still going out, the last step of sendSuffix finishes with the stored
        // answer.
        if (bodyComplete_) finish(acceptedResponse_);
        break;
    }
}

// Takes the bytes by value, so the prefix and suffix members stay intact for the size sums. The
// next step is given the exchange as an argument instead of capturing it, so a pending send does
// not keep it alive.
void PrinterLanHTTP::sendThen(std::string bytes, std::function<void(PrinterLanHTTP&)> next) {
    std::weak_ptr<PrinterLanHTTP> weak = weak_from_this();
    connection_->send(std::move(bytes), [weak, next = std::move(next)](std::optional<net::NetError> error) {
        auto exchange = weak.lock();
        if (!exchange) return;
        if (error) {
            exchange->finish(std::nullopt, Kind::network);
            return;
        }
        // The exchange can end while a send is under way; going on would read from a closed file
        // or send on a cancelled connection.
        if (!exchange->finished_) next(*exchange);
    });
}

void PrinterLanHTTP::fileStep() {
    // Opened on the first step only, after the head and prefix went out. A file is opened even
    // when its size is 0, so a missing one still ends as a file error.
    if (file_ && handle_ < 0) {
        handle_ = ::open(file_->c_str(), O_RDONLY | O_CLOEXEC);
        if (handle_ < 0) {
            finish(std::nullopt, Kind::file);
            return;
        }
        // Seeking past the end succeeds, so an offset beyond the file shows up only at the first
        // read, which returns nothing.
        if (::lseek(handle_, static_cast<off_t>(fileOffset_), SEEK_SET) < 0) {
            finish(std::nullopt, Kind::file);
            return;
        }
    }
    // sent_ includes the prefix: with a prefix of 100 and sent_ at 4,100, the file is 4,000 bytes
    // in.
    auto fileSent = sent_ - static_cast<std::int64_t>(prefix_.size());
    if (!file_ || fileSent >= fileSize_) {
        sendSuffix();
        return;
    }
    // Never asks for more than is left of the announced size, so a file that is longer, or has
    // grown, cannot overrun the content length.
    auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(fileSize_ - fileSent, kPiece));
    std::string piece(wanted, '\0');
    ssize_t got;
    do {
        // A signal may interrupt the read before any byte arrives; that is retried and is not a
        // file error.
        got = ::read(handle_, piece.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // A read error, or the file ended before the size it was said to have.
        finish(std::nullopt, Kind::file);
        return;
    }
    piece.resize(static_cast<std::size_t>(got));
    // Counts the bytes read, not the bytes wanted: a short read just leads to another step from
    // the handle's new position.
    sendThen(std::move(piece), [length = got](PrinterLanHTTP& exchange) {
        exchange.sent_ += length;
        exchange.report();
        if (!exchange.finished_) exchange.fileStep();
    });
}

void PrinterLanHTTP::sendSuffix() {
    // An empty suffix goes through the same send, so the completion below is reached on one path
    // only.
    sendThen(suffix_, [](PrinterLanHTTP& exchange) {
        exchange.sent_ += static_cast<std::int64_t>(exchange.suffix_.size());
        exchange.report();
        if (exchange.finished_) return;
        // Set only after the last body bytes were taken; from here on an accepted answer ends the
        // exchange directly.
        exchange.bodyComplete_ = true;
        if (exchange.acceptedResponse_) exchange.finish(exchange.acceptedResponse_);
    });
}

// The last report equals the content length the head announced.
void PrinterLanHTTP::report() {
    if (progress_) progress_(sent_);
}

void PrinterLanHTTP::finish(std::optional<Reply> reply, PrinterLanError::Kind error) {
    if (finished_) return;
    // Comes first so that anything the teardown sets off finds the exchange over. The state
    // handler is removed before the cancel, which would otherwise report itself as a network
    // failure.
    finished_ = true;
    closeFile();
    connection_->setStateHandler({});
    connection_->cancel();
    // Empty when cancel came before begin; the result is then delivered there.
    if (!continuation_) return;
    auto resolver = std::move(*continuation_);
    // Cleared before the task is resumed, so the exchange no longer holds a resolver while the
    // caller's code runs.
    continuation_.reset();
    if (reply) resolver.resolve(std::move(*reply));
    else resolver.fail(PrinterLanError(error));
}

void PrinterLanHTTP::closeFile() {
    if (handle_ < 0) return;
    ::close(handle_);  // a read-only handle: nothing to lose on a failed close
    // Lets finish and the destructor both call this without closing a descriptor number that may
    // since belong to another file.
    handle_ = -1;
}

}  // namespace quillstar
