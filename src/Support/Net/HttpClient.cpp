#include "Support/Net/HttpClient.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "Support/Guarded.h"
#include "Support/MainLoop.h"
#include "Support/Net/BrokenPipe.h"

namespace quillstar::net {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// An HTTP token (a method or a header name): nothing that could end the line or the field.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
    });
}

bool isFieldValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::Kind::HostNotFound;
    case CURLE_COULDNT_CONNECT:
        return HttpError::Kind::CannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpError::Kind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
        return HttpError::Kind::TooLarge;
    default:
        return HttpError::Kind::Other;
    }
}

// Curl opens some descriptors of its own without close-on-exec (the multi handle's wake-up
// pair, the threaded resolver's pair). The sockets that appear around such a call get it
// afterwards; every descriptor of this process is meant to have it anyway, so one opened by
// another thread meanwhile loses nothing.
class NewSocketsCloseOnExec {
public:
    NewSocketsCloseOnExec() : before_(inheritable()) {}
    void apply() const {
        for (int fd : inheritable()) {
            if (before_.contains(fd)) continue;
            struct stat info {};
            if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

private:
    static std::set<int> inheritable() {
        std::set<int> out;
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return out;
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            int fd = -1;
            const char* name = entry->d_name;
            if (std::from_chars(name, name + std::strlen(name), fd).ec != std::errc() || fd < 3 || fd == own) continue;
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
        }
        ::closedir(dir);
        return out;
    }
    std::set<int> before_;
};

// CURLOPT_BUFFERSIZE of a download to a file.
constexpr long kSinkBufferBytes = 128 * 1024;

void initialiseCurl() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.name, name)) return h.value;
    return std::nullopt;
}

std::string HttpHead::mimeType() const {
    const auto value = header("Content-Type");
    if (!value) return {};
    std::string_view type(*value);
    type = trim(type.substr(0, type.find(';')));
    std::string out(type);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string HttpError::description() const {
    switch (kind_) {
    case Kind::HostNotFound:
        return "未能找到使用指定主机名的服务器。";
    case Kind::CannotConnect:
        return "未能连接到服务器。";
    case Kind::TimedOut:
        return "请求超时。";
    case Kind::Tls:
        return "发生了 SSL 错误，无法建立与该服务器的安全连接。";
    case Kind::TooLarge:
        return "响应内容过大。";
    case Kind::Cancelled:
        return "已取消";
    case Kind::WriteFailed:
        return "无法写入文件。";
    case Kind::Other:
        break;
    }
    return "网络连接出错。";
}

// Shared by a transfer and whoever may stop it. The callback mutex is held while a head,
// data or completion callback runs, so a cancel that returns has waited out the one running
// (recursive: a callback may cancel its own transfer).
struct HttpStreamHandle::State {
    std::recursive_mutex callbackMutex;
    std::atomic<bool> cancelled{false};
    bool finished = false;  // under callbackMutex
    std::weak_ptr<HttpClient::Impl> client;
};

namespace {

// Progress from the I/O thread to the main loop, one queued call at a time and a new one at
// most every kInterval (the I/O loop's next round sends what waited, the end of the transfer
// sends it at once). What the call tells is read when it runs, so figures that came meanwhile
// are not lost, only merged.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    // At most this often: a call per block received woke the main loop thousands of times a
    // second, and those wake-ups, not the copying, held a loopback download back.
    static constexpr std::chrono::milliseconds kInterval{50};
    using Callback = std::function<void(std::int64_t, std::int64_t)>;
    ProgressRelay(Callback callback, LoopRef loop) : callback_(std::move(callback)), loop_(std::move(loop)) {}

    // I/O thread.
    void report(std::int64_t written, std::int64_t expected) {
        {
            std::lock_guard lock(mutex_);
            written_ = written;
            expected_ = expected;
            unsent_ = true;
        }
        flush(false);
    }
    // I/O thread: figures not yet told go now, or (`evenIfEarly` false) once the interval
    // since the last call has passed. At the end of a transfer, before the task hears of it.
    void flush(bool evenIfEarly) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            if (queued_ || !unsent_ || (!evenIfEarly && now < nextPost_)) return;
            queued_ = true;
            nextPost_ = now + kInterval;
        }
        loop_.post([self = shared_from_this()] { self->deliver(); });
    }

    // Main thread: nothing is told from now on; the caller's function goes here.
    void close() {
        closed_ = true;
        auto callback = std::move(callback_);
        callback_ = nullptr;
    }

