// Which page keys, URLs and bodies make a knowledge-base download, and which responses bring
// its original: the rules alone, no transfer.
#include "Quillstar/Transfer/KnowledgeDownload.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quillstar;

namespace {

// Given without a port, while the URLs below carry 16667, so the port rule lives in the tested
// code and not in this argument. The host is compared without regard to case: "Relay.EXAMPLE" is
// accepted against it.
constexpr const char* kRelayHost = "relay.example";

// The defaults make an acceptable URL, so a case replaces just the part it is about. An empty
// query drops the "?" as well, and the query comes last, so that the fragment cases can append
// "#top" or "#" to the result.
std::string knowledgeURL(const std::string& path, const std::string& query = "download=1&expectedAccountUuid=acct-1",
                         const std::string& authority = "relay.example:16667", const std::string& scheme = "https") {
    return scheme + "://" + authority + path + (query.empty() ? "" : "?" + query);
}

// The three accepted path shapes. Documents and media carry an id before "/file", the report has
// none. They also differ in what the body must hold: media needs a size, a document may leave it
// out, and a report takes no mediaKind text.
constexpr const char* kDocument = "/p/box-1/api/knowledge/documents/doc_1/file";
constexpr const char* kMedia = "/p/box-1/api/knowledge/media/m-9/file";
constexpr const char* kReport = "/p/box-1/api/knowledge/organizer/library/report";

// The whole key has to match: the prefix in lower case, then a UUID in its hyphenated 8-4-4-4-12
// form with hex digits of either case.
TEST(KnowledgeDownloadRules, OnlyThePrefixFollowedByAUUIDIsAKnowledgeKey) {
    struct Case {
        std::string key;
        bool knowledge;
    };
    // The false rows are near misses: no hyphens, a last group of 11 digits instead of 12, a
    // trailing space, braces, a capital in the prefix. Loosening the match at one end or accepting
    // other UUID spellings would turn one of them true.
    const std::vector<Case> cases = {
        {"knowledge-0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"knowledge-0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"knowledge-", false},
        {"knowledge-report", false},
        {"knowledge-0f8fad5bd9cb469fa16570867728950e", false},
        {"knowledge-0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"knowledge-0f8fad5b-d9cb-469f-a165-70867728950e ", false},
        {"knowledge-{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"Knowledge-0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isKnowledgeKey(c.key), c.knowledge) << c.key;
}

// The item name is matched with its case, and the value is percent-decoded before it is checked,
// so "ab%2Dc" yields "ab-c". Two items are refused even if their values are equal, which leaves no
// question of which one counts.
TEST(KnowledgeDownloadRules, TheAccountIsTheOneWellFormedQueryValue) {
    // 128 characters is the upper limit: this value passes, and the same value with one more "A"
    // is refused.
    const std::string longest(128, 'A');
    // 40 + 40 + 24 + 24 = 128 again, this time with digits, underscores and hyphens next to the
    // letters, so the limit and the allowed characters are tested together.
    const std::string mixed = std::string(40, 'Z') + std::string(40, '9') + std::string(24, '_') + std::string(24, '-');
    struct Case {
        std::string query;
        // nullopt covers a missing item, an empty value and a malformed value alike; the caller
        // can't tell them apart.
        std::optional<std::string> account;
    };
    const std::vector<Case> cases = {
        {"download=1&expectedAccountUuid=acct-1", "acct-1"},
        {"expectedAccountUuid=" + longest, longest},
        {"expectedAccountUuid=" + mixed, mixed},
        {"expectedAccountUuid=" + longest + "A", std::nullopt},
        {"expectedAccountUuid=", std::nullopt},
        {"expectedAccountUuid", std::nullopt},
        {"expectedAccountUuid=a.b", std::nullopt},
        {"expectedAccountUuid=a+b", std::nullopt},
        {"expectedAccountUuid=a&expectedAccountUuid=a", std::nullopt},
        {"expectedAccountUuid=ab%2Dc", "ab-c"},
        {"ExpectedAccountUuid=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expectedAccountUUID(knowledgeURL(kDocument, c.query)), c.account) << c.query;
    // The query is well formed here, but the text has no scheme or host. A relative URL therefore
    // yields no account.
    EXPECT_EQ(expectedAccountUUID(std::string(kDocument) + "?expectedAccountUuid=a"), std::nullopt);
}

// One request as a page would send it. Several cases share a URL and differ in the body alone, so
// the name is what identifies a failure.
struct RequestCase {
    const char* name;
    std::string url;
    Json body;
    // nullopt means the request is refused; otherwise this is the description that the URL and the
    // body must produce together.
    std::optional<KnowledgeDownload> expected;
};

// Builds the expected value in one expression. An absent size is nullopt and not 0, because 0 is
// itself a refused size.
KnowledgeDownload described(std::optional<std::int64_t> bytes, std::optional<std::string> kind, bool report) {
    KnowledgeDownload d;
    d.expectedBytes = bytes;
    d.mediaKind = std::move(kind);
    d.isReport = report;
    return d;
}

// The URL rules are strict about form as well as meaning. The port must be written out: none, an
// empty one and 443 are all refused. An empty user ("@") or an empty fragment ("#") is refused
// though it carries nothing. "relay.example.org" begins with the relay host, so comparing only a
// prefix would let it through. The scheme must be lower case, unlike the host.
TEST(KnowledgeDownloadRules, TheURLAndTheBodyAreCheckedBeforeAnyPanel) {
    // An empty object stands for a body without the size. That differs from a null size, which is
    // refused like text or a bool. Fractions are cut before the range check: 10.9 becomes 10,
    // while 0.5 becomes 0 and is refused. 18446744073709551615 and 1e30 exceed a signed 64-bit
    // value and must be refused rather than wrapped. A mediaKind that is not text counts as
    // absent, but on a report even an empty text is refused.
    const Json none = Json::object();
    // In the path, exactly one non-empty segment stands between "/p/" and "/api", without the
    // length limit that ids have. An id has 1 to 128 characters: 128 passes, 129 does not, and
    // neither do a dot or an encoded slash. The end is anchored, so "files", "reports" and a
    // trailing slash fail. The download item must be given once with the value 1, while unrelated
    // items such as "v=2" or a bare "x" are ignored.
    const std::vector<RequestCase> cases = {
        // The URL.
        {"document without size", knowledgeURL(kDocument), none, described(std::nullopt, std::nullopt, false)},
        {"host in other case", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "Relay.EXAMPLE:16667"),
         none, described(std::nullopt, std::nullopt, false)},
        {"http", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "relay.example:16667", "http"), none,
         std::nullopt},
        {"scheme in capitals", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "relay.example:16667", "HTTPS"),
         none, std::nullopt},
        {"no port", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "relay.example"), none, std::nullopt},
        {"empty port", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "relay.example:"), none, std::nullopt},
        {"default port", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "relay.example:443"), none,
         std::nullopt},
        {"other host", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "relay.example.org:16667"), none,
         std::nullopt},
        {"fragment", knowledgeURL(kDocument) + "#top", none, std::nullopt},
        {"empty fragment", knowledgeURL(kDocument) + "#", none, std::nullopt},
        {"user", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "me@relay.example:16667"), none,
         std::nullopt},
        {"empty user", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "@relay.example:16667"), none,
         std::nullopt},
        {"password", knowledgeURL(kDocument, "download=1&expectedAccountUuid=a", "me:pw@relay.example:16667"), none,
         std::nullopt},
        {"not a URL", "relay.example:16667/p/a", none, std::nullopt},
        // The download switch.
        {"no download item", knowledgeURL(kDocument, "expectedAccountUuid=a"), none, std::nullopt},
        {"download=true", knowledgeURL(kDocument, "download=true&expectedAccountUuid=a"), none, std::nullopt},
        {"download without value", knowledgeURL(kDocument, "download&expectedAccountUuid=a"), none, std::nullopt},
        {"download twice", knowledgeURL(kDocument, "download=1&download=1&expectedAccountUuid=a"), none, std::nullopt},
        {"other items allowed", knowledgeURL(kDocument, "v=2&download=1&expectedAccountUuid=a&x"), none,
         described(std::nullopt, std::nullopt, false)},
        {"no account", knowledgeURL(kDocument, "download=1"), none, std::nullopt},
        // The path.
        {"path with a trailing slash", knowledgeURL(std::string(kDocument) + "/"), none, std::nullopt},
        {"id of 129", knowledgeURL("/p/b/api/knowledge/documents/" + std::string(129, 'a') + "/file"), none,
         std::nullopt},
        {"id with a dot", knowledgeURL("/p/b/api/knowledge/documents/a.b/file"), none, std::nullopt},
        {"encoded slash in the id", knowledgeURL("/p/b/api/knowledge/documents/a%2Fb/file"), none, std::nullopt},
        {"no segment", knowledgeURL("/p//api/knowledge/documents/a/file"), none, std::nullopt},
        {"other collection", knowledgeURL("/p/b/api/knowledge/notes/a/file"), none, std::nullopt},
        {"id of 128", knowledgeURL("/p/b/api/knowledge/documents/" + std::string(128, 'a') + "/file"), none,
         described(std::nullopt, std::nullopt, false)},
        {"empty id", knowledgeURL("/p/b/api/knowledge/documents//file"), none, std::nullopt},
        {"two segments", knowledgeURL("/p/a/b/api/knowledge/documents/d/file"), none, std::nullopt},
        {"more after file", knowledgeURL("/p/b/api/knowledge/documents/d/files"), none, std::nullopt},
        {"more after the report", knowledgeURL(std::string(kReport) + "s"), none, std::nullopt},
        // A page may send any length; the match must not run out of stack on it.
        {"segment of 300000", knowledgeURL("/p/" + std::string(300000, 'b') + "/api/knowledge/documents/d/file"), none,
         described(std::nullopt, std::nullopt, false)},
        // The body.
        {"document with size", knowledgeURL(kDocument), {{"expectedBytes", 10}}, described(10, std::nullopt, false)},
        {"document with size 0", knowledgeURL(kDocument), {{"expectedBytes", 0}}, std::nullopt},
        {"document with negative size", knowledgeURL(kDocument), {{"expectedBytes", -4}}, std::nullopt},
        {"document with size as text", knowledgeURL(kDocument), {{"expectedBytes", "10"}}, std::nullopt},
        {"document with size true", knowledgeURL(kDocument), {{"expectedBytes", true}}, std::nullopt},
        {"document with size null", knowledgeURL(kDocument), {{"expectedBytes", nullptr}}, std::nullopt},
        {"fractional size cut", knowledgeURL(kDocument), {{"expectedBytes", 10.9}}, described(10, std::nullopt, false)},
        {"fraction under one", knowledgeURL(kDocument), {{"expectedBytes", 0.5}}, std::nullopt},
        {"size past 64 bits", knowledgeURL(kDocument), {{"expectedBytes", 18446744073709551615ull}}, std::nullopt},
        {"huge float", knowledgeURL(kDocument), {{"expectedBytes", 1e30}}, std::nullopt},
        {"largest size", knowledgeURL(kDocument), {{"expectedBytes", std::numeric_limits<std::int64_t>::max()}},
         described(std::numeric_limits<std::int64_t>::max(), std::nullopt, false)},
        {"media needs size", knowledgeURL(kMedia), none, std::nullopt},
        {"media with size as text", knowledgeURL(kMedia), {{"expectedBytes", "5"}}, std::nullopt},
        {"media video", knowledgeURL(kMedia), {{"expectedBytes", 5}, {"mediaKind", "video"}},
         described(5, "video", false)},
        {"document video", knowledgeURL(kDocument), {{"mediaKind", "video"}}, described(std::nullopt, "video", false)},
        {"media Video", knowledgeURL(kMedia), {{"expectedBytes", 5}, {"mediaKind", "Video"}}, std::nullopt},
        {"media audio", knowledgeURL(kMedia), {{"expectedBytes", 5}, {"mediaKind", "audio"}}, std::nullopt},
        {"mediaKind not text is none", knowledgeURL(kMedia), {{"expectedBytes", 5}, {"mediaKind", 3}},
         described(5, std::nullopt, false)},
        {"report", knowledgeURL(kReport), none, described(std::nullopt, std::nullopt, true)},
        {"report with size", knowledgeURL(kReport), {{"expectedBytes", 7}}, described(7, std::nullopt, true)},
        {"report with mediaKind", knowledgeURL(kReport), {{"mediaKind", "image"}}, std::nullopt},
        {"report with empty mediaKind", knowledgeURL(kReport), {{"mediaKind", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the optionals checks acceptance and content at once: an accepted request with
        // the wrong size or kind fails just like a wrongly refused one.
        EXPECT_EQ(knowledgeDownload(c.url, c.body, kRelayHost), c.expected) << c.url;
    }
    // Without a relay host nothing is a knowledge-base download.
    EXPECT_EQ(knowledgeDownload(knowledgeURL(kDocument), none, ""), std::nullopt);
}

// A length of -1 stands for a response that announced none. The "attachment" case passes 100 bytes
// with it, so -1 must be taken as unknown and not compared with the size.
net::HttpHead head(long status, std::vector<net::HttpHeader> headers, std::int64_t length = -1) {
    net::HttpHead h;
    h.status = status;
    h.headers = std::move(headers);
    h.contentLength = length;
    return h;
}

// Status, size, disposition and content type are each broken alone in a response that is otherwise
// acceptable, so that a failing row points at one rule.
TEST(KnowledgeDownloadRules, TheResponseMustBeTheWholeOriginal) {
    // Without an announced size, only the response's own length can reveal a short file.
    const auto document = described(std::nullopt, std::nullopt, false);
    // Used with responses that give no length as well, so that the size from the page is checked
    // on its own: 99 bytes against 100 must fail.
    const auto sizedDocument = described(100, std::nullopt, false);
    const auto image = described(100, "image", false);
    // A report is judged by its type instead of its disposition: text/markdown passes without a
    // disposition or with "form-data", and text/plain fails even as an attachment.
    const auto report = described(std::nullopt, std::nullopt, true);
    const net::HttpHeader attachment{"Content-Disposition", "attachment; filename=\"a.pdf\""};
    struct Case {
        const char* name;
        KnowledgeDownload description;
        std::optional<net::HttpHead> response;
        // The number of bytes at hand. It must be above 0 and agree with both the announced size
        // and the response's length, where these are known.
        std::int64_t size;
        bool valid;
    };
    // The disposition is cut at semicolons, empty pieces are dropped, and the first one left,
    // trimmed and in any case, must be "attachment" or "inline". So " \tInline ;filename=x" gives
    // "Inline" and passes, ";; attachment" passes, but "x; attachment" gives "x" and fails. For an
    // image the type must start with "image/" including the slash, which keeps out "imagery/png".
    const std::vector<Case> cases = {
        {"attachment", document, head(200, {attachment}), 100, true},
        {"no response", document, std::nullopt, 100, false},
        {"206", document, head(206, {attachment}), 100, false},
        {"empty file", document, head(200, {attachment}), 0, false},
        {"announced size met", sizedDocument, head(200, {attachment}, 100), 100, true},
        {"one byte short of the announced size", sizedDocument, head(200, {attachment}), 99, false},
        {"one byte short of the length", document, head(200, {attachment}, 100), 99, false},
        {"inline, spaced", document, head(200, {{"content-disposition", " \tInline ;filename=x"}}), 1, true},
        {"empty pieces dropped", document, head(200, {{"Content-Disposition", ";; attachment"}}), 1, true},
        {"form-data", document, head(200, {{"Content-Disposition", "form-data; name=x"}}), 1, false},
        {"attachment word inside a parameter", document, head(200, {{"Content-Disposition", "x; attachment"}}), 1,
         false},
        {"no disposition", document, head(200, {}), 1, false},
        {"only semicolons", document, head(200, {{"Content-Disposition", ";;"}}), 1, false},
        {"image/png with ATTACHMENT", image,
         head(200, {{"Content-Type", "image/png"}, {"Content-Disposition", "ATTACHMENT; filename=x.png"}}, 100), 100,
         true},
        {"image as octet-stream", image,
         head(200, {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment"}}), 100, false},
        {"image without a type", image, head(200, {{"Content-Disposition", "attachment"}}), 100, false},
        {"imagery/png", image, head(200, {{"Content-Type", "imagery/png"}, {"Content-Disposition", "attachment"}}),
         100, false},
        {"report as markdown, no disposition", report, head(200, {{"Content-Type", "text/markdown; charset=utf-8"}}), 5,
         true},
        {"report as markdown, form-data", report,
         head(200, {{"Content-Type", "text/markdown"}, {"Content-Disposition", "form-data"}}), 5, true},
        {"report as plain text", report, head(200, {{"Content-Type", "text/plain"}, attachment}), 5, false},
        {"report without a type", report, head(200, {attachment}), 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes a pointer, with null for "no response"; the pointer leads into the
        // case itself, which outlives the call.
        EXPECT_EQ(c.description.isValidKnowledgeResponse(c.response ? &*c.response : nullptr, c.size), c.valid);
    }
}

// Encoding and decoding have to agree, since a description is rebuilt from its record alone.
TEST(KnowledgeDownloadRules, TheRecordLeavesOutWhatIsAbsent) {
    // Absent values are left out instead of being written as null, whereas isReport is written
    // even when false, as the next record shows.
    EXPECT_EQ(described(std::nullopt, std::nullopt, true).encoded(), Json({{"isReport", true}}));
    const auto full = described(42, "image", false);
    EXPECT_EQ(full.encoded(), Json({{"expectedBytes", 42}, {"mediaKind", "image"}, {"isReport", false}}));
    EXPECT_EQ(KnowledgeDownload::decoded(full.encoded()), full);
    // isReport is required: without it the whole record is refused rather than read as a document.
    EXPECT_EQ(KnowledgeDownload::decoded(Json({{"expectedBytes", 42}})), std::nullopt);
    // A size of the wrong type also refuses the record. Dropping it would quietly lose the size
    // check on the response.
    EXPECT_EQ(KnowledgeDownload::decoded(Json({{"isReport", false}, {"expectedBytes", "42"}})), std::nullopt);
}

}  // namespace
