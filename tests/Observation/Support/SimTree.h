#pragma once
// Builds an application's accessibility tree on the scripted desktop: elements with a role and a
// frame, appended as last children of their parent.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Sim/SimDesktop.h"

namespace quillstar::test {

class SimTree {
public:
    SimTree(std::shared_ptr<SimDesktop> desktop, std::int32_t pid, DesktopRect defaultFrame)
        : desktop_(std::move(desktop)), pid_(pid), defaultFrame_(defaultFrame) {}

    // An element of the application, with its role and, when given, its frame in screen points.
    AXElement element(const std::string& role, std::optional<DesktopRect> frame) {
        AXElement e = desktop_->makeElement(pid_);
        set(e, "AXRole", role);
        if (frame) {
            set(e, "AXPosition", AXPoint{frame->x, frame->y});
            set(e, "AXSize", AXSize{frame->width, frame->height});
        }
        desktop_->setChildren(e, {});
        return e;
    }
    AXElement element(const std::string& role) { return element(role, defaultFrame_); }
    // A new last child of `parent`, titled `title` unless that is empty.
    AXElement add(const AXElement& parent, const std::string& role, const std::string& title,
                  std::optional<DesktopRect> frame) {
        AXElement e = element(role, frame);
        if (!title.empty()) set(e, "AXTitle", title);
        auto& list = children_[parent.hash()];
        list.push_back(e);
        desktop_->setChildren(parent, list);
        return e;
    }
    AXElement add(const AXElement& parent, const std::string& role, const std::string& title = "") {
        return add(parent, role, title, defaultFrame_);
    }
    void removeChildren(const AXElement& parent) {
        children_.erase(parent.hash());
        desktop_->setChildren(parent, {});
    }
    // Forgets every child list it made (the desktop keeps what it was last told).
    void clear() { children_.clear(); }
    void set(const AXElement& e, const std::string& attribute, AXValue value) {
        desktop_->setAttribute(e, attribute, std::move(value));
    }

private:
    std::shared_ptr<SimDesktop> desktop_;
    std::int32_t pid_;
    DesktopRect defaultFrame_;
    std::map<std::size_t, std::vector<AXElement>> children_;
};

}  // namespace quillstar::test
