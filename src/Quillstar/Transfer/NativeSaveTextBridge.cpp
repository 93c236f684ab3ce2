#include "Quillstar/Transfer/NativeSaveTextBridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include "Platform/AppLogger.h"
#include "Platform/Platform.h"
#include "Support/AtomicFile.h"
#include "Support/FileName.h"
#include "Support/FileRead.h"
#include "Support/Text.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr std::size_t kMaxIdGraphemes = 100;
constexpr const char* kScriptPrefix = "window.__nativeSaveText__ && window.__nativeSaveText__.";
constexpr const char* kScriptApply = ".apply(window.__nativeSaveText__, ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kForbidden = "/\\:*?\"<>|";

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (auto option : options)
        if (value == option) return true;
    return false;
}

// Names Windows keeps for devices, whatever extension follows.
bool isReservedBase(std::string_view base) {
    if (isOneOf(base, {"con", "prn", "aux", "nul"})) return true;
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
           base[3] <= '9';
}

// Valid UTF-8 without control or format characters and without the characters that some file
// system or shell gives a meaning.
bool hasOnlyAllowedCharacters(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || isControlOrFormat(static_cast<char32_t>(c))) return false;
        if (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

// The first piece of the name split once at "." with empty pieces left out: leading dots do not
// hide a reserved name.
std::string_view baseName(std::string_view name) {
    auto start = name.find_first_not_of('.');
    if (start == std::string_view::npos) return {};
    name.remove_prefix(start);
    return name.substr(0, name.find('.'));
}

std::vector<std::string> panelExtensions(const std::string& extension) {
    if (extension == "csv" || extension == "json") return {extension};
    if (extension == "yaml" || extension == "yml") return {"yaml", "yml"};
    return {"txt"};
}

// The mode a new file of this process gets: 0666 less the umask, read without changing it
// (setting it to read it back would race with other threads creating files). Not std::ifstream:
// its descriptor would not be close-on-exec, and other threads start programs.
mode_t newFileMode() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0644;
    const auto status = readToEnd(fd);
    ::close(fd);
    if (!status) return 0644;
    constexpr std::string_view kField = "\nUmask:";
    const auto at = status->find(kField);
    if (at == std::string::npos) return 0644;
    std::string_view value = std::string_view(*status).substr(at + kField.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    unsigned mask = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mask, 8);
    if (error != std::errc() || end == value.data()) return 0644;
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

NativeSaveTextBridge::NativeSaveTextBridge() : logger_(makeAppLogger("SaveText")) {}

NativeSaveTextBridge::~NativeSaveTextBridge() = default;

bool NativeSaveTextBridge::isValidExportFileName(std::string_view name) {
    if (name.empty() || !isValidUtf8(name) || utf16Length(name) > kMaxNameUtf16Units) return false;
    if (!hasOnlyAllowedCharacters(name)) return false;
    if (name.ends_with('.') || name.ends_with(' ')) return false;
    auto extension = fileNameExtension(name);
    if (!extension || !isOneOf(lowercased(*extension), {"csv", "txt", "yaml", "yml", "json"})) return false;
    return !isReservedBase(lowercased(baseName(name)));
}

void NativeSaveTextBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    // Scheme and port may differ (the page's own origin, a loopback preview); the host may not.
    if (!message.isMainFrame || message.origin.host != "127.0.0.1") return;
    const Json& body = message.body;
    if (!body.is_object()) return;
    auto id = json::readString(body, "id", kMaxIdGraphemes);
    // An id that is not text cannot be answered.
    if (!id || id->empty() || !isValidUtf8(*id)) return;

    if (activeID_) {
        callPage("reject", Json::array({*id, kBusy}));
        return;
    }
    auto name = json::readString(body, "name");
    auto content = json::readString(body, "content");
    if (!name || !isValidExportFileName(*name) || !content || !isValidUtf8(*content)) {
        callPage("reject", Json::array({*id, kInvalidRequest}));
        return;
    }
    // Spreadsheet programs read a CSV as UTF-8 only when it starts with a byte-order mark.
    std::string bytes = std::move(*content);
    if (lowercased(*name).ends_with(".csv") && !bytes.starts_with(kByteOrderMark))
        bytes.insert(0, kByteOrderMark);
    if (bytes.size() > kContentLimit) {
        callPage("reject", Json::array({*id, kTooLarge}));
        return;
    }

    activeID_ = *id;
    logger_.info("打开系统文本保存面板，字节数=%ld", {std::to_string(bytes.size())});
    SavePanelSpec spec;
    spec.nameFieldValue = *name;
    spec.canCreateDirectories = true;
    spec.allowedExtensions = panelExtensions(lowercased(*fileNameExtension(*name)));
    std::weak_ptr<NativeSaveTextBridge> weak = weak_from_this();
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    Platform::current().panels->runSavePanel(spec, [weak, shared](std::optional<std::filesystem::path> chosen) {
        if (auto self = weak.lock()) self->panelDidEnd(std::move(chosen), *shared);
    });
}

void NativeSaveTextBridge::panelDidEnd(std::optional<std::filesystem::path> chosen, const std::string& bytes) {
    if (!activeID_) return;
    const std::string id = *std::exchange(activeID_, std::nullopt);
    if (!chosen) {
        logger_.info("文本保存结束，已取消=%{bool}d", {"true"});
        callPage("resolve", Json::array({id, {{"cancelled", true}}}));
        return;
    }
    const std::string name = chosen->filename().string();
    if (!isValidExportFileName(name)) {
        logger_.error("文本保存失败");
        callPage("reject", Json::array({id, kInvalidChosenName}));
        return;
    }
    if (writeFileAtomically(*chosen, bytes, newFileMode())) {
        logger_.error("文本保存失败");
        callPage("reject", Json::array({id, kWriteFailed}));
        return;
    }
    logger_.info("文本保存结束，已取消=%{bool}d", {"false"});
    callPage("resolve", Json::array({id, {{"cancelled", false}, {"name", name}, {"path", chosen->string()}}}));
}

void NativeSaveTextBridge::callPage(const std::string& method, const Json& arguments) {
    auto view = webView_.lock();
    if (!view) return;
    auto shown = WebURL::parse(view->url());
    if (!shown || shown->host != "127.0.0.1") return;
    // A folder on the chosen path may have a name that is not UTF-8: the page still hears the
    // outcome, with such bytes replaced. JSON is a script expression but for U+2028 and U+2029,
    // which older script parsers take for line ends.
    std::string script = kScriptPrefix + method + kScriptApply +
                         json::escapeLineSeparators(json::compact(arguments)) + ")";
    view->evaluateJavaScript(script, [logger = logger_](ScriptResult result) {
        if (result.errorText) logger.error("文本保存回调未送达页面");
    });
}

}  // namespace quillstar
