/*
 * Takes printer requests from the page as script messages and answers them by evaluating scripts
 * in the page. An accepted request runs as a task through handle, which reads the page's account
 * and token, then opens a session or runs a command on one. Sessions are bound to the identity
 * that opened them, and a command's result goes out only after that identity has been read again.
 * A page generation silences requests of an earlier page, and the table of pending ids limits how
 * many run. Nothing is accepted before attach has supplied the view and the entry URL.
 */
#include "Quillstar/Printer/NativePrinterLanBridge.h"

#include <sys/stat.h>

#include <exception>
#include <system_error>
#include <vector>

#include "Quillstar/Printer/PrinterLanCC2Upload.h"
#include "Quillstar/Printer/PrinterLanHTTP.h"
#include "Quillstar/Printer/PrinterLanLogout.h"
#include "Quillstar/Printer/PrinterLanSocket.h"
#include "Quillstar/Printer/PrinterLanTlsPins.h"
#include "Quillstar/Printer/PrinterLanUDP.h"
#include "Support/Crypto.h"
#include "Support/NotificationCenter.h"
#include "Support/Paths.h"
#include "Support/ThreadCheck.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {

// The three dots are JavaScript's spread: the JSON array that follows becomes separate arguments,
// so ["a",true,{}] calls reply("a",true,{}). The optional chaining makes the call do nothing on a
// page without the receiving object.
constexpr const char* kReplyPrefix = "window.__fernhillPrinterLan?.reply(...";
constexpr const char* kEventPrefix = "window.__fernhillPrinterLan?.event(...";
constexpr const char* kScriptSuffix = ");";

// These actions run strictly one after another through the ChainLink chain; the others may run
// side by side.
bool isAccessCodeAction(const std::string& action) {
    return action == "accessCodeLoad" || action == "accessCodeSave" || action == "accessCodeDelete";
}

Json capabilities() {
    return Json{{"version", 1}, {"elegooCc2", true}, {"elegooCc2UploadSession", true}, {"elegooCc2AccessCodeStore", true}};
}



