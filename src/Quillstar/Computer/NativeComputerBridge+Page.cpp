// The page's commands: who is heard, the dispatch table, and the commands that change the
// session ("enable", "connect") or feed the panel ("panel_update").

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Platform.h"
#include "Quillstar/Computer/NativeComputerBridge.h"
#include "Quillstar/Computer/RelayAgentURL.h"
#include "Support/Paths.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr const char* kUnknownCommand = "未知的电脑控制指令";
constexpr const char* kPanelNotOpen = "电脑控制状态窗尚未开启";
constexpr const char* kPermissionsMissing = "请先完成辅助功能和屏幕录制授权，再重新检查";
constexpr const char* kBadLink = "电脑控制未开启或连接凭证无效，请重新连接盒子";

// When more steps arrive, the last ones in the list are kept.
constexpr std::size_t kPanelStepsKept = 12;

// The keys a panel step keeps, each cut to its limit.
const std::vector<std::pair<const char*, std::size_t>>& stepKeys() {
    static const std::vector<std::pair<const char*, std::size_t>> keys{
        {"label", 80}, {"summary", 500}, {"error", 500}, {"source", 80}};
    return keys;
}

// Treats an empty text as missing, whereas text() below returns it; callers choose between the two
// by whether an empty value means anything.
std::optional<std::string> nonEmptyText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Keys outside stepKeys are dropped. A step with none of them becomes an empty record that still
// takes its place in the list.
ComputerPanelRecord cleanStep(const Json& step) {
    ComputerPanelRecord out;
    for (const auto& [key, limit] : stepKeys())
        if (auto value = nonEmptyText(step, key)) out[key] = prefixGraphemes(*value, limit);
    return out;
}

// Without an id of 1 to 200 characters there is no card at all. The id is refused rather than cut,
// since a shortened one would no longer match the page's. An empty inputText is kept, and its
// limit counts UTF-16 units where the other fields count graphemes.
std::optional<ComputerPanelRecord> cleanApproval(const Json& card) {
    auto id = nonEmptyText(card, "id");
    if (!id || graphemeCount(*id) > 200) return std::nullopt;
    ComputerPanelRecord out{{"id", *id}};
    if (auto name = nonEmptyText(card, "appName")) out["appName"] = prefixGraphemes(*name, 100);
    if (auto summary = nonEmptyText(card, "summary")) out["summary"] = prefixGraphemes(*summary, 500);
    // The full input is shown whole or not at all: a cut text could change what is approved.
    if (auto input = text(card, "inputText"); input && utf16Length(*input) <= 10000) out["inputText"] = *input;
    return out;
}

// Scheme, host and port of the entry URL as written; the port only when the URL spells it out.
struct EntryOrigin {
    std::string scheme;
    std::string host;
    // Left empty when the URL has no port or a bare trailing colon; admits refuses both.
    std::optional<int> port;
};

std::optional<EntryOrigin> entryOrigin(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    EntryOrigin out{std::string(url.substr(0, colon)), {}, std::nullopt};
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User info ends at the last '@', so the host is read from what follows it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    // A bracketed IPv6 host is taken first because its own colons would be mistaken for the port
    // separator: "[::1]:8080" gives host "::1" and port 8080.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
    } else if (auto sep = authority.rfind(':'); sep != std::string_view::npos) {
        out.host = std::string(authority.substr(0, sep));
        port = authority.substr(sep + 1);
    } else {
        out.host = std::string(authority);
    }
    if (!port.empty()) {
        // At most five digits keeps stoi within int, 99999 at the largest; the range test below
        // then refuses anything above 65535.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        int value = std::stoi(std::string(port));
        if (value > 65535) return std::nullopt;
        out.port = value;
    }
    return out;
}