private:
    void deliver() {
        std::int64_t written = 0;
        std::int64_t expected = -1;
        {
            std::lock_guard lock(mutex_);
            queued_ = false;
            unsent_ = false;
            written = written_;
            expected = expected_;
        }
        if (!closed_ && callback_) callback_(written, expected);
    }

    Callback callback_;  // main thread
    bool closed_ = false;  // main thread
    const LoopRef loop_;
    std::mutex mutex_;
    bool queued_ = false;
    bool unsent_ = false;
    std::chrono::steady_clock::time_point nextPost_;
    std::int64_t written_ = 0;
    std::int64_t expected_ = -1;
};

// One request, from the caller's thread to the I/O thread, which owns it once submitted.
struct Transfer {
    using Control = HttpStreamHandle::State;

    Transfer(HttpRequest r, std::shared_ptr<Control> c, const TlsTrust& t)
        : request(std::move(r)), control(std::move(c)), trust(t) {}
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    HttpRequest request;
    const std::shared_ptr<Control> control;
    const TlsTrust& trust;

    // Exactly one of these ways back: callbacks (a stream), or a resolver and the work that
    // keeps a manual loop waiting (`send`).
    bool isStream = false;
    HttpStreamCallbacks callbacks;
    std::optional<Resolver<HttpResponse>> resolver;
    ExternalWork work;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Set before the transfer starts (a refused request) or by a callback that stopped it.
    std::optional<HttpError> failure;

    std::shared_ptr<ProgressRelay> progress;  // `send` only

    HttpHead head;
    bool headDone = false;
    // A complete 3xx head while redirects are followed: the reply, or a hop curl follows.
    bool headPending = false;
    std::string body;  // `send` only, without a sink
    std::int64_t received = 0;

    bool streaming() const { return isStream; }
    bool bodyExpected() const {
        return request.method != "HEAD" && head.status != 204 && head.status != 304;
    }
};

std::int64_t announcedLength(const HttpHead& head) {
    if (head.header("Transfer-Encoding")) return -1;
    std::optional<std::int64_t> length;
    for (const auto& h : head.headers) {
        if (!equalsIgnoringCase(h.name, "Content-Length")) continue;
        std::int64_t value = -1;
        const auto* end = h.value.data() + h.value.size();
        auto [ptr, ec] = std::from_chars(h.value.data(), end, value);
        if (ec != std::errc() || ptr != end || value < 0 || (length && *length != value)) return -1;
        length = value;
    }
    return length.value_or(-1);
}

// Whether a stream may still hear of its transfer; `fn` runs under the callback mutex.
template <typename F>
bool deliver(Transfer& t, const char* where, F fn) {
    std::lock_guard lock(t.control->callbackMutex);
    if (t.control->cancelled) return false;
    runGuarded(where, fn);
    return true;
}

// The reply's head is known; false when the transfer is to stop (`t.failure` says why, else
// it was cancelled).
bool completeHead(Transfer& t) {
    t.headPending = false;
    t.headDone = true;
    t.head.contentLength = announcedLength(t.head);
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.head.effectiveUrl = url;
    const auto cap = t.request.maxResponseBytes;
    if (cap >= 0 && t.bodyExpected() && t.head.contentLength > cap) {
        t.failure = HttpError(HttpError::Kind::TooLarge, "响应声明的长度超过 " + std::to_string(cap) + " 字节");
        return false;
    }
    if (t.streaming() && !deliver(t, "HttpClient.onHead", [&] {
            if (t.callbacks.onHead) t.callbacks.onHead(t.head);
        }))
        return false;
    return !t.control->cancelled;
}

