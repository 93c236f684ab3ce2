#pragma once
// Computer control's own windows, recorded: every control's text, colour, state and shapes,
// the window's visibility and frame. Tests press buttons, pick segments and close windows as a
// user would; a hidden or disabled control cannot be pressed.
//
//   SimComputerWindows windows;
//   windows.setScreens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}}});
//   ... the logic makes a wizard ...
//   SimComputerWindow* wizard = windows.last(ComputerWindowKind::permissionWizard);
//   wizard->press("computer-permission-recheck");
//   EXPECT_EQ(wizard->text("computer-permission-feedback"), "...");

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ComputerWindows.h"

namespace quillstar {

class SimComputerWindows;

class SimComputerWindow final : public ComputerWindow {
public:
    SimComputerWindow(SimComputerWindows& owner, ComputerWindowLayout layout, ComputerWindowEvents events,
                      ComputerWindow* parent);
    ~SimComputerWindow() override;

    void setText(const std::string& control, const std::string& text) override;
    void setColor(const std::string& control, ComputerColor color) override;
    void setEnabled(const std::string& control, bool enabled) override;
    void setHidden(const std::string& control, bool hidden) override;
    void setTooltip(const std::string& control, const std::string& text) override;
    void setImage(const std::string& control, std::optional<Bitmap> image) override;
    void setShapes(const std::string& control, std::vector<ComputerOverlayShape> shapes) override;
    void setSelectedSegment(const std::string& control, int segment) override;
    void scrollToEnd(const std::string& control) override;
    void orderFront() override;
    void present() override;
    void orderOut() override;
    bool isVisible() const override { return visible_; }
    void center() override;
    std::optional<BottomLeftRect> frame() const override;
    void setFrameOrigin(BottomLeftPoint origin) override;
    void setFrameTopLeft(BottomLeftPoint topLeft) override;
    std::uint32_t windowNumber() const override { return number_; }

    // What a control shows now.
    struct Control {
        ComputerControlLayout layout;
        std::string text;
        ComputerColor color = ComputerColor::standard;
        bool enabled = true;
        bool hidden = false;
        std::string tooltip;
        std::optional<Bitmap> image;
        std::vector<ComputerOverlayShape> shapes;
        int segment = 0;
        int scrolledToEnd = 0;
    };
    const ComputerWindowLayout& layout() const { return layout_; }
    ComputerWindow* parent() const { return parent_; }
    bool has(const std::string& control) const { return controls_.count(control) != 0; }
    // The control; a test fails loudly on a name the window does not have.
    const Control& control(const std::string& name) const;
    const std::string& text(const std::string& name) const { return control(name).text; }
    ComputerColor color(const std::string& name) const { return control(name).color; }
    bool enabled(const std::string& name) const { return control(name).enabled; }
    bool hidden(const std::string& name) const { return control(name).hidden; }

    // Where setFrameOrigin last put the window, if anywhere.
    std::optional<BottomLeftPoint> origin() const { return origin_; }
    int placements() const { return placements_; }
    int orderFrontCount() const { return orderFront_; }
    int presentCount() const { return present_; }
    int centerCount() const { return center_; }
    // True when it was pressed: the window is shown and the control is a visible, enabled
    // button.
    bool press(const std::string& control);
    bool selectSegment(const std::string& control, int segment);
    // The user closes the window: hidden, then `closed`.
    void closeByUser();

private:
    Control& mutableControl(const std::string& name);

    SimComputerWindows& owner_;
    ComputerWindowLayout layout_;
    ComputerWindowEvents events_;
    ComputerWindow* parent_;
    std::map<std::string, Control> controls_;
    bool visible_ = false;
    std::optional<BottomLeftPoint> origin_;
    std::uint32_t number_ = 0;
    int placements_ = 0;
    int orderFront_ = 0;
    int present_ = 0;
    int center_ = 0;
};

class SimComputerWindows final : public ComputerWindows {
public:
    std::vector<ComputerScreen> screens() override { return screens_; }
    std::unique_ptr<ComputerWindow> makeWindow(const ComputerWindowLayout& layout, ComputerWindowEvents events,
                                               ComputerWindow* parent = nullptr) override;

    void setScreens(std::vector<ComputerScreen> screens) { screens_ = std::move(screens); }
    // Windows alive now, oldest first.
    const std::vector<SimComputerWindow*>& windows() const { return windows_; }
    // The newest living window of that kind, or null.
    SimComputerWindow* last(ComputerWindowKind kind) const;
    int made() const { return made_; }

private:
    friend class SimComputerWindow;
    std::uint32_t nextNumber() { return nextNumber_++; }
    void forget(SimComputerWindow* window);

    std::vector<ComputerScreen> screens_;
    std::vector<SimComputerWindow*> windows_;
    std::uint32_t nextNumber_ = 0x1e00001;
    int made_ = 0;
};

}  // namespace quillstar