// Makes `folder` and its missing parents, each 0700; the system's error when that fails.
std::optional<std::error_code> makeDataFolder(const std::filesystem::path& folder) {
    // The error code overload keeps a failed lookup from throwing. A folder that already exists is
    // accepted with the mode it has.
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return std::nullopt;
    // Parents are made first. The recursion ends at an existing folder, at a relative path with no
    // parent, or at the root, which is its own parent.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (auto failed = makeDataFolder(folder.parent_path())) return failed;
    // EEXIST is no failure yet, as the folder may have appeared since the check above; the next
    // line tells a folder from a file of that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
    if (!std::filesystem::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory);
    return std::nullopt;
}

// A text of 1 to `limit` user-perceived characters.
bool isBoundedText(const Json& body, const char* key, std::size_t limit) {
    auto value = text(body, key);
    return value && !value->empty() && graphemeCount(*value) <= limit;
}

}  // namespace

// Returns the message for the page, or nothing when the list is acceptable. A missing list and an
// empty one get the same answer. Duplicates count towards the maximum, because the list becomes a
// set only later, in enable.
std::optional<std::string> validateAllowedApps(const std::optional<std::vector<std::string>>& list,
                                               const std::set<std::string>& known) {
    if (!list || list->empty()) return std::string("请至少选择一个允许控制的应用");
    if (list->size() > NativeComputerBridge::kAllowedAppsMax)
        return "当前选择了 " + std::to_string(list->size()) + " 个应用，最多允许 " +
               std::to_string(NativeComputerBridge::kAllowedAppsMax) + " 个";
    for (const auto& id : *list)
        if (!known.contains(id)) return std::string("应用清单已变化，请刷新 App 后重新选择");
    return std::nullopt;
}

// Follows the catalogue's order and leaves out allowed ids the catalogue does not have. A row
// without a text name shows its id instead.
std::vector<Json> allowedAppEntries(const std::vector<Json>& catalogue, const std::set<std::string>& allowed) {
    std::vector<Json> out;
    for (const auto& row : catalogue) {
        if (!row.is_object()) continue;
        auto id = text(row, "appId");
        if (!id || !allowed.contains(*id)) continue;
        out.push_back({{"appId", *id}, {"name", text(row, "name").value_or(*id)}});
    }
    return out;
}

// ---- Admission and dispatch ----

bool NativeComputerBridge::admits(const ScriptMessage& message) const {
    if (!message.isMainFrame) return false;
    auto entry = entryOrigin(origin_);
    // Without an explicit port the entry URL names no one loopback page.
    if (!entry || !entry->port) return false;
    if (message.origin.scheme != entry->scheme || message.origin.host != entry->host ||
        message.origin.port != *entry->port)
        return false;
    // The message already equals the entry here, so testing the entry limits both to http on
    // 127.0.0.1.
    return entry->scheme == "http" && entry->host == "127.0.0.1";
}

void NativeComputerBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    // Messages that are not admitted, or that lack a usable id or operation, are dropped without a
    // reply; from handleCommand on, the page is answered by id.
    if (!admits(message)) return;
    const Json& body = message.body;
    if (!body.is_object()) return;
    auto id = json::readString(body, "id", kCommandIdMax);
    auto operation = text(body, "operation");
    if (!id || !operation) return;
    handleCommand(*id, *operation, body);
}

void NativeComputerBridge::handleCommand(const std::string& id, const std::string& operation, const Json& body) {
    if (operation == "status") {
        resolvePage(id, statusDictionary(false));
    } else if (operation == "list_apps") {
        resolvePage(id, statusDictionary(true));
    } else if (operation == "panel_update") {
        panelUpdate(id, body);
    } else if (operation == "request_permissions") {
        showPermissionWizard();
        resolvePage(id, statusDictionary(false));
    } else if (operation == "open_permission_settings") {
        // "permission" wins over "kind", and accessibility is the default. An empty text counts as
        // given and does not fall through.
        std::string kind = text(body, "permission").value_or(text(body, "kind").value_or("accessibility"));
        if (auto opened = openPermissionSettings(kind); !opened) rejectPage(id, opened.error().description());
        else resolvePage(id, statusDictionary(false));
    } else if (operation == "enable") {
        enable(id, body);
    } else if (operation == "disable") {
        // Switched off before the status is built, so the reply describes the state afterwards.
        disable();
        resolvePage(id, statusDictionary(false));
    } else if (operation == "disconnect") {
        disconnect();
        resolvePage(id, statusDictionary(false));
    } else if (operation == "connect") {
        connect(id, body);
    } else {
        rejectPage(id, kUnknownCommand);
    }
}