// Compact JSON of the call's arguments, or none when a text in them is not UTF-8.
std::optional<std::string> callArguments(const Json& arguments) {
    try {
        // The strict handler throws on bytes that are not UTF-8 instead of replacing them. Line
        // separators are escaped because JSON allows them raw in a string while older JavaScript
        // engines end the line there.
        return json::escapeLineSeparators(arguments.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

PrinterLanError stopped() { return PrinterLanError(PrinterLanError::Kind::stopped); }
PrinterLanError invalid() { return PrinterLanError(PrinterLanError::Kind::invalid); }

// The one answer of an identity read. A view that drops the evaluation unanswered (it went away)
// must not leave the request waiting for ever.
class IdentityAnswer {
public:
    explicit IdentityAnswer(Resolver<ScriptResult> resolver) : resolver_(std::move(resolver)) {}
    // Runs once the last closure holding the answer is gone, after a normal answer as well; the
    // pattern counts on the first settlement being the one that holds.
    ~IdentityAnswer() { resolver_.fail(stopped()); }
    IdentityAnswer(const IdentityAnswer&) = delete;
    IdentityAnswer& operator=(const IdentityAnswer&) = delete;
    void answer(ScriptResult result) const { resolver_.resolve(std::move(result)); }

private:
    Resolver<ScriptResult> resolver_;
};

}  // namespace

// One access-code request of the chain: the next one waits until this one has been handled
// completely, its finishRequest included.
struct NativePrinterLanBridge::ChainLink {
    // Lets a request that arrives late see that it need not wait.
    bool done = false;
    // The requests suspended until this link completes.
    std::vector<Resolver<bool>> waiting;

    // The link is marked done and its list moved out before anyone is woken, so code that runs
    // during a resolve sees a finished link and cannot disturb the loop.
    void complete() {
        done = true;
        auto resolvers = std::move(waiting);
        waiting.clear();
        for (const auto& resolver : resolvers) resolver.resolve(true);
    }

    // A request's whole life; the bridge stays alive until it ends.
    static Task<void> run(std::shared_ptr<NativePrinterLanBridge> bridge, std::shared_ptr<ChainLink> own,
                          std::string action, std::string id, Json body, std::string generation,
                          std::shared_ptr<ChainLink> previous) {
        // Fires however handle ends, so a failed request cannot block those behind it. Requests
        // outside the chain have no link, and then nothing happens.
        struct CompleteOnExit {
            std::shared_ptr<ChainLink> link;
            ~CompleteOnExit() {
                if (link) link->complete();
            }
        } completeOnExit{std::move(own)};
        co_await bridge->handle(std::move(action), std::move(id), std::move(body), std::move(generation),
                                std::move(previous));
    }
};

// Yields the account and token as two strings. Values come from the uni storage if the page has
// it, else from localStorage, where a stored object with a data member is unwrapped:
// {"data":"abc"} gives abc, and plain abc stays abc. A missing value becomes an empty string and
// an exception an empty array; refreshPageIdentity refuses both.
const std::string& NativePrinterLanBridge::pageIdentityScript() {
    static const std::string script =
        "(()=>{try{const read=k=>{if(window.uni&&typeof window.uni.getStorageSync==='function')return "
        "window.uni.getStorageSync(k)||'';let v=localStorage.getItem(k);if(!v)return '';try{v=JSON.parse(v);"
        "return v&&typeof v==='object'&&'data'in v?v.data:v}catch(_){return v}};return "
        "[String(read('user_uuid')||''),String(read('auth_token')||'')]}catch(_){return []}})()";
    return script;
}

// Accepts only a dotted IPv4 address in a private range and returns it unchanged. Host names are
// refused, so no name lookup can lead elsewhere.
std::string NativePrinterLanBridge::validatedPrivateHost(const Json& host) {
    if (!host.is_string()) throw invalid();
    const std::string& text = host.get_ref<const std::string&>();
    std::vector<int> numbers;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = text.find('.', from);
        const std::string piece = text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        // Digits only and written as the number itself: no sign, space or leading zero.
        if (piece.empty() || piece.size() > 3) throw invalid();
        // At most three digits get here, so the value cannot exceed 999 and cannot overflow.
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') throw invalid();
            value = value * 10 + (c - '0');
        }
        // Printing the number back exposes leading zeros: "07" gives 7, whose text "7" differs
        // from the piece. "256" fails on the range.
        if (value > 255 || std::to_string(value) != piece) throw invalid();
        numbers.push_back(value);
        if (numbers.size() > 4) throw invalid();
        // The loop ends only on a piece without a dot after it. A trailing dot leads to one more,
        // empty piece, which is refused above.
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    if (numbers.size() != 4) throw invalid();
    // For a first number of 172 the second must be 16 to 31: 31 passes, 32 does not. Loopback and
    // link-local addresses fall outside all three ranges.
    const bool privateRange = numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
                              (numbers[0] == 192 && numbers[1] == 168);
    if (!privateRange) throw invalid();
    return text;
}

// None when the id or payload cannot be encoded; reply then sends nothing.
std::optional<std::string> NativePrinterLanBridge::replyScript(const std::string& id, bool ok, const Json& payload) {
    auto arguments = callArguments(Json::array({id, ok, payload}));
    if (!arguments) return std::nullopt;
    return kReplyPrefix + *arguments + kScriptSuffix;
}

std::optional<std::string> NativePrinterLanBridge::eventScript(const std::string& event, const Json& payload) {
    auto arguments = callArguments(Json::array({event, payload}));
    if (!arguments) return std::nullopt;
    return kEventPrefix + *arguments + kScriptSuffix;
}

NativePrinterLanBridge::NativePrinterLanBridge()
    : pageGeneration_(makeUuid()),
      tlsPinsFile_(PrinterLanTlsPins::defaultFile()),
      loop_(MainLoop::hasMain() ? MainLoop::main().ref() : LoopRef()) {
    // Only the folder's name is chosen here; attach creates it. Without a private base the path
    // stays empty, and both attach and the destructor skip the folder.
    if (auto base = paths::privateTemporaryBase()) directory_ = *base / (std::string(kFolderPrefix) + makeUuid());
}

NativePrinterLanBridge::~NativePrinterLanBridge() {
    // The timer and the observer belong to the main thread.
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Stopped first so that neither can start new work while the sessions are being taken down.
    accountTimer_.cancel();
    logoutObserver_.disconnect();
    // The running objects of the sessions stop here before their files go.
    for (const auto& [sessionId, session] : sessions_) stopSessionWork(sessionId, *session);

    // Whatever stands in the folder's place but the folder itself is left alone.
    if (directory_.empty()) return;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link standing here is not taken for a
    // directory and its target is not emptied.
    if (fs::symlink_status(directory_, ec).type() == fs::file_type::directory) fs::remove_all(directory_, ec);
}

void NativePrinterLanBridge::attach(std::weak_ptr<PlatformWebView> view, std::string entryURL) {
    webView_ = std::move(view);
    entryURL_ = std::move(entryURL);
    loop_ = MainLoop::main().ref();

    if (!directory_.empty() && paths::makePrivateDirectories(directory_)) {
        // The creation mode passed through the umask; the folder is the bridge's alone.
        std::error_code ec;
        // chmod follows links, so the entry is first checked to be a real directory.
        if (fs::symlink_status(directory_, ec).type() == fs::file_type::directory) ::chmod(directory_.c_str(), 0700);
    }

    std::weak_ptr<NativePrinterLanBridge> weak = weak_from_this();
    logoutObserver_ = NotificationCenter::defaultCenter().addObserver(
        printerLanLogoutNotification(), nullptr, [weak](const Notification&) {
            // The sessions close in a later turn of the main loop, not inside the sender's
            // notification call, and only if the bridge still exists.
            MainLoop::main().post([weak] {
                if (auto self = weak.lock()) self->closeAllSessions();
            });
        });
    // A repeated attach replaces the running check instead of adding a second one.
    accountTimer_.cancel();
    armIdentityCheck();
}

// Requests already accepted carry the old value and compare it after their waits, so they fall
// silent from here on. Open sessions are untouched; closing them is a separate call.
void NativePrinterLanBridge::renewPageGeneration() { pageGeneration_ = makeUuid(); }

void NativePrinterLanBridge::closeAllSessions() {
    verifiedCredentialIdentity_.reset();
    std::vector<std::string> ids;
    // The ids are copied first because closeSession erases from the table being walked.
    for (const auto& entry : sessions_) ids.push_back(entry.first);
    for (const auto& id : ids) closeSession(id);
}

void NativePrinterLanBridge::closeSession(const std::string& sessionId) {
    // An unknown or already closed id is no error, so closing twice is harmless.
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return;
    const std::shared_ptr<Session> session = found->second;
    // Out of the table before its work is stopped: a command that wakes up from the cancellation
    // then finds the session gone. The local pointer keeps the object alive meanwhile.
    sessions_.erase(found);
    // The session's running objects stop before its print files go; the commands waiting on
    // them answer `stopped` and clear their own table entries.
    stopSessionWork(sessionId, *session);

    for (auto it = files.begin(); it != files.end();) {
        if (it->second.sessionId != sessionId) {
            ++it;
            continue;
        }
        // Copied because the entry holding the path is erased before the file is removed.
        const fs::path url = it->second.url;
        it = files.erase(it);
        std::error_code ignored;
        // A file that is already gone, or cannot be removed, does not keep the session from
        // closing.
        fs::remove(url, ignored);
    }
}

void NativePrinterLanBridge::stopSessionWork(const std::string& sessionId, Session& session) {
    // Sockets close at once and silently: their receive loops find them unregistered or gone, and
    // a connect wait under way ends with `network`.
    for (const auto& entry : session.sockets) entry.second->cancel();

    // The downloads owned by `sessionId` stop here, right away.

    // Then its exchanges, uploads and queries, in that order: each finishes with `stopped` on the
    // printer queue. The entries stay; the commands waiting on them remove them.
    auto stopAll = [&](const auto& table) {
        // The tables hold the requests of all sessions, so the session id stored in each entry
        // picks the ones to cancel. An entry may hold no object.
        for (const auto& [requestId, entry] : table)
            if (entry.first == sessionId && entry.second) entry.second->cancel();
    };
    stopAll(transfers);
    stopAll(cc2Uploads);
    stopAll(datagrams);

    // Its files and their servers go afterwards: in closeSession one by one, in the destructor
    // with the whole folder.
}

void NativePrinterLanBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    // The platform hands this handler the messages named kMessageName only.
    if (!message.isMainFrame) return;
    // Until an id and an action have been read there is nobody to answer, so unsuitable messages
    // are dropped without a reply.
    if (!entryURL_) return;
    auto entry = WebURL::parse(*entryURL_);
    if (!entry || !entry->scheme || !entry->host || !entry->port) return;
    // The sender's origin must match the entry URL in scheme, host and port, and the entry URL
    // must name its port.
    if (message.origin.scheme != *entry->scheme || message.origin.host != *entry->host ||
        message.origin.port != *entry->port)
        return;
    auto view = webView_.lock();
    // The message's origin alone is not enough: the view may have moved to another page since it
    // was sent.
    if (!view || !isAllowedPage(view->url())) return;
    view.reset();

    const Json& body = message.body;
    if (!body.is_object()) return;
    const std::string* id = json::readStringRef(body, "id");
    if (!id || id->empty() || id->size() > kMaxIdBytes) return;
    const std::string* action = json::readStringRef(body, "action");
    if (!action) return;

    // Taken at arrival, so a page change while the request waits its turn is noticed later.
    std::string generation = pageGeneration_;
    // The request's task keeps the bridge; a bridge nobody owns takes no request.
    auto self = weak_from_this().lock();
    if (!self) return;
    // A repeated id is refused while the first request runs, because replies and the pending table
    // tell requests apart by id alone.
    if (pendingRequests_.size() >= kMaxPendingRequests || pendingRequests_.contains(*id)) {
        reply(*id, false, kBusyText);
        return;
    }
    pendingRequests_.insert(*id);
    std::shared_ptr<ChainLink> previous;
    std::shared_ptr<ChainLink> own;
    if (isAccessCodeAction(*action)) {
        // The newcomer waits for the present tail and becomes the tail itself. With A, B and C
        // arriving in turn, B waits for A and C for B.
        previous = credentialQueue_;
        own = std::make_shared<ChainLink>();
        credentialQueue_ = own;
        // Remembered so that finishRequest drops the tail only when the last request in line ends.
        credentialQueueId_ = *id;
    }
    // handle turns its errors into replies itself, so the task's outcome is not looked at.
    spawn<void>(ChainLink::run(std::move(self), std::move(own), *action, *id, body, std::move(generation),
                               std::move(previous)),
                [](Outcome<void>) {});
}

