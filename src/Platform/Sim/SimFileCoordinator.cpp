/*
 * Answers each reading request from a scripted result and path, which the setters replace together
 * under the mutex. A request is logged whatever the answer, and the accessor runs inline, before
 * the call returns.
 */
#include "Platform/Sim/SimFileCoordinator.h"

namespace quillstar {

FileCoordinator::Result SimFileCoordinator::coordinateReading(
    const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& accessor) {
    Result answer;
    std::optional<std::filesystem::path> target;
    {
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        // Copied with the path under one lock, so a setter on another thread can't split the pair:
        // only redirect() sets `ran`, always with a path, which is why `target` can be
        // dereferenced below.
        answer = answer_;
        target = redirect_;
    }
    // The accessor stages a file: never under the lock.
    if (answer == Result::ran && accessor) accessor(*target);
    return answer;
}

void SimFileCoordinator::giveNoAccess() {
    std::lock_guard lock(mutex_);
    answer_ = Result::notRun;
    redirect_.reset();
}

void SimFileCoordinator::redirect(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    answer_ = Result::ran;
    redirect_ = std::move(path);
}

void SimFileCoordinator::cancel() {
    std::lock_guard lock(mutex_);
    answer_ = Result::cancelled;
    redirect_.reset();
}

int SimFileCoordinator::callCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requested_.size());
}

std::vector<std::filesystem::path> SimFileCoordinator::requestedPaths() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

}  // namespace quillstar