// ---- "panel_update" ----

void NativeComputerBridge::panelUpdate(const std::string& id, const Json& body) {
    if (!enabled_ || !panel_) {
        rejectPage(id, kPanelNotOpen);
        return;
    }
    std::vector<ComputerPanelRecord> steps;
    if (const Json* given = json::readArray(body, "steps")) {
        // One entry that is not an object discards the whole list; the panel is then updated with
        // no steps.
        bool allObjects = std::all_of(given->begin(), given->end(), [](const Json& s) { return s.is_object(); });
        if (allObjects) {
            // With 15 steps, skip is 3 and the entries at index 3 to 14 are shown.
            std::size_t skip = given->size() > kPanelStepsKept ? given->size() - kPanelStepsKept : 0;
            for (std::size_t i = skip; i < given->size(); ++i) steps.push_back(cleanStep((*given)[i]));
        }
    }
    std::optional<ComputerPanelRecord> approval;
    if (const Json* card = json::readObject(body, "approval")) approval = cleanApproval(*card);

    if (const Json* finished = json::readObject(body, "finishedTask")) {
        auto task = text(*finished, "taskId");
        auto session = text(*finished, "sessionId");
        // The pointer is reset only if the finished task is the current one, is bound to the same
        // session and is what the preview shows. A late notice for an earlier task therefore
        // leaves the pointer alone.
        if (task && session && currentTask_ == *task) {
            auto bound = taskSessions_.find(*task);
            auto shown = panel_->previewState().context;
            if (bound != taskSessions_.end() && bound->second == *session && shown && shown->taskId == *task &&
                shown->sessionId == *session)
                panel_->resetDesktopPointer();
        }
    }
    bool humanRequired = json::readBool(body, "humanRequired").value_or(false);
    panel_->updateApproval(steps, approval, humanRequired);
    // The panel may have gone while it was updated (its owner switched control off meanwhile).
    if (approval && panel_) {
        // Reached only with a card that passed cleanApproval, so a preview never appears for a
        // refused card.
        if (const Json* preview = json::readObject(body, "approvalPreview")) panel_->showExecutedTarget(*preview);
    }
    resolvePage(id, statusDictionary(false));
}

// ---- "enable" ----

