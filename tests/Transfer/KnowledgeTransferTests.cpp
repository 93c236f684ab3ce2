// Knowledge-base downloads end to end from the relay host's fixed port ("localhost":16667, TLS
// by the run's own authority): the request's headers, responses that are or are not the whole
// original, a refused redirect, a connection that ends early, and the page's cancel.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/LineProcess.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/Requirements.h"
#include "Transfer/DownloadTestSupport.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The URLs in originalURL() and the socat arguments spell the same number out as text, so all of
// them have to change together.
constexpr std::uint16_t kRelayPort = 16667;
constexpr const char* kKey = "knowledge-0f8fad5b-d9cb-469f-a165-70867728950e";
// Expected when a response arrived but fails the rules for an original. A 404 or a 302 is reported
// with its status instead, and a broken connection has its own message.
constexpr const char* kBadOriginal = "下载失败：原件响应无效或文件不完整，请刷新后重试";

// Nothing is percent-encoded here, so the account must consist of characters that may stand in a
// query as they are.
std::string originalURL(const std::string& path, const std::string& account = "acct-1") {
    return "https://localhost:16667" + path + "?download=1&expectedAccountUuid=" + account;
}

// Numbered lines make a lost, repeated or misplaced block visible, which a repeated single
// character would hide. The loop may overshoot and the resize cuts the rest: for 10 bytes it
// builds the 14 of "page 0" and "page 1" with their line ends, then keeps the first 10.
std::string bodyOf(std::size_t bytes) {
    std::string content;
    for (int i = 0; content.size() < bytes; ++i) content += "page " + std::to_string(i) + "\n";
    content.resize(bytes);
    return content;
}

// Adds the relay's side to the download fixture. The tests register their locations first and call
// startRelay() afterwards, and then drive the page.
class KnowledgeTransferTest : public DownloadFixture {
protected:
    // A file served at the exact `path` with `type` and the location text `extra`.
    void serve(const std::string& path, const std::string& content, const std::string& type,
               const std::string& extra = "") {
        // The leading slash has to go: joining a filesystem path with an absolute one would
        // discard the root and write outside it.
        const auto file = nginx.root() / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a request can read it.
        std::ofstream(file, std::ios::binary) << content;
        // The served files are named "file" without an extension, so nginx finds no type for them
        // and falls back to default_type. That is what lets each location choose its Content-Type.
        nginx.addLocation("location = " + path + " { default_type \"" + type + "\"; " + extra + " }");
    }

    void startRelay() {
        nginx.useTrustedPort(kRelayPort);
        // The redirect test reads these two request headers back from the access log.
        nginx.logRequestHeaders({"X-Expected-Account-Uuid", "Accept-Encoding"});
        startNginx();
    }

    // Every percentage the page heard for `key` stays at or below 99; the last one is returned.
    int highestProgress(const Page& target, const std::string& key) {
        // -1 tells "no progress heard" apart from a progress of 0.
        int last = -1;
        for (const auto& call : callsFor(target, key)) {
            if (call.method != "progress") continue;
            // A non-fatal check, as gtest's fatal ones can't be used in a function that returns a
            // value.
            EXPECT_LE(call.arguments[2].get<int>(), 99) << call;
            last = call.arguments[2].get<int>();
        }
        return last;
    }
};

