#pragma once
// The system's registry of file types: what MIME type a file-name extension stands for.
// Asked from any thread (the loopback server asks from its own queue), so implementations
// must be thread-safe.

#include <optional>
#include <string>

namespace quillstar {

class TypeRegistry {
public:
    virtual ~TypeRegistry() = default;
    // The preferred MIME type of files named "<anything>.<extension>"; nothing when the
    // registry knows no specific type for it (generic binary data counts as nothing).
    virtual std::optional<std::string> preferredMimeType(const std::string& extension) const = 0;
};

}  // namespace quillstar
