#pragma once
// What the web-process extension and the web view say to each other. Plain constants, so both
// sides (the UI process and the sandboxed web process) compile the same texts.
//
// Start-up (the web context's initialisation data), type "a(sb)": the registered handler names,
// each with whether the page's call returns a promise.
//
// A script message, web process → view, type "(ssbsb)": handler name, body as JSON text, whether
// the sending frame is the main frame, the frame's URL, and whether the page waits for a reply.
// The reply, view → web process, type "(bs)": success with the value as JSON text, or failure
// with the error text that rejects the page's promise.

namespace quillstar::webextension {

inline constexpr const char* kInitializationType = "a(sb)";
inline constexpr const char* kScriptMessageName = "quillstar.script-message";
inline constexpr const char* kScriptMessageType = "(ssbsb)";
inline constexpr const char* kScriptReplyName = "quillstar.script-reply";
inline constexpr const char* kScriptReplyType = "(bs)";

// The environment variable that names the extension's folder (tests, unusual layouts).
inline constexpr const char* kDirectoryVariable = "QUILLSTAR_WEBEXTENSION_DIR";
// The shared library's file name inside that folder.
inline constexpr const char* kLibraryName = "libquillstar-webextension.so";

}  // namespace quillstar::webextension
