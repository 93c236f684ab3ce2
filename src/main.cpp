#include <memory>

#include "Platform/Gtk/GtkRunner.h"

// Stand-in until the application shell lands.
namespace quillstar {
struct OstrovanApp {};
}  // namespace quillstar

int main(int argc, char** argv) {
    return quillstar::gtk::run(argc, argv, [] { return std::make_shared<quillstar::OstrovanApp>(); });
}
