#pragma once
// Why a stored record (an outbox record, a trace, a read diagnostic) could not be decoded.
// The key names the member at fault; the description is the text shown for it.

#include <string>
#include <utility>

#include "Support/Error.h"

namespace quillstar {

class ComputerDecodingError final : public Error {
public:
    enum class Kind { KeyNotFound, TypeMismatch, DataCorrupted };

    ComputerDecodingError(Kind kind, std::string key, std::string text)
        : kind_(kind), key_(std::move(key)), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    std::string description() const override { return text_; }

private:
    Kind kind_;
    std::string key_;
    std::string text_;
};

}  // namespace quillstar
