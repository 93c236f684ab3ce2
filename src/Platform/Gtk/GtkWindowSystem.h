/*
 * Declares a window factory that owns a reference on its GtkApplication but tracks its windows
 * weakly, so whoever holds the returned pointers decides how long they live.
 */
#pragma once
// Creates the application's top-level windows (GtkMainWindow).

#include <memory>
#include <vector>

#include "Platform/Window.h"

typedef struct _GtkApplication GtkApplication;

namespace quillstar::gtk {

class GtkMainWindow;

class GtkWindowSystem final : public WindowSystem {
public:
    explicit GtkWindowSystem(GtkApplication* app);
    ~GtkWindowSystem() override;
    // A copy would release the single reference on app_ twice.
    GtkWindowSystem(const GtkWindowSystem&) = delete;
    GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

    std::shared_ptr<Window> createWindow(const WindowSpec& spec) override;
    // Null when no open window made here shows the view.
    std::shared_ptr<Window> windowShowing(const PlatformWebView& webView) const override;

private:
    GtkApplication* app_;
    std::vector<std::weak_ptr<GtkMainWindow>> windows_;  // those created here, while they live
};

}  // namespace quillstar::gtk
