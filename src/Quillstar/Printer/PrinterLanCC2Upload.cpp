/*
 * Sends one file as a chain of PUT parts over a single connection, reading each answer while that
 * part's body is still going out. After run hands over to begin on the printer queue, two loops
 * interleave there: sendPiece and sent push the body, armReceive and received read the answer.
 * They meet in completePart, which starts the next part or ends the upload. Once begun, an upload
 * ends through finish, whose first call wins; later callbacks find finished_ set and do nothing.
 */
#include "Quillstar/Printer/PrinterLanCC2Upload.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Quillstar/Printer/PrinterLanClock.h"
#include "Support/Net/IoQueue.h"
#include "Support/Net/TcpClientConnection.h"

namespace quillstar {

namespace {

using Kind = PrinterLanError::Kind;
using Link = net::TcpClientConnection;

}  // namespace

std::shared_ptr<PrinterLanCC2Upload> PrinterLanCC2Upload::make(std::string host, std::filesystem::path file,
                                                               std::int64_t size, PrinterLanHeaders headers,
                                                               Progress progress) {
    // An empty file is refused because a part's byte range needs at least one byte. The upper
    // limit of 536,870,912 bytes is 512 full parts.
    if (size < 1 || size > kMaxFileBytes) throw PrinterLanError(Kind::invalid);
    // Every part's head carries the same headers: refused now, they are refused before a byte goes out.
    printerLanCC2PartHead(host, 0, std::min(size, kPart), size, headers);
    auto connection = Link::create(printerLanQueue(), {host, static_cast<std::uint16_t>(kPort), false, {}});
    // The constructor is private, so std::make_shared cannot reach it. A shared owner must exist
    // before run, which calls shared_from_this.
    return std::shared_ptr<PrinterLanCC2Upload>(new PrinterLanCC2Upload(
        std::move(host), std::move(file), size, std::move(headers), std::move(progress), std::move(connection)));
}

PrinterLanCC2Upload::PrinterLanCC2Upload(std::string host, std::filesystem::path file, std::int64_t size,
                                         PrinterLanHeaders headers, Progress progress,
                                         std::shared_ptr<net::TcpClientConnection> connection)
    : host_(std::move(host)),
      file_(std::move(file)),
      size_(size),
      headers_(std::move(headers)),
      progress_(std::move(progress)),
      connection_(std::move(connection)) {}

// Covers an upload dropped without finish having run; after finish the handle is already -1.
PrinterLanCC2Upload::~PrinterLanCC2Upload() { closeFile(); }

std::string PrinterLanCC2Upload::chunkRequestHeader(std::int64_t offset, std::int64_t length) const {
    return printerLanCC2PartHead(host_, offset, length, size_, headers_);
}

Task<PrinterLanCC2Upload::Reply> PrinterLanCC2Upload::run() {
    // Keeps the upload alive across the await: the timer and the connection's callbacks hold it
    // only weakly.
    auto self = shared_from_this();
    // Once the upload is over the guard has nothing left to end; it need not wait in the loop.
    TimerHandle guard;
    // Cancels the timer on the throwing path as well. Declared after guard, so it is destroyed
    // first, while its reference is still valid.
    struct GuardRelease {
        TimerHandle& timer;
        ~GuardRelease() { timer.cancel(); }
    } release{guard};
    auto awaiter = suspendUntil<Reply>([self, &guard](Resolver<Reply> resolver) {
        std::weak_ptr<PrinterLanCC2Upload> weak = self;
        // Armed before begin is dispatched, so the limit also covers opening the file and
        // connecting.
        guard = schedulePrinterLanTimeout(MainLoop::main(), kGuardSeconds, [weak] {
            if (auto upload = weak.lock()) upload->fail(Kind::network);
        });
        resolver.setOnCancel([weak] {
            if (auto upload = weak.lock()) upload->cancel();
        });
        // The loop reference is taken here, on the main thread, because received needs it later on
        // the printer queue to arm the refusal wait.
        printerLanQueue().dispatch(
            [self, resolver, loop = MainLoop::main().ref()] { self->begin(resolver, loop); });
    });
    Reply reply = co_await std::move(awaiter);
    co_return reply;
}

void PrinterLanCC2Upload::cancel() {
    // On the queue the upload ends before this call returns, so a progress callback that cancels
    // stops the next piece from being read.
    if (printerLanQueue().isCurrent()) {
        fail(Kind::stopped);
        return;
    }
    std::weak_ptr<PrinterLanCC2Upload> weak = weak_from_this();
    printerLanQueue().dispatch([weak] {
        if (auto upload = weak.lock()) upload->fail(Kind::stopped);
    });
}

void PrinterLanCC2Upload::begin(Resolver<Reply> continuation, LoopRef loop) {
    // Only the new caller is failed; the continuation of the first run stays in place.
    if (ran_) {
        continuation.fail(PrinterLanError(Kind::stopped));
        return;
    }
    ran_ = true;
    loop_ = std::move(loop);
    continuation_ = std::move(continuation);
    // A cancel can reach the queue ahead of begin. finish then had no continuation to resume, so
    // it must be answered here or the awaiting task would wait forever.
    if (finished_) {
        // Cancelled before it ran: the file was never opened and nothing connects.
        auto resolver = std::move(*continuation_);
        continuation_.reset();
        resolver.fail(PrinterLanError(Kind::stopped));
        return;
    }

    handle_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle_ < 0) return fail(Kind::file);
    // Measured on the open handle, the same one the pieces are read from. Another length would
    // make the total in each Content-Range wrong.
    const off_t end = ::lseek(handle_, 0, SEEK_END);
    if (end < 0 || static_cast<std::int64_t>(end) != size_) return fail(Kind::file);
    // Later reads use the handle's own position and never seek, so it has to start at zero.
    if (::lseek(handle_, 0, SEEK_SET) != 0) return fail(Kind::file);

