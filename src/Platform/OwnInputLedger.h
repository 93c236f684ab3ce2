#pragma once
// The mouse presses this application posts itself, so that the desktop-wide mouse monitor can
// tell them from the user's. Whatever posts a press through the input-faking extension notes
// it first; the monitor consumes one entry for each press it sees from that extension:
//
//   OwnInputLedger::shared().notePress(1, MainLoop::main().uptime());
//   XTestFakeButtonEvent(...);
//   ...
//   bool own = fromXTest && OwnInputLedger::shared().consume(1, MainLoop::main().uptime());
//
// Times are the main loop's uptime in seconds. A note serves one press of the same button that
// arrives within 0.5 s; older notes expire unused. Main thread only.

#include <cstddef>
#include <deque>

namespace quillstar {

class OwnInputLedger {
public:
    static constexpr double kMaxAge = 0.5;

    static OwnInputLedger& shared();

    void notePress(int button, double uptime);
    // True when an unused note of `button` at most kMaxAge old at `uptime` is there; that note
    // (the oldest such) is used up. Expired notes go either way.
    bool consume(int button, double uptime);
    // Notes not yet used or expired.
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        int button = 0;
        double uptime = 0;
    };
    void expire(double uptime);

    std::deque<Entry> entries_;
};

}  // namespace quillstar