// Each case saves over an existing file, so both outcomes can be seen on disk: a refused original
// leaves the old content, an accepted one replaces it.
TEST_F(KnowledgeTransferTest, OnlyTheWholeOriginalReachesTheChosenPlace) {
    const std::string pdf = bodyOf(300000);
    const std::string png = bodyOf(4000);
    const std::string markdown = "# 资料库报告\n";
    serve("/p/box/api/knowledge/documents/pdf/file", pdf, "application/pdf",
          "add_header Content-Disposition 'attachment; filename=\"a.pdf\"';");
    // The same bytes and type as the document above, but without a disposition, so that alone
    // explains the refusal.
    serve("/p/box/api/knowledge/documents/bare/file", pdf, "application/pdf");
    serve("/p/box/api/knowledge/media/png/file", png, "image/png",
          "add_header Content-Disposition 'ATTACHMENT; filename=\"x.png\"';");
    serve("/p/box/api/knowledge/media/octet/file", png, "application/octet-stream",
          "add_header Content-Disposition 'attachment';");
    serve("/p/md/api/knowledge/organizer/library/report", markdown, "text/markdown; charset=utf-8");
    serve("/p/txt/api/knowledge/organizer/library/report", markdown, "text/plain",
          "add_header Content-Disposition 'attachment';");
    // The disposition is an acceptable one, which leaves the status 206 as the fault under test.
    nginx.addLocation(
        "location = /p/box/api/knowledge/documents/partial/file {"
        " add_header Content-Disposition 'attachment' always; return 206 'partial'; }");
    nginx.addLocation("location = /p/box/api/knowledge/documents/missing/file { return 404; }");
    startRelay();

    const auto size = [](const std::string& s) { return std::int64_t(s.size()); };
    struct Case {
        const char* name;
        std::string path;
        // Added to the message the page posts; sizes and kinds go here as a page would announce
        // them.
        Json extra;
        std::string content;  // what arrives; empty: the download fails
        std::string message;
    };
    // In the "byte short" case the server sends its 300000 bytes completely while the page
    // announced 300001. The transfer itself succeeds, and only the comparison with the announced
    // size can refuse it.
    const std::vector<Case> cases = {
        {"document", "/p/box/api/knowledge/documents/pdf/file", Json::object(), pdf, ""},
        {"document of the announced size", "/p/box/api/knowledge/documents/pdf/file", {{"expectedBytes", size(pdf)}},
         pdf, ""},
        {"document a byte short of the announced size", "/p/box/api/knowledge/documents/pdf/file",
         {{"expectedBytes", size(pdf) + 1}}, "", kBadOriginal},
        {"document without a disposition", "/p/box/api/knowledge/documents/bare/file", Json::object(), "", kBadOriginal},
        {"partial content", "/p/box/api/knowledge/documents/partial/file", Json::object(), "", kBadOriginal},
        {"image", "/p/box/api/knowledge/media/png/file", {{"expectedBytes", size(png)}, {"mediaKind", "image"}}, png,
         ""},
        {"image served as bytes", "/p/box/api/knowledge/media/octet/file",
         {{"expectedBytes", size(png)}, {"mediaKind", "image"}}, "", kBadOriginal},
        {"report as markdown", "/p/md/api/knowledge/organizer/library/report", Json::object(), markdown, ""},
        {"report as plain text", "/p/txt/api/knowledge/organizer/library/report", Json::object(), "", kBadOriginal},
        {"missing", "/p/box/api/knowledge/documents/missing/file", Json::object(), "", "下载失败：服务器返回 HTTP 404"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        folder.write("original", "the old file");
        // The ten cases get the endings 11 to 20, two digits that complete the UUID's last group
        // of 12. Starting at 10 avoids one-digit endings, which would make the key malformed. A
        // key of its own also keeps a case from finding the calls of an earlier one on the shared
        // page.
        const std::string key = "knowledge-0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + ++n);
        const std::string id = "id-" + std::to_string(n);
        // A copy, because the case is const and the download id differs per run.
        Json extra = c.extra;
        extra["downloadId"] = id;
        auto end = download(page, downloadBody(key, originalURL(c.path), extra), folder.path() / "original");
        ASSERT_TRUE(end) << nginx.log();
        if (c.content.empty()) {
            EXPECT_EQ(end->method, "reject");
            EXPECT_EQ(end->arguments, Json::array({key, c.message}));
            EXPECT_EQ(readFile(folder.path() / "original"), "the old file");
            // An id is remembered for a finished download only, so a failed one doesn't count as
            // done.
            EXPECT_FALSE(remembered(id));
        } else {
            EXPECT_EQ(end->arguments, Json::array({key, "original", "files"}));
            // Compared as a bool so that a mismatch doesn't print hundreds of kilobytes.
            EXPECT_TRUE(readFile(folder.path() / "original") == c.content);
            EXPECT_TRUE(remembered(id));
        }
        // Holds for both outcomes: no partial or temporary file stays beside the target.
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"original"});
        // Called for the checks inside it; the returned value doesn't matter here.
        highestProgress(page, key);
    }
}