bool writeAll(int fd, const char* data, std::size_t length, int& error) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.headDone) return length;  // trailers
    const std::string_view raw(data, length);
    const std::string_view line = trim(raw);
    if (raw.starts_with("HTTP/")) {
        // A new head begins: what an informational one or a followed redirect before it said
        // does not count.
        t.head = HttpHead{};
        t.headPending = false;
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            const auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        t.head.status = status;
        return length;
    }
    if (t.headPending) return length;  // a followed redirect's trailers
    if (line.empty()) {
        if (t.head.status == 0) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.head.status);
        if (t.head.status >= 100 && t.head.status < 200 && t.head.status != 101) {
            t.head = HttpHead{};
            return length;
        }
        // Whether curl follows this one shows by what comes next: another head, or a body or
        // the end for the reply itself.
        if (t.request.followRedirects && t.head.status >= 300 && t.head.status < 400) {
            t.headPending = true;
            return length;
        }
        return completeHead(t) ? length : 0;
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !t.head.headers.empty()) {
        // An obsolete folded line continues the header before it.
        auto& value = t.head.headers.back().value;
        if (!value.empty()) value += ' ';
        value += line;
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    t.head.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (length == 0) return 0;
    if (!t.headDone && !completeHead(t)) return 0;
    const auto cap = t.request.maxResponseBytes;
    if (cap >= 0 && static_cast<std::uint64_t>(t.received) + length > static_cast<std::uint64_t>(cap)) {
        t.failure = HttpError(HttpError::Kind::TooLarge, "响应内容超过 " + std::to_string(cap) + " 字节");
        return 0;
    }
    if (t.streaming()) {
        if (!deliver(t, "HttpClient.onData", [&] {
                if (t.callbacks.onData) t.callbacks.onData(std::string_view(data, length));
            }))
            return 0;
    } else if (t.request.bodySink >= 0) {
        // Under the callback mutex: once a cancel has returned, the caller may close the
        // descriptor (and its number be reused).
        std::lock_guard lock(t.control->callbackMutex);
        if (t.control->cancelled) return 0;
        int error = 0;
        if (!writeAll(t.request.bodySink, data, length, error)) {
            const auto reason = std::error_code(error, std::generic_category()).message();
            t.failure = HttpError(HttpError::Kind::WriteFailed, reason);
            return 0;
        }
    } else {
        if (t.control->cancelled) return 0;
        t.body.append(data, length);
    }
    t.received += static_cast<std::int64_t>(length);
    if (t.progress) t.progress->report(t.received, t.head.contentLength);
    return length;
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode prepareTls(CURL*, void* context, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    auto applied = t.trust.applyTo(static_cast<SSL_CTX*>(context));
    if (applied) return CURLE_OK;
    t.failure = HttpError(HttpError::Kind::Tls, applied.error().description());
    return CURLE_SSL_CERTPROBLEM;
}

// The easy handle for `t`, every rule of the client set; false (and `t.failure`) when the
// request is refused before anything is sent.
bool prepare(Transfer& t) {
    const auto& r = t.request;
    auto refuse = [&](CURLcode code) {
        t.failure = HttpError(HttpError::Kind::Other, curl_easy_strerror(code));
        return false;
    };
    if (!startsWithIgnoringCase(r.url, "http://") && !startsWithIgnoringCase(r.url, "https://"))
        return refuse(CURLE_UNSUPPORTED_PROTOCOL);
    // Curl reads the URL as a C string: the part after a NUL would go unsent, unlike what the
    // caller checked.
    if (r.url.find('\0') != std::string::npos) return refuse(CURLE_URL_MALFORMAT);
    if (!isToken(r.method)) return refuse(CURLE_BAD_FUNCTION_ARGUMENT);
    bool hasExpect = false;
    bool hasContentType = false;
    for (const auto& h : r.headers) {
        if (!isToken(h.name) || !isFieldValue(h.value)) return refuse(CURLE_BAD_FUNCTION_ARGUMENT);
        hasExpect = hasExpect || equalsIgnoringCase(h.name, "Expect");
        hasContentType = hasContentType || equalsIgnoringCase(h.name, "Content-Type");
    }

    t.easy = curl_easy_init();
    if (!t.easy) return refuse(CURLE_OUT_OF_MEMORY);
    CURL* e = t.easy;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };

    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    if (r.followRedirects) set(CURLOPT_MAXREDIRS, 16L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    // A download to a file reads and writes in blocks of 128 KiB instead of curl's 16 KiB (the
    // curl command uses 100 KiB): an eighth of the system calls for the same bytes.
    if (r.bodySink >= 0) set(CURLOPT_BUFFERSIZE, kSinkBufferBytes);
    // A cancelled lookup is left to end on its own instead of holding up every transfer.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The body as it came: an encoding is the caller's to ask for and to undo.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    const double seconds = r.timeoutSeconds;
    long timeoutMs = 1;
    if (seconds > 0) timeoutMs = seconds * 1000 >= double(INT_MAX) ? INT_MAX : std::max(1L, std::lround(seconds * 1000));
    set(CURLOPT_TIMEOUT_MS, timeoutMs);
    if (r.idleTimeoutSeconds) {
        double idle = *r.idleTimeoutSeconds;
        if (!(idle >= 0.001)) idle = 0.001;
        idle = std::min(idle, double(INT_MAX / 1000));
        set(CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(idle * 1000)));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(idle)));
    }

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &prepareTls);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);

    set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

    if (r.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, r.body.data());
    }

    auto append = [&](const std::string& line) {
        if (!ok) return;
        curl_slist* list = curl_slist_append(t.headerList, line.c_str());
        if (list) t.headerList = list;
        else ok = false;
    };
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    for (const auto& h : r.headers) append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // Curl would add these on its own; a body's type is the caller's to say, and waiting for
    // "100 Continue" only delays the request.
    if (!hasExpect) append("Expect:");
    if (!hasContentType) append("Content-Type:");
    set(CURLOPT_HTTPHEADER, t.headerList);

    if (!ok) return refuse(CURLE_BAD_FUNCTION_ARGUMENT);
    // The request is in the handle now: the body need not be held twice.
    t.request.body = std::string();
    return true;
}

}  // namespace

