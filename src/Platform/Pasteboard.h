#pragma once
// The desktop's clipboard (the general pasteboard).
//
// What the clipboard offers is known at once; its contents arrive later: on X11 and Wayland
// they come from the owning application through the display server, so every read is
// asynchronous and a large copy never blocks the main thread.
//
//   auto& pasteboard = *Platform::current().pasteboard;
//   if (pasteboard.formats().files)
//       pasteboard.readFiles([](std::vector<std::filesystem::path> files) { ... });
//
// Calls and completions happen on the main thread. Each read completes exactly once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillstar {

// The formats the clipboard offers, as far as the application reads them.
struct PasteboardFormats {
    bool files = false;  // a file list ("text/uri-list" and the like)
    bool png = false;    // "image/png"
    bool tiff = false;   // "image/tiff"
    bool operator==(const PasteboardFormats&) const = default;
};

class Pasteboard {
public:
    static constexpr const char* kPngType = "image/png";
    static constexpr const char* kTiffType = "image/tiff";

    virtual ~Pasteboard() = default;
    // What the clipboard offers right now, without reading it.
    virtual PasteboardFormats formats() const = 0;
    // The offered file list, local files only, in clipboard order; empty when the list cannot
    // be read or names no local file.
    virtual void readFiles(std::function<void(std::vector<std::filesystem::path>)> done) = 0;
    // All bytes offered as `mimeType`; none when they cannot be read.
    virtual void readData(const std::string& mimeType, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace quillstar
