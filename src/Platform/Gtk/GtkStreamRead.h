#pragma once
// Reading what another program offers (the clipboard's owner, a drag's source): the offered
// stream is opened asynchronously and read in chunks on the main loop, never more than the
// read's limit into memory. Each read has a GCancellable that its cancel function cancels; a
// read cancelled at any point reports the cancellation, once.

#include <gio/gio.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"

namespace quillstar::gtk {

using StreamDone = std::function<void(Expected<std::string, PasteboardReadError>)>;
// Starts the asynchronous open of the offered stream with `cancellable`, to call `callback`
// with `data`. False when there is nothing to open: the read then ends as unavailable, on a
// later turn of the main loop.
using OpenStream = std::function<bool(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)>;
// Ends that open: the stream (a reference of the caller's), or null with `error` set.
using FinishOpen = GInputStream* (*)(GObject* source, GAsyncResult* result, GError** error);

// Reads the whole stream that `open` offers, provided it holds at most `maxBytes` (more ends the
// read as TooLarge, the rest never read). `where` names the reader in the log of anything that
// escapes a callback. `done` runs once, on the main thread, never inside this call.
CancelRead readOfferedStream(std::string where, std::size_t maxBytes, const OpenStream& open, FinishOpen finish,
                             StreamDone done);

// The local files of a "text/uri-list", in order; URIs without a local path are left out.
std::vector<std::filesystem::path> localFiles(const std::string& uriList);

}  // namespace quillstar::gtk
