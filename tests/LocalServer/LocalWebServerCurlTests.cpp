// The running loopback server against real clients: curl and raw sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Platform/Sim/SimPlatform.h"
#include "Quillstar/LocalServer/LocalWebServer.h"
#include "Support/ManualLoop.h"
#include "TestSupport/CurlRunner.h"
#include "TestSupport/LoopbackSockets.h"
#include "TestSupport/TempDir.h"

namespace quillstar {
namespace {

using test::runCurl;

std::string headerValue(const std::string& response, const std::string& name) {
    auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return response.substr(at, response.find("\r\n", at) - at);
}

// Peak resident memory of this process, in bytes.
std::size_t peakResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Distinct bytes at every offset, so that bytes from the wrong place show.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return out;
}

// A raw client that sends one request and then reads at its own pace.
class RawClient {
public:
    // A small receive buffer keeps what the server can push ahead of the reader small.
    RawClient(std::uint16_t port, const std::string& request, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() { close(); }
    bool connected() const { return fd_ >= 0; }

    // Reads until `limit` bytes in all have come, the server ends the connection, or nothing
    // comes for 10 s.
    void readUpTo(std::size_t limit) {
        char buffer[16384];
        while (received.size() < limit) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) return;
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - received.size()), 0);
            if (n <= 0) {
                ended = n == 0;
                return;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void readToEnd() { readUpTo(std::string::npos); }
    void finishSending() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string received;
    bool ended = false;  // the server ended the connection

private:
    int fd_ = -1;
};

// SIGPIPE keeps its default action, which ends the process, while this lives.
class DefaultBrokenPipeAction {
public:
    DefaultBrokenPipeAction() { previous_ = std::signal(SIGPIPE, SIG_DFL); }
    ~DefaultBrokenPipeAction() { std::signal(SIGPIPE, previous_); }

private:
    void (*previous_)(int) = SIG_DFL;
};

class LocalWebServerCurlTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/index.html", "<html>page</html>");
        dir.write("www/ten.bin", "0123456789");
        dir.write("Info.plist", "outside the root");
        // Any free port, read back from the entry URL.
        server = std::make_unique<LocalWebServer>(20, 500'000'000, platform.defaults,
                                                  PropertyValue::Dictionary{{"CFBundleVersion", "42"},
                                                                            {"FernhillLocalTest", true},
                                                                            {LocalWebServer::kAnyPortForTestingKey, true}},
                                                  dir / "www", Logger("cn.ostrovan.app", "LocalWebServer"));
        std::optional<Outcome<std::string>> outcome;
        spawn<std::string>(server->start(), [&](Outcome<std::string> o) { outcome = std::move(o); });
        ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        ASSERT_TRUE(outcome->ok()) << outcome->errorDescription();
        const std::string head = "http://127.0.0.1:";
        ASSERT_TRUE(outcome->value->starts_with(head)) << *outcome->value;
        port = static_cast<std::uint16_t>(std::atoi(outcome->value->c_str() + head.size()));
        ASSERT_NE(port, 0);
        base = head + std::to_string(port);
    }

    ManualLoop loop;
    test::TempDir dir;
    SimPlatform platform{dir.path()};
    std::uint16_t port = 0;
    std::unique_ptr<LocalWebServer> server;
    std::string base;
};

TEST_F(LocalWebServerCurlTest, GetHeadAndRanges) {
    auto page = runCurl({"-i", base + "/"});
    ASSERT_EQ(page.exitCode, 0) << page.err;
    EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 17\r\n"
                                     "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nETag: \"42-17-"))
        << page.out;
    EXPECT_TRUE(page.out.ends_with("\r\n\r\n<html>page</html>"));

    auto head = runCurl({"-I", base + "/index.html?x=1#top"});
    ASSERT_EQ(head.exitCode, 0) << head.err;
    EXPECT_EQ(head.out, page.out.substr(0, page.out.size() - 17));

    auto first = runCurl({"-i", "-r", "0-3", base + "/ten.bin"});
    EXPECT_TRUE(first.out.starts_with("HTTP/1.1 206 Partial Content\r\n")) << first.out;
    EXPECT_EQ(headerValue(first.out, "Content-Range"), "bytes 0-3/10");
    EXPECT_TRUE(first.out.ends_with("\r\n\r\n0123"));
    EXPECT_EQ(runCurl({"-H", "Range: bytes=-3", base + "/ten.bin"}).out, "789");
    EXPECT_EQ(runCurl({"-H", "Range: bytes=0-1,3-4", base + "/ten.bin"}).out, "0123456789");
    EXPECT_EQ(runCurl({"-H", "Range: items=0-1", base + "/ten.bin"}).out, "0123456789");
    auto beyond = runCurl({"-i", "-H", "Range: bytes=10-12", base + "/ten.bin"});
    EXPECT_EQ(beyond.out,
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
}

