/*
 * Judges a knowledge-base download twice: before it starts, by its URL and message, and after it
 * ends, by its response. knowledgeDownload() condenses an acceptable request into a small record,
 * which encoded() and decoded() carry through JSON. isValidKnowledgeResponse() later holds the
 * final head and the received size against that record. A refusal is just none or false and does
 * not say which check failed.
 */
#include "Quillstar/Transfer/KnowledgeDownload.h"

#include <cmath>
#include <limits>

#include "Quillstar/Transfer/DownloadURL.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr std::string_view kKeyPrefix = "knowledge-";
constexpr std::string_view kReportPathSuffix = "/api/knowledge/organizer/library/report";
constexpr std::string_view kDocumentPathPart = "/api/knowledge/documents/";
constexpr std::size_t kMaxAccountBytes = 128;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Hyphens of the 8-4-4-4-12 grouping: the first at 8, the next at 8 + 1 + 4 = 13, then 18
        // and 23. Any hex digit passes elsewhere; version and variant are not looked at.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

bool isAccountCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::optional<std::string> accountIn(const DownloadURL& url) {
    if (!url.query) return std::nullopt;
    // The outer optional says whether the item was seen, the inner one whether it had a "=". That
    // way a second item is refused even when the first had no value, and even when both values are
    // equal.
    std::optional<std::optional<std::string>> found;
    for (auto& [name, value] : url.queryItems()) {
        if (name != "expectedAccountUuid") continue;
        if (found) return std::nullopt;
        found = std::move(value);
    }
    if (!found || !*found) return std::nullopt;
    const std::string& value = **found;
    // Length and characters are checked on the percent-decoded value, so "%2D" counts as one "-".
    if (value.empty() || value.size() > kMaxAccountBytes) return std::nullopt;
    for (char c : value)
        if (!isAccountCharacter(c)) return std::nullopt;
    return value;
}

// The announced size: none when the body has no number there (a Boolean is no number); a
// number outside 64 bits counts as none above 0.
struct AnnouncedSize {
    bool present = false;   // the key exists
    bool isNumber = false;
    // Empty while isNumber is true means the number does not fit, for example 2^63.
    std::optional<std::int64_t> value;
};

AnnouncedSize announcedSize(const Json& body) {
    AnnouncedSize size;
    if (!body.is_object()) return size;
    auto it = body.find("expectedBytes");
    if (it == body.end()) return size;
    size.present = true;
    const Json& v = *it;
    if (!v.is_number()) return size;
    size.isNumber = true;
    // Must come before the is_number_integer() test, which is true for unsigned numbers as well: a
    // value above the signed maximum would be read there as a signed one and come out wrong.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            size.value = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        size.value = v.get<std::int64_t>();
    } else {
        // The fraction is cut toward zero: 1024.7 counts as 1024, and 0.9 as 0, which is not above
        // zero. The upper bound is strict because 2^63 is exact as a double but already too large
        // for the cast, which would be undefined.
        const double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            size.value = static_cast<std::int64_t>(d);
    }
    return size;
}

bool aboveZero(const AnnouncedSize& size) { return size.value && *size.value > 0; }

// "/p/<segment>/api/knowledge/" then "(documents|media)/<id>/file" or "organizer/library/report",
// on the percent-encoded path; <segment> is anything but "/", <id> 1 to 128 of [A-Za-z0-9_-].
// Matched by hand: a backtracking regex engine recurses once per character of the segment, and
// a page can send one long enough to exhaust the stack.
bool matchesKnowledgePath(std::string_view path) {
    // Traced with "/p/a/api/knowledge/media/x1/file": without "/p/" the first slash is at 1, the
    // rest is "/api/knowledge/media/x1/file", then "media/x1/file", then "x1/file", and the
    // identifier is "x1".
    if (!path.starts_with("/p/")) return false;
    path.remove_prefix(3);
    const auto slash = path.find('/');
    // A slash at 0 means an empty segment, as in "/p//api/knowledge/".
    if (slash == 0 || slash == std::string_view::npos) return false;
    path.remove_prefix(slash);
    constexpr std::string_view kKnowledge = "/api/knowledge/";
    if (!path.starts_with(kKnowledge)) return false;
    path.remove_prefix(kKnowledge.size());
    if (path == "organizer/library/report") return true;
    if (path.starts_with("documents/")) path.remove_prefix(10);
    else if (path.starts_with("media/")) path.remove_prefix(6);
    else return false;
    constexpr std::string_view kFile = "/file";
    if (!path.ends_with(kFile)) return false;
    // "documents//file" leaves an empty identifier and is refused. Further path levels fail too,
    // since "/" is not an account character.
    const std::string_view id = path.substr(0, path.size() - kFile.size());
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!isAccountCharacter(c)) return false;
    return true;
}

bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space without line breaks, from both ends.
std::string trimmedSpaces(std::string_view text) {
    // Worked on UTF-16 units, so that a space outside ASCII is one unit and not several bytes.
    std::u16string units = toUtf16(text);
    auto isSpace = [](char16_t c) { return isWhitespaceOrNewline(c) && !isLineBreak(c); };
    std::size_t begin = 0;
    std::size_t end = units.size();
    while (begin < end && isSpace(units[begin])) ++begin;
    while (end > begin && isSpace(units[end - 1])) --end;
    return toUtf8(std::u16string_view(units).substr(begin, end - begin));
}

