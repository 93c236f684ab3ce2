#pragma once
// A plain X window (24-bit, no alpha) that the window manager frames, whose picture is its
// background: the X server paints any part of it the moment that part is to be shown (mapped,
// uncovered, or given a pixmap of its own), so no one ever sees it half drawn, as they can a
// client's drawing that waits for the client to answer an exposure.

#include <cstdint>

namespace quillstar::test {

class PictureWindow {
public:
    // Asks the window manager for the frame at (x, y) and maps the window.
    PictureWindow(int x, int y, int width, int height);
    ~PictureWindow();
    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;
    // 0 when there is no display.
    std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace quillstar::test
