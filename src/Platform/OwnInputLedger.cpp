#include "Platform/OwnInputLedger.h"

#include <algorithm>

#include "Support/ThreadCheck.h"

namespace quillstar {

OwnInputLedger& OwnInputLedger::shared() {
    static OwnInputLedger ledger;
    return ledger;
}

void OwnInputLedger::expire(double uptime) {
    // Notes are kept in the order they were made, so the expired ones lead.
    while (!entries_.empty() && uptime - entries_.front().uptime > kMaxAge) entries_.pop_front();
}

void OwnInputLedger::notePress(int button, double uptime) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // Notes that never meet their press (no monitor installed) must not pile up.
    expire(uptime);
    entries_.push_back({button, uptime});
}

bool OwnInputLedger::consume(int button, double uptime) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    expire(uptime);
    // A press seen before its note was made is not the noted one.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.button == button && e.uptime <= uptime; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

}  // namespace quillstar
