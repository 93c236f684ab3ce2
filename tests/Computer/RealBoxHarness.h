#pragma once
// The real box for tests: fixtures/box.py (python3-websockets) serving TLS WebSocket on
// 127.0.0.1, with certificates the test makes with `openssl`.
//
// The relay port is fixed (16667), so every test that starts a box or needs that port closed
// takes the CTest resource lock "relay-port". The box runs without a main loop: a reader thread
// collects its lines, and `setWake` lets a ManualLoop waiting in real time hear of each one.
//
//   BoxCertificates certs;
//   ASSERT_EQ(certs.make(), std::nullopt);            // CA, localhost, wrong host, self-signed
//   RealBox box;
//   ASSERT_TRUE(box.start(certs.localhost));
//   box.command({{"do", "ack"}, {"accountId", "A"}, {"deviceId", "D"}});
//   waitUntil([&] { return box.count("message") == 2; }, 10);

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Json.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/LineProcess.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

inline constexpr int kBoxPort = 16667;

inline std::filesystem::path boxScript() {
    return std::filesystem::path(__FILE__).parent_path() / "fixtures" / "box.py";
}

// Why the real box cannot run here, or nothing.
inline std::optional<std::string> boxUnavailableReason() {
    if (!haveTool("openssl")) return "openssl is not installed";
    if (!std::filesystem::exists("/usr/bin/python3")) return "python3 is not installed";
    if (runCommand({"/usr/bin/python3", "-c", "import websockets"}).status != 0)
        return "python3-websockets is not installed";
    return std::nullopt;
}

// A test authority and the server certificates the box may present.
class BoxCertificates {
public:
    struct Pair {
        std::filesystem::path cert;
        std::filesystem::path key;
    };

    // Nothing on success, else what failed.
    std::optional<std::string> make() {
        ca = dir_ / "ca.pem";
        auto caKey = dir_ / "ca.key";
        if (auto failed = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey.string(),
                               "-out", ca.string(), "-days", "2", "-subj", "/CN=Quillstar Test CA", "-addext",
                               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
            return failed;
        if (auto failed = signedPair("localhost", "DNS:localhost", localhost)) return failed;
        if (auto failed = signedPair("wronghost", "DNS:elsewhere.example", wrongHost)) return failed;
        selfSigned = {dir_ / "self.pem", dir_ / "self.key"};
        return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", selfSigned.key.string(),
                    "-out", selfSigned.cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"});
    }

    std::filesystem::path ca;
    Pair localhost;   // "localhost", signed by the CA
    Pair wrongHost;   // another name, signed by the CA
    Pair selfSigned;  // "localhost", signed by itself

private:
    static std::optional<std::string> run(const std::vector<std::string>& argv) {
        auto result = runCommand(argv, 30);
        if (result.status == 0) return std::nullopt;
        return argv[0] + " " + argv[1] + " failed: " + result.output;
    }
    std::optional<std::string> signedPair(const std::string& name, const std::string& san, Pair& pair) {
        pair = {dir_ / (name + ".pem"), dir_ / (name + ".key")};
        auto csr = dir_ / (name + ".csr");
        auto ext = dir_.write(name + ".ext", "subjectAltName=" + san +
                                                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        if (auto failed = run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", pair.key.string(), "-out",
                               csr.string(), "-subj", "/CN=" + name}))
            return failed;
        return run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey",
                    (dir_ / "ca.key").string(), "-CAcreateserial", "-out", pair.cert.string(), "-days", "2",
                    "-extfile", ext.string()});
    }

    TempDir dir_;
};

class RealBox {
public:
    RealBox() = default;
    ~RealBox() { stop(); }
    RealBox(const RealBox&) = delete;
    RealBox& operator=(const RealBox&) = delete;

    // Called on the reader thread after each line the box prints.
    void setWake(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

    // Starts the box and waits (real time, bounded) until it listens; false when it did not.
    bool start(const BoxCertificates::Pair& pair, int port = kBoxPort) {
        reset();
        auto child = spawnPiped({"/usr/bin/python3", "-u", boxScript().string(), "--cert", pair.cert.string(), "--key",
                                 pair.key.string(), "--port", std::to_string(port)},
                                std::nullopt, logDir_ / "box-stderr.txt", false);
        if (!child) return false;
        pid_ = child->pid;
        input_ = child->input;
        reader_ = std::thread([this, fd = child->output] { readLines(fd); });
        return waitUntil([&] { return count("listening") > 0 || ended(); }, 20) && count("listening") > 0;
    }

    // Sends one command line; returns when it is written (see `done`).
    void command(const Json& command) {
        std::string line = json::compact(command) + "\n";
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0 && input_ >= 0) {
            ssize_t n = ::write(input_, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    std::vector<Json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.value("event", "") == event) ++n;
        return n;
    }
    // Commands finished so far (done or failed).
    std::size_t commandsFinished() const { return count("done") + count("error"); }
    // The JSON of every message received, in order (null for one that was not JSON).
    std::vector<Json> messages() const {
        std::vector<Json> out;
        for (const auto& e : events())
            if (e.value("event", "") == "message") out.push_back(e.value("json", Json()));
        return out;
    }
    std::vector<std::string> messageKinds() const {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m.is_object() ? m.value("kind", "") : "");
        return out;
    }
    // The close codes the box saw, in order.
    std::vector<int> closeCodes() const {
        std::vector<int> out;
        for (const auto& e : events())
            if (e.value("event", "") == "closed" && e["code"].is_number_integer()) out.push_back(e["code"].get<int>());
        return out;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::string errorLog() const { return readFile(logDir_ / "box-stderr.txt"); }

    // Stops the box and forgets what it printed.
    void reset() {
        stop();
        std::lock_guard lock(mutex_);
        events_.clear();
        ended_ = false;
    }

    void stop() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            if (!waitUntil([&] { return ended(); }, 3)) ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

private:
    void readLines(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                auto parsed = json::parse(std::string_view(buffer).substr(0, nl));
                buffer.erase(0, nl + 1);
                std::function<void()> wake;
                {
                    std::lock_guard lock(mutex_);
                    events_.push_back(parsed.value_or(Json()));
                    wake = wake_;
                }
                if (wake) wake();
            }
        }
        ::close(fd);
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            wake = wake_;
        }
        if (wake) wake();
    }

    TempDir logDir_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<Json> events_;
    bool ended_ = false;
    std::function<void()> wake_;
};

}  // namespace quillstar::test
