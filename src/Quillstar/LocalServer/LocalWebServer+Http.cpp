// One request per connection: collecting the head, parsing, routing and the response bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "Platform/Platform.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Support/Net/TcpConnection.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// A body up to this size is read and written with its head; a larger one goes out with
// sendfile(2), so the server holds no more of a file than its first page whatever its size.
constexpr std::uint64_t kInlineBody = 16 * 1024;
// The inline part of a large body ends at a multiple of this, so the rest starts on a page
// boundary of the file.
constexpr std::uint64_t kPageSize = 4096;

// Keys are in lower case, and the lookup lowers the extension first; an entry with a capital
// letter would never be found. The table is built once, on first use.
const std::unordered_map<std::string, std::string>& mimeTypesByExtension() {
    static const std::unordered_map<std::string, std::string> table = {
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"html", "text/html"},
        {"json", "application/json"},
        {"wasm", "application/wasm"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"m4v", "video/x-m4v"},
        {"webm", "video/webm"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"zip", "application/zip"},
    };
    return table;
}

// Nothing when a "%" is not followed by two hex digits or the result is not UTF-8.
std::optional<std::string> utf8PercentDecoded(std::string_view text) {
    auto out = strictPercentDecoded(text);
    if (!out || !isValidUtf8(*out)) return std::nullopt;
    return out;
}

// An optional sign and decimal digits only, within the 64-bit signed range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // Negative numbers may be one larger in magnitude, 2^63 against 2^63 - 1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether the next step would pass the limit without computing it, so nothing wraps.
        // With 922337203685477580 collected, a further 7 gives exactly the largest positive value
        // and is accepted; for 8 the bound drops to 922337203685477579 and the text is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The magnitude 2^63 has no positive signed counterpart to negate, so it is mapped to the
    // minimum directly.
    if (negative) return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Empty pieces are kept and there is always at least one, so callers may use `front()` and count
// pieces: "5-" split at "-" gives "5" and "". The pieces are views into `text`, which must outlive
// them. The separator must not be empty, or the search would never move on.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::shared_ptr<const int> openForReading(const std::string& native) {
    // A NUL would cut the path short in the system call and name another file.
    if (native.find('\0') != std::string::npos) return nullptr;
    // Non-blocking so that a FIFO placed in the folder cannot stall the queue.
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // The descriptor closes with its last owner, so a transfer that holds the pointer can continue
    // after the request's own code has returned.
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

// Up to `length` bytes at `offset` into `out`; fewer only at the end of the file; nothing on failure.
std::optional<std::size_t> readAt(int fd, std::uint64_t offset, char* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        // One read may return less than was asked for or be interrupted by a signal, so it is
        // repeated until the buffer is full or the file ends. The position is passed with each
        // call and the descriptor's own offset stays unused.
        ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::int64_t modificationSeconds(const struct stat& st) {
    // Whole seconds since 1970, truncated toward zero.
    std::int64_t seconds = st.st_mtim.tv_sec;
    // The nanoseconds always count forward, so 1.5 seconds before 1970 is stored as -2 seconds
    // plus half a second; adding one gives -1.
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) seconds += 1;
    return seconds;
}

// Sends the head alone when there is no file part, as for errors, HEAD requests and empty files.
// The completion callback holds the connection, keeping it alive until the send has finished.
void sendResponse(const std::shared_ptr<net::TcpConnection>& connection, LocalWebServer::Response response) {
    std::string first = std::move(response.head);
    first += response.body;
    // Every answer ends the connection once it has gone out, whole or not: a body cut short
    // by a file that shrank tells the client through its length.
    auto end = [connection](auto&&...) { connection->cancel(); };
    if (!response.file || !response.file->descriptor || response.file->length == 0) {
        connection->send(std::move(first), std::move(end));
        return;
    }
    auto file = std::move(*response.file);
    // The first bytes are read here, before the head goes out, so that a file that cannot
    // be read still gets its 404. A small body goes whole with the head in one write; a
    // larger one goes on from a page boundary of the file, straight from the file.
    const std::uint64_t toBoundary = kPageSize - file.offset % kPageSize;
    const auto inlineLength =
        static_cast<std::size_t>(file.length <= kInlineBody ? file.length : std::min(file.length, toBoundary));
    const std::size_t headLength = first.size();
    first.resize(headLength + inlineLength);
    auto got = readAt(*file.descriptor, file.offset, first.data() + headLength, inlineLength);
    // The length is above zero here, so reading no bytes means the file has become shorter since
    // it was measured. The prepared head is dropped and replaced, which is possible only because
    // none of it has been sent.
    if (!got || *got == 0) {
        connection->send(LocalWebServer::plainResponse(404, "Not Found"), std::move(end));
        return;
    }
    first.resize(headLength + *got);
    // Either the whole body is already in memory, or the file ended early and there is nothing
    // further to send.
    if (*got == file.length || *got < inlineLength) {
        connection->send(std::move(first), std::move(end));
        return;
    }
    connection->sendFile(std::move(first), {std::move(file.descriptor), file.offset + *got, file.length - *got},
                         std::move(end));
}