    std::weak_ptr<PrinterLanCC2Upload> weak = weak_from_this();
    connection_->setStateHandler([weak](Link::State state, const std::optional<net::NetError>&) {
        auto upload = weak.lock();
        if (!upload || upload->finished_) return;
        switch (state) {
        case Link::State::Ready:
            // Only the first Ready sends; another would reset the running part's counters and send
            // its head again.
            if (!upload->started_) {
                upload->started_ = true;
                upload->sendPart();
            }
            break;
        case Link::State::Failed:
        case Link::State::Cancelled:
            upload->connectionEnded();
            break;
        default:
            // Still connecting or retrying: a printer that never answers ends by the guard.
            break;
        }
    });
    // Started last, with the handler already in place to see the first state change.
    connection_->start();
}

// With no status, or with a 200 whose part is not finished, nobody knows whether the part was
// taken, so the upload ends as network. A refusal gets an empty body because its answer was never
// read to the end.
void PrinterLanCC2Upload::connectionEnded() {
    const auto status = response_.status();
    // A refusal already read stands: the printer said no before the connection went.
    if (status && *status != 200) return succeed(*status, "");
    fail(Kind::network);
}

void PrinterLanCC2Upload::sendPart() {
    if (finished_) return;
    // A file of 2,621,440 bytes gives parts at 0, 1,048,576 and 2,097,152, the last one 524,288
    // bytes long.
    chunkLength_ = std::min(size_ - acknowledged_, kPart);
    chunkSent_ = 0;
    bodyComplete_ = false;
    // A settled reader takes no more bytes and would keep reporting the previous part's status.
    response_ = PrinterLanCC2PartResponse();
    acceptedResponse_.reset();
    std::string head;
    try {
        // A later offset has more digits than the zero offset tried in make, so a head close to
        // the size limit can still be refused here.
        head = chunkRequestHeader(acknowledged_, chunkLength_);
    } catch (const PrinterLanError&) {
        return fail(Kind::invalid);
    }
    // Listening before the head goes out: the printer may answer before the body is through.
    armReceive();
    std::weak_ptr<PrinterLanCC2Upload> weak = weak_from_this();
    // Length 0 marks the head: it is not counted as file bytes, and sent goes straight on to the
    // first piece.
    connection_->send(std::move(head), [weak](std::optional<net::NetError> error) {
        if (auto upload = weak.lock()) upload->sent(0, error.has_value());
    });
}

void PrinterLanCC2Upload::armReceive() {
    std::weak_ptr<PrinterLanCC2Upload> weak = weak_from_this();
    // One receive is pending at a time: received arms the next only while the answer is
    // unfinished, and sendPart arms the first for each part.
    connection_->receive(1, kPiece, [weak](std::string bytes, bool complete, std::optional<net::NetError> error) {
        if (auto upload = weak.lock()) upload->received(bytes, complete, error.has_value());
    });
}

void PrinterLanCC2Upload::received(std::string_view bytes, bool complete, bool error) {
    if (finished_) return;
    // Compared with the status after add, so the refusal wait is armed once, by the receive that
    // brought the status.
    const bool hadStatus = response_.status().has_value();
    const auto step = response_.add(bytes, complete, error);
    const auto status = response_.status();
    if (!hadStatus && status && *status != 200) {
        // A refusal ends the upload even when the rest of its answer never comes.
        std::weak_ptr<PrinterLanCC2Upload> weak = weak_from_this();
        schedulePrinterLanTimeout(loop_, kRefusalSeconds, [weak] {
            if (auto upload = weak.lock()) upload->refusalWaitPassed();
        });
    }
    switch (step) {
    case PrinterLanCC2PartResponse::Step::needMore:
        armReceive();
        return;
    case PrinterLanCC2PartResponse::Step::failed:
        if (status && *status != 200) return succeed(*status, "");
        return fail(Kind::response);
    case PrinterLanCC2PartResponse::Step::complete:
        break;
    }
    acceptedResponse_ = PrinterLanReply{*status, response_.body()};
    // Status 200 alone does not accept: a body with another error_code falls through and is handed
    // back as a refusal. An accepted answer may come before the body is through; completePart then
    // does nothing until the last piece is sent.
    if (isAcceptedCC2Part(*status, acceptedResponse_->body)) return completePart();
    // Refused: the part is not counted.
    auto refusal = std::move(*acceptedResponse_);
    succeed(refusal.status, std::move(refusal.body));
}

