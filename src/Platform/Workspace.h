#pragma once
// The desktop's own handlers.

#include <filesystem>
#include <functional>
#include <string>

namespace quillstar {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens `url` in the user's default handler for its scheme (mail, telephone, ...); failures
    // are the desktop's to report.
    virtual void openURL(const std::string& url) = 0;
    // Shows `path` selected in the desktop's file manager. `done` is called once, on the main
    // loop, with whether the file manager took the request; never after the workspace is gone.
    virtual void selectFile(const std::filesystem::path& path, std::function<void(bool)> done) = 0;
};

}  // namespace quillstar