// The redirect has to end the download as an HTTP error, and the log then shows what was asked for
// and what was not.
TEST_F(KnowledgeTransferTest, ARedirectIsRefusedAndTheRequestNamesTheAccount) {
    nginx.addLocation("location = /p/box/api/knowledge/documents/moved/file { return 302 /elsewhere; }");
    startRelay();
    // 128 characters of the allowed kinds, sent as they are.
    const std::string account = std::string(64, 'A') + std::string(32, '7') + std::string(16, '_') + std::string(16, '-');
    auto end = download(page, downloadBody(kKey, originalURL("/p/box/api/knowledge/documents/moved/file", account)),
                        files.path() / "moved.pdf");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->arguments, Json::array({kKey, "下载失败：服务器返回 HTTP 302"}));
    EXPECT_TRUE(namesIn(files.path()).empty());
    const std::string log = nginx.accessLog();
    // One log line proves that the account stands unchanged in both the query and the header.
    // "identity" asks for an uncompressed body, so the bytes received can be compared with the
    // announced size.
    EXPECT_NE(log.find("GET /p/box/api/knowledge/documents/moved/file?download=1&expectedAccountUuid=" + account +
                       " HTTP/1.1\" 302 X-Expected-Account-Uuid=\"" + account + "\" Accept-Encoding=\"identity\""),
              std::string::npos)
        << log;
    // A followed redirect would have left a second request in the log.
    EXPECT_EQ(log.find("/elsewhere"), std::string::npos) << log;
}

// 99 is the ceiling because the response is still to be judged after the last byte; a page that
// heard 100 could take a refused file for a finished one.
TEST_F(KnowledgeTransferTest, ProgressStopsAt99AndOnlyResolveTellsTheEnd) {
    const std::string content = bodyOf(2 << 20);
    serve("/p/box/api/knowledge/documents/big/file", content, "application/pdf",
          "add_header Content-Disposition 'inline';");
    startRelay();
    auto end = download(page,
                        downloadBody(kKey, originalURL("/p/box/api/knowledge/documents/big/file"),
                                     {{"expectedBytes", std::int64_t(content.size())}}),
                        files.path() / "big.pdf");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->method, "resolve") << *end;
    EXPECT_EQ(highestProgress(page, kKey), 99);
    const auto heard = callsFor(page, kKey);
    EXPECT_EQ(heard.back().method, "resolve");
    // The call just before "resolve" already carries the full 2097152 bytes, so the 99 checked
    // above is a cap and not a sign of missing data.
    EXPECT_EQ(heard[heard.size() - 2].arguments[4], std::int64_t(content.size()));
}

TEST_F(KnowledgeTransferTest, ThePageCancelsARunningDownload) {
    // 8388608 bytes at 65536 per second would take about 128 seconds, so the download is still
    // running when the cancel arrives.
    serve("/p/box/api/knowledge/documents/slow/file", bodyOf(8 << 20), "application/pdf",
          "limit_rate 65536; add_header Content-Disposition 'attachment';");
    startRelay();
    post(downloadBody(kKey, originalURL("/p/box/api/knowledge/documents/slow/file")));
    platform->panels->answerSave(files.path() / "slow.pdf");
    // Waiting for the first progress makes sure that the cancel meets a transfer under way and not
    // one that is still starting.
    loop.runUntil([&] {
        for (const auto& call : callsFor(page, kKey))
            if (call.method == "progress") return true;
        return false;
    });
    ASSERT_EQ(service->runningCount(), 1u);
    post({{"action", "cancel"}, {"key", kKey}});
    auto end = waitForEnd(page, kKey);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->method, "cancel");
    EXPECT_EQ(end->arguments, Json::array({kKey}));
    EXPECT_EQ(service->runningCount(), 0u);
    // Once only, and nothing left behind.
    post({{"action", "cancel"}, {"key", kKey}});
    // Counts "cancel" and "reject" together, since the second cancel must bring neither another
    // confirmation nor an error.
    std::size_t ends = 0;
    for (const auto& call : callsFor(page, kKey)) ends += call.method == "cancel" || call.method == "reject";
    EXPECT_EQ(ends, 1u);
    EXPECT_TRUE(namesIn(files.path()).empty());

    // A page that cancels and goes before the end is told nothing, and nothing waits for a "ready".
    const std::string other = "knowledge-0f8fad5b-d9cb-469f-a165-70867728950f";
    // A second page, so that it can be destroyed while the fixture's own page stays to show that
    // it hears nothing of this download.
    Page gone = openPage();
    post(gone, downloadBody(other, originalURL("/p/box/api/knowledge/documents/slow/file")));
    platform->panels->answerSave(files.path() / "gone.pdf");
    ASSERT_EQ(service->runningCount(), 1u);
    gone.bridge->cancelDownload(other);
    // The page has to go before the loop runs again; otherwise the end could still be delivered to
    // it and the case would not be tested.
    gone = {};
    loop.runUntil([&] { return service->runningCount() == 0; });
    // The transfer's end may leave work in the loop. Draining it first gives a wrongly queued or
    // misdirected result the chance to show up.
    loop.runUntilIdle();
    EXPECT_EQ(service->queuedResultCount(), 0u);
    EXPECT_TRUE(callsFor(page, other).empty());
    EXPECT_TRUE(namesIn(files.path()).empty());
}

