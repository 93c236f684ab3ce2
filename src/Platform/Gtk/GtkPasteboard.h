#pragma once
// The clipboard of the default display (GdkClipboard). A file list is what the owner offers as
// "text/uri-list"; images count in the MIME types offered (for our own content, the types GDK
// can serialise it to). Reads are asynchronous: the offered stream is read in chunks on the
// main loop, never more than the read's limit into memory, and each read has a GCancellable
// that its cancel function cancels.

#include "Platform/Pasteboard.h"

namespace quillstar::gtk {

class GtkPasteboard final : public Pasteboard {
public:
    PasteboardFormats formats() const override;
    CancelRead readFiles(std::function<void(std::vector<std::filesystem::path>)> done) override;
    CancelRead readData(const std::string& mimeType, std::size_t maxBytes,
                        std::function<void(Expected<std::string, PasteboardReadError>)> done) override;
};

}  // namespace quillstar::gtk
