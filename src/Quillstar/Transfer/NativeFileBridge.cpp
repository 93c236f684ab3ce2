/*
 * Turns a page's script message into a downloaded file that is previewed or shared. A message is
 * parsed and its name cleaned on the main thread, then a coroutine streams the body into a hidden
 * file in the staging root, and a worker moves it into a folder of its own. The result returns to
 * the main loop, where the bridge picks the preview, the share picker or a toast. Bridge and
 * worker share the staging root by reference count, and its mutex and closed flag settle which
 * comes first, a file being staged or the bridge's end.
 */
#include "Quillstar/Transfer/NativeFileBridge.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "Platform/AppLogger.h"
#include "Platform/Platform.h"
#include "Support/Crypto.h"
#include "Support/FileName.h"
#include "Support/FileRead.h"
#include "Support/Net/CurlURL.h"
#include "Support/PageToast.h"
#include "Support/Paths.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace fs = std::filesystem;

// The root is fixed once made; `closed` (under `mutex`) tells a worker still staging a file
// that the bridge has gone and the root with it.
struct NativeFileBridge::StagingRoot {
    fs::path path;
    // Held for the whole of a staging step and for the deletion of the root, so neither can run in
    // the middle of the other.
    std::mutex mutex;
    bool closed = false;
};

