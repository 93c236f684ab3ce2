/*
 * Describes a staging failure by its stage alone, ignoring the cause.
 */
#include "Quillstar/Staging/NativeFileStageError.h"

namespace quillstar {

std::string NativeFileStageError::description() const { return std::string(userText(stage_)); }

}  // namespace quillstar
