// The test network itself: what the program sees of it, what the printer namespace holds, what
// the machine's own namespace keeps, and peers that go with their test.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport/AppUnderTest.h"
#include "TestSupport/PrinterNet.h"
#include "TestSupport/SourcePath.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {
namespace {

namespace pn = printernet;

// Interface name -> its IPv4 addresses with prefix length ("192.168.77.1/24").
std::map<std::string, std::set<std::string>> ownInterfaces() {
    std::map<std::string, std::set<std::string>> found;
    ifaddrs* list = nullptr;
    // On failure the map stays empty, which can't equal the expected one, so the comparing test
    // fails instead of passing on missing data.
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // The entry is made before the address family is checked, so an interface with no IPv4
        // address still appears, with an empty set. A stray interface therefore shows up in the
        // comparison.
        auto& addresses = found[entry->ifa_name];
        // getifaddrs lists an interface once per address and family, and ifa_addr may be null, so
        // the null test has to come first.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        int prefix = 0;
        if (entry->ifa_netmask) {
            const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            prefix = __builtin_popcount(mask);
        }
        addresses.insert(std::string(text) + "/" + std::to_string(prefix));
    }
    ::freeifaddrs(list);
    return found;
}

// The interface names in a /proc/<pid>/net/dev table.
std::set<std::string> interfacesOf(const std::filesystem::path& netDev) {
    std::set<std::string> names;
    std::istringstream lines(readFile(netDev));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        // The table's heading lines have '|' between their columns, and interface lines have a
        // colon after the name.
        if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
        // Names are padded on the left: in "    lo: 0" start is 4 and colon is 6, so the two
        // characters "lo" are taken.
        const auto start = line.find_first_not_of(' ');
        names.insert(line.substr(start, colon - start));
    }
    return names;
}

// Following the /proc link, stat gives the namespace's device and inode, which together identify
// it: equal strings mean the same namespace. A failed stat gives "", which differs from a real
// identity, so callers must rule out empty results before comparing.
std::string namespaceOf(const std::string& file) {
    struct stat s {};
    if (::stat(file.c_str(), &s) != 0) return {};
    return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
}

// One HTTP/1.0 exchange from here; everything the peer sent until it closed.
std::string httpGet(const std::string& address, std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // The limit holds for a single blocking call, not for the whole exchange, so a peer that keeps
    // trickling data can take longer than 15 seconds.
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        // An HTTP/1.0 request without keep-alive lets the server close after its answer, and that
        // close is what ends the read loop below.
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program. A short send counts as failure and leaves the reply empty.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            // Stops at 0, the peer's close, and at -1, an error or time-out, so a reply that was
            // cut off comes back as far as it got.
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

bool containsPid(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

class PrinterNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLSTAR_REQUIRE_PRINTER_NET(); }
};

TEST_F(PrinterNetworkTest, TheProgramSeesOnlyLoopbackAndTheApplicationAddress) {
    // The whole map is compared, so an additional interface or a second address fails the test as
    // much as a missing one.
    std::map<std::string, std::set<std::string>> expected = {
        {"lo", {"127.0.0.1/8"}},
        {"qs-app", {std::string(pn::kApp) + "/24"}},
    };
    EXPECT_EQ(ownInterfaces(), expected);
    // Three namespaces: this program's, the printers' and the machine's.
    const auto own = namespaceOf("/proc/self/ns/net");
    const auto printer = namespaceOf(pn::printerNamespace());
    ASSERT_TRUE(pn::launcherPid());
    const auto machine = namespaceOf("/proc/" + std::to_string(*pn::launcherPid()) + "/ns/net");
    // Without these checks a namespace that could not be read would be "" and would pass the
    // inequality tests below.
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(printer.empty());
    ASSERT_FALSE(machine.empty());
    EXPECT_NE(own, printer);
    EXPECT_NE(own, machine);
    EXPECT_NE(printer, machine);
}

TEST_F(PrinterNetworkTest, ThePrinterNamespaceHoldsBothPrinterAddresses) {
    // Entering just the network namespace keeps the file system, so the same ip tool runs there.
    // With -o an address takes one line.
    const auto addresses = runCommand({"nsenter", "--net=" + pn::printerNamespace(), "ip", "-o", "-4", "address"}, 15);
    ASSERT_EQ(addresses.status, 0) << addresses.output;
    std::set<std::string> found;
    std::istringstream lines(addresses.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string index, name, family, address;
        words >> index >> name >> family >> address;
        found.insert(name + " " + address);
    }
    const std::set<std::string> expected = {
        "lo 127.0.0.1/8",
        "qs-printer " + std::string(pn::kPrinter) + "/24",
        "qs-printer " + std::string(pn::kPrinterSecond) + "/24",
    };
    EXPECT_EQ(found, expected) << addresses.output;
}

TEST_F(PrinterNetworkTest, TheMachinesOwnNamespaceKeepsItsNetwork) {
    ASSERT_TRUE(pn::launcherPid());
    // /proc/<pid>/net shows the network namespace of that process, so the launcher's entry gives
    // the machine's view without entering it.
    const std::filesystem::path machine = "/proc/" + std::to_string(*pn::launcherPid()) + "/net";
    const auto names = interfacesOf(machine / "dev");
    // Loopback must be found first: an unreadable table would give no names, and the absence
    // checks below would then prove nothing.
    ASSERT_TRUE(names.count("lo")) << readFile(machine / "dev");
    EXPECT_FALSE(names.count("qs-app"));
    EXPECT_FALSE(names.count("qs-printer"));
    // No address and no route of the test network out there.
    EXPECT_EQ(readFile(machine / "fib_trie").find("192.168.77."), std::string::npos);
}

