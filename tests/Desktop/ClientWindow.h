#pragma once
// A managed top-level X window made by the test itself, with the window-manager properties it
// is given: a program's window as the window list sees it, without the program. It stays while
// the object lives (its own connection), also after the process it names has ended.

#include <cstdint>
#include <optional>
#include <string>

namespace quillstar::test {

class ClientWindow {
public:
    struct Options {
        std::string title;
        std::optional<std::int32_t> pid;  // _NET_WM_PID, none when empty
        std::string type;                 // _NET_WM_WINDOW_TYPE_<type> ("NORMAL", "DOCK"...), none when empty
        bool above = false;               // _NET_WM_STATE_ABOVE from the start
        std::optional<std::uint32_t> opacity;  // _NET_WM_WINDOW_OPACITY
        std::string applicationId;        // _GTK_APPLICATION_ID, none when empty
        int x = 100, y = 100, width = 300, height = 200;
    };
    explicit ClientWindow(const Options& options);
    ~ClientWindow();
    ClientWindow(const ClientWindow&) = delete;
    ClientWindow& operator=(const ClientWindow&) = delete;
    std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace quillstar::test
