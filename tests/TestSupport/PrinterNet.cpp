/*
 * Runs real network servers as child processes in a separate network namespace, so that tests can
 * talk to them over TCP. Environment variables say which namespace to use, and PrinterPeer turns a
 * command line into a process there: it builds the environment, sends output to a log file, and
 * later signals and reaps the whole process group. The mosquitto, openssl, nginx, lighttpd and
 * Python wrappers write their configuration or arguments first, start through PrinterPeer, then
 * wait until the server listens. Each start() reports failure as text, and a server that never
 * listened is stopped after its log has been copied into that text.
 */
#include "TestSupport/PrinterNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Support/Crypto.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/SourcePath.h"

namespace quillstar::test::printernet {

namespace {

using Clock = std::chrono::steady_clock;

// Absolute because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kNsenter = "/usr/bin/nsenter";
// Through setpriv, a peer gets SIGTERM when the thread that started it ends.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// nsenter looks up the peer's program with this PATH, not with the test program's own.
constexpr const char* kPeerPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Unset and empty variables give the same answer, so callers need to test for only one kind of
// absence.
std::optional<std::string> environmentText(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// A value for nginx's and lighttpd's configurations: quoted, with what would end the quotes
// escaped.
std::string quoted(const std::string& text) {
    // For example, a"b becomes "a\"b" with its outer quotes, and a single backslash becomes two.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives nullopt when the namespace is named by another kind of path, in which case no process is
// treated as the holder.
std::optional<pid_t> holderPid() {
    // The script names the namespace as /proc/<holder>/ns/net.
    const std::string ns = printerNamespace();
    const std::string prefix = "/proc/";
    if (ns.rfind(prefix, 0) != 0) return std::nullopt;
    // atol stops at the first character that is not a digit: "/proc/123/ns/net" gives 123, while
    // "/proc/self/ns/net" gives 0 and is refused below.
    const pid_t pid = static_cast<pid_t>(std::atol(ns.c_str() + prefix.size()));
    if (pid <= 0) return std::nullopt;
    return pid;
}

// An inode number is unique only within its device, so both must match. Two /proc entries for the
// same namespace agree on both.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Below `dir`, the file that serves `urlPath`, its folders made.
std::filesystem::path placeFile(const TempDir& dir, const std::string& urlPath, const std::string& content) {
    // Leading slashes go, so the result stays relative to the folder: "/a/b.txt" becomes
    // "www/a/b.txt", and "//x" becomes "www/x". The "www" here must stay the same as in the
    // servers' root().
    const auto start = urlPath.find_first_not_of('/');
    return dir.write("www/" + (start == std::string::npos ? std::string() : urlPath.substr(start)), content);
}

// An empty result means the program is there and executable; otherwise the text can be returned as
// it is from a start().
std::string missingProgram(const char* path, const char* package) {
    if (::access(path, X_OK) == 0) return {};
    return std::string(path) + " is missing: install " + package + " (scripts/install-deps.sh)";
}

}  // namespace

std::optional<std::string> skipReason() { return environmentText("QUILLSTAR_PRINTER_NET_SKIP"); }

std::optional<std::string> missingReason() { return environmentText("QUILLSTAR_PRINTER_NET_MISSING"); }

std::string printerNamespace() { return environmentText("QUILLSTAR_PRINTER_NS").value_or(""); }

std::optional<pid_t> launcherPid() {
    auto text = environmentText("QUILLSTAR_PRINTER_NET_LAUNCHER");
    if (!text) return std::nullopt;
    // Text that does not begin with a number gives 0, which counts as no launcher.
    const pid_t pid = static_cast<pid_t>(std::atol(text->c_str()));
    if (pid <= 0) return std::nullopt;
    return pid;
}

// Finds the processes by comparing the namespace file of each numbered /proc entry with the
// printer namespace's own. The list is a snapshot: processes may start or end while /proc is read.
std::vector<pid_t> printerNamespaceProcesses() {
    std::vector<pid_t> found;
    const std::string ns = printerNamespace();
    struct stat nsStat {};
    if (ns.empty() || ::stat(ns.c_str(), &nsStat) != 0) return found;
    const auto holder = holderPid();
    std::error_code ec;
    // With the error code passed in, a /proc that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only names made wholly of digits are processes. This also drops "self" and
        // "thread-self", which would otherwise count this process again.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (holder && pid == *holder) continue;
        struct stat processStat {};
        // A process that ended since the folder was listed fails here and is passed over.
        if (::stat((entry.path() / "ns" / "net").c_str(), &processStat) != 0) continue;
        if (sameFile(processStat, nsStat)) found.push_back(pid);
    }
    return found;
}

int tcpConnect(const std::string& address, std::uint16_t port, double seconds) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Only dotted IPv4 addresses are accepted; a host name gives EINVAL without any network
    // traffic.
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return EINVAL;
    // Non-blocking, so that connect returns at once and the wait is bounded by poll rather than by
    // the kernel's own, much longer timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
            // Set before the loop, so that leaving it without an answer from the socket reports a
            // timeout. Only getsockopt below replaces it.
            error = ETIMEDOUT;
            for (;;) {
                // Worked out again on each pass, so an interrupted poll does not start the full
                // time over. Whole milliseconds are cut off: with 0.4 ms left this is 0 and the
                // wait ends.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                socklen_t length = sizeof error;
                // A writable socket only means that the attempt is over. SO_ERROR tells how: 0 for
                // a connection, otherwise the error, such as ECONNREFUSED.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                break;
            }
        }
    }
    ::close(fd);
    return error;
}

