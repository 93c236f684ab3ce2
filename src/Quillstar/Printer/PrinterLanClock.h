#pragma once
// Time-outs of printer work. They count on the main loop's clock (so tests run them in virtual
// time) and end on the printer queue, where the work's own finished flag or once-guard decides
// whether they still mean anything: they are never relied on to be cancelled in time.

#include <functional>

#include "Support/MainLoop.h"

namespace quillstar {

// Main thread: after `seconds`, runs `onQueue` on the printer queue. The handle may be cancelled
// once the work is over, to spare the loop a timer that would find nothing to end.
TimerHandle schedulePrinterLanTimeout(MainLoop& loop, double seconds, std::function<void()> onQueue);

// Any thread: the same, armed through the loop (nothing happens once the loop is gone).
void schedulePrinterLanTimeout(const LoopRef& loop, double seconds, std::function<void()> onQueue);

}  // namespace quillstar
