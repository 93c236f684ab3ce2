/*
 * Blocks SIGPIPE per thread and drains it on demand; blockBrokenPipe must come first, as
 * sigtimedwait expects the signal blocked.
 */
#include "Support/Net/BrokenPipe.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace quillstar::net {

namespace {
sigset_t brokenPipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}
}  // namespace

void blockBrokenPipe() {
    sigset_t brokenPipe = brokenPipeSet();
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

void discardBrokenPipe() {
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
    sigset_t brokenPipe = brokenPipeSet();
    // A zero timeout makes sigtimedwait poll, so the loop ends instead of sleeping.
    timespec noWait{};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) == SIGPIPE) {
    }
}

}  // namespace quillstar::net
