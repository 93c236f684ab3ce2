#pragma once
// The process's one download engine. Each download fetches one URL into a hidden temporary
// file beside the place the user chose, renames it over that place when it arrived whole,
// remembers the place under the page's download identifier and tells the page through the
// bridge that started it, else through the bridge whose page last said "ready"; a result with
// neither waits until a page says "ready" again (progress and cancellations are not kept).
//
//   NativeDownloadService::shared().start(request, bridge, saved);
//
// While the machine has no network, a download from another host than this one waits for it,
// within its total time-out. Main thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillstar/Transfer/KnowledgeDownload.h"
#include "Support/Logger.h"
#include "Support/Net/HttpClient.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class MacSavedDownloads;
class NativeDownloadBridge;

// The logger of downloads: the bundle identifier (or "cn.ostrovan.app"), "NativeDownload".
Logger nativeDownloadLogger();

class NativeDownloadService {
public:
    static constexpr double kIdleTimeoutSeconds = 60;
    static constexpr double kTotalTimeoutSeconds = 7 * 24 * 3600;

    // The one instance, on the shared HTTP client; made on first use.
    static NativeDownloadService& shared();
    // Makes `instance` what `shared()` gives until it is reset with null (tests).
    static void setSharedForTesting(NativeDownloadService* instance);

    explicit NativeDownloadService(net::HttpClient& client);
    // Stops what runs, telling no one, and deletes the temporary files.
    ~NativeDownloadService();
    NativeDownloadService(const NativeDownloadService&) = delete;
    NativeDownloadService& operator=(const NativeDownloadService&) = delete;

    struct Request {
        std::string key;
        std::string url;
        std::filesystem::path destination;
        std::optional<std::string> downloadID;
        std::optional<KnowledgeDownload> knowledge;
    };
    // Sends "start" through `bridge`, then runs the download; the place is remembered in `saved`.
    void start(Request request, const std::shared_ptr<NativeDownloadBridge>& bridge, MacSavedDownloads& saved);
    // `bridge` hears every result that waited for a page, in arrival order, and is the bridge of
    // last resort from now on.
    void setActiveBridge(const std::shared_ptr<NativeDownloadBridge>& bridge);
    // Cancels the first running knowledge-base download under `key`, unless it was saved.
    void cancelTask(const std::string& key);
    // Through `bridge`, else the active bridge, else kept for the next "ready".
    void reject(const std::string& key, const std::string& message, const std::weak_ptr<NativeDownloadBridge>& bridge);

    // Tests: the idle time-outs of plain and knowledge-base downloads.
    void setIdleTimeouts(double plainSeconds, double knowledgeSeconds);
    std::size_t runningCount() const { return contexts_.size(); }
    std::size_t queuedResultCount() const { return queuedResults_.size(); }

private:
    struct TemporaryFile;
    struct Context;
    struct QueuedResult {
        bool success = false;
        std::string key;
        std::string value;
        std::string destination;
    };

    void progress(std::uint64_t id, std::int64_t written, std::int64_t expected);
    void finish(std::uint64_t id, Outcome<net::HttpResponse> outcome);
    // The file-received steps: the status, the knowledge-base checks, the rename, the record.
    void receive(Context& context, const net::HttpResponse& response);
    void deliver(QueuedResult result, const std::weak_ptr<NativeDownloadBridge>& bridge);
    std::shared_ptr<NativeDownloadBridge> bridgeFor(const std::weak_ptr<NativeDownloadBridge>& bridge) const;

    net::HttpClient& client_;
    Logger logger_;
    double plainIdleSeconds_ = kIdleTimeoutSeconds;
    double knowledgeIdleSeconds_ = KnowledgeDownload::kTimeoutSeconds;
    std::uint64_t nextID_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Context>> contexts_;
    std::weak_ptr<NativeDownloadBridge> activeBridge_;
    std::vector<QueuedResult> queuedResults_;
    WeakPtrFactory<NativeDownloadService> weakFactory_{this};
};

}  // namespace quillstar