void PrinterLanCC2Upload::sent(std::size_t length, bool error) {
    if (finished_) return;
    if (error) {
        const auto status = response_.status();
        // After a refusal's status line the answer decides, not the broken send.
        if (!status || *status == 200) fail(Kind::network);
        return;
    }
    if (length > 0) {
        chunkSent_ += static_cast<std::int64_t>(length);
        // One 65,536-byte piece into the second part this reports 1,048,576 + 65,536 = 1,114,112.
        // It can run ahead of uploadedBytes, which counts accepted parts only.
        if (progress_) progress_(acknowledged_ + chunkSent_);
    }
    sendPiece();
}

void PrinterLanCC2Upload::sendPiece() {
    if (finished_) return;
    // After a refusal no more of the body is sent; the rest of the answer or the refusal wait ends
    // the upload.
    if (const auto status = response_.status(); status && *status != 200) return;
    if (chunkSent_ == chunkLength_) {
        bodyComplete_ = true;
        return completePart();
    }
    if (handle_ < 0) return fail(Kind::file);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(chunkLength_ - chunkSent_, kPiece));
    std::string piece(want, '\0');
    ssize_t got;
    do {
        // Reads on from where the last piece stopped, across parts too. A short read is fine,
        // since only the bytes got are sent and counted.
        got = ::read(handle_, piece.data(), want);
    } while (got < 0 && errno == EINTR);
    // An empty read means the file ended before its size: it changed under us.
    if (got <= 0) return fail(Kind::file);
    piece.resize(static_cast<std::size_t>(got));
    std::weak_ptr<PrinterLanCC2Upload> weak = weak_from_this();
    connection_->send(std::move(piece), [weak, length = static_cast<std::size_t>(got)](std::optional<net::NetError> error) {
        if (auto upload = weak.lock()) upload->sent(length, error.has_value());
    });
}

void PrinterLanCC2Upload::completePart() {
    // Both halves are needed: the last piece sent and the accepted answer read, in either order.
    if (finished_ || !bodyComplete_ || !acceptedResponse_) return;
    // The only place this grows, so uploadedBytes always ends on a part boundary or at the file's
    // end.
    acknowledged_ += chunkLength_;
    // If the printer closes after this answer, no further part can use the connection, and the
    // upload ends as a reply with fewer bytes.
    if (acknowledged_ != size_ && !response_.peerClosed()) return sendPart();
    auto accepted = std::move(*acceptedResponse_);
    succeed(accepted.status, std::move(accepted.body));
}

void PrinterLanCC2Upload::refusalWaitPassed() {
    // The wait is never cancelled, so it also fires after the refusal was read in full and the
    // upload ended.
    if (finished_) return;
    const auto status = response_.status();
    if (!status) return fail(Kind::network);
    if (*status == 200) return;
    succeed(*status, "");
}

// Also carries refusals. The error kind passed on is not used, because a reply is present.
void PrinterLanCC2Upload::succeed(int status, std::string body) {
    finish(Reply{status, std::move(body), acknowledged_}, Kind::stopped);
}

void PrinterLanCC2Upload::fail(Kind kind) { finish(std::nullopt, kind); }

void PrinterLanCC2Upload::finish(std::optional<Reply> reply, Kind error) {
    if (finished_) return;
    // Set before anything is torn down, so callbacks set off by the cancel find the upload over.
    // The state handler goes first, or this cancel would come back as a lost connection.
    finished_ = true;
    closeFile();
    connection_->setStateHandler({});
    connection_->cancel();
    // Emptied before the task is resumed. It is already empty when cancel came before begin, which
    // then answers the caller itself.
    auto resolver = std::exchange(continuation_, std::nullopt);
    if (!resolver) return;
    if (reply) resolver->resolve(std::move(*reply));
    else resolver->fail(PrinterLanError(error));
}

void PrinterLanCC2Upload::closeFile() {
    if (handle_ < 0) return;
    ::close(handle_);
    // Makes a second call harmless, as when the destructor follows finish.
    handle_ = -1;
}

}  // namespace quillstar
