// The GTK web view's drop handling: the drop target of its own, the engine's held back for the
// drags the delegate takes, and the reading of a dropped drag into a pasteboard snapshot.
#include "Platform/Gtk/GtkPlatformWebView+Drop.h"

#include <webkit/webkit.h>

#include <memory>
#include <utility>

#include "Platform/Gtk/GtkStreamRead.h"
#include "Support/Guarded.h"
#include "Support/Logger.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace drop {

namespace {
// Image kinds in the order a drop reads them.
constexpr const char* kImageTypes[] = {DropPasteboard::kPngType, DropPasteboard::kTiffType,
                                       DropPasteboard::kJpegType};
}  // namespace

DragInfo dragInfoOf(GdkContentFormats* formats, GdkDragAction actions) {
    DragInfo info;
    auto add = [&](std::string type) {
        for (const auto& t : info.types)
            if (t == type) return;
        info.types.push_back(std::move(type));
    };
    gsize count = 0;
    if (const char* const* mimeTypes = gdk_content_formats_get_mime_types(formats, &count))
        for (gsize i = 0; i < count; ++i) add(mimeTypes[i]);
    if (const GType* gtypes = gdk_content_formats_get_gtypes(formats, &count))
        for (gsize i = 0; i < count; ++i)
            add(gtypes[i] == GDK_TYPE_FILE_LIST ? DropPasteboard::kFileListType : g_type_name(gtypes[i]));
    info.actions.copy = (actions & GDK_ACTION_COPY) != 0;
    info.actions.move = (actions & GDK_ACTION_MOVE) != 0;
    info.actions.link = (actions & GDK_ACTION_LINK) != 0;
    return info;
}

bool offersFileList(GdkContentFormats* formats) {
    return gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST) ||
           gdk_content_formats_contain_mime_type(formats, DropPasteboard::kFileListType);
}

std::optional<std::string> imageTypeToRead(GdkContentFormats* formats) {
    for (const char* type : kImageTypes)
        if (gdk_content_formats_contain_mime_type(formats, type)) return std::string(type);
    return std::nullopt;
}

GdkDragAction actionFor(DragOperation operation) {
    return operation == DragOperation::none ? static_cast<GdkDragAction>(0) : GDK_ACTION_COPY;
}

}  // namespace drop

namespace {

Logger& dropLog() {
    static Logger log("cn.ostrovan.app", "WebKit");
    return log;
}

// One dropped drag being read: the snapshot filled so far, and what to do with it once read.
struct DropRead {
    GdkDrop* drop;
    std::shared_ptr<DropPasteboard> board = std::make_shared<DropPasteboard>();
    std::function<void(std::shared_ptr<DropPasteboard>)> done;

