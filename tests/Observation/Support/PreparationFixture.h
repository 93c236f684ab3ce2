#pragma once
// An allowed application on the scripted desktop, for the tests of window choice, the
// preparation probe and the preparation loop: its process, its accessibility windows, the
// system windows behind them, and an engine that also reaches the scripted applications.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Platform/Sim/SimDesktopApplications.h"

namespace quillstar::test {

using PreparedWindow = ComputerAutomation::PreparedWindow;
using State = ComputerAutomation::PreparationState;

// How one accessibility window looks.
struct WindowLook {
    DesktopRect frame{100, 100, 800, 600};
    std::string subrole = "AXStandardWindow";
    bool minimized = false;
    bool modal = false;
};

// The allowed application of the tests, unless one says otherwise.
inline constexpr std::int32_t kPid = 42;
inline const std::string kAppId = "org.example.Editor";
inline const std::string kLocation = "/usr/share/applications/org.example.Editor.desktop";

class PreparationTest : public ObservationTest {
protected:

    ComputerAutomation::Services preparationServices() {
        ComputerAutomation::Services s = services();
        s.windows = desktop;
        s.applications = applications;
        return s;
    }

    // `appId` running as `pid` (a regular process), with its application element.
    AXElement runApp(const std::string& appId = kAppId, std::int32_t pid = kPid) {
        applications->setRunning(appId, {DesktopRunningApplication{.pid = pid, .location = kLocation}});
        applications->setInstalled(appId, kLocation);
        AXElement application = desktop->makeElement(pid);
        desktop->setApplication(pid, application);
        desktop->setAttribute(application, "AXWindows", AXValue::List{});
        return application;
    }

    AXElement window(const WindowLook& look, std::int32_t pid = kPid) {
        AXElement element = desktop->makeElement(pid);
        desktop->setAttribute(element, "AXRole", "AXWindow");
        desktop->setAttribute(element, "AXSubrole", look.subrole);
        desktop->setAttribute(element, "AXMinimized", look.minimized);
        desktop->setAttribute(element, "AXModal", look.modal);
        place(element, look.frame);
        return element;
    }
    void place(const AXElement& element, DesktopRect frame) {
        desktop->setAttribute(element, "AXPosition", AXPoint{frame.x, frame.y});
        desktop->setAttribute(element, "AXSize", AXSize{frame.width, frame.height});
    }
    void setWindows(const AXElement& application, const std::vector<AXElement>& windows) {
        AXValue::List list;
        for (const AXElement& w : windows) list.emplace_back(w);
        desktop->setAttribute(application, "AXWindows", list);
    }

    // A normal, visible system window.
    static DesktopWindowRow row(std::uint32_t windowId, DesktopRect bounds, std::int32_t pid = kPid) {
        return {windowId, pid, 0, bounds, 1.0, true};
    }

    static PreparedWindow prepared(const AXElement& window, DesktopRect frame,
                                   std::optional<std::uint32_t> captureId = std::nullopt,
                                   const std::string& appId = kAppId, std::int32_t pid = kPid) {
        return {{appId, pid}, window, frame, captureId};
    }

    std::shared_ptr<SimDesktopApplications> applications = std::make_shared<SimDesktopApplications>(desktop);
    ComputerAutomation automation{preparationServices()};
};

inline const char* kindName(ComputerAutomation::PreparationState::Kind kind) {
    using K = ComputerAutomation::PreparationState::Kind;
    switch (kind) {
    case K::needsOpen: return "needsOpen";
    case K::minimized: return "minimized";
    case K::waiting: return "waiting";
    case K::ready: return "ready";
    }
    return "?";
}

}  // namespace quillstar::test
