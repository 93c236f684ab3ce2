#pragma once
// Files that appear whole or not at all: a temporary file beside the target, renamed over it.
//
//   if (auto ec = writeFileAtomically(path, text)) report(ec);

#include <filesystem>
#include <string_view>
#include <system_error>

#include "Support/Error.h"

namespace quillstar {

// A new empty hidden file beside `target`, created exclusively (never following a link); the
// caller writes it and renames it over `target`, or removes it. A directory at `target` fails
// (`is_a_directory`), as does a folder that cannot be written.
Expected<std::filesystem::path, std::error_code> createTemporaryBeside(const std::filesystem::path& target);

// The same file, left open for writing (close-on-exec): the caller writes through this very
// descriptor, so nothing can be swapped in under the name between creating and writing it.
struct OpenTemporaryFile {
    std::filesystem::path path;
    int fd = -1;
};
Expected<OpenTemporaryFile, std::error_code> openTemporaryBeside(const std::filesystem::path& target);

// Writes `bytes` to a temporary file beside `path` (mode `mode`), syncs it and renames it over
// `path`. On failure the temporary file is gone and `path` is as it was.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode = 0600);

}  // namespace quillstar