Task<void> NativePrinterLanBridge::handle(std::string action, std::string id, Json body, std::string generation,
                                          std::shared_ptr<ChainLink> previous) {
    // Frees the id on every way out, including the silent returns for an outdated page. The
    // reference is good because the id lives in this coroutine's frame, which outlasts its locals.
    struct FinishOnExit {
        NativePrinterLanBridge* bridge;
        const std::string& id;
        ~FinishOnExit() { bridge->finishRequest(id); }
    } finishOnExit{this, id};

    try {
        // A predecessor that is already done would wake nobody any more, so waiting for it would
        // never end.
        if (previous && !previous->done) {
            auto turn = suspendUntil<bool>([previous](Resolver<bool> resolver) {
                previous->waiting.push_back(std::move(resolver));
            });
            co_await std::move(turn);
        }
        // Lets go of the finished link, so this request does not hold it while it runs.
        previous.reset();
        if (pageGeneration_ != generation) co_return;

        // Capabilities and close are answered without reading the identity, so a page with nobody
        // signed in can use them too.
        if (action == "capabilities") {
            reply(id, true, capabilities());
            co_return;
        }
        if (action == "close") {
            // With no session id to be read from the body, all sessions close. An unknown id is
            // still answered with success.
            if (const std::string* sessionId = json::readStringRef(body, "sessionId")) closeSession(*sessionId);
            else closeAllSessions();
            reply(id, true, Json::object());
            co_return;
        }

        PageIdentity identity = co_await refreshPageIdentity();
        // Reading the identity was a wait, and the page may have changed during it.
        if (pageGeneration_ != generation) co_return;
        const std::string* accountUuid = json::readStringRef(body, "accountUuid");
        // The page names the account it is acting for. If the one read from its storage differs,
        // for instance after a switch of accounts, the request goes no further.
        if (!accountUuid || *accountUuid != identity.account) throw stopped();

        Json result;
        if (action == "open") {
            result = co_await open(body, identity);
        } else {
            result = co_await runSessionCommand(action, id, body, generation, identity);
        }
        if (pageGeneration_ == generation) reply(id, true, result);
    } catch (...) {
        if (pageGeneration_ == generation) answerError(id, std::current_exception());
    }
}

