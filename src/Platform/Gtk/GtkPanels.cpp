#include "Platform/Gtk/GtkPanels.h"

#include <gtk/gtk.h>

#include <map>
#include <utility>

#include "Platform/Gtk/GtkPlatformWebView.h"
#include "Support/Guarded.h"
#include "Support/ThreadCheck.h"

namespace quillstar::gtk {

namespace {

using SaveChoice = std::optional<std::filesystem::path>;
using OpenChoice = std::optional<std::vector<std::filesystem::path>>;

// Parent windows with sheets open, and how many each has. Every sheet holds a reference on its
// parent, so an address here never names another window.
std::map<GtkWindow*, int>& openSheets() {
    static std::map<GtkWindow*, int> sheets;
    return sheets;
}

// The window a panel shows: GtkFileChooserNative (perhaps a portal's, in another process), or
// GTK's own dialog when the panel has more to show than a native chooser can.
struct Chooser {
    GtkFileChooserNative* native = nullptr;
    GtkWidget* dialog = nullptr;  // a GtkFileChooserDialog

    GtkFileChooser* files() const { return native ? GTK_FILE_CHOOSER(native) : GTK_FILE_CHOOSER(dialog); }
    gpointer object() const { return native ? static_cast<gpointer>(native) : static_cast<gpointer>(dialog); }
};

// A chooser on screen and what to do with its answer. It keeps itself alive until it completes;
// handles only watch it.
template <typename Choice>
class Panel final {
public:
    using Done = std::function<void(Choice)>;
    using Read = Choice (*)(GtkFileChooser*);

    // Takes over `chooser`: the reference a native chooser is made with. A dialog belongs to GTK's
    // list of windows; holding no reference of its own, the panel hears when it is destroyed.
    static std::shared_ptr<Panel> show(Chooser chooser, GtkWindow* sheetOf, Done done, Read read, const char* where) {
        auto panel = std::make_shared<Panel>();
        panel->self_ = panel;
        panel->chooser_ = chooser;
        panel->done_ = std::move(done);
        panel->read_ = read;
        panel->where_ = where;
        if (sheetOf) {
            panel->sheetOf_ = GTK_WINDOW(g_object_ref(sheetOf));
            ++openSheets()[sheetOf];
        }
        // Both kinds answer through a "response" signal of the same shape.
        g_signal_connect(chooser.object(), "response", G_CALLBACK(answered), panel.get());
        if (chooser.dialog) {
            // Destroyed by someone else: an answer of none.
            g_signal_connect(chooser.dialog, "destroy", G_CALLBACK(destroyed), panel.get());
            gtk_window_present(GTK_WINDOW(chooser.dialog));
        } else {
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.native));
        }
        return panel;
    }

    void cancel() { finish(Choice{}, true); }

private:
    static void answered(gpointer, int response, gpointer data) {
        auto* panel = static_cast<Panel*>(data);
        runGuarded(panel->where_, [&] {
            Choice chosen;
            if (response == GTK_RESPONSE_ACCEPT) chosen = panel->read_(panel->chooser_.files());
            panel->finish(std::move(chosen), false);
        });
    }

    static void destroyed(GtkWidget*, gpointer data) {
        auto* panel = static_cast<Panel*>(data);
        runGuarded(panel->where_, [&] { panel->finish(Choice{}, false); });
    }

    void finish(Choice chosen, bool close) {
        if (completed_) return;
        completed_ = true;
        // This panel goes when the caller has heard the answer.
        auto keep = std::move(self_);
        g_signal_handlers_disconnect_by_data(chooser_.object(), this);
        if (chooser_.native) {
            // A native chooser hides itself when answered.
            if (close) {
                gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser_.native));
                gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser_.native));
            }
            g_clear_object(&chooser_.native);
        } else {
            // GTK's dialog stays up after its answer. Harmless when it is already going.
            gtk_window_destroy(GTK_WINDOW(std::exchange(chooser_.dialog, nullptr)));
        }
        // The view no longer has a sheet when the caller hears the answer.
        if (GtkWindow* parent = std::exchange(sheetOf_, nullptr)) {
            auto& sheets = openSheets();
            if (auto it = sheets.find(parent); it != sheets.end() && --it->second <= 0) sheets.erase(it);
            g_object_unref(parent);
        }
        auto done = std::move(done_);
        if (done) runGuarded(where_, [&] { done(std::move(chosen)); });
    }

    std::shared_ptr<Panel> self_;
    Chooser chooser_;
    GtkWindow* sheetOf_ = nullptr;
    Done done_;
    Read read_ = nullptr;
    const char* where_ = "";
    bool completed_ = false;
};

template <typename Choice>
class Handle final : public PanelHandle {
public:
    explicit Handle(std::weak_ptr<Panel<Choice>> panel) : panel_(std::move(panel)) {}
    void cancel() override {
        if (auto panel = panel_.lock()) panel->cancel();
    }

private:
    std::weak_ptr<Panel<Choice>> panel_;
};

