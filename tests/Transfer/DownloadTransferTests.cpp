// Plain downloads end to end: the real HTTP client against nginx on loopback, the body in a
// hidden file beside the chosen place until it arrived whole, what the page hears, what stays
// on disk when a download fails, results that wait for a page, and downloads that wait for a
// network.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Support/Logger.h"
#include "TestSupport/LoopbackSockets.h"
#include "Transfer/DownloadTestSupport.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

std::string bodyOf(std::size_t bytes) {
    std::string content;
    for (int i = 0; content.size() < bytes; ++i) content += "line " + std::to_string(i) + "\n";
    content.resize(bytes);
    return content;
}

class DownloadTransferTest : public DownloadFixture {
protected:
    // Checks the "progress" calls among those heard for one download. Their arguments are the key,
    // the file name, the percentage, the bytes so far and the full size. The percentage must grow
    // with every call, so a repeated value fails too, and the final call must carry `last`
    // together with all the bytes.
    void expectProgressUpTo(const std::vector<PageCall>& heard, const std::string& name, std::int64_t size, int last) {
        std::vector<PageCall> progress;
        std::copy_if(heard.begin(), heard.end(), std::back_inserter(progress),
                     [](const PageCall& c) { return c.method == "progress"; });
        // Guards the back() calls further down. A fatal assertion leaves only this helper; the
        // calling test goes on and is still marked as failed.
        ASSERT_FALSE(progress.empty());
        // One below zero, so that a first report of 0 percent counts as growth.
        int previous = -1;
        for (const auto& call : progress) {
            ASSERT_EQ(call.arguments.size(), 5u) << call;
            EXPECT_EQ(call.arguments[1], name);
            EXPECT_GT(call.arguments[2].get<int>(), previous) << call;
            EXPECT_LE(call.arguments[2].get<int>(), last) << call;
            EXPECT_EQ(call.arguments[4], size) << call;
            previous = call.arguments[2].get<int>();
        }
        EXPECT_EQ(progress.back().arguments[2], last);
        EXPECT_EQ(progress.back().arguments[3], size);
    }
};

TEST_F(DownloadTransferTest, TheFileArrivesAtTheChosenPlaceWithProgressAndIsRemembered) {
    // 3 MiB, or 3145728 bytes, a body big enough to be reported in steps rather than in one piece.
    const std::string content = bodyOf(3u << 20);
    nginx.addFile("/files/report.bin", content);
    startNginx();
    LogCapture log;
    struct Case {
        const char* name;
        bool existing;
    };
    for (const auto& c : {Case{"new file", false}, Case{"replacing a file", true}}) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const auto destination = folder.path() / "季度报告.bin";
        if (c.existing) folder.write("季度报告.bin", "the old file");
        // The page keeps its calls across both cases and callsFor filters by key, so each case
        // needs a key of its own. The separate download id does the same for the index: the second
        // lookup can't be answered by the first case's entry.
        const std::string key = std::string("key-") + (c.existing ? "b" : "a");
        const std::string id = std::string("id-") + (c.existing ? "b" : "a");
        auto end = download(page, downloadBody(key, nginx.url("/files/report.bin"), {{"downloadId", id}}), destination);
        ASSERT_TRUE(end) << nginx.log();
        EXPECT_EQ(end->method, "resolve") << *end;
        EXPECT_EQ(end->arguments, Json::array({key, "季度报告.bin", "files"}));

        const auto heard = callsFor(page, key);
        // A "start", at least one "progress" and the "resolve".
        ASSERT_GE(heard.size(), 3u);
        EXPECT_EQ(heard.front().method, "start");
        EXPECT_EQ(heard.front().arguments, Json::array({key, "季度报告.bin"}));
        EXPECT_EQ(heard.back().method, "resolve");
        expectProgressUpTo(heard, "季度报告.bin", std::int64_t(content.size()), 100);

        EXPECT_TRUE(readFile(destination) == content);
        // Hidden names are listed as well, so a leftover partial file beside the destination would
        // show up here, also when an older file was replaced.
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"季度报告.bin"});
        EXPECT_TRUE(remembered(id));
        EXPECT_TRUE(log.contains("文件下载完成: " + destination.string()));
    }
    EXPECT_EQ(service->runningCount(), 0u);
}

TEST_F(DownloadTransferTest, WithoutALengthThereIsNoProgressYetTheFileArrives) {
    const std::string content = bodyOf(256 << 10);
    // A chunked answer carries no Content-Length, so there is no total from which a percentage
    // could be worked out.
    nginx.addFile("/files/stream.csv", content, NginxPeer::Framing::Chunked, "text/csv");
    startNginx();
    const auto destination = files.path() / "stream.csv";
    auto end = download(page, downloadBody("k", nginx.url("/files/stream.csv")), destination);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->method, "resolve") << *end;
    std::vector<std::string> methods;
    for (const auto& call : calls()) methods.push_back(call.method);
    // The exact list is compared, so even a single "progress" call with a made-up total would
    // fail.
    EXPECT_EQ(methods, (std::vector<std::string>{"start", "resolve"}));
    EXPECT_TRUE(readFile(destination) == content);
}

