#pragma once
// xclip owning the X clipboard with a file's bytes under one target type, until destroyed.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quillstar::test {

class ClipboardOwner {
public:
    ClipboardOwner(const std::string& target, const std::filesystem::path& file);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace quillstar::test