// Nothing but "/name" segments: no ".", "..", or empty one, so standardising it below an
// absolute, standardised root changes nothing.
bool isPlainPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    // The bound includes `path.size()` so that a trailing slash shows up as an empty last segment:
    // "/a/" is not plain, and neither is "/".
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// The file's path text when `path` stays inside `root` (see rootTextOf), else nothing.
std::optional<std::string> resolveBelow(const std::string& root, const std::string& path) {
    if (root.empty()) return std::nullopt;
    // The common case needs no normalising. A root of "/" is not prepended, which would double the
    // slash.
    if (root.front() == '/' && isPlainPath(path)) return root.size() == 1 ? path : root + path;
    // Joined as text: a path that starts with "/" must stay below the root, not replace it.
    std::filesystem::path candidate = std::filesystem::path(root + "/" + path).lexically_normal();
    const std::string& text = candidate.native();
    // The slash at the end keeps the comparison to whole folder names: below "/srv/app", the path
    // "/../app2/x" becomes "/srv/app2/x", which starts with "/srv/app" but not with "/srv/app/".
    std::string rootText = root.back() == '/' ? root : root + "/";
    if (text == root || text.starts_with(rootText)) return text;
    return std::nullopt;
}

// What follows the last "." of the path's last component, as std::filesystem::path::extension
// gives it without the dot: nothing for a name that starts with its only dot, or "." and "..".
std::string_view extensionOf(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

// The fixed table goes first, so the registry cannot change the types listed there; it is asked
// only about other extensions and may be null. Without an answer the generic binary type is used.
std::string mimeTypeForPathExtension(std::string_view extension, const TypeRegistry* registry) {
    std::string lower = toLower(extension);
    const auto& table = mimeTypesByExtension();
    if (auto it = table.find(lower); it != table.end()) return it->second;
    if (registry && !lower.empty()) {
        if (auto type = registry->preferredMimeType(lower); type && !type->empty()) return *type;
    }
    return "application/octet-stream";
}

void LocalWebServer::accept(std::weak_ptr<State> state, std::shared_ptr<net::TcpConnection> connection) {
    receiveRequest(std::move(state), std::move(connection), std::string());
}

// Takes one chunk and either answers, drops the connection or reads again with the grown buffer.
// The state is locked only for this call, so a waiting connection does not keep a stopped server
// alive.
void LocalWebServer::handleReceivedData(const std::weak_ptr<State>& weak,
                                        const std::shared_ptr<net::TcpConnection>& connection, std::string buffer, std::string bytes,
                        bool complete, const std::optional<net::NetError>& error) {
    auto state = weak.lock();
    if (!state || state->closed) {
        connection->cancel();
        return;
    }
    if (error) {
        state->logger.error("读取请求失败: %{public}s", {error->description});
        connection->cancel();
        return;
    }
    // The four-byte end mark may be split between chunks, with at most three of its bytes already
    // in the buffer. Searching from there finds it without scanning the older bytes again.
    std::size_t searchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    if (buffer.empty()) buffer = std::move(bytes);
    else buffer += bytes;
    // This comes before the `complete` test, so a client that finishes sending right after its
    // head is still answered. It also comes before the size test, so a finished head is answered
    // even if the buffer has passed the limit.
    if (buffer.find(kHeadEnd, searchFrom) != std::string::npos) {
        sendResponse(connection, makeResponse(*state, buffer));
        return;
    }
    if (complete) {
        connection->cancel();
        return;
    }
    if (buffer.size() <= kHeaderLimit) {
        receiveRequest(weak, connection, std::move(buffer));
        return;
    }
    state->logger.error("请求头超过上限，拒绝该连接");
    connection->send(plainResponse(431, "Request Header Fields Too Large"),
                     [connection](std::optional<net::NetError>) { connection->cancel(); });
}

void LocalWebServer::receiveRequest(std::weak_ptr<State> weak, std::shared_ptr<net::TcpConnection> connection,
                                    std::string buffer) {
    // The pointer is taken first because the callback's capture moves `connection` away. From then
    // on the pending read owns the connection, while the server state is held only weakly.
    auto* raw = connection.get();
    raw->receive(1, kHeaderLimit,
                 [weak = std::move(weak), connection = std::move(connection), buffer = std::move(buffer)](
                     std::string bytes, bool complete, std::optional<net::NetError> error) mutable {
                     handleReceivedData(weak, connection, std::move(buffer), std::move(bytes), complete, error);
                 });
}

std::optional<LocalWebServer::ParsedRequest> LocalWebServer::parseRequest(std::string_view received) {
    auto end = received.find(kHeadEnd);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view head = received.substr(0, end);
    if (!isValidUtf8(head)) return std::nullopt;

    auto lines = split(head, "\r\n");
    std::vector<std::string_view> pieces;
    // Repeated spaces leave empty pieces, which are skipped. A method and a target are enough; the
    // version is not examined.
    for (auto piece : split(lines.front(), " "))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() < 2) return std::nullopt;

    ParsedRequest request;
    request.method = std::string(pieces[0]);
    std::string_view target = pieces[1];
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?x=1" becomes "/a?b".
    target = target.substr(0, target.find_first_of("?#"));
    // A target that cannot be decoded is used as it was received. Decoding happens here once, so
    // the later path checks see an escaped ".." as "..".
    request.path = utf8PercentDecoded(target).value_or(std::string(target));
    if (request.path.empty() || request.path == "/") request.path = "/index.html";

    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        // Names are stored in lower case, the form in which they are looked up. When a header is
        // repeated, the last value stays.
        request.headers[toLower(lines[i].substr(0, colon))] = trimmed(lines[i].substr(colon + 1), " \t");
    }
    return request;
}

