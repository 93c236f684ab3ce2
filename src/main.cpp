/*
 * Passes the GTK runner a factory that makes the application object.
 */
#include <memory>

#include "Platform/Gtk/GtkRunner.h"
#include "Quillstar/Shell/OstrovanApp.h"

int main(int argc, char** argv) {
    return quillstar::gtk::run(argc, argv, [] { return std::make_shared<quillstar::OstrovanApp>(); });
}
