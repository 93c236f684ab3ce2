#pragma once
#include "Platform/TypeRegistry.h"

namespace quillstar {

// The shared MIME database as GIO sees it (freedesktop shared-mime-info).
class GioTypeRegistry final : public TypeRegistry {
public:
    std::optional<std::string> preferredMimeType(const std::string& extension) const override;
};

}  // namespace quillstar