TEST_F(PrinterNetworkTest, EachAddressAnswersAsAPrinterNetworkShould) {
    struct Case {
        std::string address;
        int error;
        const char* why;
    };
    // The error tells how far the attempt got: refused means a host answered, EHOSTUNREACH that
    // the local subnet had no holder for the address, ENETUNREACH that no route matched.
    const Case cases[] = {
        {pn::kPrinter, ECONNREFUSED, "the printer is there, nothing listens on the port"},
        {pn::kPrinterSecond, ECONNREFUSED, "the second printer address likewise"},
        {pn::kUnused, EHOSTUNREACH, "nobody holds the address: no answer at all"},
        {"192.168.78.1", ENETUNREACH, "another subnet: no route"},
        {"203.0.113.1", ENETUNREACH, "the machine's network is out of reach"},
    };
    for (const auto& c : cases) {
        const int error = pn::tcpConnect(c.address, 9, 30);
        EXPECT_EQ(error, c.error) << c.address << " (" << c.why << "): " << std::strerror(error);
    }
}

TEST_F(PrinterNetworkTest, APeerAnswersAtBothPrinterAddressesAndSeesTheApplicationAddress) {
    // Declared before the peer, so it is destroyed after it and the served folder outlasts the
    // server.
    TempDir dir;
    dir.write("www/hello.txt", "hello from the printer\n");
    pn::PrinterPeer peer;
    ASSERT_EQ(peer.start({pn::kPython, "-m", "http.server", "--bind", "0.0.0.0", "8080", "--directory",
                          (dir.path() / "www").string()}),
              "");
    // httpGet tries once, so the server has to accept connections before the loop starts.
    ASSERT_TRUE(peer.waitForTcp(pn::kPrinter, 8080)) << peer.log();
    for (const char* address : {pn::kPrinter, pn::kPrinterSecond}) {
        const auto reply = httpGet(address, 8080, "/hello.txt");
        EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << address << ":\n" << reply;
        EXPECT_NE(reply.find("\r\n\r\nhello from the printer\n"), std::string::npos) << address << ":\n" << reply;
    }
    // http.server begins its log lines with the client's address, so this shows the connection
    // arrived under the application address, untranslated.
    EXPECT_TRUE(peer.waitForLine(std::string(pn::kApp) + " - - ")) << peer.log();
    // It listens in the printer namespace, not in this one.
    EXPECT_EQ(pn::tcpConnect("127.0.0.1", 8080, 5), ECONNREFUSED);
    EXPECT_TRUE(containsPid(pn::printerNamespaceProcesses(), peer.pid()));
}

TEST_F(PrinterNetworkTest, AStoppedPeerLeavesNothingBehind) {
    pn::PrinterPeer peer;
    // A peer with a child of its own, which must go with it.
    ASSERT_EQ(peer.start({"/bin/sh", "-c",
                          "sleep 1000 & echo started; exec /usr/bin/python3 -m http.server --bind " +
                              std::string(pn::kPrinter) + " 8081"}),
              "");
    ASSERT_TRUE(peer.waitForLine("started")) << peer.log();
    ASSERT_TRUE(peer.waitForTcp(pn::kPrinter, 8081)) << peer.log();
    const pid_t group = peer.pid();
    // The two are sleep and the Python server: exec replaces the shell, which therefore doesn't
    // count. A process left over from another peer would also break this number.
    EXPECT_EQ(pn::printerNamespaceProcesses().size(), 2u);

    peer.stop();
    EXPECT_EQ(pn::printerNamespaceProcesses(), std::vector<pid_t>{});
    // Signal 0 delivers nothing and just tests for existence; the negative number addresses the
    // process group, so a surviving child would make the call succeed.
    EXPECT_NE(::kill(-group, 0), 0);
    // Refused rather than unreachable: the printer address remains, and just the listener is gone.
    EXPECT_EQ(pn::tcpConnect(pn::kPrinter, 8081, 5), ECONNREFUSED);
}

// Run again from inside, the script itself: without root it only names the reason, and a
// program asked for its test list runs at once.
TEST_F(PrinterNetworkTest, TheScriptSkipsWithoutRootAndListsAtOnce) {
    const auto script = sourcePath("tests/Printer/printer-net.sh").string();
    // The shell expands these when the script runs it, so the output shows the environment the
    // script handed over; ":-none" covers both unset and empty variables.
    const std::string report = "echo \"skip=${QUILLSTAR_PRINTER_NET_SKIP:-none} ns=${QUILLSTAR_PRINTER_NS:-none}\"";
    const auto unprivileged = runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                          "-u", "QUILLSTAR_PRINTER_NS", script, "--", "/bin/sh", "-c", report},
                                         30);
    // Status 0 and the printed report together show that the command still ran, with the reason
    // passed in its environment.
    EXPECT_EQ(unprivileged.status, 0) << unprivileged.output;
    EXPECT_EQ(unprivileged.output,
              "skip=the printer test network needs root (network namespaces and a veth pair) ns=none\n");

    // After "-c" and its text, the shell takes "--gtest_list_tests" as $0, so the report ignores
    // it while the script still sees it among its arguments.
    const auto listing = runCommand(
        {"env", "-u", "QUILLSTAR_PRINTER_NS", script, "--", "/bin/sh", "-c", report, "--gtest_list_tests"}, 30);
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_EQ(listing.output, "skip=none ns=none\n");
}

}  // namespace
}  // namespace quillstar::test
