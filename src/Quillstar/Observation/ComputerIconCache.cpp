/*
 * Pairs a list ordered by use with a hash index of iterators into it, and changes both, with the
 * byte total, under one mutex. A lookup moves its node to the front; an insert adds one there,
 * then trims from the back.
 */
#include "Quillstar/Observation/ComputerIconCache.h"

namespace quillstar {

ComputerIconCache::ComputerIconCache(std::size_t countLimit, std::size_t byteLimit)
    : countLimit_(countLimit), byteLimit_(byteLimit) {}

ComputerIconCache& ComputerIconCache::shared() {
    // Never destroyed: a thread may still ask while the process exits.
    static auto* cache = new ComputerIconCache();
    return *cache;
}

std::optional<std::string> ComputerIconCache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
}

void ComputerIconCache::insert(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
        bytes_ -= it->second->second.size();
        entries_.erase(it->second);
        index_.erase(it);
    }
    // Kept, it would push out everything else and then itself.
    if (value.size() > byteLimit_) return;
    // Counted before the move below, which leaves the size of value unspecified.
    bytes_ += value.size();
    entries_.emplace_front(key, std::move(value));
    index_.emplace(key, entries_.begin());
    trimLocked();
}

bool ComputerIconCache::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return index_.count(key) != 0;
}

std::size_t ComputerIconCache::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ComputerIconCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void ComputerIconCache::trimLocked() {
    // With limits of 3 entries and 10 bytes, values of 4, 4 and 5 bytes total 13, so the oldest
    // goes and 9 remain.
    while (!entries_.empty() && (entries_.size() > countLimit_ || bytes_ > byteLimit_)) {
        const Entry& last = entries_.back();
        bytes_ -= last.second.size();
        // The key is still read from the list node here, so the node must go last.
        index_.erase(last.first);
        entries_.pop_back();
    }
}

}  // namespace quillstar
