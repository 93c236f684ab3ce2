/*
 * Lets any thread reach a loop that may die meanwhile. A LoopRef and its loop share a Link whose
 * mutex is held for the whole call on the loop; shutDown clears the pointer under the same mutex,
 * so a call either meets a live loop or is refused. ExternalWork uses that path to count work in
 * and out. A global pointer and thread id identify the main loop for main() and the thread checks.
 */
#include "Support/MainLoop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "Support/ThreadCheck.h"

namespace quillstar {

namespace {
std::atomic<MainLoop*> g_main{nullptr};
// The main loop's thread, for checks from any thread (they must not touch the loop itself).
std::atomic<std::thread::id> g_mainThread{};
}  // namespace

namespace detail {

// With no main loop set, the stored id is the default one, which no running thread has, so the
// check passes on every thread.
bool onMainThreadOrNone() noexcept {
    std::thread::id main = g_mainThread.load(std::memory_order_relaxed);
    return main == std::thread::id() || main == std::this_thread::get_id();
}

void failMainThreadCheck(const char* file, int line, const char* function) noexcept {
    std::fprintf(stderr, "%s:%d: %s: called off the main thread\n", file, line, function);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

void TimerHandle::cancel() {
    if (!state_) return;
    QUILLSTAR_ASSERT_MAIN_THREAD();
    state_->cancelled = true;
    // Taken out first: releasing may destroy what holds the hook.
    if (auto release = std::exchange(state_->release, nullptr)) release();
}

bool LoopRef::post(std::function<void()> fn) const {
    // Dropped here when the loop is gone, after the link's lock is let go.
    std::function<void()> dropped = std::move(fn);
    // When refused, the lambda never runs and `dropped` still owns the function; destroying it
    // under the link's non-recursive mutex could deadlock if a captured object's destructor posts.
    return withLoop([&](MainLoop& loop) { loop.post(std::move(dropped)); });
}

bool LoopRef::alive() const {
    if (!link_) return false;
    std::lock_guard lock(link_->mutex);
    return link_->loop != nullptr;
}

ExternalWork::ExternalWork(MainLoop& loop) : ExternalWork(loop.ref()) {}

ExternalWork::ExternalWork(const LoopRef& loop) {
    if (loop.withLoop([](MainLoop& l) { l.beginExternalWork(); })) loop_ = loop;
}

ExternalWork::ExternalWork(ExternalWork&& other) noexcept : loop_(std::exchange(other.loop_, LoopRef())) {}

ExternalWork& ExternalWork::operator=(ExternalWork&& other) noexcept {
    if (this != &other) {
        release();
        loop_ = std::exchange(other.loop_, LoopRef());
    }
    return *this;
}

ExternalWork::~ExternalWork() { release(); }

void ExternalWork::finish(std::function<void()> completion) {
    // Emptied first, so a later finish or the destructor's release finds no loop and the work is
    // counted out only once.
    LoopRef loop = std::exchange(loop_, LoopRef());
    std::function<void()> dropped = std::move(completion);
    loop.withLoop([&](MainLoop& l) { l.postFinishingExternalWork(std::move(dropped)); });
}

void ExternalWork::release() {
    LoopRef loop = std::exchange(loop_, LoopRef());
    loop.withLoop([](MainLoop& l) { l.endExternalWork(); });
}

MainLoop::MainLoop() : mainThread_(std::this_thread::get_id()), link_(std::make_shared<LoopRef::Link>()) {
    link_->loop = this;
}

MainLoop::~MainLoop() {
    shutDown();
    MainLoop* self = this;
    // Clears the globals only while they still name this loop; one registered later by setMain
    // stays in place.
    if (g_main.compare_exchange_strong(self, nullptr)) g_mainThread.store(std::thread::id());
}

void MainLoop::shutDown() {
    {
        std::lock_guard lock(link_->mutex);
        link_->loop = nullptr;
    }
    // One at a time: destroying a frame may finish or destroy others.
    while (!frames_.empty()) {
        void* frame = *frames_.begin();
        // Erased before destroy, so a releaseFrame from within finds nothing to remove; begin() is
        // read afresh because other frames may go meanwhile.
        frames_.erase(frames_.begin());
        std::coroutine_handle<>::from_address(frame).destroy();
    }
}

void MainLoop::adoptFrame(std::coroutine_handle<> frame) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    frames_.insert(frame.address());
}

void MainLoop::releaseFrame(std::coroutine_handle<> frame) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    frames_.erase(frame.address());
}

MainLoop& MainLoop::main() {
    MainLoop* loop = g_main.load();
    if (!loop) throw std::logic_error("no main loop");
    return *loop;
}

bool MainLoop::hasMain() { return g_main.load() != nullptr; }

void MainLoop::setMain(MainLoop* loop) {
    g_main.store(loop);
    g_mainThread.store(loop ? loop->mainThread_ : std::thread::id());
}

}  // namespace quillstar
