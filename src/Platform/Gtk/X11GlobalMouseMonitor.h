#pragma once
// Mouse presses anywhere on the X11 desktop: raw button presses of every master pointer
// (XInput 2.2), read on a connection of our own watched on the main context. Raw events reach
// us even while another client grabs the pointer, and they name no window: the location is
// where the pointer is when the press is read, and the window under it is the caller's to find.
//
// Buttons 4 to 7 are wheel steps and are not reported. A press counts as this application's own
// only when it comes from the XTEST device and its poster noted it in OwnInputLedger; another
// tool's XTEST click is the user's.
//
// The connection is opened while at least one callback is installed. Without a display or
// without XInput 2.2 nothing is ever reported. Main thread only.

#include <memory>

#include "Platform/GlobalMouseMonitor.h"

typedef struct _GMainContext GMainContext;

namespace quillstar::gtk {

class X11GlobalMouseMonitor final : public GlobalMouseMonitor {
public:
    // `context` null: the default main context.
    explicit X11GlobalMouseMonitor(GMainContext* context = nullptr);
    ~X11GlobalMouseMonitor() override;
    X11GlobalMouseMonitor(const X11GlobalMouseMonitor&) = delete;
    X11GlobalMouseMonitor& operator=(const X11GlobalMouseMonitor&) = delete;

    Connection install(std::function<void(const GlobalMouseEvent&)> onMouseDown) override;

    // Whether the X connection is open now (for tests).
    bool isListening() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillstar::gtk