namespace {

constexpr const char* kFolderPrefix = "FernhillPreview-";
constexpr const char* kFallbackName = "文件";

// Takes the length explicitly because the TIFF signatures contain a NUL, at which a plain
// conversion from a literal would stop.
std::string_view asView(const char* bytes, std::size_t size) { return {bytes, size}; }

// The URL's last path component, trailing slashes ignored, percent-decoded.
std::string lastPathComponent(const WebURL& url) {
    // Splitting comes before decoding, so an encoded slash does not cut the name: "/a/b%2Fc.pdf/"
    // gives "b/c.pdf", which the caller still has to clean.
    std::string_view path = url.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return percentDecoded(path);
}

// The cleaned name must also fit one directory entry here (bytes, not characters): whole
// characters are dropped from its end until it does.
std::string fittedFileName(std::string name) {
    // With a NAME_MAX of 255, a name of 100 three-byte characters (300 bytes) shrinks to 85. A
    // single character too long for the limit leaves nothing, and the fallback name steps in.
    std::size_t count = graphemeCount(name);
    while (name.size() > NAME_MAX && count > 0) name = prefixGraphemes(name, --count);
    return name.empty() ? std::string(kFallbackName) : name;
}

struct Request {
    NativeFileBridge::Action action;
    std::string url;
    std::string name;
};

// Checks the message from the outside in and gives nothing at the first mismatch, so a caller
// holding a request knows its action, address and sender have passed.
std::optional<Request> parseRequest(const ScriptMessage& message) {
    // Only the loopback page's own main frame; its scheme and port do not matter.
    if (!message.isMainFrame || message.origin.host != "127.0.0.1") return std::nullopt;
    const Json& body = message.body;
    if (!body.is_object()) return std::nullopt;
    auto action = body.find("action");
    if (action == body.end() || !action->is_string()) return std::nullopt;
    Request request;
    const auto& actionText = action->get_ref<const std::string&>();
    if (actionText == "preview") request.action = NativeFileBridge::Action::preview;
    else if (actionText == "share") request.action = NativeFileBridge::Action::share;
    else return std::nullopt;

    auto url = body.find("url");
    if (url == body.end() || !url->is_string()) return std::nullopt;
    request.url = url->get<std::string>();
    auto parsed = WebURL::parse(request.url);
    // Both parsers must accept the address: one is used to judge it here, while the original text
    // is what the HTTP client receives.
    if (!parsed || !net::curlParsesURL(request.url)) return std::nullopt;
    // The scheme as written: "HTTPS" is not taken.
    if (parsed->scheme != "https" && parsed->scheme != "http") return std::nullopt;

    auto name = body.find("name");
    // A missing name or one that is not a string falls back to the address; an empty string counts
    // as given.
    request.name = name != body.end() && name->is_string() ? name->get<std::string>() : lastPathComponent(*parsed);
    return request;
}

// The file the body is written to while it arrives: 0600, in the root, gone with this object
// unless it was moved away first.
class DownloadFile {
public:
    explicit DownloadFile(NativeFileBridge::StagingRoot& root) {
        std::lock_guard lock(root.mutex);
        if (root.closed || root.path.empty()) return;
        fs::path path = root.path / ("." + makeUuid() + ".download");
        // O_EXCL makes the open fail on a name that already exists, even a symbolic link. The
        // umask can narrow the mode given here, hence the separate fchmod.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        ::fchmod(fd, 0600);
        fd_ = fd;
        // Set only once the file is open, so the destructor never unlinks a path this object did
        // not create.
        path_ = std::move(path);
    }
    ~DownloadFile() {
        closeDescriptor();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    void closeDescriptor() {
        // The descriptor is reset to -1 below, so the destructor's later call does not close a
        // number that may since belong to another file.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Moved into its folder: nothing to delete any more.
    void forget() { path_.clear(); }

private:
    int fd_ = -1;
    fs::path path_;
};

// On a worker: a new 0700 folder in the root, the download moved into it under `name`, and,
// for a preview, its kind.
NativeFileBridge::Prepared stageDownload(const std::shared_ptr<NativeFileBridge::StagingRoot>& root,
                                         const fs::path& downloaded, const std::string& name, bool sniff) {
    fs::path file;
    {
        // Covers the closed check, the new folder and the rename together; otherwise the root
        // could be deleted between them.
        std::lock_guard lock(root->mutex);
        if (root->closed) throw CancelledError();
        // A folder for each file lets equal names coexist and lets the bridge delete one file's
        // staging without touching another's.
        fs::path folder = root->path / makeUuid();
        if (::mkdir(folder.c_str(), 0700) != 0) throw FileBridgeError::staging();
        ::chmod(folder.c_str(), 0700);
        file = folder / name;
        if (::rename(downloaded.c_str(), file.c_str()) != 0) {
            ::rmdir(folder.c_str());
            throw FileBridgeError::staging();
        }
    }
    NativeFileBridge::Prepared prepared{file, std::nullopt};
    // Runs after the lock is released, so a bridge being destroyed need not wait for the read. If
    // the file vanishes meanwhile, the kind is simply none.
    if (sniff) prepared.kind = NativeFileBridge::previewKindOf(file);
    return prepared;
}

// The strings and the root are taken by value because the coroutine outlives the call that starts
// it; the client is only referenced and must outlive the task.
Task<NativeFileBridge::Prepared> prepareFile(net::HttpClient& client, std::shared_ptr<NativeFileBridge::StagingRoot> root,
                                             std::string url, std::string name, bool sniff) {
    DownloadFile sink(*root);
    if (!sink.isOpen()) throw FileBridgeError::emptyResponse();

    net::HttpRequest request;
    request.url = std::move(url);
    request.followRedirects = true;
    request.idleTimeoutSeconds = NativeFileBridge::kIdleTimeoutSeconds;
    request.timeoutSeconds = NativeFileBridge::kTimeoutSeconds;
    request.maxResponseBytes = -1;
    request.bodySink = sink.fd();
    auto sending = client.send(std::move(request));
    net::HttpResponse head = co_await std::move(sending);
    // By now an error page's body may be in the file; throwing destroys the sink, which deletes
    // it.
    if (head.status < 200 || head.status > 299) throw FileBridgeError::http(head.status);
    sink.closeDescriptor();

    // Moving and reading up to a megabyte stay off the main thread.
    auto staging = onWorker([root, downloaded = sink.path(), name = std::move(name), sniff] {
        return stageDownload(root, downloaded, name, sniff);
    });
    NativeFileBridge::Prepared prepared = co_await std::move(staging);
    // Comes only after the move succeeded: if staging throws, the sink still owns the download and
    // removes it.
    sink.forget();
    co_return prepared;
}

// When the window ends inside a character, the part of it before that character.
std::string_view withoutSplitCharacter(std::string_view bytes) {
    // Three steps back are enough, as a cut four-byte character leaves at most three bytes. For a
    // window ending in E6 96, the second step finds E6, which needs three bytes but has two, so
    // both are dropped; a complete character has length equal to back and stays.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        // Only a byte that can begin a character is cut; anything else is judged as it is.
        if (c < 0xC2 || c > 0xF4) break;
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (length > back) bytes.remove_suffix(back);
        break;
    }
    return bytes;
}

}  // namespace

std::string FileBridgeError::description() const {
    switch (kind_) {
    case Kind::http:
        return "服务器返回 HTTP " + std::to_string(status_);
    case Kind::emptyResponse:
        return "未获取到有效文件，请重试";
    case Kind::staging:
        break;
    }
    return "无法写入文件。";
}

NativeFileBridge::NativeFileBridge(net::HttpClient& client)
    : client_(client), root_(std::make_shared<StagingRoot>()), logger_(makeAppLogger("NativeFile")) {
    auto base = paths::privateTemporaryBase();
    if (!base) return;
    fs::path root = *base / (std::string(kFolderPrefix) + makeUuid());
    // A failure leaves a bridge whose preparations fail for want of a file.
    if (::mkdir(root.c_str(), 0700) != 0) return;
    ::chmod(root.c_str(), 0700);
    // Stored only after the folder exists. An empty path therefore means there is no root, which
    // the download file and the destructor both check.
    root_->path = std::move(root);
}

NativeFileBridge::~NativeFileBridge() {
    download_.cancel();
    // Waits for a worker that is moving a file; one that arrives later finds the root closed and
    // gives up as cancelled.
    std::lock_guard lock(root_->mutex);
    root_->closed = true;
    if (root_->path.empty()) return;
    std::error_code ignored;
    fs::remove_all(root_->path, ignored);
}

const fs::path& NativeFileBridge::temporaryDirectory() const { return root_->path; }

void NativeFileBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    auto request = parseRequest(message);
    if (!request) {
        showToast(kInvalidRequest);
        return;
    }
    // Tested after parsing, so an invalid request is reported as invalid even while another file
    // is being prepared.
    if (isPreparingFile_) {
        showToast(kBusy);
        return;
    }
    std::string name = fittedFileName(sanitizedFileName(request->name, kFallbackName));
    isPreparingFile_ = true;
    Action action = request->action;
    showToast(action == Action::preview ? kPreparingPreview : kPreparingShare);

