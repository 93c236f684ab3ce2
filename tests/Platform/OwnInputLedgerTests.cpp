// The application's own posted presses: a note serves one press of its button within 0.5 s.
#include <gtest/gtest.h>

#include "Platform/OwnInputLedger.h"

using namespace quillstar;

TEST(OwnInputLedgerTest, ANoteServesOnePressOfItsButtonWithinHalfASecond) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> notes;  // button, uptime
        std::vector<std::pair<int, double>> presses;
        std::vector<bool> own;
    };
    // In the expired-note case the press at 10.6 comes 0.6 s after the first note but 0.2 s after
    // the second, so it takes the second. The press at 10.7 then finds nothing in reach, although
    // two notes were made.
    const std::vector<Case> cases{
        {"at once", {{1, 10}}, {{1, 10}}, {true}},
        {"0.5 s later", {{1, 10}}, {{1, 10.5}}, {true}},
        {"just over 0.5 s later", {{1, 10}}, {{1, 10.5001}}, {false}},
        {"another button", {{1, 10}}, {{3, 10.1}}, {false}},
        {"a press before its note", {{1, 10}}, {{1, 9.9}}, {false}},
        {"used once", {{1, 10}}, {{1, 10.1}, {1, 10.2}}, {true, false}},
        {"one note each", {{1, 10}, {1, 10.05}}, {{1, 10.1}, {1, 10.2}}, {true, true}},
        {"an expired note leaves a later one", {{1, 10}, {1, 10.4}}, {{1, 10.6}, {1, 10.7}}, {true, false}},
        {"a wrong button does not use a note up", {{2, 10}}, {{1, 10.1}, {2, 10.2}}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnInputLedger ledger;  // the shared one belongs to the application
        // The notes are entered before the first press, so a case cannot describe a note that
        // arrives between two presses.
        for (auto [button, at] : c.notes) ledger.notePress(button, at);
        std::vector<bool> own;
        for (auto [button, at] : c.presses) own.push_back(ledger.consume(button, at));
        EXPECT_EQ(own, c.own);
    }
}

TEST(OwnInputLedgerTest, NotesThatMeetNoPressDoNotPileUp) {
    OwnInputLedger ledger;
    for (int i = 0; i < 1000; ++i) ledger.notePress(1, i * 0.1);
    // The notes run from 0 to 99.9 s in steps of 0.1, and half a second back from the last reaches
    // 99.4, which makes six. No press has been offered yet, so stale notes must go without one.
    EXPECT_LE(ledger.size(), 6u);
    EXPECT_TRUE(ledger.consume(1, 99.9));
}