Task<Json> NativePrinterLanBridge::open(const Json& body, const PageIdentity& identity) {
    // Sessions of an earlier sign-in or token no longer count.
    closeSessionsNotOf(identity);
    // Counted after outdated sessions have been closed, so they take up no places. There is no
    // wait between this check and the insertion, so openings running side by side cannot exceed
    // the limit together.
    if (sessions_.size() >= kMaxSessions) throw invalid();

    const Json* hostValue = json::readMember(body, "host");
    // A missing host becomes a JSON null, which the validation refuses because it is not a string.
    std::string host = validatedPrivateHost(hostValue ? *hostValue : Json());
    std::string sessionId = makeUuid();
    // Stands only when no protocol is given. One that is present but unknown, or not a string, is
    // refused instead of falling back to this.
    PrinterLanProtocol family = PrinterLanProtocol::anycubic;
    if (const Json* raw = json::readMember(body, "protocol")) {
        std::optional<PrinterLanProtocol> named;
        if (raw->is_string()) named = printerLanProtocolFromRaw(raw->get_ref<const std::string&>());
        if (!named) throw invalid();
        family = *named;
    }

    auto session = std::make_shared<Session>();
    session->host = std::move(host);
    session->account = identity.account;
    session->identity = identity.identity;
    session->protocolKind = family;
    // Entered only once everything has been validated, so a refused request leaves no session
    // behind.
    sessions_[sessionId] = std::move(session);
    co_return Json{{"sessionId", sessionId}};
}