// A xorshift generator with a fixed start, so the same size gives the same bytes in each run, and
// a shorter result is the beginning of a longer one.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Must not be zero: the shifts and xors below would keep a zero state at zero, and every byte
    // would be the same.
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

std::filesystem::path peerScript(const std::string& name) { return sourcePath("tests/Printer/peers/" + name); }

// ---- PrinterPeer ----

std::string PrinterPeer::start(std::vector<std::string> argv, const std::map<std::string, std::string>& environment) {
    if (argv.empty()) return "nothing to start";
    // Also refuses when the earlier process has ended by itself, since pid_ stays set until
    // stop(). A restart is therefore stop(), then start().
    if (pid_ > 0) return "already started";
    const std::string ns = printerNamespace();
    if (ns.empty()) return "not in the printer test network (tests/Printer/printer-net.sh)";
    if (::access(kNsenter, X_OK) != 0) return std::string(kNsenter) + " is missing: install util-linux";

    // The peer's whole environment: apart from HOME, nothing is inherited from the test program.
    // Unbuffered Python matters because output to a file is otherwise held back in blocks, and
    // waitForLine would see a line late or not at all.
    std::map<std::string, std::string> merged = {
        {"PATH", kPeerPath},
        {"LANG", "C.UTF-8"},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
    };
    if (const char* home = std::getenv("HOME")) merged["HOME"] = home;
    // Applied last, so the caller's values win over those above, PATH included.
    for (const auto& [name, value] : environment) merged[name] = value;

    std::vector<std::string> command;
    // setpriv and nsenter each replace themselves with the next program, so the process id from
    // the spawn ends up being the peer's own. Without setpriv the peer still starts, but does not
    // get the signal when its starting thread ends.
    if (::access(kSetpriv, X_OK) == 0) command = {kSetpriv, "--pdeathsig", "TERM", "--"};
    command.insert(command.end(), {kNsenter, "--net=" + ns, "--"});
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
    // These hold pointers into the strings of `command` and `env`, so neither vector may change
    // between here and the spawn. Both arrays need the closing null pointer.
    std::vector<char*> cArgs, cEnv;
    for (auto& a : command) cArgs.push_back(a.data());
    cArgs.push_back(nullptr);
    for (auto& e : env) cEnv.push_back(e.data());
    cEnv.push_back(nullptr);

    logFile_ = dir_.path() / "peer.log";
    // Emptied here, before the child exists: a restarted peer's waits must not find the lines of
    // its previous run.
    if (::truncate(logFile_.c_str(), 0) != 0 && errno != ENOENT) return "cannot empty " + logFile_.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so each write lands at the end of the file. Standard error is then
    // made a copy of this descriptor, which keeps the two streams in the order they were written;
    // the copy must come after the open.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Nothing else the test has open (its sockets, above all) goes to the peer.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid. stop() relies on this when it
    // signals the negative pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // Returns the error number itself instead of setting errno. Success covers only the first
    // helper in the command: if argv[0] does not exist, start() still returns empty, nsenter
    // writes its complaint to the log, and the peer ends early, which the wait methods notice.
    const int spawned = ::posix_spawn(&pid, cArgs[0], &actions, &attributes, cArgs.data(), cEnv.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot start " + argv[0] + ": " + std::strerror(spawned);
    // Set only after a successful spawn, so a failed start leaves the object free to try again.
    pid_ = pid;
    reaped_ = false;
    return {};
}

bool PrinterPeer::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // Once reaped, the pid no longer belongs to this object and the system may give it to another
    // process; reaped_ keeps later calls from waiting on it again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

bool PrinterPeer::waitForTcp(const std::string& address, std::uint16_t port, double seconds) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        // Checked before each attempt, so a peer that exits at once, over a bad configuration for
        // instance, fails the wait early instead of using up all of `seconds`.
        if (!running()) return false;
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // One attempt gets at most a second, so an address that stays silent cannot hide the
        // peer's end for long. With 0.3 s left, the attempt gets 0.3 s.
        if (tcpConnect(address, port, std::min(left, 1.0)) == 0) return true;
        // A refusal comes back at once: not a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Reads the whole log again on each check, so a line written before the call counts too. The text
// may stand anywhere in a line.
bool PrinterPeer::waitForLine(const std::string& text, double seconds) {
    auto seen = [&] {
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    waitUntil([&] { return seen() || !running(); }, seconds);
    // Looks once more, because the peer may write the line and end between the two checks above;
    // its last output must still count.
    return seen();
}

void PrinterPeer::stop() {
    if (pid_ <= 0) return;
    // The group outlives its first process for as long as other members remain, so it is signalled
    // even when running() has already reaped the peer.
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    // running() reaps the peer as it polls. That has to happen before the group check below, since
    // an ended but unreaped process still counts as a member of its group.
    if (!waitUntil([&] { return !running(); }, 5)) {
        ::kill(-group, SIGKILL);
        int status = 0;
        ::waitpid(group, &status, 0);
    }
    // Whatever the peer started in its group goes too.
    if (!waitUntil([&] { return ::kill(-group, 0) != 0; }, 5)) {
        ::kill(-group, SIGKILL);
        waitUntil([&] { return ::kill(-group, 0) != 0; }, 5);
    }
    // Forgets the process, which makes a second stop() do nothing and allows a new start().
    pid_ = -1;
    reaped_ = false;
}

// Empty before the first start(). The file stays after stop(), so the output of an ended peer can
// still be read.
std::string PrinterPeer::log() const { return logFile_.empty() ? std::string() : readFile(logFile_); }

// ---- certificates ----

Certificate makeCertificate(const std::filesystem::path& dir, const std::string& commonName) {
    std::string base;
    // Only the file name is cleaned, the certificate keeps the name as given: "my printer/1" is
    // stored as my_printer_1.pem.
    for (char c : commonName) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        base += plain ? c : '_';
    }
    if (base.empty()) base = "certificate";
    Certificate made{dir / (base + ".pem"), dir / (base + ".key"), {}};
    const auto der = dir / (base + ".der");
    // Throws on any status but 0, so the second command never runs on what a failed first one
    // left. The message carries the command line and its output.
    auto run = [](const std::vector<std::string>& argv) {
        auto result = runCommand(argv, 60);
        if (result.status == 0) return;
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("openssl failed (" + std::to_string(result.status) + "): " + line + "\n" +
                                 result.output);
    };
    // -nodes leaves the key without a passphrase, which a server started without a terminal could
    // not ask for.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", made.key.string(), "-out",
         made.cert.string(), "-days", "2", "-subj", "/CN=" + commonName});
    // The digest is taken over the binary DER form, because the PEM text would hash differently
    // for the same certificate.
    run({"openssl", "x509", "-in", made.cert.string(), "-outform", "DER", "-out", der.string()});
    const std::string bytes = readFile(der);
    if (bytes.empty()) throw std::runtime_error("openssl wrote no DER form of " + made.cert.string());
    made.derSha256 = sha256Hex(bytes);
    return made;
}