// ---- the I/O thread ----

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    explicit Impl(TlsTrust t) : trust(std::move(t)) {}

    const TlsTrust trust;

    std::mutex mutex;
    std::condition_variable wakeUp;  // only while there is no multi handle
    CURLM* multi = nullptr;          // set before the thread starts; cleared after it ended
    bool stopping = false;
    bool quiet = false;              // stopping at exit: no word to anyone
    bool woken = false;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::thread thread;

    // I/O thread only.
    std::map<CURL*, std::unique_ptr<Transfer>> active;

    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
    }

    void start() {
        initialiseCurl();
        NewSocketsCloseOnExec fresh;
        multi = curl_multi_init();
        fresh.apply();
        // The thread holds the state it works on, for the case that it is told to stop by one
        // of its own callbacks and cannot be joined.
        thread = std::thread([self = shared_from_this()] { self->run(); });
        pthread_setname_np(thread.native_handle(), "http");
    }

    // Any thread.
    void wake() {
        std::lock_guard lock(mutex);
        woken = true;
        if (multi) curl_multi_wakeup(multi);
        else wakeUp.notify_all();
    }

    // Any thread.
    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(t));
                woken = true;
                if (multi) curl_multi_wakeup(multi);
                else wakeUp.notify_all();
                return;
            }
        }
        // The client is going away: the request never starts (and a waiting task, as below
        // in `run`, is not resumed).
        if (!t->streaming()) t->resolver.reset();
        finish(*t, HttpError(HttpError::Kind::Cancelled), false);
    }

    // Any thread, once.
    void stop(bool atExit) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
            quiet = atExit;
            woken = true;
            if (multi) curl_multi_wakeup(multi);
            else wakeUp.notify_all();
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        if (thread.joinable()) thread.join();
        std::lock_guard lock(mutex);
        if (multi) curl_multi_cleanup(std::exchange(multi, nullptr));
    }

    // Tells whoever waits how `t` ended, and lets it go. `error` is ignored for a stream
    // that was cancelled (it ends with Cancelled); `silent` drops it without a word.
    static void finish(Transfer& t, std::optional<HttpError> error, bool silent) {
        if (t.streaming()) {
            std::lock_guard lock(t.control->callbackMutex);
            if (t.control->finished) return;
            t.control->finished = true;
            if (t.control->cancelled) error = HttpError(HttpError::Kind::Cancelled);
            if (silent || !t.callbacks.onComplete) return;
            runGuarded("HttpClient.onComplete", [&] { t.callbacks.onComplete(std::move(error)); });
            return;
        }
        {
            // A cancel from now on has nothing to stop.
            std::lock_guard lock(t.control->callbackMutex);
            t.control->finished = true;
        }
        if (!silent && t.resolver && t.progress && !t.control->cancelled) t.progress->flush(true);
        if (!silent && t.resolver) {
            if (t.control->cancelled) t.resolver->fail(CancelledError());
            else if (error) t.resolver->fail(std::move(*error));
            else {
                HttpResponse response;
                static_cast<HttpHead&>(response) = std::move(t.head);
                response.body = std::move(t.body);
                t.resolver->resolve(std::move(response));
            }
        }
        // After the resume is queued, so a manual loop never sees neither.
        t.work.release();
    }

    static std::optional<HttpError> outcome(Transfer& t, CURLcode code) {
        // A 3xx held back in case curl followed it turned out to be the reply.
        if (code == CURLE_OK && t.headPending) completeHead(t);
        if (t.failure) return t.failure;
        if (t.control->cancelled) return HttpError(HttpError::Kind::Cancelled);
        if (code != CURLE_OK) {
            std::string detail = t.errorBuffer[0] ? std::string(t.errorBuffer) : std::string(curl_easy_strerror(code));
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
            return HttpError(kindOf(code), std::move(detail));
        }
        if (!t.headDone) return HttpError(HttpError::Kind::Other, "no reply head");
        return std::nullopt;
    }

    void drop(std::map<CURL*, std::unique_ptr<Transfer>>::iterator it) {
        curl_multi_remove_handle(multi, it->first);
        active.erase(it);
    }

    void run() {
        // Curl told not to touch signals leaves SIGPIPE to the application: blocked on this
        // thread, and taken back after each round.
        blockBrokenPipe();
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            {
                std::unique_lock lock(mutex);
                if (!multi) wakeUp.wait(lock, [&] { return woken; });
                woken = false;
                if (stopping) break;
                fresh.swap(incoming);
            }
            bool added = false;
            for (auto& t : fresh) {
                if (t->control->cancelled || t->failure || !t->easy) {
                    finish(*t, outcome(*t, CURLE_OK), false);
                    continue;
                }
                if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    finish(*t, HttpError(HttpError::Kind::Other, curl_easy_strerror(CURLE_FAILED_INIT)), false);
                    continue;
                }
                CURL* easy = t->easy;
                active.emplace(easy, std::move(t));
                added = true;
            }
            for (auto it = active.begin(); it != active.end();) {
                auto next = std::next(it);
                if (it->second->control->cancelled) {
                    auto t = std::move(it->second);
                    drop(it);
                    finish(*t, HttpError(HttpError::Kind::Cancelled), false);
                }
                it = next;
            }
            if (!multi) continue;

            // A new transfer's lookup starts in this call.
            std::optional<NewSocketsCloseOnExec> sockets;
            if (added) sockets.emplace();
            int running = 0;
            curl_multi_perform(multi, &running);
            if (sockets) sockets->apply();
            discardBrokenPipe();

            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto it = active.find(message->easy_handle);
                if (it == active.end()) continue;
                const CURLcode code = message->data.result;
                auto t = std::move(it->second);
                drop(it);
                finish(*t, outcome(*t, code), false);
            }
            for (auto& [easy, t] : active)
                if (t->progress) t->progress->flush(false);
            // Curl shortens the wait to its own next deadline; new work and cancels wake it.
            curl_multi_poll(multi, nullptr, 0, active.empty() ? 60'000 : 1000, nullptr);
        }

        // Stopping: what is still under way ends here, heard of as cancelled unless the
        // process is exiting.
        bool silent = false;
        std::vector<std::unique_ptr<Transfer>> left;
        {
            std::lock_guard lock(mutex);
            silent = quiet;
            left.swap(incoming);
        }
        for (auto it = active.begin(); it != active.end(); it = active.begin()) {
            auto t = std::move(it->second);
            drop(it);
            left.push_back(std::move(t));
        }
        for (auto& t : left) {
            // A waiting task is not resumed: the client it waits on is gone. Its work ends,
            // so a manual loop does not wait for it.
            if (!t->streaming()) t->resolver.reset();
            finish(*t, HttpError(HttpError::Kind::Cancelled), silent);
        }
    }
};