Task<Json> NativePrinterLanBridge::runSessionCommand(const std::string& action, const std::string& id, const Json& body,
                                                     const std::string& generation, const PageIdentity& identity) {
    const std::string* named = json::readStringRef(body, "sessionId");
    if (!named) throw stopped();
    const std::string sessionId = *named;
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) throw stopped();
    const std::shared_ptr<Session> session = found->second;
    // A session serves only the account and token it was opened with. It is not closed here; the
    // request just gets no access.
    if (session->account != identity.account || session->identity != identity.identity) throw stopped();

    // Compares the object as well as the id, so the answer holds for this very session.
    auto stillOpen = [&] {
        auto now = sessions_.find(sessionId);
        return now != sessions_.end() && now->second == session;
    };

    Json result = co_await perform(action, id, body, sessionId, session);
    // A result that arrives after the session closed or the page changed is withheld, and the
    // second identity read is spared.
    if (!stillOpen() || pageGeneration_ != generation) throw stopped();

    // A failed second read is answered as it is; the session stays.
    PageIdentity again = co_await refreshPageIdentity();
    // The account or token may have changed while the command ran. The result is delivered only if
    // both still match; otherwise the session closes and the request ends as stopped.
    if (pageGeneration_ == generation && stillOpen() && session->account == again.account &&
        session->identity == again.identity)
        co_return result;
    if (stillOpen()) closeSession(sessionId);
    throw stopped();
}

void NativePrinterLanBridge::reply(const std::string& id, bool ok, const Json& payload) {
    auto view = webView_.lock();
    // The view may have left the entry origin since the request came in, and another site's page
    // must not receive the reply.
    if (!view || !isAllowedPage(view->url())) return;
    if (auto script = replyScript(id, ok, payload)) view->evaluateJavaScript(*script);
}

void NativePrinterLanBridge::emit(const std::string& event, const Json& payload) {
    auto view = webView_.lock();
    if (!view || !isAllowedPage(view->url())) return;
    if (auto script = eventScript(event, payload)) view->evaluateJavaScript(*script);
}

void NativePrinterLanBridge::progressEvent(const std::string& id, const std::string& sessionId, std::int64_t bytes,
                                           std::int64_t total) const {
    // The work is passed to the main loop, where the view and the session table are used. Progress
    // that arrives after its session closed is dropped. The cast is needed because this method is
    // const and emit is not.
    std::weak_ptr<const NativePrinterLanBridge> weak = weak_from_this();
    loop_.post([weak, id, sessionId, bytes, total] {
        auto bridge = std::const_pointer_cast<NativePrinterLanBridge>(weak.lock());
        if (!bridge || !bridge->sessions_.contains(sessionId)) return;
        bridge->emit("progress", Json{{"id", id}, {"bytes", bytes}, {"total", total}});
    });
}

