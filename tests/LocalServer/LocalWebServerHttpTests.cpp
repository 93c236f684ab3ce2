// Request handling of the loopback server without sockets: the parser, the range reader,
// the cache policy, the MIME lookup and the exact response bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

using Kind = LocalWebServer::RangeResult::Kind;

// Sets access time and modification time to the same instant. The modification time's whole
// seconds are the last part of each entity tag, so the exact response texts below hold only for
// files whose time was set here. The ASSERT ends this helper alone; the calling test records the
// failure and runs on.
void setModificationTime(const std::filesystem::path& path, long seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Everything a client would receive: head, inline body and the file range.
std::string wire(const LocalWebServer::Response& response) {
    // For HEAD, 304 and plain answers there is no file range, so the head and the inline body are
    // the whole result.
    std::string out = response.head + response.body;
    if (response.file) {
        std::string bytes(response.file->length, '\0');
        // pread takes its own offset and leaves the descriptor's position alone, so turning a
        // response into text does not disturb it.
        auto n = pread(*response.file->descriptor, bytes.data(), bytes.size(),
                       static_cast<off_t>(response.file->offset));
        // A short read trims the buffer and a failed one (-1) empties it, so missing bytes show up
        // as a mismatch instead of as NUL padding.
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        out += bytes;
    }
    return out;
}

// Each header in `headers` must bring its own line end, as "Range: bytes=0-3\r\n" does. The final
// "\r\n" here is then the blank line that ends the head; without headers the text ends in
// "\r\n\r\n" at once.
std::string request(const std::string& line, const std::string& headers = {}) {
    return line + "\r\n" + headers + "\r\n";
}

// Gives each test a fresh web root and a server that is never started: tests call response()
// directly with request text, so no port or event loop is involved. Files placed beside www, not
// in it, stand for what a request path must not reach.
class LocalWebServerHttpTest : public ::testing::Test {
protected:
    LocalWebServerHttpTest() : platform(dir.path()) {
        www = dir.path() / "www";
        // 18 bytes. The file sizes written here return in the expected Content-Length and as the
        // middle part of the entity tag, so changing a content means changing those texts too.
        dir.write("www/index.html", "<html>hello</html>");
        dir.write("www/a b.js", "let x = 1;");
        dir.write("www/assets/app.css", "body{}");
        dir.write("www/ten.bin", "0123456789");
        dir.write("www/empty.txt", "");
        dir.write("www/folder/inner.txt", "inner");
        dir.write("Info.plist", "secret");
        // An extension that neither the type table nor the registry knows, so a staged file is
        // served as application/octet-stream.
        dir.write("staged/photo.weird", "PASTED");
        // 86.9 s after the epoch: the tags expect 86, so the fraction must be cut off, not rounded
        // to 87. folder/inner.txt is left out because no test checks its tag.
        for (auto name : {"index.html", "a b.js", "assets/app.css", "ten.bin", "empty.txt"})
            setModificationTime(www / name, 86, 900'000'000);
        // The text version "42" is the first part of each tag this server builds, as in "42-18-86"
        // for index.html.
        server = std::make_unique<LocalWebServer>(20, 500'000'000, platform.defaults,
                                                  PropertyValue::Dictionary{{"CFBundleVersion", "42"}}, www,
                                                  Logger("cn.ostrovan.app", "LocalWebServer"));
    }

    // Runs the whole path of a request, from parsing to the response, and returns the bytes a
    // client would read. `line` comes without its line end.
    std::string get(const std::string& line, const std::string& headers = {}) {
        return wire(server->response(request(line, headers)));
    }

    // The order matters: platform is built from dir.path(), so dir must come first. Members are
    // destroyed in reverse, so the server goes before the platform and the folder it uses.
    test::TempDir dir;
    SimPlatform platform;
    std::filesystem::path www;
    std::unique_ptr<LocalWebServer> server;
};

TEST(LocalWebServerParse, RequestLineTargetAndHeaders) {
    struct Case {
        std::string received;
        std::string method;
        std::string path;
    };
    // The fragment is cut before the query, so "/a#frag?not-query" leaves "/a", and an empty or
    // "/" path becomes "/index.html". Percent escapes are decoded, but ".." stays in the path:
    // refusing it is left to the later step that resolves the path. The method keeps its case, and
    // the HTTP version may be absent.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "GET", "/index.html"},
        {"GET /index.html?x=1#top HTTP/1.1\r\n\r\n", "GET", "/index.html"},
        {"GET /a#frag?not-query HTTP/1.1\r\n\r\n", "GET", "/a"},
        {"GET ?only=query HTTP/1.1\r\n\r\n", "GET", "/index.html"},
        {"GET /a%20b.js HTTP/1.1\r\n\r\n", "GET", "/a b.js"},
        {"GET /%E4%BD%A0.txt HTTP/1.1\r\n\r\n", "GET", "/你.txt"},
        {"GET /%2e%2e/Info.plist HTTP/1.1\r\n\r\n", "GET", "/../Info.plist"},
        {"GET /bad%zz HTTP/1.1\r\n\r\n", "GET", "/bad%zz"},       // undecodable: kept as sent
        {"GET /bad%ff HTTP/1.1\r\n\r\n", "GET", "/bad%ff"},       // decodes to non-UTF-8: kept
        {"GET /a+b HTTP/1.1\r\n\r\n", "GET", "/a+b"},
        {"   GET    /x   HTTP/1.1  \r\n\r\n", "GET", "/x"},
        {"get /x\r\n\r\n", "get", "/x"},
        {"GET /x HTTP/1.1\r\n\r\ntrailing bytes ignored", "GET", "/x"},
    };
    for (const auto& c : cases) {
        auto parsed = LocalWebServer::parseRequest(c.received);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(parsed) << c.received;
        EXPECT_EQ(parsed->method, c.method) << c.received;
        EXPECT_EQ(parsed->path, c.path) << c.received;
    }

    // Names are lowercased, so "RANGE" replaces "Range" and the last value wins. Values lose
    // spaces and tabs at both ends, but a space before the colon stays in the name. The split is
    // at the first colon, which keeps "a:b:c" whole.
    auto parsed = LocalWebServer::parseRequest(
        "GET / HTTP/1.1\r\nRange: bytes=0-1\r\nRANGE:\t bytes=5-6 \t\r\nno colon line\r\nX-Empty:\r\n"
        "Spaced :v\r\nHost: a:b:c\r\n\r\n");
    ASSERT_TRUE(parsed);
    std::map<std::string, std::string> expected = {
        {"range", "bytes=5-6"}, {"x-empty", ""}, {"spaced ", "v"}, {"host", "a:b:c"}};
    // Compares the whole map, so an entry made from the line without a colon would fail here too.
    EXPECT_EQ(parsed->headers, expected);

    // No blank line, fewer than two words in the request line, or raw bytes that are not UTF-8, in
    // the request line or in a header. "/bad%ff" above is accepted because the bytes sent are
    // plain ASCII and only the decoded form is invalid.
    const std::vector<std::string> bad = {"GET / HTTP/1.1\r\n", "GET\r\n\r\n", "\r\n\r\n", "   \r\n\r\n",
                                          "GET /\xff HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nX: \xc3\r\n\r\n"};
    for (const auto& received : bad) {
        EXPECT_FALSE(LocalWebServer::parseRequest(received)) << received;
    }
}