// The server announces 10 bytes, sends 9 and closes. This must be reported as an interruption and
// not as a bad original, though the file is also shorter than the page announced.
TEST_F(KnowledgeTransferTest, AConnectionThatEndsEarlyIsAnInterruption) {
    QUILLSTAR_REQUIRE_TOOL("socat");
    // nginx only makes the certificates here: the relay port is the scripted server's.
    startNginx();
    // Kept apart from the download folder, whose listing is compared exactly at the end.
    TempDir scripts;
    const auto served = scripts.path() / "served";
    // sed reads the request up to the blank line that ends its headers, so the script answers only
    // after that. The marker file is written next, then the response with "123456789" against a
    // Content-Length of 10.
    const auto answer = scripts.write("answer.sh",
                                      "#!/bin/sh\n"
                                      "sed -u '/^\\r$/q' >/dev/null\n"
                                      ": > '" + served.string() + "'\n"
                                      "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: application/pdf\\r\\n"
                                      "Content-Disposition: attachment\\r\\nContent-Length: 10\\r\\n\\r\\n123456789'\n");
    ::chmod(answer.c_str(), 0700);
    LineProcess socat;
    // socat ends the TLS with the run's certificate and runs the script for a connection; "fork"
    // keeps it listening afterwards. verify=0 means that no client certificate is demanded.
    ASSERT_TRUE(socat.start({"/usr/bin/socat",
                             "OPENSSL-LISTEN:16667,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                 nginx.trustedCertificateFile().string() + ",key=" + nginx.trustedKeyFile().string(),
                             "EXEC:" + answer.string()},
                            {{"PATH", "/usr/bin:/bin"}}, scripts.path() / "socat.log"));
    // Looks at the socket table instead of connecting: a trial connection would run the script and
    // could create the marker before the download does.
    ASSERT_TRUE(waitUntil(
        [] {
            for (const auto& entry : tcpSocketsOnPort(kRelayPort))
                if (entry.listening()) return true;
            return false;
        },
        15))
        << readFile(scripts.path() / "socat.log");

    files.write("short.pdf", "the old file");
    auto end = download(page,
                        downloadBody(kKey, originalURL("/p/box/api/knowledge/documents/short/file"),
                                     {{"expectedBytes", 10}}),
                        files.path() / "short.pdf");
    ASSERT_TRUE(end) << readFile(scripts.path() / "socat.log");
    EXPECT_EQ(end->arguments, Json::array({kKey, "下载中断，请检查连接后重试"}));
    // The request was answered, one byte short, rather than refused.
    EXPECT_TRUE(std::filesystem::exists(served));
    // The 9 bytes received must neither replace the old file nor remain beside it.
    EXPECT_EQ(readFile(files.path() / "short.pdf"), "the old file");
    EXPECT_EQ(namesIn(files.path()), std::vector<std::string>{"short.pdf"});
}

}  // namespace