    std::weak_ptr<NativeFileBridge> weak = weak_from_this();
    download_ = spawn<Prepared>(prepareFile(client_, root_, std::move(request->url), std::move(name),
                                            action == Action::preview),
                                [weak, action](Outcome<Prepared> outcome) {
                                    if (auto self = weak.lock()) self->finish(action, std::move(outcome));
                                });
}

void NativeFileBridge::finish(Action action, Outcome<Prepared> outcome) {
    // Cleared before any of the returns below, so a failure or an unsupported file does not block
    // the next request.
    isPreparingFile_ = false;
    if (!outcome.ok()) {
        std::string description = outcome.errorDescription();
        logger_.error("准备文件失败: %{public}s", {description});
        showToast(kFetchFailedPrefix + description);
        return;
    }
    const Prepared& prepared = *outcome.value;
    // Recorded before the outcome is known, so the folder of a file that cannot be shown still
    // counts towards the limit and is eventually deleted.
    rememberStagedDirectory(prepared.file.parent_path());
    Platform& platform = Platform::current();
    if (action == Action::preview) {
        // Shown in the process or not at all: never by whatever the desktop would pick for it.
        if (!prepared.kind || !platform.filePreview) {
            showToast(kPreviewUnsupported);
            return;
        }
        platform.filePreview->show(prepared.file, *prepared.kind);
        return;
    }
    auto view = webView_.lock();
    if (!view || !platform.sharePicker) {
        showToast(kShareUnavailable);
        return;
    }
    platform.sharePicker->show(*view, prepared.file);
}

void NativeFileBridge::showToast(const std::string& message) {
    // Text that is not valid UTF-8 is dropped without a toast or a log entry.
    if (!isValidUtf8(message)) return;
    std::weak_ptr<NativeFileBridge> weak = weak_from_this();
    MainLoop::main().post([weak, script = pageToastScript(message)] {
        auto self = weak.lock();
        if (!self) return;
        auto view = self->webView_.lock();
        if (!view) return;
        // The callback carries its own logger because the bridge may be gone when the page
        // answers.
        view->evaluateJavaScript(script, [logger = self->logger_](ScriptResult result) {
            if (result.errorText) logger.error("提示未能送达页面: %{public}s", {*result.errorText});
        });
    });
}

void NativeFileBridge::rememberStagedDirectory(const fs::path& folder) {
    stagedDirectories_.push_back(folder);
    // Folders stand in order of arrival, so the front is the oldest: adding a fourth deletes the
    // first, even if its file is still in use elsewhere.
    while (stagedDirectories_.size() > kStagedFoldersKept) {
        std::error_code ignored;
        fs::remove_all(stagedDirectories_.front(), ignored);
        stagedDirectories_.erase(stagedDirectories_.begin());
    }
}

std::optional<PreviewKind> NativeFileBridge::previewKindOf(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat status{};
    std::optional<std::string> bytes;
    // Checks the open descriptor rather than the path, so the file found to be regular is the same
    // one that is read.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) bytes = readUpTo(fd, kTextSniffBytes);
    ::close(fd);
    if (!bytes) return std::nullopt;

    std::string_view head = *bytes;
    auto startsWith = [&](std::string_view signature) { return head.substr(0, signature.size()) == signature; };
    // Signatures are tested before the NUL check below, which would reject these binary formats.
    // The size test for RIFF also keeps substr(8, 4) from throwing on a short file.
    if (startsWith(asView("\x89PNG\r\n\x1A\n", 8)) || startsWith(asView("\xFF\xD8\xFF", 3)) ||
        startsWith(asView("II*\0", 4)) || startsWith(asView("MM\0*", 4)) || startsWith("GIF87a") ||
        startsWith("GIF89a") || (startsWith("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP"))
        return PreviewKind::image;
    if (startsWith("%PDF-")) return PreviewKind::pdf;
    if (head.find('\0') != std::string_view::npos) return std::nullopt;
    // Only a file beyond the window can have been cut by it; in a file of exactly 1 MiB or less,
    // an incomplete last character is a real defect and the file is not text.
    bool longer = static_cast<std::uintmax_t>(status.st_size) > kTextSniffBytes;
    if (isValidUtf8(longer ? withoutSplitCharacter(head) : head)) return PreviewKind::text;
    return std::nullopt;
}

}  // namespace quillstar
