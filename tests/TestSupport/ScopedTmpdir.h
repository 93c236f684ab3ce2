#pragma once
// Points TMPDIR at a folder of its own for its lifetime, so that what a test makes in the private
// temporary base lands in the test's own folder.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quillstar::test {

class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace quillstar::test
