#pragma once
// The desktop's clipboard (the general pasteboard).
//
// What the clipboard offers is known at once; its contents arrive later: on X11 and Wayland
// they come from the owning application through the display server, so every read is
// asynchronous and a large copy never blocks the main thread. The owner is another program:
// a read takes at most a bounded number of bytes into memory and stops as soon as the offer
// turns out larger, and a read can be cancelled while it runs.
//
//   auto& pasteboard = *Platform::current().pasteboard;
//   if (pasteboard.formats().png)
//       CancelRead cancel = pasteboard.readData("image/png", 1 << 20, [](auto bytes) { ... });
//
// Calls and completions happen on the main thread. Each read completes exactly once, never
// inside the call that started it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/Error.h"

namespace quillstar {

// The formats the clipboard offers, as far as the application reads them.
struct PasteboardFormats {
    bool files = false;  // a file list ("text/uri-list")
    bool png = false;    // "image/png"
    bool tiff = false;   // "image/tiff"
    bool operator==(const PasteboardFormats&) const = default;
};

// Why a read of bytes gave none.
enum class PasteboardReadError {
    Unavailable,  // no longer offered, or the owner did not deliver
    TooLarge,     // more bytes offered than the reader takes; the rest was never read
    Cancelled,    // the reader cancelled it
};

// Stops a read under way; its completion then reports the cancellation (still once).
// Harmless after the read has completed.
using CancelRead = std::function<void()>;

class Pasteboard {
public:
    static constexpr const char* kPngType = "image/png";
    static constexpr const char* kTiffType = "image/tiff";
    static constexpr const char* kFileListType = "text/uri-list";
    // A file list is text, a few hundred bytes a file: this allows tens of thousands of files.
    static constexpr std::size_t kMaxFileListBytes = std::size_t{16} << 20;

    virtual ~Pasteboard() = default;
    // What the clipboard offers right now, without reading it.
    virtual PasteboardFormats formats() const = 0;
    // The offered file list, local files only, in clipboard order; empty when the list cannot
    // be read, is longer than kMaxFileListBytes, names no local file or was cancelled.
    virtual CancelRead readFiles(std::function<void(std::vector<std::filesystem::path>)> done) = 0;
    // All bytes offered as `mimeType`, provided there are at most `maxBytes` of them.
    virtual CancelRead readData(const std::string& mimeType, std::size_t maxBytes,
                                std::function<void(Expected<std::string, PasteboardReadError>)> done) = 0;
};

}  // namespace quillstar
