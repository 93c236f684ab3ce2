// "nativeSavedDownload": the page asks whether a file it downloaded is still where it was saved,
// or has it shown in the file manager. Registered for any frame, so the sender is checked here.
#include <utility>

#include "Quillstar/Transfer/MacSavedDownloads.h"
#include "Quillstar/Transfer/NativeDownloadBridge.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr const char* kInvalidRequestText = "文件位置请求无效";

}  // namespace

void NativeDownloadBridge::didReceiveScriptMessage(const ScriptMessage& message,
                                                   std::function<void(ScriptResult)> reply) {
    auto refuse = [&] { reply(ScriptResult::failure(kInvalidRequestText)); };
    if (!entryURL_) return refuse();
    // Only the page itself, on the loopback origin it was loaded from, learns where files are.
    if (!message.isMainFrame) return refuse();
    auto entry = WebURL::parse(*entryURL_);
    if (!entry || !entry->scheme || !entry->host || !entry->port) return refuse();
    if (message.origin.scheme != *entry->scheme || message.origin.host != *entry->host ||
        message.origin.port != *entry->port)
        return refuse();

    const Json& body = message.body;
    if (!body.is_object()) return refuse();
    const auto downloadId = json::readString(body, "downloadId");
    const auto action = json::readString(body, "action");
    if (!downloadId || downloadId->empty() || !action || (*action != "exists" && *action != "reveal"))
        return refuse();

    savedDownloads().lookup(*downloadId, *action == "reveal",
                            [reply = std::move(reply)](MacSavedDownloads::LookupResult result) {
                                if (result.revealError) reply(ScriptResult::failure(*result.revealError));
                                else reply(ScriptResult::success(result.exists));
                            });
}

}  // namespace quillstar