TEST_F(DownloadTransferTest, AFailedDownloadLeavesTheChosenPlaceAsItWas) {
    nginx.addLocation("location = /missing { return 404 'no such file'; }");
    nginx.addLocation("location = /to-file { return 302 file:///etc/hostname; }");
    nginx.addLocation("location = /to-ftp { return 302 ftp://127.0.0.1/file.bin; }");
    startNginx();
    // Listening and then letting go yields a port number on which nothing answers, so the
    // connection in the "refused" case is turned down at once instead of timing out.
    ListeningSocket closed;
    const auto refusedPort = closed.port();
    closed.release();

    struct Case {
        const char* name;
        std::string url;
        bool destinationIsAFolder;
        std::string message;
    };
    // The folder case asks for the same missing address as the first one, yet expects the message
    // about the chosen place: the unusable destination decides the outcome, not the server's 404.
    // The two redirects leave HTTP and must end as network errors, without the contents of a local
    // file reaching the destination.
    const std::vector<Case> cases = {
        {"404", nginx.url("/missing"), false, "下载失败：服务器返回 HTTP 404"},
        {"a folder chosen", nginx.url("/missing"), true, "下载失败：无法写入所选位置"},
        {"refused", "http://127.0.0.1:" + std::to_string(refusedPort) + "/a.bin", false, "下载失败：未能连接到服务器。"},
        {"redirect to file", nginx.url("/to-file"), false, "下载失败：网络连接出错。"},
        {"redirect to ftp", nginx.url("/to-ftp"), false, "下载失败：网络连接出错。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::filesystem::path destination = folder.path() / "kept.txt";
        if (c.destinationIsAFolder) {
            destination = folder.path() / "folder";
            std::filesystem::create_directory(destination);
            folder.write("folder/inside.txt", "inside");
        } else {
            folder.write("kept.txt", "the old file");
        }
        // Keys run from k1 to k5 and double as download ids. The page is shared by all cases, so a
        // reused key would let endOf find the end of an earlier download.
        const std::string key = "k" + std::to_string(++n);
        auto end = download(page, downloadBody(key, c.url, {{"downloadId", key}}), destination);
        ASSERT_TRUE(end) << nginx.log();
        EXPECT_EQ(end->method, "reject");
        EXPECT_EQ(end->arguments, Json::array({key, c.message}));
        // The page hears "start" even for a download that fails, so it has an entry that the
        // "reject" can close.
        EXPECT_EQ(callsFor(page, key).front().method, "start");
        if (c.destinationIsAFolder) {
            EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"folder"});
            EXPECT_EQ(readFile(destination / "inside.txt"), "inside");
        } else {
            // The old file must be the only name left: neither replaced by an error page nor
            // joined by a hidden partial file.
            EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"kept.txt"});
            EXPECT_EQ(readFile(destination), "the old file");
        }
        EXPECT_FALSE(remembered(key));
    }
}

TEST_F(DownloadTransferTest, ARedirectToHttpIsFollowed) {
    const std::string content = bodyOf(10000);
    nginx.addFile("/files/a.bin", content);
    // nginx fills $server_port with the port that took the request, so the redirect leads back to
    // the same server whichever port the test was given.
    nginx.addLocation("location = /moved { return 302 http://127.0.0.1:$server_port/files/a.bin; }");
    startNginx();
    const auto destination = files.path() / "a.bin";
    auto end = download(page, downloadBody("k", nginx.plainURL("/moved")), destination);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->arguments, Json::array({"k", "a.bin", "files"}));
    EXPECT_TRUE(readFile(destination) == content);
}

