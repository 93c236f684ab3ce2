// Every descriptor the socket layer opens is close-on-exec, so no child process (a web
// process, a helper) inherits the listening socket or a connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "Support/Net/LoopbackPeer.h"
#include "TestSupport/LoopbackSockets.h"

using quillstar::test::LoopbackPeer;

namespace {

std::set<int> openDescriptors() {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        try {
            out.insert(std::stoi(entry.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    return out;
}

std::string linkOf(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

// "socket:[inode]" of every TCP socket whose local port is `port`, in any state.
std::set<std::string> socketsOnLocalPort(std::uint16_t port) {
    std::set<std::string> out;
    for (const auto& socket : quillstar::test::tcpSocketsOnPort(port))
        if (socket.inode != "0") out.insert(socket.link());
    return out;
}

}  // namespace

TEST(SocketDescriptorTest, TheQueueTheListenerAndAcceptedConnectionsAreAllCloseOnExec) {
    // The test's own client sockets are made first, so that every descriptor opened after the
    // snapshot belongs to the socket layer. Several connect together, so the listener takes a
    // burst of them at once.
    constexpr std::size_t kClients = 4;
    std::vector<int> clients;
    for (std::size_t i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto before = openDescriptors();

    LoopbackPeer peer;  // closes the clients
    ASSERT_NE(peer.port(), 0);
    auto connections = peer.connectAll(clients);
    ASSERT_EQ(connections.size(), kClients);

    const auto serverSockets = socketsOnLocalPort(peer.port());
    std::size_t serverSocketsSeen = 0;
    for (int fd : openDescriptors()) {
        if (before.contains(fd)) continue;
        const std::string link = linkOf(fd);
        if (link.empty()) continue;  // the listing's own descriptor, closed meanwhile
        int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " (" << link << ")";
        if (serverSockets.contains(link)) ++serverSocketsSeen;
    }
    EXPECT_EQ(serverSocketsSeen, kClients + 1) << "the listening socket and each accepted one";
}