// ---- callers' side ----

void HttpStreamHandle::cancel() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->callbackMutex);
        if (state_->finished || state_->cancelled) return;
        state_->cancelled = true;
    }
    if (auto client = state_->client.lock()) client->wake();
}

HttpClient& HttpClient::shared() {
    // Never destroyed. Its thread is stopped at exit, before OpenSSL's own clean-up (which
    // curl's initialisation registered first, so it runs later), without a word to anyone.
    static HttpClient* client = new HttpClient(TlsTrust::fromEnvironment());
    struct StopAtExit {
        ~StopAtExit() { client->impl_->stop(true); }
    };
    static StopAtExit stopAtExit;
    return *client;
}

HttpClient::HttpClient(TlsTrust trust) : impl_(std::make_shared<Impl>(std::move(trust))) { impl_->start(); }

HttpClient::~HttpClient() { impl_->stop(false); }

namespace {

std::shared_ptr<HttpStreamHandle::State> makeControl(const std::shared_ptr<HttpClient::Impl>& impl) {
    auto control = std::make_shared<HttpStreamHandle::State>();
    control->client = impl;
    return control;
}

std::unique_ptr<Transfer> makeTransfer(const std::shared_ptr<HttpClient::Impl>& impl, HttpRequest request,
                                       std::shared_ptr<HttpStreamHandle::State> control) {
    auto t = std::make_unique<Transfer>(std::move(request), std::move(control), impl->trust);
    prepare(*t);
    return t;
}

// However a sent request's task ends (its frame may also die unresumed with the loop), its
// transfer writes and reports nothing afterwards.
struct SendEnd {
    std::shared_ptr<HttpStreamHandle::State> control;
    std::shared_ptr<ProgressRelay> progress;
    SendEnd(std::shared_ptr<HttpStreamHandle::State> c, std::shared_ptr<ProgressRelay> p)
        : control(std::move(c)), progress(std::move(p)) {}
    SendEnd(const SendEnd&) = delete;
    SendEnd& operator=(const SendEnd&) = delete;
    ~SendEnd() {
        HttpStreamHandle(control).cancel();
        if (progress) progress->close();
    }
};

}  // namespace