TEST_F(DownloadTransferTest, AnAnswerThatStallsEndsByTheIdleTimeOut) {
    // One second each, because this wait runs in real time against a real socket and has to end
    // well inside the loop's 30-second limit.
    service->setIdleTimeouts(1, 1);
    // Connections wait in its backlog and are never answered.
    ListeningSocket stalled;
    // The system completes the TCP connection for a listening socket before anyone accepts it. The
    // client therefore connects and then waits for an answer, which makes this a time-out and not
    // a refused connection.
    ASSERT_TRUE(stalled.isListening());
    files.write("kept.txt", "the old file");
    auto end = download(page, downloadBody("k", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/a.bin"),
                        files.path() / "kept.txt");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->arguments, Json::array({"k", "下载失败：请求超时。"}));
    EXPECT_EQ(namesIn(files.path()), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(readFile(files.path() / "kept.txt"), "the old file");
}

TEST_F(DownloadTransferTest, ResultsWithoutAPageWaitForTheNextReady) {
    nginx.addFile("/files/a.bin", bodyOf(200000));
    nginx.addLocation("location = /missing { return 404; }");
    startNginx();
    // Two pages start a download each and go away before the downloads end.
    for (const auto& [key, path] : {std::pair<std::string, std::string>{"first", "/files/a.bin"}, {"second", "/missing"}}) {
        // The fixture's own page stays open throughout but hasn't said "ready", so it must not be
        // handed these results yet.
        Page gone = openPage();
        post(gone, downloadBody(key, nginx.url(path)));
        platform->panels->answerSave(files.path() / (key + ".bin"));
        // Releases the view and the bridge right after the panel was answered, without running the
        // loop in between, so the transfer has to outlive the page that asked for it.
        gone = {};
    }
    loop.runUntil([&] { return service->runningCount() == 0; });
    loop.runUntilIdle();
    // Both outcomes are queued, the failure as well as the success.
    EXPECT_EQ(service->queuedResultCount(), 2u);
    EXPECT_TRUE(calls().empty());

    post({{"action", "ready"}});
    const auto heard = calls();
    // Exactly the two ends are handed over. Progress made while no page was listening isn't
    // replayed.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].method, "resolve");
    EXPECT_EQ(heard[0].arguments, Json::array({"first", "first.bin", "files"}));
    EXPECT_EQ(heard[1].method, "reject");
    EXPECT_EQ(heard[1].arguments, Json::array({"second", "下载失败：服务器返回 HTTP 404"}));
    EXPECT_EQ(service->queuedResultCount(), 0u);

    // Delivered once: another page's "ready" hears nothing of them.
    Page later = openPage();
    post(later, {{"action", "ready"}});
    EXPECT_TRUE(calls(later).empty());

    // From now on a download whose page went away reports to the page that said "ready" last,
    // progress included.
    Page gone = openPage();
    post(gone, downloadBody("third", nginx.url("/files/a.bin")));
    platform->panels->answerSave(files.path() / "third.bin");
    gone = {};
    auto end = waitForEnd(later, "third");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->method, "resolve");
    // The first call this page hears is already a "progress": the "start" isn't repeated for a
    // page that takes over.
    EXPECT_EQ(callsFor(later, "third").front().method, "progress");
    EXPECT_EQ(service->queuedResultCount(), 0u);
}

TEST_F(DownloadTransferTest, WithoutANetworkOnlyLoopbackDownloadsGoAhead) {
    nginx.addFile("/files/a.bin", bodyOf(5000));
    startNginx();
    // Only the simulated monitor changes. Real loopback sockets keep working, so a download that
    // stands still does so by the service's decision.
    platform->networkMonitor->setNetworkAvailable(false);

    // This machine needs no network.
    auto end = download(page, downloadBody("local", nginx.url("/files/a.bin")), files.path() / "local.bin");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->method, "resolve") << *end;

    // Another host waits for the network, then its request goes out.
    ListeningSocket closed(0, "127.0.0.2");
    ASSERT_TRUE(closed.isListening());
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(closed.port()) + "/a.bin";
    closed.release();
    post(downloadBody("waits", elsewhere));
    platform->panels->answerSave(files.path() / "waits.bin");
    loop.runUntilIdle();
    // The one call is the opening notice; no end and no progress came. The waiting download still
    // counts as running.
    EXPECT_EQ(callsFor(page, "waits").size(), 1u);
    EXPECT_EQ(service->runningCount(), 1u);
    platform->networkMonitor->setNetworkAvailable(true);
    end = waitForEnd(page, "waits");
    ASSERT_TRUE(end);
    // The refusal proves that a request was made after the network came back; a download still
    // waiting would have run into the time-out instead.
    EXPECT_EQ(end->arguments, Json::array({"waits", "下载失败：未能连接到服务器。"}));

    // No network within the total time-out: the download times out without a request.
    platform->networkMonitor->setNetworkAvailable(false);
    post(downloadBody("never", elsewhere));
    platform->panels->answerSave(files.path() / "never.bin");
    // Virtual time: one second short of the limit nothing may have ended, and two more seconds put
    // the clock one second past it.
    loop.advance(NativeDownloadService::kTotalTimeoutSeconds - 1);
    EXPECT_FALSE(endOf(page, "never"));
    loop.advance(2);
    end = endOf(page, "never");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->arguments, Json::array({"never", "下载失败：请求超时。"}));
    // Neither the refused nor the timed-out download leaves its destination or a hidden partial
    // file behind.
    EXPECT_EQ(namesIn(files.path()), std::vector<std::string>{"local.bin"});
}

}  // namespace
