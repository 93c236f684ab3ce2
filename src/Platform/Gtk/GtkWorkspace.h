#pragma once
// The desktop's default handlers through GIO (the URI scheme's default application, e.g. the
// mail client for "mailto:"), and the file manager through its D-Bus interface
// (org.freedesktop.FileManager1.ShowItems).

#include <memory>

#include "Platform/Workspace.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quillstar::gtk {

class GtkWorkspace final : public Workspace {
public:
    // `bus` is where the file manager is asked (referenced here); none means the session bus.
    explicit GtkWorkspace(GDBusConnection* bus = nullptr);
    ~GtkWorkspace() override;
    GtkWorkspace(const GtkWorkspace&) = delete;
    GtkWorkspace& operator=(const GtkWorkspace&) = delete;

    void openURL(const std::string& url) override;
    void selectFile(const std::filesystem::path& path, std::function<void(bool)> done) override;

private:
    GDBusConnection* bus_ = nullptr;
    // Completions arriving after the workspace went find this gone and call nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillstar::gtk
