#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Workspace.h"

namespace quillstar {

// Records the URLs and files handed to the desktop; the file manager answers `selectResult`
// at once.
class SimWorkspace final : public Workspace {
public:
    void openURL(const std::string& url) override { opened_.push_back(url); }
    const std::vector<std::string>& openedURLs() const { return opened_; }

    void selectFile(const std::filesystem::path& path, std::function<void(bool)> done) override {
        selected_.push_back(path);
        if (done) done(selectResult);
    }
    const std::vector<std::filesystem::path>& selectedFiles() const { return selected_; }

    bool selectResult = true;

private:
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> selected_;
};

}  // namespace quillstar
