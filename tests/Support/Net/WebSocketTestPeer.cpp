/*
 * Makes throwaway certificates with the openssl tool and runs a blocking TLS WebSocket server that
 * plays out a script. The server's thread accepts one connection at a time, does the TLS
 * handshake, reads the upgrade request, and then redirects, stays silent or goes through the
 * steps. What it sees goes into one record under a mutex, and each change wakes the tests waiting
 * on it. Stopping shuts the sockets down, which frees the thread from blocking calls, and only
 * then joins it.
 */
#include "Support/Net/WebSocketTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// g++ 12 with the sanitizers takes the HTTP parser's optional content length for uninitialised
// once inlined; the warning is about Boost's code, and only there is it silenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <cstdlib>

#include "TestSupport/LoopbackSockets.h"

namespace quillstar::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- certificates ----

namespace {

// makeCertificate picks ca_ext or leaf_ext by name and replaces the placeholder subject with
// -subj. The alternative names differ for each leaf, so they are added on the command line.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
)";

}  // namespace

TestCertificates::TestCertificates() {
    // Has to be written first, as every openssl run below reads it.
    dir_.write("openssl.cnf", kConfig);
    // The two authorities come before the leaves they sign. The chain stops at the first failure,
    // so error_ keeps the command that caused it, and callers learn of it through error().
    makeCertificate("ca", "Quillstar Test CA", "", "") && makeCertificate("otherca", "Other Test CA", "", "") &&
        makeCertificate("localhost", "localhost", "ca", "DNS:localhost,IP:127.0.0.1") &&
        makeCertificate("wrong", "wrong.example", "ca", "DNS:wrong.example,DNS:127.0.0.1") &&
        makeCertificate("untrusted", "localhost", "otherca", "DNS:localhost,IP:127.0.0.1") &&
        makeCertificate("self", "localhost", "self", "DNS:localhost,IP:127.0.0.1");
}

