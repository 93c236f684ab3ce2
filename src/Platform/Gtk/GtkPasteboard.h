#pragma once
// The clipboard of the default display (GdkClipboard). Formats come from the clipboard's
// advertised types, extended by what GDK can convert them to, so "text/uri-list" counts as a
// file list and a local texture as PNG. Reads are asynchronous: the file list through GDK's
// file-list conversion (local files only), bytes through a stream that is read to its end with
// asynchronous splicing.

#include "Platform/Pasteboard.h"

namespace quillstar::gtk {

class GtkPasteboard final : public Pasteboard {
public:
    PasteboardFormats formats() const override;
    void readFiles(std::function<void(std::vector<std::filesystem::path>)> done) override;
    void readData(const std::string& mimeType, std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace quillstar::gtk
