#pragma once
// The desktop pointer: a small tag ("➤" and a status word) floating on the desktop beside the
// target in the controlled application's real window, following that window while it moves.
// Only applications in desktop mode v2 get one. The control panel owns one and drives it:
//
//   pointer.follow(context);            // a request starts
//   pointer.update(observationReply);   // the window and screenshot size are known: "➤ 等待"
//   pointer.showTarget(marker);         // "➤ 待审批" or "➤ 执行目标" on the target
//   pointer.reset();                    // hidden, the window forgotten
//
// While it follows a window a 0.3 s timer on the main loop reads the window list: a moved
// window moves the tag ("➤ 等待新观察"), a vanished one turns it to "➤ 暂停" in red, in place.
//
// The tag is placed in bottom-left screen coordinates, as the view expects. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ComputerWindows.h"
#include "Platform/DesktopWindows.h"
#include "Quillstar/Computer/ComputerActionPreview.h"
#include "Quillstar/Computer/ComputerPreview.h"
#include "Support/Json.h"
#include "Support/MainLoop.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class UserDefaults;

class ComputerDesktopPointer {
public:
    static constexpr double kFollowInterval = 0.3;
    static constexpr const char* kBadge = "badge";

    // The window numbers of tags that have been put on screen (X window ids), for the takeover
    // check to pass over. Main thread.
    static std::set<std::uint32_t>& pointerWindowNumbers();

    ComputerDesktopPointer(std::shared_ptr<ComputerWindows> windows, std::shared_ptr<DesktopWindows> desktop,
                           std::shared_ptr<const UserDefaults> defaults);
    ~ComputerDesktopPointer();
    ComputerDesktopPointer(const ComputerDesktopPointer&) = delete;
    ComputerDesktopPointer& operator=(const ComputerDesktopPointer&) = delete;

    void follow(const ComputerPreviewContext& context);
    void update(const Json& observation);
    void showTarget(const ComputerActionPreview& marker);
    // "➤ " + word: orange when highlighted, else red for "暂停", else blue.
    void setStatus(const std::string& word, bool highlighted);
    void reset();

    // For the panel and tests.
    ComputerWindow& window() { return *window_; }
    bool isFollowingTask() const { return task_.has_value(); }
    const std::string& appId() const { return appId_; }
    const std::optional<DesktopRect>& frame() const { return frame_; }
    const std::optional<ComputerPoint>& point() const { return point_; }
    BottomLeftSize imageSize() const { return imageSize_; }
    std::optional<std::uint32_t> windowId() const { return windowId_; }
    std::optional<std::int32_t> pid() const { return pid_; }
    bool isTimerRunning() const { return timer_.isActive(); }

private:
    void reposition();
    void followWindow();
    void scheduleFollow();

    std::shared_ptr<ComputerWindows> windows_;
    std::shared_ptr<DesktopWindows> desktop_;
    std::shared_ptr<const UserDefaults> defaults_;
    std::unique_ptr<ComputerWindow> window_;
    std::optional<std::string> task_;
    std::optional<std::string> session_;
    std::optional<std::int64_t> generation_;
    std::string appId_;
    std::optional<DesktopRect> frame_;  // top-left global display coordinates, points
    BottomLeftSize imageSize_;
    std::optional<ComputerPoint> point_;  // screenshot pixels
    std::optional<std::uint32_t> windowId_;
    std::optional<std::int32_t> pid_;
    TimerHandle timer_;
    WeakPtrFactory<ComputerDesktopPointer> weakFactory_{this};
};

}  // namespace quillstar