TEST_F(LocalWebServerCurlTest, EntityTagRevalidation) {
    auto first = runCurl({"-i", base + "/ten.bin"});
    std::string etag = headerValue(first.out, "ETag");
    ASSERT_FALSE(etag.empty()) << first.out;
    auto again = runCurl({"-i", "-H", "If-None-Match: " + etag, base + "/ten.bin"});
    EXPECT_EQ(again.out, "HTTP/1.1 304 Not Modified\r\nETag: " + etag +
                             "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    auto weak = runCurl({"-i", "-H", "If-None-Match: W/" + etag, base + "/ten.bin"});
    EXPECT_TRUE(weak.out.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(weak.out.ends_with("0123456789"));
}

TEST_F(LocalWebServerCurlTest, RefusalsOverTheWire) {
    LogCapture log;
    auto plain = runCurl({"-i", "--path-as-is", base + "/../Info.plist"});
    EXPECT_TRUE(plain.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << plain.out;
    EXPECT_TRUE(plain.out.ends_with("\r\n\r\nForbidden"));
    auto encoded = runCurl({"-i", "--path-as-is", base + "/%2e%2e/Info.plist"});
    EXPECT_TRUE(encoded.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << encoded.out;
    EXPECT_EQ(log.count("拒绝越界路径: /../Info.plist"), 2u);

    auto lower = runCurl({"-i", "-X", "get", base + "/"});
    EXPECT_EQ(lower.out,
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\nMethod Not Allowed");

    auto missingHead = runCurl({"-I", base + "/missing.js"});
    EXPECT_EQ(missingHead.exitCode, 0) << missingHead.err;
    EXPECT_EQ(missingHead.out,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\n");
}

// A head may reach 65,536 bytes without its blank line and is still read on; one byte more
// and it is refused with 431 (and one log line), without waiting for the peer to finish.
TEST_F(LocalWebServerCurlTest, RequestHeadLimitIs65536Bytes) {
    constexpr std::size_t kLimit = 65'536;
    // A request line and one long header line, `size` bytes in all, not yet ended.
    auto unfinishedHead = [](std::size_t size) {
        std::string head = "GET /ten.bin HTTP/1.1\r\nX-Fill: ";
        head.append(size - head.size(), 'a');
        return head;
    };
    LogCapture log;

    // The pause lets the server hold exactly 65,536 bytes before the blank line comes.
    auto atLimit = test::rawExchange(port, {unfinishedHead(kLimit), "\r\n\r\n"}, 300);
    EXPECT_TRUE(atLimit.starts_with("HTTP/1.1 200 OK\r\n")) << atLimit.substr(0, 120);
    EXPECT_TRUE(atLimit.ends_with("\r\n\r\n0123456789"));
    EXPECT_EQ(log.count("请求头超过上限，拒绝该连接"), 0u);

    EXPECT_EQ(test::rawExchange(port, {unfinishedHead(kLimit + 1)}, 0, /*halfClose=*/false),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 31\r\nConnection: close\r\n\r\nRequest Header Fields Too Large");
    EXPECT_EQ(log.count("请求头超过上限，拒绝该连接"), 1u);
}

TEST_F(LocalWebServerCurlTest, RawHeads) {
    EXPECT_EQ(test::rawExchange(port, {"GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n"}),
              LocalWebServer::plainResponse(400, "Bad Request"));

    // A head that trickles in is collected up to the blank line.
    std::vector<std::string> pieces;
    std::string request = "GET /ten.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2-4\r\n\r\n";
    for (std::size_t i = 0; i < request.size(); i += 3) pieces.push_back(request.substr(i, 3));
    auto trickled = test::rawExchange(port, pieces, 2);
    EXPECT_TRUE(trickled.starts_with("HTTP/1.1 206 Partial Content\r\n")) << trickled;
    EXPECT_TRUE(trickled.ends_with("\r\n\r\n234"));

    // A peer that finishes before the blank line gets no answer.
    EXPECT_EQ(test::rawExchange(port, {"GET / HTTP/1.1\r\n"}), "");
}

TEST_F(LocalWebServerCurlTest, LargeFileIsStreamed) {
    constexpr off_t size = 64ll << 20;
    auto path = dir / "www/big.bin";
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "MIDDLE", 6, size / 2), 6);
        ASSERT_EQ(::pwrite(fd, "TAIL", 4, size - 4), 4);
        ::close(fd);
    }
    std::size_t peakBefore = peakResidentBytes();
    auto out = dir / "copy.bin";
    auto whole = runCurl({"-o", out.string(), "-w", "%{http_code} %{size_download}", base + "/big.bin"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(whole.out, "200 " + std::to_string(size));
    {
        std::ifstream copy(out, std::ios::binary);
        std::string buffer(6, '\0');
        copy.read(buffer.data(), 4);
        EXPECT_EQ(buffer.substr(0, 4), "HEAD");
        copy.seekg(size / 2);
        copy.read(buffer.data(), 6);
        EXPECT_EQ(buffer, "MIDDLE");
        copy.seekg(size - 4);
        copy.read(buffer.data(), 4);
        EXPECT_EQ(buffer.substr(0, 4), "TAIL");
    }
    EXPECT_EQ(runCurl({"-r", std::to_string(size / 2) + "-" + std::to_string(size / 2 + 5), base + "/big.bin"}).out,
              "MIDDLE");
    EXPECT_EQ(runCurl({"-H", "Range: bytes=-4", base + "/big.bin"}).out, "TAIL");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed pieces in quarantine
    // Sent piece by piece: the server never held the file in memory.
    EXPECT_LT(static_cast<long long>(peakResidentBytes()) - static_cast<long long>(peakBefore), 32ll << 20);
#else
    (void)peakBefore;
#endif
}

TEST_F(LocalWebServerCurlTest, RangesAtTheEdgesOfWhatGoesWithTheHeadAndWhatGoesFromTheFile) {
    // Bodies up to 16 KiB are written with the head; longer ones go on from the file.
    const std::string content = patterned(300'000);
    dir.write("www/assets/data.bin", content);
    const std::string url = base + "/assets/data.bin";
    const std::string n = std::to_string(content.size());
    struct Case {
        std::string range;
        std::size_t first, last;
    };
    const std::vector<Case> cases = {
        {"0-0", 0, 0},
        {"-1", 299'999, 299'999},
        {"299999-", 299'999, 299'999},
        {"4095-4096", 4095, 4096},
        {"0-16383", 0, 16'383},          // 16 KiB: all with the head
        {"0-16384", 0, 16'384},          // one byte more: from the file
        {"5000-21384", 5000, 21'384},    // the same length from an odd offset
        {"-16385", 283'615, 299'999},    // a tail just over the limit
        {"100-999999", 100, 299'999},    // clipped at the end
        {"-300001", 0, 299'999},         // longer than the file
    };
    for (const auto& c : cases) {
        auto out = runCurl({"-i", "-H", "Range: bytes=" + c.range, url});
        ASSERT_EQ(out.exitCode, 0) << c.range << ": " << out.err;
        EXPECT_EQ(headerValue(out.out, "Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + n)
            << c.range;
        auto blank = out.out.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos) << c.range;
        EXPECT_TRUE(out.out.substr(blank + 4) == content.substr(c.first, c.last - c.first + 1)) << c.range;
    }
    auto whole = runCurl({url});
    EXPECT_TRUE(whole.out == content) << whole.out.size() << " bytes";
}

// The head promised the size the file had; when it shrinks meanwhile, the body ends where the
// file now ends and the connection ends, so the client can tell.
TEST_F(LocalWebServerCurlTest, AFileThatShrinksWhileBeingSentEndsItsBodyAtItsNewEnd) {
    constexpr std::size_t kSize = 32 << 20;
    // Beyond what the server can have pushed ahead of the slow reader (a few MiB of socket
    // buffers), so every byte up to here is read from the file after it shrank.
    constexpr std::size_t kShrunk = 16 << 20;
    const std::string content = patterned(kSize);
    auto path = dir.write("www/shrinking.bin", content);
    RawClient client(port, "GET /shrinking.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 64 * 1024);
    ASSERT_TRUE(client.connected());
    client.readUpTo(256 * 1024);  // the server is into the body, held back by the reader
    ASSERT_EQ(::truncate(path.c_str(), kShrunk), 0);
    client.readToEnd();
    EXPECT_TRUE(client.ended) << "the connection ends rather than waiting for bytes that will never come";

    const auto blank = client.received.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(headerValue(client.received, "Content-Length"), std::to_string(kSize));
    const std::string body = client.received.substr(blank + 4);
    EXPECT_EQ(body.size(), kShrunk);
    EXPECT_TRUE(body == content.substr(0, kShrunk)) << "the body is the file's own bytes";

    EXPECT_EQ(runCurl({base + "/ten.bin"}).out, "0123456789") << "the server serves on";
}

TEST_F(LocalWebServerCurlTest, ClientsThatLeaveMidBodyLeaveTheServerServing) {
    // A file send to a peer that is gone raises SIGPIPE unless the server keeps it off; with
    // the default action that would end this test.
    DefaultBrokenPipeAction defaultAction;
    dir.write("www/large.bin", patterned(16 << 20));
    for (bool finishFirst : {false, true}) {
        RawClient client(port, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 64 * 1024);
        ASSERT_TRUE(client.connected());
        // A client that has finished sending and then goes leaves a closed pipe behind,
        // one that has not a reset connection.
        if (finishFirst) client.finishSending();
        client.readUpTo(100'000);
        EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 OK\r\n"));
        client.close();  // with bytes unread: the server's side is reset
    }
    EXPECT_EQ(runCurl({base + "/ten.bin"}).out, "0123456789");
    auto whole = runCurl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/large.bin"});
    EXPECT_EQ(whole.out, "200 " + std::to_string(16 << 20));
}

TEST_F(LocalWebServerCurlTest, ServerGoneClosesOpenConnections) {
    // A client that connected and said nothing must not keep the server from going away;
    // it sees its connection end without an answer.
    std::string answer = "unset";
    std::thread client([&] { answer = test::rawExchange(port, {}, 0, /*halfClose=*/false, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it connect (either way is fine)
    server.reset();
    client.join();
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(test::canConnect(port));
}

}  // namespace
}  // namespace quillstar
