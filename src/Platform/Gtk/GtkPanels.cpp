#include "Platform/Gtk/GtkPanels.h"

#include <gtk/gtk.h>

#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Support/Guarded.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

// The chooser and what to do with its answer; freed with the answer.
template <typename Done>
struct Running {
    GtkFileChooserNative* chooser;
    Done done;
};

template <typename Done>
void run(GtkFileChooserNative* chooser, Done done, void (*answer)(GtkNativeDialog*, int, gpointer)) {
    auto* running = new Running<Done>{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(answer), running);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

using SaveDone = std::function<void(std::optional<std::filesystem::path>)>;
using OpenDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

void saveAnswered(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<Running<SaveDone>> running(static_cast<Running<SaveDone>*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(file)) {
                chosen = std::filesystem::path(path);
                g_free(path);
            }
            g_object_unref(file);
        }
    }
    g_signal_handlers_disconnect_by_data(dialog, data);
    auto done = std::move(running->done);
    g_object_unref(running->chooser);
    if (done) runGuarded("SavePanel.response", [&] { done(std::move(chosen)); });
}

void openAnswered(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<Running<OpenDone>> running(static_cast<Running<OpenDone>*>(data));
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::filesystem::path> paths;
        GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
            auto* file = G_FILE(g_list_model_get_item(files, i));
            if (char* path = g_file_get_path(file)) {
                paths.emplace_back(path);
                g_free(path);
            }
            g_object_unref(file);
        }
        g_object_unref(files);
        // Files without a local path (remote locations) are not choices the caller can use.
        if (!paths.empty()) chosen = std::move(paths);
    }
    g_signal_handlers_disconnect_by_data(dialog, data);
    auto done = std::move(running->done);
    g_object_unref(running->chooser);
    if (done) runGuarded("OpenPanel.response", [&] { done(std::move(chosen)); });
}

}  // namespace

std::shared_ptr<PanelHandle> GtkPanels::runSavePanel(const SavePanelSpec& spec, SaveDone done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("存储", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "存储", "取消");
    if (!spec.nameFieldValue.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), spec.nameFieldValue.c_str());
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), spec.canCreateDirectories);
    run(chooser, std::move(done), saveAnswered);
    return nullptr;  // TODO(panels): handle
}

std::shared_ptr<PanelHandle> GtkPanels::runOpenPanel(const OpenPanelSpec& spec, const PlatformWebView* attachedTo, OpenDone done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GtkWindow* parent = nullptr;
    if (auto* view = dynamic_cast<const GtkPlatformWebView*>(attachedTo)) {
        GtkRoot* root = gtk_widget_get_root(view->widget());
        if (root && GTK_IS_WINDOW(root)) parent = GTK_WINDOW(root);
    }
    if (parent) gtk_window_present(parent);
    bool folders = spec.canChooseDirectories && !spec.canChooseFiles;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "打开", parent, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "打开", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), spec.allowsMultipleSelection);
    run(chooser, std::move(done), openAnswered);
    return nullptr;  // TODO(panels): handle
}

}  // namespace quillstar::gtk