TEST(LocalWebServerParse, RangeTable) {
    struct Case {
        std::string value;
        std::int64_t size;
        LocalWebServer::RangeResult expected;
    };
    // With 10 bytes, "-3" means 10 - 3 = 7 up to 9, "-20" starts at 0 instead of below it, and
    // "8-100" ends at 9. An end that can't be read counts as open ("4-x" gives 4-9), while a start
    // that can't be read is unsatisfiable. The 20-digit end is beyond a 64-bit integer and must
    // still be clipped to 9, not wrap round. An empty file has no satisfiable range.
    const Case cases[] = {
        {"bytes=0-3", 10, {Kind::Range, 0, 3}},
        {"bytes=5-", 10, {Kind::Range, 5, 9}},
        {"bytes=-3", 10, {Kind::Range, 7, 9}},
        {"bytes=-20", 10, {Kind::Range, 0, 9}},
        {"bytes=8-100", 10, {Kind::Range, 8, 9}},
        {"bytes=4-x", 10, {Kind::Range, 4, 9}},
        {"bytes= 2 - 3 ", 10, {Kind::Range, 2, 3}},
        {"bytes=+2-+3", 10, {Kind::Range, 2, 3}},
        {"bytes=0-99999999999999999999", 10, {Kind::Range, 0, 9}},
        {"bytes=9-9", 10, {Kind::Range, 9, 9}},
        {"bytes=10-12", 10, {Kind::Unsatisfiable}},
        {"bytes=5-2", 10, {Kind::Unsatisfiable}},
        {"bytes=-0", 10, {Kind::Unsatisfiable}},
        {"bytes=-", 10, {Kind::Unsatisfiable}},
        {"bytes=", 10, {Kind::Unsatisfiable}},
        {"bytes=x-3", 10, {Kind::Unsatisfiable}},
        {"bytes=1-2-3", 10, {Kind::Unsatisfiable}},
        {"bytes=-x", 10, {Kind::Unsatisfiable}},
        {"bytes=0-3", 0, {Kind::Unsatisfiable}},
        {"bytes=-3", 0, {Kind::Unsatisfiable}},
        // Another unit or a list of ranges: the header is ignored (the whole file).
        {"items=0-1", 10, {Kind::Ignored}},
        {"bytes=0-1,3-4", 10, {Kind::Ignored}},
        {"Bytes=0-1", 10, {Kind::Ignored}},
    };
    for (const auto& c : cases) {
        auto got = LocalWebServer::parseRange(c.value, c.size);
        EXPECT_EQ(got.kind, c.expected.kind) << c.value << " / " << c.size;
        // The other kinds carry no bounds, so only the kind is compared for them.
        if (c.expected.kind == Kind::Range) {
            EXPECT_EQ(got.first, c.expected.first) << c.value;
            EXPECT_EQ(got.last, c.expected.last) << c.value;
        }
    }
}

