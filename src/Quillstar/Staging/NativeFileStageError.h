#pragma once
// Why staging a file for the page failed: the step, and the cause underneath it. The user's
// text depends on the step alone; the cause is for logs and for callers that tell causes apart.

#include <string>

#include "Quillstar/Staging/NativeFileError.h"
#include "Quillstar/Staging/NativeFileStage.h"
#include "Support/Error.h"

namespace quillstar {

class NativeFileStageError final : public Error {
public:
    NativeFileStageError(NativeFileStage stage, NativeFileError underlying)
        : stage_(stage), underlying_(std::move(underlying)) {}

    // The error a copy ends with when its drop batch was ended under it.
    static NativeFileStageError cancelled() {
        return NativeFileStageError(NativeFileStage::cancelled, NativeFileError::userCancelled());
    }

    NativeFileStage stage() const { return stage_; }
    const NativeFileError& underlying() const { return underlying_; }
    std::string description() const override;

private:
    NativeFileStage stage_;
    NativeFileError underlying_;
};

}  // namespace quillstar