// Spawned rather than run through a shell: no quoting, and no fork of a large (sanitized)
// test process for each certificate.
bool TestCertificates::run(const std::vector<std::string>& arguments) {
    const std::string log = (dir_.path() / "openssl.log").string();
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which stay alive past the spawn. The list
    // must end with a null pointer.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added: stdout is opened on the log first, and stderr
    // is then made a copy of it. Appending keeps the output of earlier runs.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // posix_spawnp returns an error number and 0 for success. Without a child there is nothing to
    // wait for.
    if (spawned == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A child killed by a signal has no exit status, so it counts as failed just like a non-zero
    // exit.
    if (spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error_ = "failed:";
    for (const auto& a : arguments) error_ += " " + a;
    error_ += "\n" + readFile(log);
    return false;
}

// An authority when `signer` is empty, else a server certificate for `altNames` signed by the
// authority `signer` ("self": by itself).
bool TestCertificates::makeCertificate(const std::string& name, const std::string& commonName, const std::string& signer,
                                       const std::string& altNames) {
    const std::string d = dir_.path().string() + "/";
    // The key is left unencrypted by -nodes, so the server can load it without a password. For the
    // name "ca" the results are ca.key and ca.pem.
    std::vector<std::string> arguments = {
        "openssl", "req", "-x509", "-config", d + "openssl.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "3", "-subj", "/CN=" + commonName,
        "-extensions", signer.empty() ? "ca_ext" : "leaf_ext"};
    if (!altNames.empty()) arguments.insert(arguments.end(), {"-addext", "subjectAltName=" + altNames});
    // Without -CA the certificate is signed with its own new key, which is what both an authority
    // and the "self" leaf need.
    if (!signer.empty() && signer != "self")
        arguments.insert(arguments.end(), {"-CA", d + signer + ".pem", "-CAkey", d + signer + ".key"});
    return run(arguments);
}

// ---- server ----

WebSocketTestServer::WebSocketTestServer(CertificateFiles certificate, std::vector<Step> steps, Mode mode)
    : certificate_(std::move(certificate)), steps_(std::move(steps)), mode_(mode) {
    listenFd_ = listenOnLoopback(port_, 8);
    // Without a listening socket no thread is started, and the destructor then has nothing to join
    // or close.
    if (listenFd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
}

WebSocketTestServer::~WebSocketTestServer() {
    {
        // Setting the flag and reading activeFd_ under the mutex pairs with serveOne: either the
        // descriptor is seen here and shut down, or serveOne sees the flag and drops it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
        if (int fd = activeFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Closed only after the join. Until then the thread may still be in accept4 on this number,
    // which the kernel could hand out again once it is free.
    if (listenFd_ >= 0) ::close(listenFd_);
}

WebSocketTestServer::Record WebSocketTestServer::snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool WebSocketTestServer::waitFor(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held, so it sees a whole record. The result is false if it
    // still does not hold when the limit is reached.
    return changed_.wait_for(lock, limit, [&] { return done(record_); });
}

void WebSocketTestServer::serve() {
    std::optional<ssl::context> context;
    try {
        // One context serves all connections. If the certificate or key cannot be loaded, the
        // thread ends and no client gets an answer.
        context.emplace(ssl::context::tls_server);
        context->use_certificate_chain_file(certificate_.certificate.string());
        context->use_private_key_file(certificate_.key.string(), ssl::context::pem);
    } catch (const std::exception&) {
        return;
    }
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal, or a client that left before it was accepted, is no reason to stop. Other
            // errors end the thread, including the one caused by the destructor's shutdown.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        serveOne(fd, &*context);
    }
}

void WebSocketTestServer::serveOne(int fd, void* tlsContext) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Made known under the same lock as the check above, so the destructor cannot slip in
        // between the two.
        activeFd_ = fd;
    }
    // Changes the record under the mutex and wakes the waiters after releasing it, so they need
    // not block on it at once.
    auto update = [this](const std::function<void(Record&)>& change) {
        {
            std::lock_guard lock(mutex_);
            change(record_);
        }
        changed_.notify_all();
    };
    try {
        asio::io_context io;
        auto& context = *static_cast<ssl::context*>(tlsContext);
        tcp::socket socket(io);
        // From here the socket owns fd and closes it when the stream goes, on exceptions too.
        socket.assign(tcp::v4(), fd);
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), context);
        // Forgotten before the stream closes the descriptor, so the destructor never shuts
        // down a number that has been reused.
        struct Forget {
            WebSocketTestServer& server;
            // Locals are destroyed in reverse order, so this runs before ws only because it is
            // declared after it.
            ~Forget() {
                std::lock_guard lock(server.mutex_);
                server.activeFd_ = -1;
            }
        } forget{*this};

        // Throws if the client rejects the certificate, so tlsHandshakes counts only the
        // handshakes that got through.
        ws.next_layer().handshake(ssl::stream_base::server);
        const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        update([&](Record& r) {
            ++r.tlsHandshakes;
            r.serverNames.push_back(name ? name : "");
        });

        beast::flat_buffer buffer;
        // The upgrade is read as plain HTTP so that its target is recorded before the mode decides
        // on an answer.
        http::request<http::string_body> request;
        http::read(ws.next_layer(), buffer, request);
        update([&](Record& r) { r.upgradeTargets.push_back(std::string(request.target())); });
        if (mode_ == Mode::Redirect) {
            http::response<http::empty_body> response{http::status::found, request.version()};
            response.set(http::field::location, "wss://localhost:" + std::to_string(port_) + "/elsewhere");
            response.prepare_payload();
            http::write(ws.next_layer(), response);
            boost::system::error_code ignored;
            ws.next_layer().shutdown(ignored);
        } else if (mode_ == Mode::NeverAnswer) {
            std::unique_lock lock(mutex_);
            // Releases the mutex while it waits and keeps the connection open until the destructor
            // sets the flag and notifies.
            changed_.wait(lock, [&] { return stopping_.load(); });
        } else {
            // Given the request already read, since those bytes are no longer in the stream to be
            // parsed again.
            ws.accept(request);
            auto readOne = [&] {
                beast::flat_buffer message;
                // Beast answers pings and close frames inside this call and throws once the peer
                // has closed.
                ws.read(message);
                update([&](Record& r) { r.messages.push_back({beast::buffers_to_string(message.data()), ws.got_binary()}); });
            };
            bool closed = false;
            for (const Step& step : steps_) {
                if (step.kind == Step::Kind::SendText || step.kind == Step::Kind::SendBinary) {
                    // Sets the frame type for the write that follows, so it is set anew for each
                    // send.
                    ws.binary(step.kind == Step::Kind::SendBinary);
                    ws.write(asio::buffer(step.data));
                } else if (step.kind == Step::Kind::ReadOne) {
                    readOne();
                } else {
                    websocket::close_reason reason;
                    reason.code = static_cast<std::uint16_t>(step.code);
                    reason.reason = step.data;
                    // Sends the close frame and waits for the peer's answer, so there is nothing
                    // left to read and the loop below is skipped.
                    ws.close(reason);
                    closed = true;
                    break;
                }
            }
            try {
                while (!closed) readOne();
            } catch (const boost::system::system_error& e) {
                // Only a finished close handshake has a code to record; a connection that just
                // breaks off adds none.
                if (e.code() == websocket::error::closed) update([&](Record& r) { r.closeCodes.push_back(ws.reason().code); });
            }
        }
    } catch (const std::exception&) {
        // A client that refused our certificate, or left: the record says how far it got.
    }
    // Reached after failures too. The stream has been destroyed by now, so a test that waits for
    // this count sees the connection's final record.
    update([](Record& r) { ++r.connectionsEnded; });
}

}  // namespace quillstar::test
