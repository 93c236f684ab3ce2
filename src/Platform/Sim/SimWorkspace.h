#pragma once
#include <vector>

#include "Platform/Workspace.h"

namespace quillstar {

// Records the URLs handed to the desktop.
class SimWorkspace final : public Workspace {
public:
    void openURL(const std::string& url) override { opened_.push_back(url); }
    const std::vector<std::string>& openedURLs() const { return opened_; }

private:
    std::vector<std::string> opened_;
};

}  // namespace quillstar
