/*
 * Runs two real servers, httpbin under Python and nginx, as child processes for tests of HTTP
 * clients. Both start() methods return an empty string on success and otherwise a text saying what
 * went wrong, with the server's log where there is one. HttpbinPeer learns its port from the log.
 * NginxPeer works the other way round: the add methods collect configuration text, then start()
 * makes certificates, opens four listening sockets, writes the configuration around their ports
 * and hands the sockets to nginx. Anything added after start() does not reach the running server.
 */
#include "TestSupport/HttpPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/LoopbackSockets.h"

namespace quillstar::test {

namespace {

// A value for nginx's configuration: quoted, with what would end the quotes escaped.
std::string quoted(const std::string& text) {
    // A value such as a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Run through setpriv, a peer gets SIGTERM when the thread that started it ends, so a test that
// crashes or is killed leaves no server behind.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// setpriv replaces itself with the server, so the pid of the spawned process is still the server's
// own. Without setpriv the command is returned unchanged, and only stop() ends the server.
std::vector<std::string> endingWithParent(std::vector<std::string> argv) {
    if (::access(kSetpriv, X_OK) == 0) argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
    return argv;
}

// A small fixed environment, so that proxy or Python settings of the calling shell do not change
// how the server behaves.
std::map<std::string, std::string> childEnvironment() {
    std::map<std::string, std::string> environment = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"LANG", "C.UTF-8"},
    };
    // HOME may be unset, and a std::string must not be built from a null pointer.
    if (const char* home = std::getenv("HOME")) environment["HOME"] = home;
    return environment;
}

// A listening socket on 127.0.0.1:`port`, taken even while connections of an earlier server
// there wait out their TIME_WAIT; -1 when the port is busy.
int listenOnFixedLoopbackPort(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The option has to be set before bind, which is where a port with old connections would be
    // refused.
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---- httpbin ----

std::string HttpbinPeer::start(double seconds) {
    if (::access(kPython, X_OK) != 0)
        return std::string(kPython) + " is missing: install python3-httpbin (scripts/install-deps.sh)";
    auto environment = childEnvironment();
    // Unbuffered output brings the address line out at once; start() waits for that line.
    environment["PYTHONUNBUFFERED"] = "1";
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    // Werkzeug prints its address and its request log on standard error.
    std::string command = "exec";
    // exec turns the shell into the server, so process_ has no shell in between to stop. The words
    // are joined with plain spaces and no quoting, so none may hold a blank or a character special
    // to the shell.
    for (const auto& word : endingWithParent({kPython, "-m", "httpbin.core", "--host", "127.0.0.1", "--port", "0"}))
        command += " " + word;
    if (!process_.start({"/bin/sh", "-c", command + " 2>&1"}, environment))
        return "cannot start " + std::string(kPython);
    const std::string marker = "Running on http://127.0.0.1:";
    bool ended = false;
    waitUntil(
        [&] {
            for (const auto& line : process_.lines()) {
                auto at = line.find(marker);
                if (at == std::string::npos) continue;
                port_ = std::atoi(line.c_str() + at + marker.size());
                return port_ > 0;
            }
            ended = process_.ended();
            return ended;
        },
        seconds);
    if (port_ > 0) return {};
    std::string why = ended ? "python3 -m httpbin.core ended before it listened (is python3-httpbin installed?)"
                            : "python3 -m httpbin.core printed no address in time";
    return why + ":\n" + log();
}

void HttpbinPeer::stop() {
    process_.stop();
    // start() takes a positive port_ as success, so a port left from an earlier run would hide a
    // failed restart.
    port_ = 0;
}

bool HttpbinPeer::requested(const std::string& methodAndTargetPrefix) const {
    // The quote ties the match to the start of the logged request line: "GET /get finds "GET
    // /get?x=1 HTTP/1.1", but not a path that merely contains it. Being a prefix, it also finds
    // "GET /getter".
    const std::string needle = "\"" + methodAndTargetPrefix;
    for (const auto& line : process_.lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

bool HttpbinPeer::waitForRequest(const std::string& methodAndTargetPrefix, double seconds) const {
    // The request is seen through the server's log, which can lag behind the reply the client
    // already has.
    return waitUntil([&] { return requested(methodAndTargetPrefix); }, seconds);
}

std::string HttpbinPeer::log() const {
    std::string text;
    for (const auto& line : process_.lines()) text += line + "\n";
    return text;
}

// ---- nginx ----

NginxPeer::NginxPeer() {
    // These folders have to match the temp paths in configuration(), where client_body_temp_path
    // points to "body".
    std::filesystem::create_directories(root());
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
        std::filesystem::create_directories(dir_.path() / "temp" / sub);
}

NginxPeer::~NginxPeer() { stop(); }

void NginxPeer::addFile(const std::string& urlPath, const std::string& content, Framing framing,
                        const std::string& contentType) {
    // "/a/b.txt" is written to www/a/b.txt. The path needs a character other than a slash: for "/"
    // alone the search finds nothing and substr throws std::out_of_range.
    const auto relative = urlPath.substr(urlPath.find_first_not_of('/'));
    dir_.write("www/" + relative, content);
    std::string block = "location = " + quoted(urlPath) + " { default_type " + quoted(contentType) + ";";
    // A filter that may change the body makes nginx drop the length and send chunks; this one
    // looks for text that is never there.
    if (framing == Framing::Chunked) block += " sub_filter_types *; sub_filter 'quillstar-never-present' '';";
    // The location matches this exact path only. Adding the same path twice makes nginx refuse the
    // configuration, which shows up as an error from start().
    serverText_.push_back(block + " }");
}

void NginxPeer::addProxy(const std::string& locationPrefix, const std::string& upstreamURL) {
    // With buffering off in both directions, bytes pass through as they arrive, so streamed bodies
    // stay streamed. The upstream URL goes in unquoted. If it has a path, that replaces the
    // prefix: "/api/" with an upstream ending in ":5000/" turns /api/x into /x.
    serverText_.push_back("location " + quoted(locationPrefix) + " { proxy_pass " + upstreamURL +
                          "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; }");
}

// The text goes into every server block as it stands, so a mistake in it appears only when nginx
// starts.
void NginxPeer::addLocation(const std::string& configText) { serverText_.push_back(configText); }

// Makes two authorities and three server certificates in the test's folder. "loopback" has the
// right address and is signed by "ca"; "otherhost" has the same signer but another name; "unknown"
// has the right address but is signed by "unknown-ca". A client that trusts only "ca" thus has one
// single reason to reject each of the last two.
std::string NginxPeer::makeCertificates() {
    dir_.write("openssl.cnf",
               "[req]\ndistinguished_name = dn\n[dn]\n"
               "[authority]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[loopback]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
               "authorityKeyIdentifier = keyid\n"
               "[otherhost]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:" +
                   std::string(kOtherHostName) + "\nauthorityKeyIdentifier = keyid\n");
    const std::string d = dir_.path().string() + "/";
    // -nodes leaves the keys unencrypted, so nginx can load them without asking for a passphrase.
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto run = [&](std::vector<std::string> argv) -> std::string {
        argv.insert(argv.begin(), "openssl");
        auto result = runCommand(argv, 30);
        // A status of -1, for an openssl that could not start or ran too long, counts as a failure
        // as well.
        if (result.status == 0) return {};
        std::string line;
        for (const auto& a : argv) line += a + " ";
        return "openssl failed (" + std::to_string(result.status) + "): " + line + "\n" + result.output;
    };
    auto authority = [&](const std::string& name, const std::string& commonName) {
        std::vector<std::string> argv = {"req", "-x509", "-new"};
        argv.insert(argv.end(), newKey.begin(), newKey.end());
        argv.insert(argv.end(), {"-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "2", "-subj",
                                 "/CN=" + commonName, "-config", d + "openssl.cnf", "-extensions", "authority"});
        return run(argv);
    };
    // Two steps: a key with a signing request, then the signature by the issuer. The extensions
    // are given in the second step, because that is where the final certificate is put together.
    // Serials have to differ among certificates of one issuer.
    auto leaf = [&](const std::string& name, const std::string& section, const std::string& issuer, int serial) {
        std::vector<std::string> argv = {"req", "-new"};
        argv.insert(argv.end(), newKey.begin(), newKey.end());
        argv.insert(argv.end(), {"-keyout", d + name + ".key", "-out", d + name + ".csr", "-subj", "/CN=" + name,
                                 "-config", d + "openssl.cnf"});
        if (auto failed = run(argv); !failed.empty()) return failed;
        return run({"x509", "-req", "-in", d + name + ".csr", "-CA", d + issuer + ".pem", "-CAkey", d + issuer + ".key",
                    "-set_serial", std::to_string(serial), "-days", "2", "-out", d + name + ".pem", "-extfile",
                    d + "openssl.cnf", "-extensions", section});
    };
    // The list is evaluated in full, from left to right, before the loop looks at it. The
    // authorities therefore exist before the certificates they sign, and the first failure is the
    // one reported.
    for (const auto& failed : {authority("ca", "Quillstar Test Authority"),
                               authority("unknown-ca", "Quillstar Unknown Authority"),
                               leaf("loopback", "loopback", "ca", 2), leaf("otherhost", "otherhost", "ca", 3),
                               leaf("unknown", "loopback", "unknown-ca", 4)})
        if (!failed.empty()) return failed;
    return {};
}

std::string NginxPeer::configuration() const {
    const auto d = dir_.path().string();
    std::string text;
    // In the foreground the spawned process is itself the nginx master, so its pid can be compared
    // with the pid file and signalled by stop().
    text += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    text += "pid " + quoted(d + "/nginx.pid") + ";\n";
    text += "error_log " + quoted(d + "/error.log") + " notice;\n";
    // As root, workers would otherwise run as nobody and could not read the test's folder.
    if (::geteuid() == 0) text += "user root;\n";
    text += "events { worker_connections 512; }\nhttp {\n";
    if (loggedHeaders_.empty()) {
        text += "  access_log " + quoted(d + "/access.log") + ";\n";
    } else {
        std::string format = "$remote_addr \"$request\" $status";
        for (const auto& name : loggedHeaders_) {
            std::string variable;
            // nginx names a request header's variable in lower case with underscores: X-Trace-Id
            // is logged as X-Trace-Id="$http_x_trace_id". The whole format stands in single
            // quotes, so a name must not contain one.
            for (char c : name)
                variable += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            format += " " + name + "=\"$http_" + variable + "\"";
        }
        text += "  log_format quillstar_headers '" + format + "';\n";
        text += "  access_log " + quoted(d + "/access.log") + " quillstar_headers;\n";
    }
    for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        const std::string folder = std::string(sub) == "client_body" ? "body" : sub;
        text += "  " + std::string(sub) + "_temp_path " + quoted(d + "/temp/" + folder) + ";\n";
    }
    // The empty type map keeps file extensions from choosing a Content-Type, which leaves it to
    // the default_type of each location.
    text += "  types { }\n  default_type application/octet-stream;\n  sendfile on;\n";
    text += "  ssl_protocols TLSv1.2 TLSv1.3;\n";
    // port() uses the Certificate value as an index into ports_, so this order has to follow that
    // enumeration. The fourth server, without a certificate, speaks plain HTTP.
    const char* certificates[3] = {"loopback", "otherhost", "unknown"};
    for (int i = 0; i < 4; ++i) {
        if (i == 3) {
            text += "  server {\n    listen 127.0.0.1:" + std::to_string(ports_[i]) + ";\n";
        } else {
            text += "  server {\n    listen 127.0.0.1:" + std::to_string(ports_[i]) + " ssl;\n";
            text += "    ssl_certificate " + quoted(d + "/" + certificates[i] + ".pem") + ";\n";
            text += "    ssl_certificate_key " + quoted(d + "/" + certificates[i] + ".key") + ";\n";
        }
        text += "    root " + quoted(root().string()) + ";\n";
        // Each of the four servers gets the same locations, so a path is answered alike whichever
        // port is used.
        for (const auto& block : serverText_) text += "    " + block + "\n";
        text += "  }\n";
    }
    return text + "}\n";
}

std::string NginxPeer::start(double seconds) {
    if (::access(kNginx, X_OK) != 0) return std::string(kNginx) + " is missing: install nginx-light (scripts/install-deps.sh)";
    if (!haveTool("openssl")) return "openssl is missing: install openssl (scripts/install-deps.sh)";
    if (auto failed = makeCertificates(); !failed.empty()) return failed;

    // nginx takes over sockets named in its NGINX variable whose addresses match its `listen`
    // lines, so the ports are ours before it starts and nobody can take them meanwhile.
    int sockets[4] = {-1, -1, -1, -1};
    // Each closed entry becomes -1, so calling this again closes nothing twice.
    auto closeSockets = [&] {
        for (int& fd : sockets)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    };
    for (int i = 0; i < 4; ++i) {
        std::uint16_t port = 0;
        // Only the first socket can have a port set beforehand; the other three take whatever port
        // is free.
        const bool fixed = i == 0 && trustedPort_ != 0;
        if (fixed) port = trustedPort_;
        const int fd = fixed ? listenOnFixedLoopbackPort(port) : listenOnLoopback(port, 128);
        // Numbered above the child's 3 to 6, so placing one never overwrites another.
        sockets[i] = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
        if (fd >= 0) ::close(fd);
        if (sockets[i] < 0) {
            closeSockets();
            return fixed ? "cannot listen on 127.0.0.1:" + std::to_string(trustedPort_) + " for nginx"
                         : "cannot listen on a loopback port for nginx";
        }
        ports_[i] = port;
    }
    const auto d = dir_.path().string();
    // This has to follow the loop above, since the listen lines are made from ports_.
    dir_.write("nginx.conf", configuration());

    // With -e, messages from before the configuration is read also land in the test's error log.
    auto argv = endingWithParent({kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    std::vector<std::string> env = {"NGINX=3;4;5;6;", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    std::vector<char*> cArgs, cEnv;
    for (auto& a : argv) cArgs.push_back(a.data());
    cArgs.push_back(nullptr);
    for (auto& e : env) cEnv.push_back(e.data());
    cEnv.push_back(nullptr);
    const std::string output = d + "/stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard error is then made a copy of this descriptor, so both streams end up in the one
    // file that log() reads; each start empties it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The copies land on 3, 4, 5 and 6, the numbers listed in NGINX, and stay open across the
    // exec. They have to be made before the closing step that follows, which would close the
    // sources at 16 and above.
    for (int i = 0; i < 4; ++i) posix_spawn_file_actions_adddup2(&actions, sockets[i], 3 + i);
    // Whatever else this process has open, with or without close-on-exec, stays out of nginx.
    posix_spawn_file_actions_addclosefrom_np(&actions, 7);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 gives nginx a process group numbered like its own pid, so stop() can reach the
    // workers through -pid_.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, cArgs[0], &actions, &attributes, cArgs.data(), cEnv.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // nginx has its own copies now. Kept open here, these would leave the ports listening after
    // nginx ended, with nobody to answer.
    closeSockets();
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) return "cannot start " + std::string(kNginx) + ": " + std::strerror(spawned);
    pid_ = pid;

    // The pid file is written once the configuration is loaded and the sockets are taken.
    bool ended = false;
    const auto pidFile = dir_.path() / "nginx.pid";
    waitUntil(
        [&] {
            int status = 0;
            // An nginx that ended is reaped here, and pid_ is cleared so that stop() never signals
            // a number the system may have given to another process.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended = true;
                pid_ = -1;
                return true;
            }
            // The number is compared because a pid file left by an earlier run may still be there.
            return std::atoi(readFile(pidFile).c_str()) == pid;
        },
        seconds);
    if (ended) return "nginx ended at start:\n" + log();
    if (std::atoi(readFile(pidFile).c_str()) != pid) {
        stop();
        return "nginx did not start in time:\n" + log();
    }
    return {};
}

void NginxPeer::stop() {
    // Covers a server never started, one that ended during start() and a repeated call, so the
    // destructor can call this in any state.
    if (pid_ <= 0) return;
    // The master stops its workers on SIGTERM; its group is killed when it does not.
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The check itself reaps the master, so the forced kill and the blocking wait are needed only
    // after 10 seconds without an end.
    if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

int NginxPeer::port(Certificate certificate) const { return ports_[static_cast<int>(certificate)]; }

std::string NginxPeer::origin(Certificate certificate) const {
    return "https://127.0.0.1:" + std::to_string(port(certificate));
}

std::string NginxPeer::url(const std::string& pathAndQuery, Certificate certificate) const {
    return origin(certificate) + pathAndQuery;
}

std::string NginxPeer::plainURL(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(plainPort()) + pathAndQuery;
}

// nginx writes a request's line when it has finished the request, so a test may have to wait for
// it after the reply.
std::string NginxPeer::accessLog() const { return readFile(dir_.path() / "access.log"); }

// Messages printed on the standard streams come first, then the error log; start() adds both to
// its failure texts.
std::string NginxPeer::log() const {
    return readFile(dir_.path() / "stderr.log") + readFile(dir_.path() / "error.log");
}

}  // namespace quillstar::test
