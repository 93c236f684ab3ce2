#pragma once
// Inside the GTK web view's drop handling: what a drag offers as the drop delegate sees it, and
// how the view answers. Shared by the view's sources and its tests.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "Platform/DropTarget.h"
#include "Platform/Gtk/GtkPlatformWebView.h"

namespace quillstar::gtk {

struct GtkPlatformWebView::DragState {
    GdkDrop* drop;  // a reference of ours
    DragInfo info;

    DragState(GdkDrop* d, DragInfo i) : drop(GDK_DROP(g_object_ref(d))), info(std::move(i)) {}
    ~DragState() { g_object_unref(drop); }
    DragState(const DragState&) = delete;
    DragState& operator=(const DragState&) = delete;
};

namespace drop {

// The offered types, MIME types first, then the GTypes by name (a GdkFileList counts as a file
// list, DropPasteboard::kFileListType), each once; and the source's actions (never "generic").
DragInfo dragInfoOf(GdkContentFormats* formats, GdkDragAction actions);
// Whether the drag's file list is read: a GdkFileList or "text/uri-list" on offer.
bool offersFileList(GdkContentFormats* formats);
// The image kind a drop without local files reads: the first of PNG, TIFF, JPEG on offer.
std::optional<std::string> imageTypeToRead(GdkContentFormats* formats);
// What GTK is told for the delegate's answer.
GdkDragAction actionFor(DragOperation operation);

}  // namespace drop

}  // namespace quillstar::gtk
