#pragma once
#include <map>
#include <mutex>

#include "Platform/TypeRegistry.h"

namespace quillstar {

// A registry that knows exactly the extensions a test gives it (keys compared as given).
class SimTypeRegistry final : public TypeRegistry {
public:
    std::optional<std::string> preferredMimeType(const std::string& extension) const override {
        std::lock_guard lock(mutex_);
        auto it = types_.find(extension);
        if (it == types_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& extension, std::string mimeType) {
        std::lock_guard lock(mutex_);
        types_[extension] = std::move(mimeType);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> types_;
};

}  // namespace quillstar