Task<NativePrinterLanBridge::PageIdentity> NativePrinterLanBridge::refreshPageIdentity() {
    std::weak_ptr<PlatformWebView> weakView = webView_;
    {
        // The block ends the strong reference before the wait begins.
        auto view = weakView.lock();
        if (!view || !isAllowedPage(view->url())) throw stopped();
    }
    // The view is not kept alive while the page answers.
    auto evaluation = suspendUntil<ScriptResult>([weakView](Resolver<ScriptResult> resolver) {
        auto answer = std::make_shared<IdentityAnswer>(std::move(resolver));
        auto view = weakView.lock();
        // Returning here destroys the only holder of the answer, whose destructor fails the wait
        // with stopped.
        if (!view) return;
        view->evaluateJavaScript(pageIdentityScript(),
                                 [answer](ScriptResult result) { answer->answer(std::move(result)); });
    });
    ScriptResult result = co_await std::move(evaluation);
    // Not a printer error: the page gets the generic text.
    if (result.errorText) throw TextError(*result.errorText);

    const Json& value = result.value;
    // The shape is checked because page code can influence the value. The script's empty array
    // after an exception ends here too.
    if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) throw stopped();
    const std::string& account = value[0].get_ref<const std::string&>();
    const std::string& token = value[1].get_ref<const std::string&>();
    if (account.empty() || token.empty()) throw stopped();
    PageIdentity identity;
    identity.account = account;
    // A new token for the same account gives a different identity. Sessions keep only this hash
    // for comparison, not the token.
    identity.identity = sha256Hex(account + "\n" + token);
    co_return identity;
}

// False until attach has set the entry URL, and for any address that does not parse.
bool NativePrinterLanBridge::isAllowedPage(const std::optional<std::string>& url) const {
    if (!url || !entryURL_) return false;
    auto page = WebURL::parse(*url);
    auto entry = WebURL::parse(*entryURL_);
    return page && entry && page->sameOrigin(*entry);
}

void NativePrinterLanBridge::finishRequest(const std::string& id) {
    pendingRequests_.erase(id);
    // If A ends while B is the tail, the remembered id is B's and the tail stays, so a later C
    // still lines up behind B.
    if (credentialQueueId_ == id) {
        credentialQueue_.reset();
        credentialQueueId_.reset();
    }
}

// The arguments are taken by value, so the coroutine owns them however long the command waits.
Task<Json> NativePrinterLanBridge::perform(std::string action, std::string id, Json body, std::string sessionId,
                                           std::shared_ptr<Session> session) {
    if (!perform_) {
        Json result = co_await performCommand(std::move(action), std::move(id), std::move(body), std::move(sessionId),
                                              std::move(session));
        co_return result;
    }
    // A copy: a replacement while the command runs must not pull its function away.
    Perform command = perform_;
    Json result = co_await command(std::move(action), std::move(id), std::move(body), std::move(sessionId),
                                   std::move(session));
    co_return result;
}

Task<void> NativePrinterLanBridge::checkIdentity() {
    auto keepAlive = shared_from_this();
    // One read at a time: a page slow to answer does not collect further checks with each tick of
    // the timer.
    if (sessions_.empty() || checkingIdentity_) co_return;
    checkingIdentity_ = true;
    struct ClearOnExit {
        bool& flag;
        ~ClearOnExit() { flag = false; }
    } clearOnExit{checkingIdentity_};

    std::optional<PageIdentity> read;
    try {
        PageIdentity identity = co_await refreshPageIdentity();
        read = std::move(identity);
    } catch (...) {
    }
    // A failed read leaves no identity, and then every session closes. This is stricter than the
    // second read in runSessionCommand, where a failure leaves the session open.
    closeSessionsNotOf(read);
}

// No identity matches no session. The ids are gathered first because closing erases from the
// table.
void NativePrinterLanBridge::closeSessionsNotOf(const std::optional<PageIdentity>& identity) {
    std::vector<std::string> closing;
    for (const auto& [sessionId, session] : sessions_)
        if (!identity || session->account != identity->account || session->identity != identity->identity)
            closing.push_back(sessionId);
    for (const auto& sessionId : closing) closeSession(sessionId);
}

void NativePrinterLanBridge::armIdentityCheck() {
    std::weak_ptr<NativePrinterLanBridge> weak = weak_from_this();
    accountTimer_ = MainLoop::main().schedule(kIdentityCheckSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The next check is set up before anything else, so the rhythm goes on when there is
        // nothing to check now. It ends when the bridge is gone.
        self->armIdentityCheck();
        if (self->sessions_.empty() || self->checkingIdentity_) return;
        spawn<void>(self->checkIdentity(), [](Outcome<void>) {});
    });
}

// The exception is rethrown only to learn its type. The page receives one of three fixed texts,
// not the error's own wording.
void NativePrinterLanBridge::answerError(const std::string& id, const std::exception_ptr& error) {
    const char* text = kOtherErrorText;
    try {
        std::rethrow_exception(error);
    } catch (const PrinterLanCredentialError&) {
        text = kCredentialErrorText;
    } catch (const PrinterLanError&) {
        text = kLanErrorText;
    } catch (...) {
    }
    reply(id, false, text);
}

}  // namespace quillstar
