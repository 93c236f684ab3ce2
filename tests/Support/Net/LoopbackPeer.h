#pragma once
// A listener of the socket layer on a free loopback port with one plain-socket client
// connected to it: the test drives the accepted TcpConnection and plays the peer by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/Net/IoQueue.h"
#include "Support/Net/TcpConnection.h"
#include "Support/Net/TcpListener.h"

namespace quillstar::test {

class LoopbackPeer {
public:
    LoopbackPeer() : queue_("test.loopbackpeer") {
        auto created = net::TcpListener::loopback(queue_, 0);
        if (!created) return;
        listener_ = created.value();
        auto ready = std::make_shared<std::promise<void>>();
        listener_->setStateHandler([ready](net::TcpListener::State state, const std::optional<net::NetError>&) {
            if (state == net::TcpListener::State::Ready || state == net::TcpListener::State::Failed) ready->set_value();
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<net::TcpConnection> connection) {
            std::lock_guard lock(mutex_);
            accepted_.push_back(std::move(connection));
            acceptedChanged_.notify_all();
        });
        listener_->start();
        ready->get_future().wait_for(std::chrono::seconds(10));
    }

    // Shutting the queue down closes the listener and every connection (a test may have
    // done so already).
    ~LoopbackPeer() {
        closeClients();
        queue_.shutDown();
    }

    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }

    // Connects `clients` one after the other without waiting in between, then waits until the
    // listener has handed over the server's side of each. Empty when any of that fails.
    std::vector<std::shared_ptr<net::TcpConnection>> connectAll(const std::vector<int>& clients) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int client : clients) {
            clients_.push_back(client);
            if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
        }
        std::unique_lock lock(mutex_);
        if (!acceptedChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_.size() >= clients.size(); }))
            return {};
        std::vector<std::shared_ptr<net::TcpConnection>> out(accepted_.begin(), accepted_.end());
        accepted_.clear();
        return out;
    }

    // One client (a new socket when none is given); the peer's reads and resets act on it.
    std::shared_ptr<net::TcpConnection> connect(int clientSocket = -1) {
        auto connections =
            connectAll({clientSocket >= 0 ? clientSocket : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)});
        return connections.empty() ? nullptr : connections.front();
    }

    // Reads from the first client up to `limit` bytes in pieces of `piece`, pausing `pause` after each, until the
    // server finishes sending or nothing arrives for 10 s.
    std::string read(std::size_t limit, std::size_t piece = 64 * 1024,
                     std::chrono::microseconds pause = std::chrono::microseconds(0), bool* sawEnd = nullptr) {
        std::string out;
        std::string buffer(piece, '\0');
        if (sawEnd) *sawEnd = false;
        while (out.size() < limit) {
            pollfd p{client(), POLLIN, 0};
            int ready = ::poll(&p, 1, 10'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ssize_t n = ::recv(client(), buffer.data(), std::min(piece, limit - out.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 && sawEnd) *sawEnd = true;
                break;
            }
            out.append(buffer.data(), static_cast<std::size_t>(n));
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        return out;
    }

    // The first client finishes its side of the connection (the server reads an end).
    bool shutDownClientSending() { return ::shutdown(client(), SHUT_WR) == 0; }

    // Drops the first client's connection with a reset rather than an orderly end.
    void resetClient() {
        linger option{1, 0};
        ::setsockopt(client(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        closeClients();
    }

    void closeClients() {
        for (int client : clients_)
            if (client >= 0) ::close(client);
        clients_.clear();
    }

    net::IoQueue& queue() { return queue_; }

private:
    net::IoQueue queue_;
    std::shared_ptr<net::TcpListener> listener_;
    std::mutex mutex_;
    std::condition_variable acceptedChanged_;
    std::deque<std::shared_ptr<net::TcpConnection>> accepted_;
    std::vector<int> clients_;  // closed with the peer

    int client() const { return clients_.empty() ? -1 : clients_.front(); }
};

}  // namespace quillstar::test
