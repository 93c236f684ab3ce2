#pragma once
// A file error as the page and the drag-and-drop bridge know it: either a system call's error
// number, or one of the original platform's file-error codes. Those codes reach the page, so
// they keep their numbers here.

#include <string>

#include "Support/Error.h"

namespace quillstar {

class NativeFileError final : public Error {
public:
    enum class Domain { posix, cocoa };

    static constexpr int kReadUnknown = 256;      // file read: unknown error
    static constexpr int kNoPermission = 257;     // file read: no permission
    static constexpr int kCorruptFile = 259;      // file read: corrupt file
    static constexpr int kInvalidFileName = 514;  // file write: invalid file name
    static constexpr int kFileExists = 516;       // file write: file exists
    static constexpr int kUserCancelled = 3072;

    static NativeFileError posix(int errorNumber) { return NativeFileError(Domain::posix, errorNumber); }
    static NativeFileError cocoa(int code) { return NativeFileError(Domain::cocoa, code); }
    static NativeFileError userCancelled() { return cocoa(kUserCancelled); }

    Domain domain() const { return domain_; }
    int code() const { return code_; }
    bool isUserCancelled() const { return domain_ == Domain::cocoa && code_ == kUserCancelled; }
    std::string description() const override;

    bool operator==(const NativeFileError& other) const { return domain_ == other.domain_ && code_ == other.code_; }

private:
    NativeFileError(Domain domain, int code) : domain_(domain), code_(code) {}

    Domain domain_;
    int code_;
};

}  // namespace quillstar
