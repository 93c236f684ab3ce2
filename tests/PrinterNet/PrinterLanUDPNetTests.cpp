// The UDP query against a printer's query port in the printer namespace
// (tests/Printer/peers/udp_peer.py): the first reply only, refusals, strangers that never get
// through to the connected socket, silence in virtual time, an address without a route.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Quillstar/Printer/PrinterLanUDP.h"
#include "Support/ManualLoop.h"
#include "Support/Net/OpenDescriptors.h"
#include "Support/Task.h"
#include "TestSupport/PrinterNet.h"
#include "TestSupport/RealTimeWait.h"

namespace quillstar::test {
namespace {

namespace pn = printernet;
using Kind = PrinterLanError::Kind;

struct Query {
    bool done = false;
    std::optional<std::string> reply;
    std::optional<Kind> error;
};

void start(const std::shared_ptr<PrinterLanUDP>& udp, Query& query) {
    spawn<std::string>(udp->run(), [&query](Outcome<std::string> outcome) {
        query.done = true;
        if (outcome.ok()) {
            query.reply = std::move(*outcome.value);
            return;
        }
        try {
            std::rethrow_exception(outcome.error);
        } catch (const PrinterLanError& error) {
            query.error = error.kind();
        } catch (...) {
        }
    });
}

class PrinterLanUDPNetTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLSTAR_REQUIRE_PRINTER_NET(); }

    ManualLoop loop_;
};

// Empty once `peer` listens in `mode`. One peer object per start: each has its own log.
std::string startPeer(pn::PrinterPeer& peer, const std::string& mode) {
    auto failed = peer.start({pn::kPython, pn::peerScript("udp_peer.py").string(), "--mode", mode});
    if (!failed.empty()) return failed;
    if (!peer.waitForLine("listening")) return "the UDP peer did not listen:\n" + peer.log();
    return {};
}

TEST_F(PrinterLanUDPNetTest, AnswersWithTheFirstDatagramFromThePrinterPortOnly) {
    struct Case {
        const char* mode;  // none: nothing listens on the port
        std::optional<std::string> reply;
        std::optional<Kind> error;
    };
    const Case cases[] = {
        {"twice", "first", std::nullopt},
        // Strangers first, from another address and from another port of the printer.
        {"spoof", "real", std::nullopt},
        {"empty", std::nullopt, Kind::response},
        {nullptr, std::nullopt, Kind::response},
    };
    for (const auto& c : cases) {
        const std::string label = c.mode ? c.mode : "closed port";
        pn::PrinterPeer peer;
        if (c.mode) {
            ASSERT_EQ(startPeer(peer, c.mode), "") << label;
        }
        auto udp = PrinterLanUDP::make(pn::kPrinter, 52700, "\x01query", 5.0);
        Query query;
        const double started = loop_.uptime();
        start(udp, query);
        ASSERT_TRUE(waitForReal(loop_, [&] { return query.done; })) << label;
        EXPECT_EQ(loop_.uptime(), started) << label;
        EXPECT_EQ(query.reply, c.reply) << label;
        EXPECT_EQ(query.error, c.error) << label << "\n" << peer.log();
        if (c.mode) {
            EXPECT_TRUE(peer.waitForLine("query 017175657279")) << peer.log();
        }
    }
}

TEST_F(PrinterLanUDPNetTest, SilenceFailsWithNetworkAfterTheTimeOut) {
    pn::PrinterPeer peer;
    ASSERT_EQ(startPeer(peer, "silent"), "");
    auto udp = PrinterLanUDP::make(pn::kPrinter, 52700, "query", 5.0);
    Query query;
    const double started = loop_.uptime();
    start(udp, query);
    ASSERT_TRUE(loop_.runUntil([&] { return query.done; }));
    EXPECT_EQ(loop_.uptime() - started, 5.0);
    EXPECT_EQ(query.error, Kind::network);
    EXPECT_TRUE(peer.waitForLine("query 7175657279")) << peer.log();
}

// Inside the test network nothing routes beyond the printers' subnet, so connecting fails there.
TEST_F(PrinterLanUDPNetTest, AnAddressWithoutARouteFailsInTheConstructorLeavingNothingOpen) {
    const auto before = openDescriptors();
    try {
        PrinterLanUDP::make("192.168.78.1", 52700, "query", 5.0);
        ADD_FAILURE() << "made";
    } catch (const PrinterLanError& error) {
        EXPECT_EQ(error.kind(), Kind::network);
    }
    EXPECT_TRUE(newDescriptorsAllCloseOnExec(before).empty());
}

}  // namespace
}  // namespace quillstar::test