void NativeComputerBridge::enable(const std::string& id, const Json& body) {
    // Permissions and the app list are checked before anything changes, so a refused "enable"
    // leaves a running session as it was.
    if (!permissionSnapshot()) {
        rejectPage(id, kPermissionsMissing);
        return;
    }
    std::set<std::string> known;
    for (const auto& row : automation_->listApplications(false))
        if (auto appId = row.is_object() ? text(row, "appId") : std::nullopt) known.insert(*appId);

    // Stays empty when the list is missing or holds an entry that is not text, which
    // validateAllowedApps answers like an empty choice.
    std::optional<std::vector<std::string>> list;
    if (const Json* given = json::readArray(body, "allowedApps")) {
        std::vector<std::string> ids;
        bool allTexts = true;
        for (const auto& entry : *given) {
            if (!entry.is_string()) {
                allTexts = false;
                break;
            }
            ids.push_back(entry.get<std::string>());
        }
        if (allTexts) list = std::move(ids);
    }
    if (auto failure = validateAllowedApps(list, known)) {
        rejectPage(id, *failure);
        return;
    }

    // A session already running is ended first, so its state is not mixed with the new one's.
    if (enabled_) disable();
    allowedApps_ = std::set<std::string>(list->begin(), list->end());
    // The intake counts this set against kRequestIdsPerPeriod and refuses ids found in it;
    // emptying it gives the new period its full quota.
    requestIds_.clear();
    usedGrants_.clear();
    enabled_ = true;
    // Cleared after the disable above, which may have left a text of its own.
    errorMessage_.reset();

    if (panelFactory_) {
        auto weak = weakFactory_.weak();
        // Both panel callbacks hold the bridge weakly, so a click after the bridge is gone does
        // nothing. The factory may return no panel, hence the test before the label is set.
        panel_ = panelFactory_({
            [weak] {
                if (auto* self = weak.get()) self->disable("您已停止电脑控制");
            },
            [weak](const std::string& approvalId, const std::string& decision) {
                if (auto* self = weak.get()) self->dispatchApprovalEvent(approvalId, decision);
            },
        });
        if (panel_) panel_->setLabel("电脑控制已开启 · 等待任务");
    }

    // The old monitor is let go before the new one is installed, so one click is not handled
    // twice. It stays empty on a platform without a monitor.
    mouseMonitor_.reset();
    if (Platform::current().mouseMonitor) {
        mouseMonitor_ = Platform::current().mouseMonitor->install([weak = weakFactory_.weak()](const GlobalMouseEvent& e) {
            if (auto* self = weak.get()) self->handleMouseDown(e);
        });
    }
    if (Platform::current().sleep) sleepDelay_ = Platform::current().sleep->holdSleepDelay("电脑控制");

    // The state event goes out ahead of the command's own reply.
    dispatchStateEvent();
    resolvePage(id, statusDictionary(false));
}

// ---- "connect" ----

void NativeComputerBridge::connect(const std::string& id, const Json& body) {
    auto url = text(body, "url");
    // The relay rule parses the URL itself, strictly: what it refuses is no URL here either.
    bool valid = enabled_ && permissionSnapshot() && url && isRelayAgentURL(*url) &&
                 isBoundedText(body, "accountId", kLinkIdMax) && isBoundedText(body, "deviceId", kLinkIdMax) &&
                 isBoundedText(body, "connectToken", kConnectTokenMax);
    if (!valid) {
        rejectPage(id, kBadLink);
        return;
    }
    // The dereferences hold because `valid` required each of these texts to be present and within
    // its limit.
    auto accountId = *text(body, "accountId");
    auto deviceId = *text(body, "deviceId");
    auto token = *text(body, "connectToken");

    // The old link ends only once the new details have passed. A failure in the steps below leaves
    // the bridge without a link.
    disconnect();

    // The data folder is private to the user when this makes it.
    if (auto failed = makeDataFolder(paths::dataHome())) {
        rejectPage(id, failed->message());
        return;
    }
    // The outbox is opened for this account and device, before any socket, so recordLog has
    // somewhere to write when the first request arrives.
    auto outbox = ComputerLogOutbox::make(ComputerLogOutbox::defaultDirectory(), accountId, deviceId);
    if (!outbox) {
        rejectPage(id, outbox.error().description());
        return;
    }
    logOutbox_ = std::move(*outbox);
    // A fault left from an earlier link would make isBound fail and flushLogs return at once, so
    // it is cleared along with the new outbox.
    logFault_ = false;
    connectToken_ = token;
    // Stopped before the profile folder changes, so a browser running on the former account's
    // profile does not carry on under the new one.
    browserRuntime_->stop();
    browserRuntime_->setProfileDirectory(BrowserRuntimeProcess::profileDirectoryForAccount(accountId));
    connectionAccountId_ = accountId;
    connectionDeviceId_ = deviceId;
    // Opened last, when outbox, token and ids are in place. The reply that follows does not mean
    // the box has answered: until its hello_ack is handled, the intake drops other messages while
    // connected_ is false.
    openRelaySocket(*url);
    resolvePage(id, statusDictionary(false));
}

}  // namespace quillstar