Task<HttpResponse> HttpClient::send(HttpRequest request) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    std::shared_ptr<ProgressRelay> progress;
    if (request.onProgress)
        progress = std::make_shared<ProgressRelay>(std::exchange(request.onProgress, nullptr), MainLoop::main().ref());
    SendEnd end(makeControl(impl_), progress);
    // The work is held by the transfer rather than by the wait, so that a client destroyed
    // under a waiting task can end it without resuming the task.
    auto awaiter = suspendUntil<HttpResponse>(
        [impl = impl_, &request, control = end.control, progress](Resolver<HttpResponse> resolver) {
            auto t = makeTransfer(impl, std::move(request), control);
            t->progress = progress;
            t->resolver = resolver;
            t->work = ExternalWork(MainLoop::main());
            resolver.setOnCancel([control] { HttpStreamHandle(control).cancel(); });
            impl->submit(std::move(t));
        });
    HttpResponse response = co_await std::move(awaiter);
    co_return response;
}

HttpStreamHandle HttpClient::stream(HttpRequest request, HttpStreamCallbacks callbacks) {
    // Its callbacks run on the I/O thread: there is no main loop to report to, and the data
    // callback is its sink.
    const bool mainLoopOnly = request.bodySink >= 0 || request.onProgress;
    request.onProgress = nullptr;
    auto t = makeTransfer(impl_, std::move(request), makeControl(impl_));
    if (mainLoopOnly && !t->failure)
        t->failure = HttpError(HttpError::Kind::Other, "a stream takes neither a body sink nor progress");
    t->isStream = true;
    t->callbacks = std::move(callbacks);
    HttpStreamHandle handle(t->control);
    impl_->submit(std::move(t));
    return handle;
}

}  // namespace quillstar::net
