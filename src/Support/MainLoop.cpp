#include "Support/MainLoop.h"

#include <atomic>
#include <cassert>
#include <stdexcept>

namespace quillstar {

namespace {
std::atomic<MainLoop*> g_main{nullptr};
}

void TimerHandle::cancel() {
    if (state_) state_->cancelled = true;
}

ExternalWork::ExternalWork(MainLoop& loop) : loop_(&loop) { loop_->beginExternalWork(); }

ExternalWork::ExternalWork(ExternalWork&& other) noexcept : loop_(other.loop_) { other.loop_ = nullptr; }

ExternalWork& ExternalWork::operator=(ExternalWork&& other) noexcept {
    if (this != &other) {
        release();
        loop_ = other.loop_;
        other.loop_ = nullptr;
    }
    return *this;
}

ExternalWork::~ExternalWork() { release(); }

void ExternalWork::finish(std::function<void()> completion) {
    MainLoop* loop = loop_;
    loop_ = nullptr;
    if (loop) loop->postFinishingExternalWork(std::move(completion));
}

void ExternalWork::release() {
    MainLoop* loop = loop_;
    loop_ = nullptr;
    if (loop) loop->endExternalWork();
}

MainLoop::~MainLoop() {
    MainLoop* self = this;
    g_main.compare_exchange_strong(self, nullptr);
}

MainLoop& MainLoop::main() {
    MainLoop* loop = g_main.load();
    if (!loop) throw std::logic_error("no main loop");
    return *loop;
}

bool MainLoop::hasMain() { return g_main.load() != nullptr; }

void MainLoop::setMain(MainLoop* loop) { g_main.store(loop); }

}  // namespace quillstar
