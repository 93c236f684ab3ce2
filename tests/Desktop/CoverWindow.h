#pragma once
// A plain X window of one colour, kept above everything (override-redirect) while it lives: it
// covers part of the screen without the window manager's help.

#include <cstdint>

namespace quillstar::test {

class CoverWindow {
public:
    CoverWindow(int x, int y, int width, int height, std::uint32_t rgb);
    ~CoverWindow();
    CoverWindow(const CoverWindow&) = delete;
    CoverWindow& operator=(const CoverWindow&) = delete;
    bool shown() const { return window_ != 0; }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace quillstar::test
