/*
 * Stands in for computer control's windows by keeping their state in memory. Making a window
 * copies its layout into named Control records; the setters change those records, and the test
 * reads them back or acts as the user through press, selectSegment and closeByUser, which call the
 * event handlers. SimComputerWindows lists its living windows by plain pointer and hands out
 * window numbers, while the caller owns each window, so the list must outlive its windows.
 */
#include "Platform/Sim/SimComputerWindows.h"

#include <algorithm>
#include <stdexcept>

namespace quillstar {

SimComputerWindow::SimComputerWindow(SimComputerWindows& owner, ComputerWindowLayout layout, ComputerWindowEvents events,
                                     ComputerWindow* parent)
    : owner_(owner), layout_(std::move(layout)), events_(std::move(events)), parent_(parent) {
    // Walks the member, since the parameter has been moved from by now. If two controls share a
    // name, emplace keeps the first.
    for (const ComputerControlLayout& c : layout_.controls) {
        Control control;
        control.layout = c;
        control.text = c.text;
        control.color = c.color;
        control.hidden = c.hidden;
        controls_.emplace(c.name, std::move(control));
    }
}

// Takes the pointer out of the owner's list, so last() cannot return a destroyed window.
SimComputerWindow::~SimComputerWindow() { owner_.forget(this); }

const SimComputerWindow::Control& SimComputerWindow::control(const std::string& name) const {
    auto it = controls_.find(name);
    if (it == controls_.end()) throw std::out_of_range("no control named " + name);
    return it->second;
}

SimComputerWindow::Control& SimComputerWindow::mutableControl(const std::string& name) {
    // The cast is sound because this method is itself non-const, so the map it reaches may be
    // changed. An unknown name throws here too, which makes a setter fail on a misspelt control.
    return const_cast<Control&>(control(name));
}

void SimComputerWindow::setText(const std::string& c, const std::string& text) { mutableControl(c).text = text; }
void SimComputerWindow::setColor(const std::string& c, ComputerColor color) { mutableControl(c).color = color; }
void SimComputerWindow::setEnabled(const std::string& c, bool enabled) { mutableControl(c).enabled = enabled; }
void SimComputerWindow::setHidden(const std::string& c, bool hidden) { mutableControl(c).hidden = hidden; }
void SimComputerWindow::setTooltip(const std::string& c, const std::string& text) { mutableControl(c).tooltip = text; }
void SimComputerWindow::setImage(const std::string& c, std::optional<Bitmap> image) {
    mutableControl(c).image = std::move(image);
}
void SimComputerWindow::setShapes(const std::string& c, std::vector<ComputerOverlayShape> shapes) {
    mutableControl(c).shapes = std::move(shapes);
}
// Stores the number as given, with no range check and no segmentSelected event; selectSegment is
// the path that has both.
void SimComputerWindow::setSelectedSegment(const std::string& c, int segment) { mutableControl(c).segment = segment; }
void SimComputerWindow::scrollToEnd(const std::string& c) { ++mutableControl(c).scrolledToEnd; }

void SimComputerWindow::orderFront() {
    ++orderFront_;
    visible_ = true;
    // The number is given at the first showing and kept through later hides and shows; 0 means the
    // window has not been shown.
    if (number_ == 0) number_ = owner_.nextNumber();
}

void SimComputerWindow::present() {
    ++present_;
    visible_ = true;
    if (number_ == 0) number_ = owner_.nextNumber();
}

void SimComputerWindow::orderOut() { visible_ = false; }

void SimComputerWindow::center() {
    ++center_;
    auto screens = owner_.screens();
    // The call is counted even when there is no screen, but the origin then stays as it was.
    if (screens.empty()) return;
    const BottomLeftRect& area = screens.front().visibleFrame;
    // Writes origin_ directly, so centring does not count as a placement. With a visible frame at
    // 0,0 of 1920 by 1050, content of 400 by 200 lands at 760,425.
    origin_ = BottomLeftPoint{area.x + (area.width - layout_.contentSize.width) / 2,
                              area.y + (area.height - layout_.contentSize.height) / 2};
}

std::optional<BottomLeftRect> SimComputerWindow::frame() const {
    if (!origin_) return std::nullopt;
    return BottomLeftRect{origin_->x, origin_->y, layout_.contentSize.width, layout_.contentSize.height};
}

void SimComputerWindow::setFrameOrigin(BottomLeftPoint origin) {
    ++placements_;
    origin_ = origin;
}

// The recorded window has no title bar: its frame is its content.
void SimComputerWindow::setFrameTopLeft(BottomLeftPoint topLeft) {
    // The y axis points up, so the origin lies one height below the top: a top of 900 and a height
    // of 200 give y 700. It counts as one placement.
    setFrameOrigin({topLeft.x, topLeft.y - layout_.contentSize.height});
}

bool SimComputerWindow::press(const std::string& name) {
    const Control& c = control(name);
    bool isButton = c.layout.kind == ComputerControlKind::button || c.layout.kind == ComputerControlKind::pushButton;
    if (!visible_ || !isButton || !c.enabled || c.hidden) return false;
    // A press counts as made even if no handler is set.
    if (events_.pressed) events_.pressed(name);
    return true;
}

bool SimComputerWindow::selectSegment(const std::string& name, int segment) {
    Control& c = mutableControl(name);
    if (!visible_ || c.layout.kind != ComputerControlKind::segmented || !c.enabled || c.hidden || segment < 0 ||
        segment >= static_cast<int>(c.layout.segments.size()))
        return false;
    // Stored before the handler runs, so a handler that reads the control sees the new choice.
    // With three segments, 0 to 2 are accepted.
    c.segment = segment;
    if (events_.segmentSelected) events_.segmentSelected(name, segment);
    return true;
}

void SimComputerWindow::closeByUser() {
    // Hidden first, so the handler already finds isVisible false. orderOut hides without this
    // event.
    visible_ = false;
    if (events_.closed) events_.closed();
}

std::unique_ptr<ComputerWindow> SimComputerWindows::makeWindow(const ComputerWindowLayout& layout,
                                                               ComputerWindowEvents events, ComputerWindow* parent) {
    auto window = std::make_unique<SimComputerWindow>(*this, layout, std::move(events), parent);
    windows_.push_back(window.get());
    ++made_;
    return window;
}

SimComputerWindow* SimComputerWindows::last(ComputerWindowKind kind) const {
    // Windows are added at the back, so the reverse walk meets the newest first.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if ((*it)->layout().kind == kind) return *it;
    return nullptr;
}

void SimComputerWindows::forget(SimComputerWindow* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

}  // namespace quillstar
