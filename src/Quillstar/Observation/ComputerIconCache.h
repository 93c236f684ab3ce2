#pragma once
// Icons of the application catalogue, kept as their finished data URLs so that a repeated
// refresh does not decode and encode every icon again: text by key (the desktop file's path),
// bounded by a number of entries and by the UTF-8 bytes of all values together, the least
// recently used going first.
//
//   ComputerIconCache& cache = ComputerIconCache::shared();  // 512 entries, 4 MiB
//   if (auto url = cache.find(path)) return *url;
//   cache.insert(path, url);
//
// A value larger than the byte limit on its own is not kept (and what it replaces goes). Safe
// to use from any thread.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillstar {

class ComputerIconCache {
public:
    static constexpr std::size_t kCountLimit = 512;
    static constexpr std::size_t kByteLimit = 4'194'304;

    explicit ComputerIconCache(std::size_t countLimit = kCountLimit, std::size_t byteLimit = kByteLimit);
    ComputerIconCache(const ComputerIconCache&) = delete;
    ComputerIconCache& operator=(const ComputerIconCache&) = delete;

    // The process-wide cache, made at its first use.
    static ComputerIconCache& shared();

    // The value, which becomes the most recently used.
    std::optional<std::string> find(const std::string& key);
    // Adds or replaces the value, then drops the least recently used entries until both limits
    // hold.
    void insert(const std::string& key, std::string value);
    bool contains(const std::string& key) const;  // without counting as a use

    std::size_t count() const;
    std::size_t bytes() const;

private:
    using Entry = std::pair<std::string, std::string>;
    void trimLocked();

    const std::size_t countLimit_;
    const std::size_t byteLimit_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace quillstar