bool hasAcceptedDisposition(const net::HttpHead& response) {
    const auto value = response.header("Content-Disposition");
    if (!value) return false;
    const std::string lower = lowercased(*value);
    std::string_view rest = lower;
    // Empty pieces are skipped and the first other one decides: ";;Attachment; filename=x" gives
    // "attachment". A piece of spaces alone is not empty, trims to "" and is refused.
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        if (!piece.empty()) {
            const std::string first = trimmedSpaces(piece);
            return first == "attachment" || first == "inline";
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return false;
}

}  // namespace

Json KnowledgeDownload::encoded() const {
    Json record = Json::object();
    if (expectedBytes) record["expectedBytes"] = *expectedBytes;
    if (mediaKind) record["mediaKind"] = *mediaKind;
    record["isReport"] = isReport;
    return record;
}

std::optional<KnowledgeDownload> KnowledgeDownload::decoded(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    KnowledgeDownload out;
    auto report = record.find("isReport");
    // The one required key. Without it nothing tells which rule the response has to meet.
    if (report == record.end() || !report->is_boolean()) return std::nullopt;
    out.isReport = report->get<bool>();
    // Null reads like an absent key. A value of another type refuses the whole record, because
    // dropping it would silently drop the size check as well.
    if (auto bytes = record.find("expectedBytes"); bytes != record.end() && !bytes->is_null()) {
        auto value = json::readInt(record, "expectedBytes");
        if (!value) return std::nullopt;
        out.expectedBytes = value;
    }
    if (auto kind = record.find("mediaKind"); kind != record.end() && !kind->is_null()) {
        if (!kind->is_string()) return std::nullopt;
        out.mediaKind = kind->get<std::string>();
    }
    return out;
}

bool KnowledgeDownload::isValidKnowledgeResponse(const net::HttpHead* response, std::int64_t size) const {
    if (!response) return false;
    if (response->status != 200 || size < 1) return false;
    if (expectedBytes && size != *expectedBytes) return false;
    // A negative length skips this comparison. Otherwise both sizes must agree with what arrived:
    // with 1000 expected and 1000 received, a content length of 1200 still fails.
    if (response->contentLength >= 0 && size != response->contentLength) return false;
    const std::string mime = response->mimeType();
    // A report is settled by its media type alone; its disposition is not consulted.
    if (isReport) return mime == "text/markdown";
    // The added "/" makes "image" match "image/png" but not "imagex/png". Without a media kind,
    // any type goes on to the disposition check.
    if (mediaKind && (mime.empty() || !mime.starts_with(*mediaKind + "/"))) return false;
    return hasAcceptedDisposition(*response);
}

bool isKnowledgeKey(std::string_view key) {
    // The order matters: substr() throws when the key is shorter than the prefix, and the first
    // test rules that out. A match is 10 + 36 = 46 characters long.
    return key.starts_with(kKeyPrefix) && isUUIDText(key.substr(kKeyPrefix.size()));
}

std::optional<std::string> expectedAccountUUID(std::string_view url) {
    auto parsed = DownloadURL::parse(url);
    if (!parsed) return std::nullopt;
    return accountIn(*parsed);
}

std::optional<KnowledgeDownload> knowledgeDownload(std::string_view url, const Json& body, std::string_view relayHost) {
    auto parsed = DownloadURL::parse(url);
    if (!parsed) return std::nullopt;
    if (parsed->scheme != "https") return std::nullopt;
    if (!parsed->host || relayHost.empty() || lowercased(*parsed->host) != lowercased(relayHost)) return std::nullopt;
    // An absent port is unequal to any number, so a URL that leaves the port out is refused too.
    if (parsed->port != KnowledgeDownload::kPort) return std::nullopt;
    if (parsed->user || parsed->password || parsed->hasFragment) return std::nullopt;

    if (!parsed->query) return std::nullopt;
    int downloadItems = 0;
    for (const auto& [name, value] : parsed->queryItems()) {
        if (name != "download") continue;
        // A bare "download" has no value and so differs from "1". A second item is refused even if
        // it also says "1".
        if (++downloadItems > 1 || value != "1") return std::nullopt;
    }
    if (downloadItems != 1) return std::nullopt;
    // The account only has to be there and well formed; it is not kept in the description, and
    // expectedAccountUUID() reads it from the URL.
    if (!accountIn(*parsed)) return std::nullopt;
    if (!matchesKnowledgePath(parsed->path)) return std::nullopt;

    const std::string decodedPath = percentDecoded(parsed->path);
    KnowledgeDownload description;
    description.isReport = decodedPath.ends_with(kReportPathSuffix);

    if (auto kind = json::readString(body, "mediaKind")) {
        // A report carries no media kind, so a message that names one for it is refused.
        if (description.isReport) return std::nullopt;
        if (*kind != "image" && *kind != "video") return std::nullopt;
        description.mediaKind = *kind;
    }

    const AnnouncedSize size = announcedSize(body);
    if (size.isNumber) description.expectedBytes = size.value;
    // Reports and documents may leave the size out, and then no expected size is checked later; if
    // the key is there, it must hold a number above zero, so 0, null or "12" is refused. Other
    // media must announce a size above zero.
    if (description.isReport || decodedPath.find(kDocumentPathPart) != std::string::npos) {
        if (size.present && !(size.isNumber && aboveZero(size))) return std::nullopt;
    } else if (!aboveZero(size)) {
        return std::nullopt;
    }
    return description;
}

}  // namespace quillstar
