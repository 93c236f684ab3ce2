// The session commands of the printer bridge: the table, and the stream sockets through which
// the page speaks the printer's own protocol.

#include <exception>
#include <utility>

#include "Quillstar/Printer/NativePrinterLanBridge.h"
#include "Quillstar/Printer/PrinterLanInput.h"
#include "Quillstar/Printer/PrinterLanSocket.h"
#include "Quillstar/Printer/PrinterLanTlsPins.h"
#include "Support/Crypto.h"

namespace quillstar {

namespace {

PrinterLanError stopped() { return PrinterLanError(PrinterLanError::Kind::stopped); }
PrinterLanError invalid() { return PrinterLanError(PrinterLanError::Kind::invalid); }
PrinterLanError network() { return PrinterLanError(PrinterLanError::Kind::network); }



// Takes `socketId` out of the session's sockets while it still names `socket`.
void unregister(NativePrinterLanBridge::Session& session, const std::string& socketId,
                const std::shared_ptr<PrinterLanSocket>& socket) {
    auto found = session.sockets.find(socketId);
    if (found != session.sockets.end() && found->second == socket) session.sockets.erase(found);
}

Json socketEvent(const std::string& socketId, const char* kind) { return Json{{"socketId", socketId}, {"kind", kind}}; }

}  // namespace

Task<Json> NativePrinterLanBridge::performCommand(std::string action, std::string id, Json body,
                                                  std::string sessionId, std::shared_ptr<Session> session) {
    (void)id;
    // Each command checks its limits and registers its work before its first wait, so requests
    // running side by side cannot overtake each other's checks.
    if (action == "tcpOpen") {
        Json result = co_await tcpOpen(std::move(sessionId), std::move(session), std::move(body));
        co_return result;
    }
    if (action == "tcpWrite") {
        Json result = co_await tcpWrite(std::move(session), std::move(body));
        co_return result;
    }
    if (action == "tcpClose") co_return tcpClose(*session, body);
    throw invalid();
}

Task<Json> NativePrinterLanBridge::tcpOpen(std::string sessionId, std::shared_ptr<Session> session, Json body) {
    if (session->sockets.size() >= kMaxSocketsPerSession) throw invalid();
    const std::uint16_t port = validatedTCPPort(body, session->protocolKind);
    const bool tls = printerLanSocketUsesTls(session->protocolKind);
    const std::string host = session->host;
    std::optional<std::string> pin;
    if (tls) pin = PrinterLanTlsPins(tlsPinsFile_).pin(host);

    SocketEndpoint endpoint{host, port};
    if (socketRoute_) endpoint = socketRoute_(host, port);
    auto socket = PrinterLanSocket::make(std::move(endpoint.ipv4), endpoint.port, tls, std::move(pin));
    const std::string socketId = makeUuid();
    // Counted against the limit from now on, while it connects.
    session->sockets[socketId] = socket;

    std::exception_ptr failure;
    try {
        co_await socket->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        unregister(*session, socketId, socket);
        socket->cancel();
        std::rethrow_exception(failure);
    }

    if (tls) {
        // The first completed handshake with a host pins its leaf, whatever becomes of this
        // command. Another leaf pinned meanwhile (a second first connection) wins.
        const auto observed = socket->observedLeafSha256();
        if (!observed || !PrinterLanTlsPins(tlsPinsFile_).record(host, *observed)) {
            unregister(*session, socketId, socket);
            socket->cancel();
            throw network();
        }
    }

    auto current = sessions_.find(sessionId);
    if (current == sessions_.end() || current->second != session) {
        socket->cancel();
        unregister(*session, socketId, socket);
        throw stopped();
    }
    // Before the reply: the reply waits for one more identity read, and the printer may speak
    // first.
    receiveNext(sessionId, socketId, socket);
    co_return Json{{"socketId", socketId}};
}

Task<Json> NativePrinterLanBridge::tcpWrite(std::shared_ptr<Session> session, Json body) {
    const std::string* socketId = json::readStringRef(body, "socketId");
    if (!socketId) throw invalid();
    auto found = session->sockets.find(*socketId);
    if (found == session->sockets.end()) throw invalid();
    const std::shared_ptr<PrinterLanSocket> socket = found->second;
    std::string bytes = decodedBase64(json::readMember(body, "dataBase64"), PrinterLanSocket::kMaxPiece);
    // Not ready yet is fine: the bytes wait in the connection.
    co_await socket->write(std::move(bytes));
    co_return Json::object();
}

Json NativePrinterLanBridge::tcpClose(Session& session, const Json& body) {
    const std::string* socketId = json::readStringRef(body, "socketId");
    if (!socketId) throw invalid();
    auto found = session.sockets.find(*socketId);
    if (found != session.sockets.end()) {
        const std::shared_ptr<PrinterLanSocket> socket = std::move(found->second);
        session.sockets.erase(found);
        socket->cancel();
    }
    return Json::object();
}

void NativePrinterLanBridge::receiveNext(const std::string& sessionId, const std::string& socketId,
                                         const std::shared_ptr<PrinterLanSocket>& socket) {
    // Nothing here holds the bridge or the socket: the piece finds out on the main thread
    // whether they still exist.
    std::weak_ptr<NativePrinterLanBridge> weakBridge = weak_from_this();
    std::weak_ptr<PrinterLanSocket> weakSocket = socket;
    LoopRef loop = MainLoop::main().ref();
    socket->receiveNext([weakBridge, weakSocket, loop, sessionId, socketId](PrinterLanSocket::Piece piece) {
        loop.post([weakBridge, weakSocket, sessionId, socketId, piece = std::move(piece)]() mutable {
            auto bridge = weakBridge.lock();
            if (!bridge) return;
            bridge->handleSocketPiece(sessionId, socketId, weakSocket, std::move(piece.bytes), piece.complete,
                                      piece.failed);
        });
    });
}

void NativePrinterLanBridge::handleSocketPiece(const std::string& sessionId, const std::string& socketId,
                                               const std::weak_ptr<PrinterLanSocket>& weakSocket, std::string bytes,
                                               bool complete, bool failed) {
    // Still this very connection of a live session? A closed socket or session ends silently.
    auto registered = [&]() -> std::shared_ptr<PrinterLanSocket> {
        auto socket = weakSocket.lock();
        auto session = sessions_.find(sessionId);
        if (!socket || session == sessions_.end()) return nullptr;
        auto found = session->second->sockets.find(socketId);
        if (found == session->second->sockets.end() || found->second != socket) return nullptr;
        return socket;
    };
    auto socket = registered();
    if (!socket) return;

    if (!bytes.empty()) {
        Json event = socketEvent(socketId, "data");
        event["dataBase64"] = base64Encode(bytes);
        emit("socket", event);
        if (!registered()) return;
    }
    if (!failed && !complete) {
        receiveNext(sessionId, socketId, socket);
        return;
    }
    // The end of the stream: the socket goes, then the page hears how it ended.
    unregister(*sessions_.at(sessionId), socketId, socket);
    socket->cancel();
    emit("socket", socketEvent(socketId, failed ? "error" : "close"));
}

}  // namespace quillstar
