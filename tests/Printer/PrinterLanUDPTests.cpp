#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "Quillstar/Printer/PrinterLanUDP.h"
#include "Support/Net/OpenDescriptors.h"

namespace quillstar {
namespace {

using test::newDescriptorsAllCloseOnExec;
using test::openDescriptors;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string describe(const std::variant<std::string, PrinterLanError, PrinterLanUDP::WouldBlock>& result) {
    if (const auto* bytes = std::get_if<std::string>(&result)) return std::to_string(bytes->size()) + " bytes";
    if (const auto* error = std::get_if<PrinterLanError>(&result))
        return "error kind " + std::to_string(static_cast<int>(error->kind()));
    return "would block";
}

TEST(PrinterLanUDP, RefusesBadQueriesWithoutLeavingADescriptor) {
    struct Case {
        const char* label;
        std::string host;
        std::uint16_t port;
        std::size_t bytes;
        double timeout;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"port 52701", "192.168.77.2", 52701, 4, 5.0},
        {"port 0", "192.168.77.2", 0, 4, 5.0},
        {"empty payload", "192.168.77.2", 52700, 0, 5.0},
        {"16,385 bytes", "192.168.77.2", 52700, 16385, 5.0},
        {"time-out 0", "192.168.77.2", 52700, 4, 0.0},
        {"negative time-out", "192.168.77.2", 52700, 4, -1.0},
        {"time-out 5.5", "192.168.77.2", 52700, 4, 5.5},
        {"time-out NaN", "192.168.77.2", 52700, 4, nan},
        {"host name", "printer.local", 52700, 4, 5.0},
        {"empty host", "", 52700, 4, 5.0},
        {"IPv6 host", "::1", 52700, 4, 5.0},
        {"address with a port", "192.168.77.2:52700", 52700, 4, 5.0},
        {"address then NUL", std::string("192.168.77.2\0.evil", 18), 52700, 4, 5.0},
    };
    for (const auto& c : cases) {
        const auto before = openDescriptors();
        try {
            PrinterLanUDP::make(c.host, c.port, std::string(c.bytes, 'q'), c.timeout);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const PrinterLanError& error) {
            EXPECT_EQ(error.kind(), PrinterLanError::Kind::invalid) << c.label;
        }
        EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty()) << c.label;
    }
}

TEST(PrinterLanUDP, OpensOneConnectedNonBlockingSocketAndClosesItOnce) {
    struct Case {
        const char* label;
        std::size_t bytes;
        double timeout;
        bool cancelFirst;
    };
    const Case cases[] = {
        {"one byte", 1, 5.0, false},
        {"16,384 bytes", 16384, 5.0, false},
        {"short time-out", 4, 0.001, false},
        {"cancelled before it ran", 4, 5.0, true},
    };
    for (const auto& c : cases) {
        const auto before = openDescriptors();
        auto query = PrinterLanUDP::make("127.0.0.1", 52700, std::string(c.bytes, 'q'), c.timeout);
        const auto fresh = newDescriptorsAllCloseOnExec(before);
        ASSERT_EQ(fresh.size(), 1u) << c.label;
        const int fd = fresh.begin()->first;
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << c.label;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0) << c.label;
        EXPECT_EQ(ntohs(peer.sin_port), 52700) << c.label;
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK) << c.label;

        // Closed at once, and not again later.
        if (c.cancelFirst) {
            query->cancel();
            EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty()) << c.label;
            query->cancel();
        }
        query.reset();
        EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty()) << c.label;
    }
}

TEST(PrinterLanUDP, ReadStepTakesOneDatagramOfOneTo65536Bytes) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    Descriptor reader(pair[0]);
    Descriptor writer(pair[1]);
    const int size = 1 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    EXPECT_TRUE(std::holds_alternative<PrinterLanUDP::WouldBlock>(PrinterLanUDP::readDatagram(reader.get())))
        << "nothing pending";

    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    const Case cases[] = {{0, false}, {1, true}, {65536, true}, {65537, false}, {70000, false}};
    for (const auto& c : cases) {
        std::string datagram(c.bytes, '\0');
        for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7 + 3);
        ASSERT_EQ(::send(writer.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(c.bytes)) << c.bytes;
        // Followed by another datagram: the step reads exactly one.
        ASSERT_EQ(::send(writer.get(), "next", 4, 0), 4);

        const auto result = PrinterLanUDP::readDatagram(reader.get());
        if (c.accepted) {
            const auto* bytes = std::get_if<std::string>(&result);
            ASSERT_NE(bytes, nullptr) << c.bytes << ": " << describe(result);
            EXPECT_TRUE(*bytes == datagram) << c.bytes;
        } else {
            const auto* error = std::get_if<PrinterLanError>(&result);
            ASSERT_NE(error, nullptr) << c.bytes << ": " << describe(result);
            EXPECT_EQ(error->kind(), PrinterLanError::Kind::response) << c.bytes;
        }
        const auto next = PrinterLanUDP::readDatagram(reader.get());
        ASSERT_TRUE(std::holds_alternative<std::string>(next)) << c.bytes << ": " << describe(next);
        EXPECT_EQ(std::get<std::string>(next), "next");
        EXPECT_TRUE(std::holds_alternative<PrinterLanUDP::WouldBlock>(PrinterLanUDP::readDatagram(reader.get())));
    }
}

TEST(PrinterLanUDP, ReadStepReportsAClosedPortAsAResponseFailure) {
    // A loopback port that nothing listens on any more.
    std::uint16_t closedPort = 0;
    {
        Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(probe.get(), 0);
        auto address = loopback(0);
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        closedPort = ntohs(address.sin_port);
    }
    Descriptor query(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    ASSERT_GE(query.get(), 0);
    auto destination = loopback(closedPort);
    ASSERT_EQ(::connect(query.get(), reinterpret_cast<sockaddr*>(&destination), sizeof destination), 0);
    ASSERT_EQ(::send(query.get(), "query", 5, 0), 5);

    // The port-unreachable answer shows as a pending error; the limit only stops a broken run.
    pollfd watched{query.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 30000), 1);
    EXPECT_TRUE(watched.revents & POLLERR);

    const auto result = PrinterLanUDP::readDatagram(query.get());
    const auto* error = std::get_if<PrinterLanError>(&result);
    ASSERT_NE(error, nullptr) << describe(result);
    EXPECT_EQ(error->kind(), PrinterLanError::Kind::response);
}

}  // namespace
}  // namespace quillstar
