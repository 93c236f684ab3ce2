#pragma once
// An exception must never unwind through C frames (GLib, GTK, WebKit, libc callbacks):
// every trampoline that C code calls runs the C++ side through runGuarded, which catches
// whatever escapes, logs it under "cn.ostrovan.app" with `where`, and returns normally.
//
//   static void onClicked(GtkButton*, gpointer data) {
//       runGuarded("Button.clicked", [&] { static_cast<Button*>(data)->clicked(); });
//   }
//   static gboolean onClose(GtkWindow*, gpointer data) {
//       return runGuarded("Window.close-request", FALSE, [&] { return ...; });
//   }

#include <exception>
#include <type_traits>
#include <utility>

namespace quillstar {

namespace detail {
// Logs the exception being handled (call only from inside a catch block).
void logEscapedException(const char* where) noexcept;
}  // namespace detail

template <typename F>
void runGuarded(const char* where, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
    } catch (...) {
        detail::logEscapedException(where);
    }
}

// As above for a callback that answers C code: `fallback` is returned when `fn` throws.
template <typename R, typename F>
R runGuarded(const char* where, R fallback, F&& fn) noexcept {
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        detail::logEscapedException(where);
        return fallback;
    }
}

}  // namespace quillstar