// The flag set to true wins even over an asset path. Long caching needs a first folder whose name
// begins with "assets" and something below it, so "/assets" alone gets no-cache. "/sub/index.html"
// is not the entry page, since the full path is compared and not just the file name.
TEST(LocalWebServerParse, CachePolicyEntityTagAndPlainLayouts) {
    EXPECT_EQ(LocalWebServer::cacheControl("/index.html", false), "no-store");
    EXPECT_EQ(LocalWebServer::cacheControl("/assets/app.js", true), "no-store");
    EXPECT_EQ(LocalWebServer::cacheControl("/assets/app.js", false), "public, max-age=31536000, immutable");
    EXPECT_EQ(LocalWebServer::cacheControl("/assets-1.2/app.js", false), "public, max-age=31536000, immutable");
    EXPECT_EQ(LocalWebServer::cacheControl("/assets", false), "no-cache");
    EXPECT_EQ(LocalWebServer::cacheControl("/sub/index.html", false), "no-cache");

    EXPECT_EQ(LocalWebServer::entityTag("42", 1024, 86), "\"42-1024-86\"");

    EXPECT_EQ(LocalWebServer::plainResponse(404, "Not Found"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\nNot Found");
    // Without the body, as for HEAD, Content-Length still tells the 9 bytes that GET would send.
    EXPECT_EQ(LocalWebServer::plainResponse(404, "Not Found", false),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(LocalWebServer::notModifiedResponse("\"1-2-3\"", "no-cache"),
              "HTTP/1.1 304 Not Modified\r\nETag: \"1-2-3\"\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

TEST(LocalWebServerParse, MimeTypes) {
    SimTypeRegistry registry;
    registry.set("svg", "image/svg+xml");
    // A deliberately different type for an extension the built-in table has: "js" must still give
    // text/javascript, which shows that the table is asked before the registry.
    registry.set("js", "application/x-not-this");
    const std::pair<std::string, std::string> cases[] = {
        {"js", "text/javascript"},
        {"html", "text/html"},
        {"txt", "text/plain; charset=utf-8"},
        {"map", "application/json"},
        {"PNG", "image/png"},
        {"JpEg", "image/jpeg"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"zip", "application/zip"},
        {"svg", "image/svg+xml"},
        {"SVG", "image/svg+xml"},
        {"qqq", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [extension, type] : cases)
        EXPECT_EQ(mimeTypeForPathExtension(extension, &registry), type) << extension;
    // A null registry is allowed; an extension outside the table then falls back to the default
    // type.
    EXPECT_EQ(mimeTypeForPathExtension("svg", nullptr), "application/octet-stream");
}

TEST_F(LocalWebServerHttpTest, WholeFileHeadAndBody) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 18\r\nAccept-Ranges: bytes\r\n"
        "Cache-Control: no-store\r\nETag: \"42-18-86\"\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(get("GET / HTTP/1.1"), head + "<html>hello</html>");
    EXPECT_EQ(get("GET /index.html?x=1#top HTTP/1.1"), head + "<html>hello</html>");
    EXPECT_EQ(get("HEAD / HTTP/1.1"), head);
    // HEAD must not name a file range at all, or the sender would go on to stream a body after the
    // head.
    EXPECT_FALSE(server->response(request("HEAD / HTTP/1.1")).file);

    EXPECT_EQ(get("GET /a%20b.js HTTP/1.1"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\n"
              "Cache-Control: no-cache\r\nETag: \"42-10-86\"\r\nConnection: close\r\n\r\nlet x = 1;");
    // The path lies below /assets, so this file may be cached for good, while the script in the
    // root above must be revalidated.
    EXPECT_EQ(get("GET /assets/app.css HTTP/1.1"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 6\r\nAccept-Ranges: bytes\r\n"
              "Cache-Control: public, max-age=31536000, immutable\r\nETag: \"42-6-86\"\r\nConnection: close\r\n\r\n"
              "body{}");
    // The file's bytes are not in memory: the response names the range to stream.
    auto response = server->response(request("GET /ten.bin HTTP/1.1"));
    ASSERT_TRUE(response.file);
    EXPECT_EQ(response.file->offset, 0u);
    EXPECT_EQ(response.file->length, 10u);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(LocalWebServerHttpTest, RangesOnATenByteFile) {
    // Content-Length is the size of the part, the number after the slash is the size of the file.
    // The tag is that of the whole file, so it is the same for each range.
    auto partial = [](const std::string& range, const std::string& body) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nContent-Range: bytes " + range +
               "/10\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\nETag: \"42-10-86\"\r\n"
               "Connection: close\r\n\r\n" + body;
    };
    const std::string unsatisfiable =
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    const std::string whole =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n"
        "Accept-Ranges: bytes\r\nCache-Control: no-cache\r\nETag: \"42-10-86\"\r\nConnection: close\r\n\r\n"
        "0123456789";
    const std::pair<std::string, std::string> cases[] = {
        {"bytes=0-3", partial("0-3", "0123")},
        {"bytes=5-", partial("5-9", "56789")},
        {"bytes=-3", partial("7-9", "789")},
        {"bytes=-20", partial("0-9", "0123456789")},
        {"bytes=8-100", partial("8-9", "89")},
        {"bytes=4-x", partial("4-9", "456789")},
        {"bytes=10-12", unsatisfiable},
        {"bytes=5-2", unsatisfiable},
        {"bytes=-0", unsatisfiable},
        {"bytes=-", unsatisfiable},
        {"items=0-1", whole},
        {"bytes=0-1,3-4", whole},
    };
    for (const auto& [range, expected] : cases)
        EXPECT_EQ(get("GET /ten.bin HTTP/1.1", "Range: " + range + "\r\n"), expected) << range;

    // HEAD of a range: the same head, no body.
    std::string head = partial("0-3", "0123");
    // Drops the 4 body bytes "0123"; the head keeps saying Content-Length: 4.
    head.resize(head.size() - 4);
    EXPECT_EQ(get("HEAD /ten.bin HTTP/1.1", "Range: bytes=0-3\r\n"), head);

    // Even byte 0 does not exist in an empty file, so the smallest range fails, while the same
    // request without a range is an ordinary 200 of length 0.
    EXPECT_EQ(get("GET /empty.txt HTTP/1.1", "Range: bytes=0-0\r\n"),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(get("GET /empty.txt HTTP/1.1"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Accept-Ranges: bytes\r\nCache-Control: no-cache\r\nETag: \"42-0-86\"\r\nConnection: close\r\n\r\n");
}

TEST_F(LocalWebServerHttpTest, ConditionalRequests) {
    const std::string notModified =
        "HTTP/1.1 304 Not Modified\r\nETag: \"42-10-86\"\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(get("GET /ten.bin HTTP/1.1", "If-None-Match: \"42-10-86\"\r\n"), notModified);
    // The lowercase name and the double space still match, because the parser lowercases names and
    // trims values.
    EXPECT_EQ(get("HEAD /ten.bin HTTP/1.1", "if-none-match:  \"42-10-86\"\r\n"), notModified);
    // Before a range is looked at.
    EXPECT_EQ(get("GET /ten.bin HTTP/1.1", "Range: bytes=50-\r\nIf-None-Match: \"42-10-86\"\r\n"), notModified);
    // The header is compared as one exact string with the current tag. A weak tag, a list that
    // contains the tag, the tag without quotes and "*" all count as different and get the full
    // file.
    for (std::string other : {"W/\"42-10-86\"", "\"42-10-86\", \"x\"", "42-10-86", "*"})
        EXPECT_TRUE(get("GET /ten.bin HTTP/1.1", "If-None-Match: " + other + "\r\n").starts_with("HTTP/1.1 200 OK\r\n"))
            << other;

    // A new modification time gives a new tag.
    setModificationTime(www / "ten.bin", 1'700'000'000, 0);
    // The size is still 10, so the time alone makes the old tag stale.
    EXPECT_TRUE(get("GET /ten.bin HTTP/1.1", "If-None-Match: \"42-10-86\"\r\n").find("ETag: \"42-10-1700000000\"\r\n") !=
                std::string::npos);
}

TEST_F(LocalWebServerHttpTest, PlainResponses) {
    auto plain = [](const std::string& status, const std::string& reason, bool body) {
        return LocalWebServer::plainResponse(std::stoi(status), reason, body);
    };
    // Must exist before the requests are made, since the counts below are of lines logged during
    // them.
    LogCapture log;
    struct Case {
        std::string received;
        std::string expected;
    };
    // The body is left out only when the request parsed as HEAD: a malformed HEAD gets its 400
    // with a body, and lowercase "head" is just another method, refused with 405 and a body. A
    // folder is 404 with or without the slash, and so is a name with an encoded NUL, which must
    // not be cut short to "index.html".
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", plain("400", "Bad Request", true)},  // no blank line yet: not a request
        {"GET\r\n\r\n", plain("400", "Bad Request", true)},
        {std::string("HEAD /\xfe HTTP/1.1\r\n\r\n"), plain("400", "Bad Request", true)},
        {"get / HTTP/1.1\r\n\r\n", plain("405", "Method Not Allowed", true)},
        {"head / HTTP/1.1\r\n\r\n", plain("405", "Method Not Allowed", true)},
        {"POST / HTTP/1.1\r\n\r\n", plain("405", "Method Not Allowed", true)},
        {"GET /missing.js HTTP/1.1\r\n\r\n", plain("404", "Not Found", true)},
        {"HEAD /missing.js HTTP/1.1\r\n\r\n", plain("404", "Not Found", false)},
        {"GET /folder HTTP/1.1\r\n\r\n", plain("404", "Not Found", true)},
        {"GET /folder/ HTTP/1.1\r\n\r\n", plain("404", "Not Found", true)},
        {"GET /index.html%00.png HTTP/1.1\r\n\r\n", plain("404", "Not Found", true)},
        {"GET /__fernhill_native_paste__/token HTTP/1.1\r\n\r\n", plain("404", "Not Found", true)},
        {"GET /../Info.plist HTTP/1.1\r\n\r\n", plain("403", "Forbidden", true)},
        {"HEAD /%2e%2e/Info.plist HTTP/1.1\r\n\r\n", plain("403", "Forbidden", false)},
        {"GET /folder/../../Info.plist HTTP/1.1\r\n\r\n", plain("403", "Forbidden", true)},
        {"GET /.. HTTP/1.1\r\n\r\n", plain("403", "Forbidden", true)},
    };
    for (const auto& c : cases) EXPECT_EQ(wire(server->response(c.received)), c.expected) << c.received;
    EXPECT_EQ(log.count("拒绝越界路径: /../Info.plist"), 2u);  // the plain and the encoded form
    // The log shows the path as requested after decoding, not the place it resolves to.
    EXPECT_EQ(log.count("拒绝越界路径: /folder/../../Info.plist"), 1u);
    EXPECT_EQ(log.count("拒绝越界路径: /.."), 1u);

    // Inside the root after resolving: served.
    EXPECT_TRUE(get("GET /folder/../ten.bin HTTP/1.1").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(get("GET //ten.bin HTTP/1.1").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(server->resolveBundlePath("/folder/../ten.bin"), www / "ten.bin");
    // What counts is where the path ends up: leaving the root and coming back into it is accepted.
    EXPECT_EQ(server->resolveBundlePath("/../www/ten.bin"), www / "ten.bin");
    // "www2" begins with the same letters as the root "www", so a plain prefix comparison of the
    // two paths would wrongly accept it. The match has to end at a folder boundary.
    EXPECT_FALSE(server->resolveBundlePath("/../www2/ten.bin"));
}

TEST_F(LocalWebServerHttpTest, PasteFilesComeFromTheLookup) {
    const std::string prefix = "/__fernhill_native_paste__/";
    // The lookup is asked before the bundle, which is why its answer for "/index.html" replaces
    // the real page. Returning nullopt passes the request on to the files under www, so "/ten.bin"
    // is served as usual and an unknown paste path ends as 404.
    server->setPasteLookup([&](const std::string& path) -> std::optional<std::filesystem::path> {
        if (path == prefix + "known") return dir.path() / "staged/photo.weird";
        if (path == "/index.html") return dir.path() / "staged/photo.weird";  // whatever the store says
        return std::nullopt;
    });
    auto staged = get("GET " + prefix + "known HTTP/1.1");
    EXPECT_TRUE(staged.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 6\r\n"))
        << staged;
    // Files from the lookup are never to be stored by the client, whatever their path; a bundle
    // file outside /assets would have no-cache here.
    EXPECT_NE(staged.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_TRUE(staged.ends_with("\r\n\r\nPASTED"));
    EXPECT_TRUE(get("GET /index.html HTTP/1.1").ends_with("PASTED"));
    EXPECT_TRUE(get("GET " + prefix + "other HTTP/1.1").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(get("GET " + prefix + "a/b HTTP/1.1").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(get("GET /ten.bin HTTP/1.1").ends_with("0123456789"));
}

TEST_F(LocalWebServerHttpTest, ContentTypeFollowsTheLastExtensionOfTheFileName) {
    // Only the text after the last dot of the last path component counts, in either case:
    // "archive.tar.ZIP" gives "ZIP" and so application/zip. For "..css" the last dot is not the
    // first character, so "css" is an extension; "trailing." has an empty one and gets the default
    // type.
    const std::pair<std::string, std::string> cases[] = {
        {"archive.tar.ZIP", "application/zip"},
        {".png", "application/octet-stream"},  // a name that starts with its only dot has none
        {"..css", "text/css"},
        {"styles.css/plain", "application/octet-stream"},  // the folder's dot does not count
        {"noext", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        dir.write("www/" + name, "x");
        auto text = get("GET /" + name + " HTTP/1.1");
        // The line ends on both sides make this a match of the whole header line, so a longer type
        // that merely begins the same way would fail.
        EXPECT_NE(text.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << name << ": " << text;
    }
}

TEST_F(LocalWebServerHttpTest, RegistryAfterTheTableAndVersionFallback) {
    platform.typeRegistry->set("svg", "image/svg+xml");
    dir.write("www/logo.SVG", "<svg/>");
    // A server of its own, because the fixture's has the version "42"; this one gets an empty
    // dictionary. The uppercase "SVG" in the file name must still find the registry's "svg".
    LocalWebServer withRegistry(20, 500'000'000, platform.defaults, {}, www, Logger("t", "t"));
    auto text = wire(withRegistry.response(request("GET /logo.SVG HTTP/1.1")));
    EXPECT_NE(text.find("Content-Type: image/svg+xml\r\n"), std::string::npos) << text;
    // Without a text version the tag starts with "0".
    EXPECT_EQ(withRegistry.bundleVersion(), "0");
    // The number 7 is not text, so it is treated like a missing version and not turned into "7".
    LocalWebServer numeric(20, 500'000'000, platform.defaults, {{"CFBundleVersion", 7}}, www, Logger("t", "t"));
    EXPECT_EQ(numeric.bundleVersion(), "0");
}

}  // namespace
}  // namespace quillstar
