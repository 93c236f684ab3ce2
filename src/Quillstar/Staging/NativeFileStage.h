#pragma once
// The steps of staging a file for the page, in the order a verified copy takes them. The raw
// value is what logs carry; the user's text follows from the step alone.

#include <optional>
#include <string>
#include <string_view>

namespace quillstar {

enum class NativeFileStage {
    sourceOpen,
    sourceStat,
    destinationCreate,
    destinationMode,
    read,
    write,
    verify,
    close,
    cancelled,
    registration,  // raw value "register" (a reserved word in C++)
};

// "source_open", "source_stat", ... "register".
std::string_view rawValue(NativeFileStage stage);
// The stage for one of the ten raw values (exact letter case), none for any other text.
std::optional<NativeFileStage> nativeFileStageFromRawValue(std::string_view raw);
// The one sentence the user sees when staging fails at `stage`.
std::string_view userText(NativeFileStage stage);

}  // namespace quillstar
