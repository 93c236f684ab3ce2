#pragma once
// The user's settings: a typed key-value store (Boolean, integer, real, text, data, date and
// collections stay distinct), kept across runs.

#include <optional>
#include <string>

#include "Support/PropertyValue.h"

namespace quillstar {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual std::optional<PropertyValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, PropertyValue value) = 0;
    virtual void remove(const std::string& key) = 0;

    // Loose integer read: absent or unreadable gives 0; reals are truncated, Booleans are 0
    // or 1 and texts are read as decimal integers.
    std::int64_t integer(const std::string& key) const;
    // Loose Boolean read: absent gives false; numbers are true when non-zero.
    bool boolean(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
};

}  // namespace quillstar