    DropRead(GdkDrop* d, std::function<void(std::shared_ptr<DropPasteboard>)> f)
        : drop(GDK_DROP(g_object_ref(d))), done(std::move(f)) {}
    ~DropRead() { g_object_unref(drop); }
    DropRead(const DropRead&) = delete;
    DropRead& operator=(const DropRead&) = delete;
};

void finishRead(const std::shared_ptr<DropRead>& read) {
    if (auto done = std::exchange(read->done, nullptr)) done(read->board);
}

CancelRead readOffered(GdkDrop* drop, const std::string& mimeType, std::size_t maxBytes, StreamDone done) {
    auto open = [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        const char* types[] = {g_intern_string(mimeType.c_str()), nullptr};
        gdk_drop_read_async(drop, types, G_PRIORITY_DEFAULT, cancellable, callback, data);
        return true;
    };
    FinishOpen finish = [](GObject* source, GAsyncResult* result, GError** error) {
        return gdk_drop_read_finish(GDK_DROP(source), result, nullptr, error);
    };
    return readOfferedStream("WebView.drop-read", maxBytes, open, finish, std::move(done));
}

void readImage(const std::shared_ptr<DropRead>& read) {
    auto type = drop::imageTypeToRead(gdk_drop_get_formats(read->drop));
    if (!type) return finishRead(read);
    readOffered(read->drop, *type, GtkPlatformWebView::kMaxDroppedImageBytes,
                [read, type = *type](Expected<std::string, PasteboardReadError> bytes) {
                    if (bytes) {
                        read->board->imageData[type] = std::move(*bytes);
                    } else if (bytes.error() == PasteboardReadError::TooLarge) {
                        dropLog().error("拖入的图片超过 %{public}s 字节，不读取: %{public}s",
                                        {std::to_string(GtkPlatformWebView::kMaxDroppedImageBytes), type});
                    }
                    finishRead(read);
                });
}

// A drop with local files is read for them alone; one without (nothing offered, nothing
// readable, or only other URIs, as a link dragged from a browser) for its image, if any.
void afterFileList(const std::shared_ptr<DropRead>& read, std::vector<std::filesystem::path> files) {
    for (auto& file : files) read->board->items.emplace_back(std::move(file));
    if (read->board->items.empty()) return readImage(read);
    finishRead(read);
}

void onFileListValue(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<DropRead>> read(static_cast<std::shared_ptr<DropRead>*>(data));
    runGuarded("WebView.drop-file-list", [&] {
        std::vector<std::filesystem::path> files;
        GError* error = nullptr;
        const GValue* value = gdk_drop_read_value_finish(GDK_DROP(source), result, &error);
        if (value && G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
            GSList* list = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
            for (GSList* l = list; l; l = l->next) {
                if (char* path = g_file_get_path(G_FILE(l->data))) {
                    files.emplace_back(path);
                    g_free(path);
                }
            }
            g_slist_free(list);
        }
        g_clear_error(&error);
        afterFileList(*read, std::move(files));
    });
}

void readDrop(const std::shared_ptr<DropRead>& read) {
    GdkContentFormats* formats = gdk_drop_get_formats(read->drop);
    // The URI list as offered, read to a limit; GDK's own file list value (which it makes from
    // that list, or a portal's) only when no list is offered, as it reads without one.
    if (gdk_content_formats_contain_mime_type(formats, DropPasteboard::kFileListType)) {
        readOffered(read->drop, DropPasteboard::kFileListType, Pasteboard::kMaxFileListBytes,
                    [read](Expected<std::string, PasteboardReadError> list) {
                        afterFileList(read, list ? localFiles(*list) : std::vector<std::filesystem::path>{});
                    });
    } else if (gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST)) {
        gdk_drop_read_value_async(read->drop, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr, onFileListValue,
                                  new std::shared_ptr<DropRead>(read));
    } else {
        readImage(read);
    }
}

GtkPlatformWebView* viewOf(void* data) { return static_cast<GtkPlatformWebView*>(data); }

}  // namespace

