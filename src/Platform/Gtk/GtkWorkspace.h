#pragma once
// The desktop's default handlers through GIO (the URI scheme's default application, e.g. the
// mail client for "mailto:").

#include "Platform/Workspace.h"

namespace quillstar::gtk {

class GtkWorkspace final : public Workspace {
public:
    void openURL(const std::string& url) override;
};

}  // namespace quillstar::gtk