// ---- mosquitto ----

std::string MosquittoPeer::start(const Certificate& tls, double seconds) {
    if (auto missing = missingProgram("/usr/sbin/mosquitto", "mosquitto"); !missing.empty()) return missing;
    const std::string address = kPrinter;
    // The order of the lines matters: certfile and keyfile apply to the listener named just before
    // them. The TLS listener therefore comes last, and the plain one stays without a certificate.
    const auto config = dir_.write("mosquitto.conf",
                                   "per_listener_settings false\n"
                                   "allow_anonymous true\n"
                                   "persistence false\n"
                                   // As root it would switch to the user "mosquitto", who may not
                                   // read the test's key.
                                   "user root\n"
                                   "log_dest stdout\n"
                                   "log_type all\n"
                                   "listener " + std::to_string(kPlainPort) + " " + address + "\n"
                                   "listener " + std::to_string(kTlsPort) + " " + address + "\n"
                                   "certfile " + tls.cert.string() + "\n"
                                   "keyfile " + tls.key.string() + "\n");
    if (auto failed = process_.start({"/usr/sbin/mosquitto", "-c", config.string()}); !failed.empty()) return failed;
    // Each port gets the full `seconds`, so this may take twice as long. The probe opens only a
    // TCP connection, without a TLS handshake.
    if (!process_.waitForTcp(address, kPlainPort, seconds) || !process_.waitForTcp(address, kTlsPort, seconds)) {
        // The log is copied into the message before the peer is stopped.
        auto why = "mosquitto did not listen on " + address + ":" + std::to_string(kPlainPort) + " and " +
                   std::to_string(kTlsPort) + ":\n" + process_.log();
        process_.stop();
        return why;
    }
    return {};
}

