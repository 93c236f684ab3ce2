#include "Quillstar/Printer/PrinterLanClock.h"

#include <memory>

#include "Quillstar/Printer/PrinterLanTypes.h"
#include "Support/Net/IoQueue.h"

namespace quillstar {

TimerHandle schedulePrinterLanTimeout(MainLoop& loop, double seconds, std::function<void()> onQueue) {
    return loop.schedule(seconds, [ref = loop.ref(), onQueue = std::move(onQueue)] {
        // Held until the queue has run the time-out, so a manual loop cannot settle between the
        // firing and whatever the time-out posts back.
        auto work = std::make_shared<ExternalWork>(ref);
        printerLanQueue().dispatch([work, onQueue] {
            onQueue();
            work->release();
        });
    });
}

void schedulePrinterLanTimeout(const LoopRef& loop, double seconds, std::function<void()> onQueue) {
    loop.post([seconds, onQueue = std::move(onQueue)]() mutable {
        schedulePrinterLanTimeout(MainLoop::main(), seconds, std::move(onQueue));
    });
}

}  // namespace quillstar
