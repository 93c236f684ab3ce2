#pragma once
// The desktop's own handlers.

#include <string>

namespace quillstar {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens `url` in the user's default handler for its scheme (mail, telephone, ...); failures
    // are the desktop's to report.
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace quillstar