// ---- openssl s_server ----

std::string TlsEchoPeer::start(const Certificate& certificate, const std::string& address, std::uint16_t port,
                               double seconds) {
    if (!haveTool("openssl")) return "openssl is missing: install openssl (scripts/install-deps.sh)";
    const std::string accept = address + ":" + std::to_string(port);
    // -rev makes the server answer each line reversed. A relative program name is enough here, as
    // nsenter finds it through the peer's PATH.
    if (auto failed = process_.start({"openssl", "s_server", "-rev", "-accept", accept, "-cert",
                                      certificate.cert.string(), "-key", certificate.key.string()});
        !failed.empty())
        return failed;
    // It serves one connection at a time: no probe connection, its own word that it listens.
    if (!process_.waitForLine("ACCEPT", seconds)) {
        auto why = "openssl s_server did not listen on " + accept + ":\n" + process_.log();
        process_.stop();
        return why;
    }
    return {};
}

// ---- nginx ----

NginxPrinterPeer::NginxPrinterPeer() {
    std::filesystem::create_directories(root());
    // The same folders as in the *_temp_path lines of start(); a name changed here must change
    // there too.
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
        std::filesystem::create_directories(dir_.path() / "temp" / sub);
}

void NginxPrinterPeer::addFile(const std::string& urlPath, const std::string& content) {
    placeFile(dir_, urlPath, content);
}

void NginxPrinterPeer::addSsiPage(const std::string& urlPath, const std::string& content) {
    placeFile(dir_, urlPath, content);
    // The "=" makes this an exact match, which wins over other locations. By default nginx runs
    // SSI only on text/html, so the type must be set here against the server-wide
    // application/octet-stream.
    serverText_.push_back("location = " + quoted(urlPath) + " { ssi on; default_type text/html; }");
}

// Goes into the server block unquoted and unchecked, so it must be complete nginx syntax, closing
// semicolon or brace included.
void NginxPrinterPeer::addLocation(const std::string& configText) { serverText_.push_back(configText); }