template <typename Choice>
std::shared_ptr<PanelHandle> show(Chooser chooser, GtkWindow* sheetOf, std::function<void(Choice)> done,
                                  Choice (*read)(GtkFileChooser*), const char* where) {
    auto panel = Panel<Choice>::show(chooser, sheetOf, std::move(done), read, where);
    return std::make_shared<Handle<Choice>>(panel);
}

// Starts the chooser in `folder`; a folder that is gone leaves GTK's own choice.
void startIn(GtkFileChooser* chooser, const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    gtk_file_chooser_set_current_folder(chooser, file, nullptr);
    g_object_unref(file);
}

SaveChoice readSave(GtkFileChooser* chooser) {
    SaveChoice chosen;
    if (GFile* file = gtk_file_chooser_get_file(chooser)) {
        if (char* path = g_file_get_path(file)) {
            chosen = std::filesystem::path(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    return chosen;
}

OpenChoice readOpen(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GListModel* files = gtk_file_chooser_get_files(chooser);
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
    if (paths.empty()) return std::nullopt;
    return paths;
}

// One filter for all the extensions, in any letter case; none when there are none.
void filterByExtensions(GtkFileChooser* chooser, const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = nullptr;
    std::string name;
    for (std::string extension : extensions) {
        if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
        if (extension.empty()) continue;
        if (!filter) filter = gtk_file_filter_new();
        gtk_file_filter_add_suffix(filter, extension.c_str());
        if (!name.empty()) name += ' ';
        name += "*." + extension;
    }
    if (!filter) return;
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_filter(chooser, filter);
    g_object_unref(filter);
}

}  // namespace

bool GtkPanels::hasOpenSheet(GtkWindow* window) {
    return window && openSheets().count(window) > 0;
}

std::shared_ptr<PanelHandle> GtkPanels::runSavePanel(const SavePanelSpec& spec, std::function<void(SaveChoice)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("存储", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "存储", "取消");
    if (!spec.nameFieldValue.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), spec.nameFieldValue.c_str());
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), spec.canCreateDirectories);
    filterByExtensions(GTK_FILE_CHOOSER(chooser), spec.allowedExtensions);
    // Left alone GTK starts in the process's working folder; the user's downloads folder (else
    // home) is where people expect a save to begin.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const char* start = downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir();
    if (start) startIn(GTK_FILE_CHOOSER(chooser), start);
    return show<SaveChoice>(Chooser{chooser, nullptr}, nullptr, std::move(done), readSave, "SavePanel.response");
}

std::shared_ptr<PanelHandle> GtkPanels::runOpenPanel(const OpenPanelSpec& spec, const PlatformWebView* attachedTo,
                                                     std::function<void(OpenChoice)> done) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    GtkWindow* parent = nullptr;
    if (auto* view = dynamic_cast<const GtkPlatformWebView*>(attachedTo)) {
        GtkRoot* root = gtk_widget_get_root(view->widget());
        if (root && GTK_IS_WINDOW(root)) parent = GTK_WINDOW(root);
    }
    if (parent) gtk_window_present(parent);
    bool folders = spec.canChooseDirectories && !spec.canChooseFiles;
    GtkFileChooserAction action = folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = spec.title.empty() ? "打开" : spec.title.c_str();
    const char* accept = spec.prompt.empty() ? "打开" : spec.prompt.c_str();
    Chooser chooser;
    if (spec.message.empty()) {
        chooser.native = gtk_file_chooser_native_new(title, parent, action, accept, "取消");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.native), parent != nullptr);
    } else {
        // A native chooser has no place for a message: GTK's own dialog, the message above it.
        chooser.dialog = gtk_file_chooser_dialog_new(title, parent, action, "取消", GTK_RESPONSE_CANCEL, accept,
                                                     GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(chooser.dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_modal(GTK_WINDOW(chooser.dialog), parent != nullptr);
        GtkWidget* message = gtk_label_new(spec.message.c_str());
        gtk_label_set_wrap(GTK_LABEL(message), TRUE);
        // Chinese text has no spaces to break at.
        gtk_label_set_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_xalign(GTK_LABEL(message), 0);
        gtk_widget_set_margin_start(message, 12);
        gtk_widget_set_margin_end(message, 12);
        gtk_widget_set_margin_top(message, 12);
        gtk_widget_set_margin_bottom(message, 6);
        gtk_box_prepend(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(chooser.dialog))), message);
    }
    gtk_file_chooser_set_select_multiple(chooser.files(), spec.allowsMultipleSelection);
    filterByExtensions(chooser.files(), spec.allowedExtensions);
    if (spec.directory) startIn(chooser.files(), *spec.directory);
    GtkWindow* sheetOf = spec.asSheet ? parent : nullptr;
    return show<OpenChoice>(chooser, sheetOf, std::move(done), readOpen, "OpenPanel.response");
}

}  // namespace quillstar::gtk
