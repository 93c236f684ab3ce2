#pragma once
// Creates the application's top-level windows (GtkMainWindow).

#include "Platform/Window.h"

typedef struct _GtkApplication GtkApplication;

namespace quillstar::gtk {

class GtkWindowSystem final : public WindowSystem {
public:
    explicit GtkWindowSystem(GtkApplication* app);
    ~GtkWindowSystem() override;
    GtkWindowSystem(const GtkWindowSystem&) = delete;
    GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

    std::shared_ptr<Window> createWindow(const WindowSpec& spec) override;

private:
    GtkApplication* app_;
};

}  // namespace quillstar::gtk
