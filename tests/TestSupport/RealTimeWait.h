#pragma once
// Waiting on a ManualLoop for something a real peer (a child process, a socket) will post,
// without letting virtual time move meanwhile: the wait counts as work in flight, so no
// timer fires early. Bounded by the loop's real-time limit (an overrun throws).

#include <functional>

#include "Support/ManualLoop.h"

namespace quillstar::test {

inline bool waitForReal(ManualLoop& loop, const std::function<bool()>& done) {
    ExternalWork hold(loop);
    bool reached = loop.runUntil(done);
    hold.release();
    return reached;
}

}  // namespace quillstar::test