// Normalising keeps a trailing slash, so it is removed here: "/srv/app/" becomes "/srv/app".
// `resolveBelow` relies on this when it appends a path that starts with a slash. A root of "/" is
// left alone.
std::string LocalWebServer::rootTextOf(const std::filesystem::path& rootURL) {
    std::string root = rootURL.lexically_normal().native();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Expects a path that is already decoded, since escapes are not interpreted here.
std::optional<std::filesystem::path> LocalWebServer::resolveBundlePath(const std::string& path) const {
    auto resolved = resolveBelow(state_->rootText, path);
    if (!resolved) return std::nullopt;
    return std::filesystem::path(std::move(*resolved));
}

// Files under the assets prefixes may be kept for 31536000 seconds, 365 days, without asking
// again, so changed content there needs a new name to reach clients that hold the old one. Other
// bundle files may be stored but must be checked each time, which the entity tag answers cheaply.
std::string LocalWebServer::cacheControl(const std::string& path, bool isPasteFile) {
    if (isPasteFile || path == "/index.html") return "no-store";
    if (path.starts_with("/assets/") || path.starts_with("/assets-")) return "public, max-age=31536000, immutable";
    return "no-cache";
}

LocalWebServer::RangeResult LocalWebServer::parseRange(std::string_view value, std::int64_t fileSize) {
    using Kind = RangeResult::Kind;
    // Another unit, or a list of ranges, is not an error: the header is ignored and the
    // whole file is served.
    if (!value.starts_with("bytes=")) return {Kind::Ignored};
    std::string_view spec = value.substr(6);
    if (spec.find(',') != std::string_view::npos) return {Kind::Ignored};
    // This follows the unit and list tests, so an ignored header still gets a normal answer for an
    // empty file.
    if (fileSize < 1) return {Kind::Unsatisfiable};

    auto pieces = split(spec, "-");
    if (pieces.size() != 2) return {Kind::Unsatisfiable};
    std::string a = trimmed(pieces[0], " \t");
    std::string b = trimmed(pieces[1], " \t");
    const std::int64_t n = fileSize;

    if (!a.empty()) {
        auto first = decimalInteger(a);
        if (!first || *first < 0 || *first >= n) return {Kind::Unsatisfiable};
        auto given = b.empty() ? std::nullopt : decimalInteger(b);
        std::int64_t last = given ? *given : n - 1;
        if (last < *first) return {Kind::Unsatisfiable};
        // The last position is inclusive and is clamped to the file: of 1000 bytes, "900-5000"
        // gives 900 to 999, while a start of 1000 is already refused above.
        return {Kind::Range, *first, std::min(last, n - 1)};
    }
    if (b.empty()) return {Kind::Unsatisfiable};
    auto suffix = decimalInteger(b);
    if (!suffix || *suffix < 1) return {Kind::Unsatisfiable};
    // Without a start, the number counts bytes from the end: of 1000 bytes, "-200" gives 800 to
    // 999, and "-5000" gives the whole file.
    return {Kind::Range, *suffix >= n ? 0 : n - *suffix, n - 1};
}

// The length is that of the reason text even when the body is left out, so a HEAD answer announces
// what GET would send: "Not Found" gives 9.
std::string LocalWebServer::plainResponse(int status, std::string_view reason, bool includeBody) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(reason.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (includeBody) out += reason;
    return out;
}

std::string LocalWebServer::notModifiedResponse(const std::string& etag, const std::string& cacheControlValue) {
    return "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nCache-Control: " + cacheControlValue +
           "\r\nConnection: close\r\n\r\n";
}

// The quotes are part of the tag, because the client's header value is compared with it unchanged.
// Including the bundle version gives every file a new tag when the version changes.
std::string LocalWebServer::entityTag(std::string_view version, std::int64_t size, std::int64_t modifiedSeconds) {
    return "\"" + std::string(version) + "-" + std::to_string(size) + "-" + std::to_string(modifiedSeconds) + "\"";
}

// Builds the same answer a connection would get but sends nothing; a file body is returned as an
// open descriptor with a range, not as bytes.
LocalWebServer::Response LocalWebServer::response(std::string_view received) const {
    return makeResponse(*state_, received);
}

LocalWebServer::Response LocalWebServer::makeResponse(const State& state, std::string_view received) {
    Response out;
    auto request = parseRequest(received);
    if (!request) {
        out.head = plainResponse(400, "Bad Request");
        return out;
    }
    if (request->method != "GET" && request->method != "HEAD") {
        out.head = plainResponse(405, "Method Not Allowed");
        return out;
    }
    // A response to HEAD never carries a body.
    const bool withBody = request->method == "GET";
    auto plain = [&](int status, std::string_view reason) {
        out.head = plainResponse(status, reason, withBody);
        return out;
    };

    // The callback is copied under the lock and called after it is released, so the lookup does
    // not run with the mutex held and may be replaced meanwhile.
    PasteLookup lookup;
    {
        std::lock_guard lock(state.pasteMutex);
        lookup = state.pasteLookup;
    }
    std::optional<std::string> file;
    if (lookup)
        if (auto pasted = lookup(request->path)) file = std::move(*pasted).native();
    const bool isPasteFile = file.has_value();
    // A paste path that the lookup does not know ends here and is never searched for in the bundle
    // folder.
    if (!file && request->path.starts_with(kPastePrefix)) return plain(404, "Not Found");
    if (!file) file = resolveBelow(state.rootText, request->path);
    if (!file) {
        state.logger.error("拒绝越界路径: %{public}s", {request->path});
        return plain(403, "Forbidden");
    }

    auto descriptor = openForReading(*file);
    struct stat st {};
    // Type and size are read from the open descriptor, so they describe the very file that will be
    // sent even if the path is replaced meanwhile. The type test is needed because a directory can
    // also be opened for reading.
    if (!descriptor || ::fstat(*descriptor, &st) != 0 || !S_ISREG(st.st_mode)) return plain(404, "Not Found");
    const std::int64_t size = st.st_size;

    const std::string cache = cacheControl(request->path, isPasteFile);
    const std::string etag = entityTag(state.bundleVersion, size, modificationSeconds(st));
    // The tag is compared before the range is looked at, so an unchanged file gives 304 even to a
    // range request.
    if (auto it = request->headers.find("if-none-match"); it != request->headers.end() && it->second == etag) {
        out.head = notModifiedResponse(etag, cache);
        return out;
    }

    const std::string contentType = mimeTypeForPathExtension(extensionOf(*file), state.typeRegistry.get());

    RangeResult range{RangeResult::Kind::Ignored};
    if (auto it = request->headers.find("range"); it != request->headers.end()) range = parseRange(it->second, size);

    if (range.kind == RangeResult::Kind::Unsatisfiable) {
        // The answer carries the actual size, from which the client can choose a valid range.
        out.head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return out;
    }
    std::uint64_t offset = 0;
    std::uint64_t length = static_cast<std::uint64_t>(size);
    // One string, grown once: the head is built for every request.
    std::string& head = out.head;
    head.reserve(224 + contentType.size() + etag.size());
    if (range.kind == RangeResult::Kind::Range) {
        offset = static_cast<std::uint64_t>(range.first);
        // Both ends are inclusive, so 0 to 99 is 100 bytes.
        length = static_cast<std::uint64_t>(range.last - range.first + 1);
        head += "HTTP/1.1 206 Partial Content\r\nContent-Type: ";
        head += contentType;
        head += "\r\nContent-Length: ";
        head += std::to_string(length);
        head += "\r\nContent-Range: bytes ";
        head += std::to_string(range.first);
        head += '-';
        head += std::to_string(range.last);
        head += '/';
        head += std::to_string(size);
    } else {
        head += "HTTP/1.1 200 OK\r\nContent-Type: ";
        head += contentType;
        head += "\r\nContent-Length: ";
        head += std::to_string(size);
    }
    head += "\r\nAccept-Ranges: bytes\r\nCache-Control: ";
    head += cache;
    head += "\r\nETag: ";
    head += etag;
    head += "\r\nConnection: close\r\n\r\n";
    // For HEAD the head keeps its full length but no file is attached, and the descriptor closes
    // on return.
    if (withBody) out.file = Response::FileRange{std::move(descriptor), offset, length};
    return out;
}

}  // namespace quillstar
