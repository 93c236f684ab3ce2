#pragma once
// Loud wrong-thread access. Types that belong to the main thread (the cancellation tree,
// callback lists, weak pointers, the loop's timers, a resolver's resume) state it with
//
//   QUILLSTAR_ASSERT_MAIN_THREAD();
//
// which aborts with the file and line when it runs on any thread other than the one of the
// current main loop (MainLoop::setMain). With no main loop there is no main thread to check
// against, and the check passes. Debug builds and every build with tests have the checks;
// plain release builds compile them to nothing.

#if !defined(QUILLSTAR_THREAD_CHECKS) && !defined(NDEBUG)
#define QUILLSTAR_THREAD_CHECKS 1
#endif

namespace quillstar::detail {
// True when no main loop is set or the caller runs on its thread. Any thread.
bool onMainThreadOrNone() noexcept;
[[noreturn]] void failMainThreadCheck(const char* file, int line, const char* function) noexcept;
}  // namespace quillstar::detail

#if defined(QUILLSTAR_THREAD_CHECKS) && QUILLSTAR_THREAD_CHECKS
#define QUILLSTAR_ASSERT_MAIN_THREAD()                                                    \
    do {                                                                                  \
        if (!::quillstar::detail::onMainThreadOrNone())                                   \
            ::quillstar::detail::failMainThreadCheck(__FILE__, __LINE__, __func__);       \
    } while (false)
#else
#define QUILLSTAR_ASSERT_MAIN_THREAD() \
    do {                               \
    } while (false)
#endif
