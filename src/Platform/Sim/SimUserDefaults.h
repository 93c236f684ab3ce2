/*
 * Keeps user defaults in a map in memory, so values last only as long as the object; a missing key
 * reads as nullopt, and removing one does nothing.
 */
#pragma once
#include <map>

#include "Platform/UserDefaults.h"

namespace quillstar {

class SimUserDefaults final : public UserDefaults {
public:
    std::optional<PropertyValue> object(const std::string& key) const override {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& key, PropertyValue value) override { values_[key] = std::move(value); }
    void remove(const std::string& key) override { values_.erase(key); }

private:
    std::map<std::string, PropertyValue> values_;
};

}  // namespace quillstar
