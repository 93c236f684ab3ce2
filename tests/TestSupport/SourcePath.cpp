/*
 * Finds files of the source tree at run time, treating an empty environment variable like an unset
 * one.
 */
#include "TestSupport/SourcePath.h"

#include <cstdlib>

namespace quillstar::test {

std::filesystem::path sourcePath(std::string_view relative) {
    const char* root = std::getenv("QUILLSTAR_SOURCE_DIR");
    if (!root || !*root) root = QUILLSTAR_SOURCE_DIR;
    return std::filesystem::path(root) / relative;
}

}  // namespace quillstar::test