void GtkPlatformWebView::installDropTarget() {
    // The engine's own drop target: WebKit adds it when it makes the view, before ours.
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(view_));
    for (guint i = 0, n = g_list_model_get_n_items(controllers); i < n && !engineDropTarget_; ++i) {
        GObject* controller = G_OBJECT(g_list_model_get_item(controllers, i));
        if (GTK_IS_DROP_TARGET_ASYNC(controller)) engineDropTarget_ = g_object_ref(controller);
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    // Its "accept" handler decides for every drag; ours decides first and hands it only the
    // drags the delegate leaves to the engine. Refused there, the engine's target ignores the
    // drag's motions, drop and leave, and the page never hears of it.
    if (engineDropTarget_) {
        guint accept = g_signal_lookup("accept", GTK_TYPE_DROP_TARGET_ASYNC);
        engineAcceptHandler_ =
            g_signal_handler_find(engineDropTarget_, G_SIGNAL_MATCH_ID, accept, 0, nullptr, nullptr, nullptr);
        if (engineAcceptHandler_) {
            g_signal_handler_block(engineDropTarget_, engineAcceptHandler_);
            engineAcceptGate_ = g_signal_connect(engineDropTarget_, "accept", G_CALLBACK(onEngineDropAccept), this);
        } else {
            dropLog().error("网页视图的拖放目标没有 accept 处理程序，拖入文件时页面也会收到拖放");
        }
    } else {
        dropLog().error("找不到网页视图的拖放目标，拖入文件时页面也会收到拖放");
    }

    GdkContentFormatsBuilder* builder = gdk_content_formats_builder_new();
    gdk_content_formats_builder_add_gtype(builder, GDK_TYPE_FILE_LIST);
    gdk_content_formats_builder_add_mime_type(builder, DropPasteboard::kFileListType);
    gdk_content_formats_builder_add_mime_type(builder, DropPasteboard::kPngType);
    gdk_content_formats_builder_add_mime_type(builder, DropPasteboard::kTiffType);
    gdk_content_formats_builder_add_mime_type(builder, DropPasteboard::kJpegType);
    GtkDropTargetAsync* target =
        gtk_drop_target_async_new(gdk_content_formats_builder_free_to_formats(builder), GDK_ACTION_COPY);
    dropTarget_ = GTK_EVENT_CONTROLLER(target);
    gtk_event_controller_set_name(dropTarget_, "quillstar-drop-target");
    // Before the engine's handlers in the event's way down: a drop taken here stops there.
    gtk_event_controller_set_propagation_phase(dropTarget_, GTK_PHASE_CAPTURE);
    g_signal_connect(target, "accept", G_CALLBACK(onDropAccept), this);
    g_signal_connect(target, "drag-enter", G_CALLBACK(onDragEnter), this);
    g_signal_connect(target, "drag-motion", G_CALLBACK(onDragMotion), this);
    g_signal_connect(target, "drag-leave", G_CALLBACK(onDragLeave), this);
    g_signal_connect(target, "drop", G_CALLBACK(onDrop), this);
    gtk_widget_add_controller(GTK_WIDGET(view_), dropTarget_);
}

void GtkPlatformWebView::removeDropTarget() {
    if (dropTarget_) {
        g_signal_handlers_disconnect_by_data(dropTarget_, this);
        gtk_widget_remove_controller(GTK_WIDGET(view_), dropTarget_);
        dropTarget_ = nullptr;
    }
    if (engineDropTarget_) {
        if (engineAcceptGate_) g_signal_handler_disconnect(engineDropTarget_, engineAcceptGate_);
        if (engineAcceptHandler_) g_signal_handler_unblock(engineDropTarget_, engineAcceptHandler_);
        g_object_unref(engineDropTarget_);
        engineDropTarget_ = nullptr;
        engineAcceptGate_ = engineAcceptHandler_ = 0;
    }
    drag_.reset();
}

bool GtkPlatformWebView::takesDrag(GdkDrop* drop) const {
    auto delegate = dropDelegate_.lock();
    return delegate &&
           delegate->supportsDrag(drop::dragInfoOf(gdk_drop_get_formats(drop), gdk_drop_get_actions(drop)).types);
}

int GtkPlatformWebView::onEngineDropAccept(void* target, GdkDrop* drop, void* data) {
    GtkPlatformWebView* self = viewOf(data);
    return runGuarded("WebView.engine-drop-accept", FALSE, [&]() -> int {
        if (self->takesDrag(drop)) return FALSE;
        // The engine's own answer, from its handler alone.
        gboolean accepted = FALSE;
        g_signal_handler_block(target, self->engineAcceptGate_);
        g_signal_handler_unblock(target, self->engineAcceptHandler_);
        g_signal_emit_by_name(target, "accept", drop, &accepted);
        g_signal_handler_block(target, self->engineAcceptHandler_);
        g_signal_handler_unblock(target, self->engineAcceptGate_);
        return accepted;
    });
}

int GtkPlatformWebView::onDropAccept(void*, GdkDrop* drop, void* data) {
    GtkPlatformWebView* self = viewOf(data);
    return runGuarded("WebView.drop-accept", FALSE, [&]() -> int {
        QUILLSTAR_ASSERT_MAIN_THREAD();
        DragInfo info = drop::dragInfoOf(gdk_drop_get_formats(drop), gdk_drop_get_actions(drop));
        auto delegate = self->dropDelegate_.lock();
        if (!delegate) return FALSE;
        if (!delegate->supportsDrag(info.types)) {
            // The entry is still the delegate's to hear; the drag is the engine's.
            delegate->dragEntered(info);
            return FALSE;
        }
        self->drag_ = std::make_unique<DragState>(drop, std::move(info));
        return TRUE;
    });
}

