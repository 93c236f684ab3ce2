// The bare baseline for bench/startup.sh: a GTK 4 window holding one WebKitWebView that loads
// the URL it is given. It prints "loaded <ms>" (milliseconds since the process started) when the
// page finishes loading and quits, or keeps running with --stay so its memory can be read.
//
//   minimal-webkit [--stay] URL

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit/webkit.h>

static const char* g_url;
static gboolean g_stay;
static int g_status = 1;

// Milliseconds since this process began, from the kernel's start time, so the figure includes
// exec and dynamic linking the way a stopwatch outside the process would see them.
static double millisecondsSinceProcessStart(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double nowMs = now.tv_sec * 1e3 + now.tv_nsec / 1e6;

    FILE* stat = fopen("/proc/self/stat", "r");
    if (!stat) return -1;
    char buffer[1024];
    size_t n = fread(buffer, 1, sizeof buffer - 1, stat);
    fclose(stat);
    buffer[n] = '\0';
    // Field 22 (starttime, in clock ticks since boot) counts from after the command name,
    // which may hold spaces, so start at the last ')'.
    char* p = strrchr(buffer, ')');
    if (!p) return -1;
    unsigned long long start = 0;
    int field = 2;
    for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
        if (++field == 22) {
            start = strtoull(tok, NULL, 10);
            break;
        }
    }
    double startMs = (double)start * 1e3 / (double)sysconf(_SC_CLK_TCK);
    return nowMs - startMs;
}

static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer app) {
    (void)view;
    if (event != WEBKIT_LOAD_FINISHED) return;
    printf("loaded %.1f\n", millisecondsSinceProcessStart());
    fflush(stdout);
    g_status = 0;
    if (!g_stay) g_application_quit(G_APPLICATION(app));
}

static void onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, char* uri, GError* error, gpointer app) {
    (void)view;
    (void)event;
    fprintf(stderr, "failed %s: %s\n", uri, error->message);
    g_application_quit(G_APPLICATION(app));
}

static void onActivate(GtkApplication* app, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "minimal-webkit");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), app);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), app);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_url);
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--stay") == 0)
            g_stay = TRUE;
        else if (!g_url)
            g_url = argv[i];
    }
    if (!g_url) {
        fprintf(stderr, "usage: %s [--stay] URL\n", argv[0]);
        return 2;
    }
    GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), NULL);
    char* appArgv[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, appArgv);
    g_object_unref(app);
    return status != 0 ? status : g_status;
}
