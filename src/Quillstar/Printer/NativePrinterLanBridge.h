#pragma once
// The page's "printerLan" messages: a guarded transport through which the page itself speaks to
// 3D printers on the local network. Every piece of printer work belongs to a session: one private
// IPv4 host, one printer family, and the page's account and sign-in identity when it was opened.
// A session ends when the page's account or token changes (checked every second and around every
// command), on sign-out, navigation, loss of the web-content process, teardown, or when the page
// closes it. Main thread only, but for `progressEvent`.
//
//   auto bridge = std::make_shared<NativePrinterLanBridge>();
//   configuration.addScriptMessageHandler("printerLan", bridge, SenderPolicy::mainFrameOf(origin));
//   bridge->attach(view, entryURL);        // once, after the view exists and before it loads
//   bridge->renewPageGeneration(); bridge->closeAllSessions();   // at every navigation start
//
// Replies go to the page as window.__fernhillPrinterLan?.reply(...[id, ok, payload]); events as
// window.__fernhillPrinterLan?.event(...[name, payload]): the array spread into the call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Platform/PlatformWebView.h"
#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/CallbackList.h"
#include "Support/Json.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

namespace quillstar {

// The running objects of the session commands; each table below stays empty until its command
// exists.
class PrinterLanSocket;
class PrinterLanDownload;
class PrinterLanHTTP;
class PrinterLanCC2Upload;
class PrinterLanUDP;
class PrinterLanFileServer;

class NativePrinterLanBridge final : public ScriptMessageHandler,
                                     public std::enable_shared_from_this<NativePrinterLanBridge> {
public:
    static constexpr const char* kMessageName = "printerLan";
    static constexpr std::size_t kMaxPendingRequests = 32;
    static constexpr std::size_t kMaxSessions = 8;
    static constexpr std::size_t kMaxSocketsPerSession = 4;
    static constexpr std::size_t kMaxIdBytes = 128;
    static constexpr double kIdentityCheckSeconds = 1.0;
    static constexpr const char* kFolderPrefix = "FernhillPrinterLAN-";

    // The four texts the page can get for a failed request.
    static constexpr const char* kBusyText = "打印操作正在处理中，请稍后重试";
    static constexpr const char* kCredentialErrorText = PrinterLanCredentialError::kText;
    static constexpr const char* kLanErrorText = PrinterLanError::kText;
    static constexpr const char* kOtherErrorText = "打印操作暂未完成，请重试";

    // Compared by object identity: a result that arrives for a session closed meanwhile is told
    // apart from one for a session opened since under the same id.
    struct Session {
        std::string host;      // canonical dotted IPv4, as "open" checked it
        std::string account;   // the page's user uuid at "open"
        std::string identity;  // sha256Hex(account + "\n" + token) at "open"
        PrinterLanProtocol protocolKind = PrinterLanProtocol::anycubic;
        std::optional<std::string> cc2DeviceKey;
        std::map<std::string, std::shared_ptr<PrinterLanSocket>> sockets;
    };

    // A print file downloaded into the private folder.
    struct File {
        std::string sessionId;
        std::filesystem::path url;
        std::int64_t size = 0;
        std::string md5;  // lower-case hexadecimal
    };

    // Who the page says is signed in.
    struct PageIdentity {
        std::string account;
        std::string identity;
    };

    // Runs one session command. Arguments by value: the command outlives the caller's frame.
    using Perform = std::function<Task<Json>(std::string action, std::string id, Json body, std::string sessionId,
                                             std::shared_ptr<Session> session)>;

    // The page script that reads its user uuid and sign-in token, as a two-string array.
    static const std::string& pageIdentityScript();
    // The host rule of "open": a string of four decimal numbers in canonical form on 10/8,
    // 172.16/12 or 192.168/16, returned unchanged; anything else throws PrinterLanError(invalid).
    static std::string validatedPrivateHost(const Json& host);
    // "window.__fernhillPrinterLan?.reply(..." + compact [id, ok, payload] + ");"; nothing when
    // the array cannot be written as JSON.
    static std::optional<std::string> replyScript(const std::string& id, bool ok, const Json& payload);
    static std::optional<std::string> eventScript(const std::string& event, const Json& payload);

    NativePrinterLanBridge();
    ~NativePrinterLanBridge() override;
    NativePrinterLanBridge(const NativePrinterLanBridge&) = delete;
    NativePrinterLanBridge& operator=(const NativePrinterLanBridge&) = delete;

    // Once, right after creation: keeps the view weakly, creates the private folder (0700,
    // failure ignored), observes the sign-out notification and starts the 1 s identity check.
    void attach(std::weak_ptr<PlatformWebView> view, std::string entryURL);

    // The web host gives the bridge a fresh page generation before closing its sessions at a
    // navigation start or a web-content termination; replies of older requests are dropped.
    void renewPageGeneration();
    const std::string& pageGeneration() const { return pageGeneration_; }

    // Forgets the verified access-code identity, then closes every session.
    void closeAllSessions();
    // Unknown ids do nothing. Sends nothing to the page.
    void closeSession(const std::string& sessionId);

    // The gate.
    void didReceiveScriptMessage(const ScriptMessage& message) override;

    // Fire and forget, only while the view exists and shows the page's origin.
    void reply(const std::string& id, bool ok, const Json& payload);
    void emit(const std::string& event, const Json& payload);

    // Any thread, by a caller that holds the bridge for the call and never drops the last
    // reference off the main thread: the "progress" event of a long transfer, sent from the main
    // loop while the bridge and the session still exist.
    void progressEvent(const std::string& id, const std::string& sessionId, std::int64_t bytes,
                       std::int64_t total) const;

    // Reads the page's identity. Throws PrinterLanError(stopped) when the view is gone or off
    // the origin or the value is not two non-empty strings; an evaluation error passes as it is.
    Task<PageIdentity> refreshPageIdentity();

    // Same scheme, host and port as the entry URL, each compared exactly (absent equals absent).
    bool isAllowedPage(const std::optional<std::string>& url) const;

    // Exactly once for every accepted request, whatever its outcome.
    void finishRequest(const std::string& id);

    // The session commands: the socket commands ("tcpOpen", "tcpWrite", "tcpClose"); any other
    // action is `invalid`. A function set here (tests) runs instead; none restores the commands.
    Task<Json> perform(std::string action, std::string id, Json body, std::string sessionId,
                       std::shared_ptr<Session> session);
    void setPerform(Perform perform) { perform_ = std::move(perform); }

    // Where the TLS sockets' certificate pins live (PrinterLanTlsPins::defaultFile() unless set).
    void setTlsPinsFile(std::filesystem::path file) { tlsPinsFile_ = std::move(file); }
    const std::filesystem::path& tlsPinsFile() const { return tlsPinsFile_; }

    // Tests: the IPv4 address and port a session's socket dials instead of the session's host
    // and the family's port. Everything else, the host's certificate pin included, stays the
    // session's.
    struct SocketEndpoint {
        std::string ipv4;
        std::uint16_t port = 0;
    };
    using SocketRoute = std::function<SocketEndpoint(const std::string& host, std::uint16_t port)>;
    void setSocketRoute(SocketRoute route) { socketRoute_ = std::move(route); }

    // The access-code verification's memory (set by the access-code work, cleared on close).
    const std::optional<std::string>& verifiedCredentialIdentity() const { return verifiedCredentialIdentity_; }
    void setVerifiedCredentialIdentity(std::optional<std::string> identity) {
        verifiedCredentialIdentity_ = std::move(identity);
    }

    const std::map<std::string, std::shared_ptr<Session>>& sessions() const { return sessions_; }
    const std::set<std::string>& pendingRequests() const { return pendingRequests_; }
    const std::filesystem::path& directory() const { return directory_; }
    bool isCheckingIdentity() const { return checkingIdentity_; }

    // Tables of the session commands' running objects. The request tables are keyed by the
    // page's request id and name the owning session.
    template <typename T>
    using RequestTable = std::map<std::string, std::pair<std::string, std::shared_ptr<T>>>;
    std::map<std::string, File> files;
    RequestTable<PrinterLanDownload> downloads;
    RequestTable<PrinterLanHTTP> transfers;
    RequestTable<PrinterLanCC2Upload> cc2Uploads;
    RequestTable<PrinterLanUDP> datagrams;
    std::map<std::string, std::shared_ptr<PrinterLanFileServer>> servers;

    struct ChainLink;  // one access-code request of the chain

private:
    Task<void> handle(std::string action, std::string id, Json body, std::string generation,
                      std::shared_ptr<ChainLink> previous);
    Task<Json> open(const Json& body, const PageIdentity& identity);
    Task<Json> runSessionCommand(const std::string& action, const std::string& id, const Json& body,
                                 const std::string& generation, const PageIdentity& identity);
    Task<void> checkIdentity();
    void armIdentityCheck();
    void answerError(const std::string& id, const std::exception_ptr& error);
    // Closes the sessions of another account or token; all of them without an identity.
    void closeSessionsNotOf(const std::optional<PageIdentity>& identity);
    // Stops the running objects of a session that is gone; sends nothing to the page.
    void stopSessionWork(const std::string& sessionId, Session& session);

    // The built-in session commands.
    Task<Json> performCommand(std::string action, std::string id, Json body, std::string sessionId,
                              std::shared_ptr<Session> session);
    Task<Json> tcpOpen(std::string sessionId, std::shared_ptr<Session> session, Json body);
    Task<Json> tcpWrite(std::shared_ptr<Session> session, Json body);
    Json tcpClose(Session& session, const Json& body);
    // The socket's receive loop: one piece at a time, each handled on the main thread before
    // the next is asked for.
    void receiveNext(const std::string& sessionId, const std::string& socketId,
                     const std::shared_ptr<PrinterLanSocket>& socket);
    void handleSocketPiece(const std::string& sessionId, const std::string& socketId,
                           const std::weak_ptr<PrinterLanSocket>& socket, std::string bytes, bool complete,
                           bool failed);

    std::weak_ptr<PlatformWebView> webView_;
    std::optional<std::string> entryURL_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    TimerHandle accountTimer_;
    Connection logoutObserver_;
    bool checkingIdentity_ = false;
    std::string pageGeneration_;
    std::optional<std::string> verifiedCredentialIdentity_;
    std::shared_ptr<ChainLink> credentialQueue_;
    std::optional<std::string> credentialQueueId_;
    std::set<std::string> pendingRequests_;
    std::filesystem::path directory_;
    Perform perform_;
    std::filesystem::path tlsPinsFile_;
    SocketRoute socketRoute_;
    LoopRef loop_;
};

}  // namespace quillstar
