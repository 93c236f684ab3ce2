#pragma once
// The clipboard of the default display (GdkClipboard). A file list is whatever GDK can read
// as one ("text/uri-list" and the like); images count in the MIME types offered (for our own
// content, the types GDK can serialise it to). Reads are asynchronous: the file list through
// GDK's file-list conversion (local files only), bytes through a stream read to its end with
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