int GtkPlatformWebView::onDragEnter(void*, GdkDrop* drop, double, double, void* data) {
    GtkPlatformWebView* self = viewOf(data);
    return runGuarded("WebView.drag-enter", 0, [&]() -> int {
        if (!self->drag_ || self->drag_->drop != drop) return 0;
        auto delegate = self->dropDelegate_.lock();
        if (!delegate) return 0;
        DragInfo info = self->drag_->info;
        return drop::actionFor(delegate->dragEntered(info));
    });
}

int GtkPlatformWebView::onDragMotion(void*, GdkDrop* drop, double, double, void* data) {
    GtkPlatformWebView* self = viewOf(data);
    return runGuarded("WebView.drag-motion", 0, [&]() -> int {
        if (!self->drag_ || self->drag_->drop != drop) return 0;
        auto delegate = self->dropDelegate_.lock();
        if (!delegate) return 0;
        DragInfo info = self->drag_->info;
        return drop::actionFor(delegate->dragUpdated(info));
    });
}

void GtkPlatformWebView::onDragLeave(void*, GdkDrop* drop, void* data) {
    GtkPlatformWebView* self = viewOf(data);
    runGuarded("WebView.drag-leave", [&] {
        // A dropped drag has ended through its drop already (GTK still sends the leave).
        if (!self->drag_ || self->drag_->drop != drop) return;
        std::unique_ptr<DragState> drag = std::move(self->drag_);
        std::weak_ptr<bool> alive = self->alive_;
        if (auto delegate = self->dropDelegate_.lock()) delegate->dragExited(drag->info);
        if (alive.expired()) return;
        if (auto delegate = self->dropDelegate_.lock()) delegate->dragEnded(drag->info);
    });
}

int GtkPlatformWebView::onDrop(void*, GdkDrop* drop, double, double, void* data) {
    GtkPlatformWebView* self = viewOf(data);
    return runGuarded("WebView.drop", FALSE, [&]() -> int {
        if (!self->drag_ || self->drag_->drop != drop) return FALSE;
        // GTK clears the highlight only when a drag leaves; a drop taken here never leaves, so
        // the view would keep it until the next drag.
        gtk_widget_unset_state_flags(GTK_WIDGET(self->view_), GTK_STATE_FLAG_DROP_ACTIVE);
        self->dropTaken(std::move(self->drag_));
        return TRUE;
    });
}

void GtkPlatformWebView::dropTaken(std::unique_ptr<DragState> taken) {
    std::shared_ptr<DragState> drag = std::move(taken);
    std::weak_ptr<bool> alive = alive_;
    // Every call of the delegate may let the view go; the drop is finished all the same.
    auto ended = [this, alive, drag] {
        runGuarded("WebView.drag-ended", [&] {
            if (alive.expired()) return;
            if (auto delegate = dropDelegate_.lock()) delegate->dragEnded(drag->info);
        });
    };
    bool prepared = runGuarded("WebView.prepare-drop", false, [&] {
        auto delegate = dropDelegate_.lock();
        return delegate && delegate->prepareForDrop(drag->info);
    });
    if (!prepared || alive.expired()) {
        gdk_drop_finish(drag->drop, static_cast<GdkDragAction>(0));
        return ended();
    }
    auto read = std::make_shared<DropRead>(drag->drop, [this, alive, drag, ended](std::shared_ptr<DropPasteboard> board) {
        board->types = drag->info.types;
        bool accepted = runGuarded("WebView.perform-drop", false, [&] {
            if (alive.expired()) return false;
            auto delegate = dropDelegate_.lock();
            return delegate && delegate->performDrop(drag->info, std::move(board));
        });
        gdk_drop_finish(drag->drop, accepted ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0));
        ended();
    });
    readDrop(read);
}

}  // namespace quillstar::gtk
