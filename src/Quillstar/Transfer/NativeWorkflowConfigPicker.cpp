#include "Quillstar/Transfer/NativeWorkflowConfigPicker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "Platform/Platform.h"
#include "Support/FileName.h"
#include "Support/FileRead.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr const char* kPickBody = "pick";

Json failed(const char* message) { return Json::object({{"status", "failed"}, {"message", message}}); }

// Closes on every way out; an error while closing changes nothing.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

NativeWorkflowConfigPicker::NativeWorkflowConfigPicker(std::string entryURL) : entryURL_(std::move(entryURL)) {}

NativeWorkflowConfigPicker::~NativeWorkflowConfigPicker() = default;

bool NativeWorkflowConfigPicker::isFromPage(const ScriptMessage& message) const {
    if (!message.isMainFrame) return false;
    auto entry = WebURL::parse(entryURL_);
    if (!entry || !entry->scheme || !entry->host || !entry->port) return false;
    return message.origin.scheme == *entry->scheme && message.origin.host == *entry->host &&
           message.origin.port == *entry->port;
}

void NativeWorkflowConfigPicker::didReceiveScriptMessage(const ScriptMessage& message,
                                                         std::function<void(ScriptResult)> reply) {
    if (!isFromPage(message) || !message.body.is_string() || message.body.get_ref<const std::string&>() != kPickBody) {
        reply(ScriptResult::failure(kInvalidRequest));
        return;
    }
    auto view = webView_.lock();
    if (openPanel_ || !view || !view->hasWindow() || view->windowHasAttachedSheet()) {
        reply(ScriptResult::failure(kCannotShowPanel));
        return;
    }

    OpenPanelSpec spec;
    spec.title = "选择工作流文件";
    spec.prompt = "选择";
    spec.canChooseFiles = true;
    spec.canChooseDirectories = false;
    spec.allowsMultipleSelection = false;
    spec.allowedExtensions = {"yaml", "yml", "json"};
    spec.asSheet = true;
    // The completion keeps the picker alive: the page's call gets its one reply even if the view
    // lets go of the picker meanwhile.
    auto self = shared_from_this();
    auto completed = std::make_shared<bool>(false);
    auto done = [self, completed, reply = std::move(reply)](std::optional<std::vector<std::filesystem::path>> chosen) {
        *completed = true;
        self->openPanel_.reset();
        if (chosen && !chosen->empty())
            reply(ScriptResult::success(readConfigFile(chosen->front())));
        else
            reply(ScriptResult::success(Json::object({{"status", "cancelled"}})));
    };
    auto handle = Platform::current().panels->runOpenPanel(spec, view.get(), std::move(done));
    // A panel that completed at once has no handle worth keeping.
    if (!*completed) openPanel_ = std::move(handle);
}

Json NativeWorkflowConfigPicker::readConfigFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto extension = fileNameExtension(name);
    if (!extension) return failed(kWrongExtension);
    const std::string lower = lowercased(*extension);
    if (lower != "yaml" && lower != "yml" && lower != "json") return failed(kWrongExtension);

    // Links are followed, as the panel resolves them.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failed(kReadFailed);
    if (!S_ISREG(info.st_mode)) return failed(kNotRegularFile);

    // Not blocking: should the name have become a FIFO since, opening it does not wait for a
    // writer, and the check on the open file refuses it.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) return failed(kReadFailed);
    if (::fstat(file.fd, &info) != 0) return failed(kReadFailed);
    if (!S_ISREG(info.st_mode)) return failed(kNotRegularFile);

    // One byte past the limit tells a file that is too large.
    auto bytes = readUpTo(file.fd, kMaxBytes + 1);
    if (!bytes) return failed(kReadFailed);
    if (bytes->size() > kMaxBytes) return failed(kTooLarge);
    if (!isValidUtf8(*bytes)) return failed(kNotUtf8);
    return Json::object({{"status", "selected"}, {"name", name}, {"text", std::move(*bytes)}});
}

}  // namespace quillstar
