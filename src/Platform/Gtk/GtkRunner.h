#pragma once
// Runs the application on the GTK/WebKitGTK platform:
//
//   int main(int argc, char** argv) {
//       return quillstar::gtk::run(argc, argv, [] { return std::make_shared<MyApp>(); });
//   }
//
// Installs GLib's main context as the main loop and the GTK services as the platform, then on
// the application's first activation creates the application object (kept for the whole run)
// and tells the application delegate that launching finished.

#include <functional>
#include <memory>

namespace quillstar::gtk {

int run(int argc, char** argv, std::function<std::shared_ptr<void>()> makeApp);

}  // namespace quillstar::gtk