std::string NginxPrinterPeer::start(const std::string& address, std::uint16_t port, double seconds) {
    if (auto missing = missingProgram(kNginx, "nginx"); !missing.empty()) return missing;
    const auto d = dir_.path().string();
    // nginx must stay in the foreground: as a daemon it would leave the process and the group that
    // PrinterPeer watches, so running() would report an end and stop() would not reach it.
    std::string text = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    // As root, it would otherwise serve as nobody, who cannot read the test's folder.
    text += "user root;\n";
    text += "pid " + quoted(d + "/nginx.pid") + ";\n";
    text += "error_log " + quoted(d + "/error.log") + " info;\n";
    text += "events { worker_connections 256; }\nhttp {\n";
    text += "  log_format printer '$remote_addr \"$request\" $status $request_length';\n";
    text += "  access_log " + quoted(d + "/access.log") + " printer;\n";
    for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        // nginx's directive is client_body_temp_path, but its folder is called "body"; the other
        // four use one name for both.
        const std::string folder = std::string(sub) == "client_body" ? "body" : sub;
        text += "  " + std::string(sub) + "_temp_path " + quoted(d + "/temp/" + folder) + ";\n";
    }
    // With an empty type table no file extension is recognised, so each file gets the default type
    // unless a location sets its own.
    text += "  types { }\n  default_type application/octet-stream;\n  sendfile on;\n";
    text += "  server {\n    listen " + address + ":" + std::to_string(port) + ";\n";
    text += "    root " + quoted(root().string()) + ";\n";
    // A size of 0 turns off nginx's limit on request bodies, which would otherwise refuse large
    // uploads with status 413.
    if (acceptPut_) text += "    dav_methods PUT;\n    client_max_body_size 0;\n    create_full_put_path on;\n";
    // Blocks are written in the order they were added. The configuration is built anew on each
    // start, so additions made while nginx runs take effect only after a restart.
    for (const auto& block : serverText_) text += "    " + block + "\n";
    text += "  }\n}\n";
    dir_.write("nginx.conf", text);
    // -e names the error log on the command line as well, so that messages from before the
    // configuration is read also go there.
    if (auto failed = process_.start({kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
        !failed.empty())
        return failed;
    if (!process_.waitForTcp(address, port, seconds)) {
        auto why = "nginx did not listen on " + address + ":" + std::to_string(port) + ":\n" + log();
        process_.stop();
        return why;
    }
    return {};
}

std::string NginxPrinterPeer::accessLog() const { return readFile(dir_.path() / "access.log"); }

// Console output first, then the error log: the two are joined one after the other, not sorted by
// time.
std::string NginxPrinterPeer::log() const { return process_.log() + readFile(dir_.path() / "error.log"); }

// ---- lighttpd ----

LighttpdPeer::LighttpdPeer() { std::filesystem::create_directories(root()); }

void LighttpdPeer::addFile(const std::string& urlPath, const std::string& content) {
    placeFile(dir_, urlPath, content);
}

std::string LighttpdPeer::start(const std::string& address, std::uint16_t port, double seconds) {
    if (auto missing = missingProgram(kLighttpd, "lighttpd"); !missing.empty()) return missing;
    const auto d = dir_.path().string();
    std::string text;
    text += "server.document-root = " + quoted(root().string()) + "\n";
    text += "server.bind = " + quoted(address) + "\n";
    text += "server.port = " + std::to_string(port) + "\n";
    text += "server.errorlog = " + quoted(d + "/error.log") + "\n";
    // The empty extension is lighttpd's catch-all, so files are served as
    // application/octet-stream, as nginx does here.
    text += "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
    const auto config = dir_.write("lighttpd.conf", text);
    // -D keeps lighttpd in the foreground, so the process that was started remains the server and
    // stop() can end it.
    if (auto failed = process_.start({kLighttpd, "-D", "-f", config.string()}); !failed.empty()) return failed;
    if (!process_.waitForTcp(address, port, seconds)) {
        auto why = "lighttpd did not listen on " + address + ":" + std::to_string(port) + ":\n" + log();
        process_.stop();
        return why;
    }
    return {};
}

std::string LighttpdPeer::log() const { return process_.log() + readFile(dir_.path() / "error.log"); }

// ---- python3 -m http.server ----

PythonHttpServer::PythonHttpServer() { std::filesystem::create_directories(root()); }

void PythonHttpServer::addFile(const std::string& urlPath, const std::string& content) {
    placeFile(dir_, urlPath, content);
}

std::string PythonHttpServer::start(const std::string& address, std::uint16_t port, double seconds) {
    if (auto missing = missingProgram(kPython, "python3"); !missing.empty()) return missing;
    // Needs no configuration file: address, port and folder are all arguments. Requests are logged
    // to standard error, which PrinterPeer already collects, so there is no second log to add.
    if (auto failed = process_.start({kPython, "-m", "http.server", "--bind", address, std::to_string(port),
                                      "--directory", root().string()});
        !failed.empty())
        return failed;
    if (!process_.waitForTcp(address, port, seconds)) {
        auto why = "python3 -m http.server did not listen on " + address + ":" + std::to_string(port) + ":\n" +
                   log();
        process_.stop();
        return why;
    }
    return {};
}

}  // namespace quillstar::test::printernet
