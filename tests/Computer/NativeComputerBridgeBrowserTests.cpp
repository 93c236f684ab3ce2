// Browser tasks: the translation of an approved action into one runtime request, the page
// observation, the action with its checks and records, and the check of the approved browser
// window. The bridge runs on the simulated platform and virtual time, with a scripted desktop
// and the real runtime client talking to tests/Computer/fixtures/browser-runtime.js under Node,
// which answers from a script in its HOME and keeps every request it got.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Computer/Support/ComputerBridgeFixture.h"
#include "Platform/DesktopApplications.h"
#include "TestSupport/RealTimeWait.h"

using namespace quillstar;
using namespace quillstar::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kEdge = "com.microsoft.edgemac";
constexpr std::int32_t kChromePid = 4100;
constexpr std::int32_t kOtherPid = 4200;
constexpr std::uint32_t kChromeWindow = 0x2a00007;
constexpr std::uint32_t kSecondChromeWindow = 0x2a00019;
constexpr std::uint32_t kOtherWindow = 0x3c00003;

// Derived from this source file's path as the compiler saw it, so the source tree must still be at
// that place when the tests run.
const fs::path kRuntimeFixture = fs::path(__FILE__).parent_path() / "fixtures" / "browser-runtime.js";

using Identity = ComputerTakeoverPolicy::WindowIdentity;

// ---- The translation ----

// The stored observation the translation rows act on.
Json page(bool withScreenshot = false) {
    // Each element stands for one case of the element rule: "field" has no enabled key and is
    // usable, "off" is disabled, "odd" carries a text where a Boolean belongs and still counts as
    // usable, and "ax" comes from another source than the browser and cannot be a target. The ids
    // are used by name throughout the table below.
    Json observation{{"appId", kChrome},
                     {"snapshotId", "s1"},
                     {"browser", {{"url", "https://example.com/"}, {"title", "Example"}}},
                     {"elements", Json::array({
                                      {{"id", "field"}, {"source", "browser"}, {"role", "textbox"}},
                                      {{"id", "search"}, {"source", "browser"}, {"role", "searchbox"}, {"enabled", true}},
                                      {{"id", "go"}, {"source", "browser"}, {"role", "button"}},
                                      {{"id", "off"}, {"source", "browser"}, {"role", "button"}, {"enabled", false}},
                                      {{"id", "odd"}, {"source", "browser"}, {"role", "button"}, {"enabled", "no"}},
                                      {{"id", "ax"}, {"source", "accessibility"}, {"role", "button"}},
                                  })}};
    // What matters to the translation is that the key is there: only then may a click at a point
    // carry the preview's bounds.
    if (withScreenshot) observation["screenshot"] = "iVBORw0KGgo=";
    return observation;
}

// An action on page(): its application and snapshot, then `fields`; a null field removes the key.
Json act(Json fields) {
    // Starts from a valid application and snapshot, so a row states only what it changes. Naming
    // either key in the fields overrides it, and null takes it out.
    Json action{{"appId", kChrome}, {"snapshotId", "s1"}};
    for (auto& [key, value] : fields.items()) {
        if (value.is_null()) action.erase(key);
        else action[key] = value;
    }
    return action;
}

// The refusals of the translation, by their ids.
const std::map<std::string, std::pair<std::string, std::string>>& refusals() {
    // Keeps each code next to its exact text, so the table can name a refusal by its id. Several
    // ids share a code and differ only in the message, which is why both are compared. It is
    // static because callers hold references into it.
    static const std::map<std::string, std::pair<std::string, std::string>> table = {
        {"M1", {"STALE_BROWSER_TARGET", "浏览器目标引用或动作授权已失效，未派发操作"}},
        {"M2", {"INVALID_ACTION", "浏览器页面按键不接受坐标；请绑定 DOM 控件或省略目标"}},
        {"M3", {"STALE_BROWSER_TARGET", "浏览器控件编号已过期、不可用或不属于此页面"}},
        {"M4", {"INVALID_ACTION", "等待时间必须为1至5000毫秒"}},
        {"M5", {"INVALID_ACTION", "浏览器地址无效，仅支持不含凭据的 HTTP/HTTPS 地址"}},
        {"M6", {"BROWSER_ACTION_UNSUPPORTED", "浏览器语义模式仅支持不带修饰键的左键单击"}},
        {"M7", {"STALE_BROWSER_TARGET", "浏览器点击缺少控件编号或有效截图坐标"}},
        {"M8", {"STALE_BROWSER_TARGET", "浏览器输入目标无效或不是输入控件"}},
        {"M9", {"BROWSER_ACTION_UNSUPPORTED", "浏览器快捷键缺少按键"}},
        {"M10",
         {"BROWSER_ACTION_UNSUPPORTED",
          "浏览器无目标按键仅支持 space、escape；Enter、全选和方向键须绑定当前 DOM 控件。返回页面可使用 navigate，"
          "不要反复观察重试不支持的按键"}},
        {"M11", {"BROWSER_ACTION_UNSUPPORTED", "该浏览器快捷键未列入允许范围"}},
        {"M12", {"BROWSER_ACTION_UNSUPPORTED", "该动作暂不支持浏览器语义执行，请重新观察后选择兼容操作"}},
    };
    return table;
}

// One row of the table. Rows that leave out the observation act on page() without a screenshot,
// and rows that leave out the preview pass none.
struct TranslationRow {
    std::string name;
    Json action;
    // The runtime request (an object), or the id of the refusal ("M1" ... "M12").
    Json expected;
    // The default is evaluated for each row, so a row gets its own copy of the page.
    Json observation = page();
    std::optional<Json> preview = std::nullopt;
};

// A runtime request for page(): its application, then `fields`.
Json request(Json fields) {
    // The expected request always names the page's application. The fields are merged over it, in
    // whatever order the row lists them.
    Json out{{"appId", kChrome}};
    out.update(fields);
    return out;
}

// Sets a key even to null. act() cannot express that, since it treats null as removal, and the
// rule for page keys looks at whether a coordinate key is present at all, not at its value.
Json with(Json object, const std::string& key, Json value) {
    object[key] = std::move(value);
    return object;
}

// A rectangle given as an object. When a preview holds a text in its place, the bounds are left
// out of the request and the click is still translated.
const Json kBounds = {{"x", 4}, {"y", 8}, {"width", 120}, {"height", 30}};

// The rows follow the order in which the rules apply. Application, snapshot and a well-formed
// element list are checked first for every type; then comes the element rule, which "wait" and
// "navigate" skip; then the rules of the type itself. Rows that break two rules at once, such as
// an unknown element with the right button, pin which refusal wins.
std::vector<TranslationRow> translationRows() {
    // Without an application in the observation, an action that also lacks one is accepted and
    // gives an empty appId. Missing on one side only is a mismatch and is refused.
    Json noApp = page();
    noApp.erase("appId");
    Json numberApp = page();
    numberApp["appId"] = 7;
    // One element that is not an object makes the whole observation unusable, even for a wait,
    // which needs no element.
    Json looseElements = page();
    looseElements["elements"].push_back(3);
    Json noElements = page();
    noElements.erase("elements");
    const std::string longUrl = "https://example.com/" + std::string(4096 - 20, 'a');

    // Optional fields of the wrong kind mostly count as absent: a duration of "300" gives the
    // default 500, a button of 2 is ignored, and an element id of 7 lets the click fall back to
    // its point. Numbers are cut before the range check, so 0.5 ms becomes 0 and is refused while
    // 1.9 ms becomes 1. A key without an element goes to the page, where only space and escape are
    // allowed; with an element, only listed combinations pass.
    return {
        // Application and snapshot come first, for every type.
        {"app of another browser", act({{"type", "wait"}, {"appId", kEdge}}), "M1"},
        {"app missing from the action", act({{"type", "wait"}, {"appId", nullptr}}), "M1"},
        {"app missing from both", act({{"type", "wait"}, {"appId", nullptr}}),
         Json{{"appId", ""}, {"op", "wait"}, {"durationMs", 500}}, noApp},
        {"app of no text counts as missing", act({{"type", "wait"}, {"appId", nullptr}}),
         Json{{"appId", ""}, {"op", "wait"}, {"durationMs", 500}}, numberApp},
        {"other snapshot", act({{"type", "wait"}, {"snapshotId", "s0"}}), "M1"},
        {"no snapshot", act({{"type", "wait"}, {"snapshotId", nullptr}}), "M1"},
        {"snapshot of no text", act({{"type", "wait"}, {"snapshotId", 1}}), "M1"},
        {"elements with a non-object", act({{"type", "wait"}}), "M1", looseElements},
        {"no elements", act({{"type", "wait"}}), "M1", noElements},
        {"unknown element before the click rules", act({{"type", "click"}, {"elementId", "gone"}, {"button", "right"}}),
         "M3"},

        // wait: no element rule; 1 to 5000 ms, 500 by default.
        {"wait by default", act({{"type", "wait"}}), request({{"op", "wait"}, {"durationMs", 500}})},
        {"wait naming a gone element", act({{"type", "wait"}, {"elementId", "gone"}}),
         request({{"op", "wait"}, {"durationMs", 500}})},
        {"wait 0", act({{"type", "wait"}, {"durationMs", 0}}), "M4"},
        {"wait 5001", act({{"type", "wait"}, {"durationMs", 5001}}), "M4"},
        {"wait -3", act({{"type", "wait"}, {"durationMs", -3}}), "M4"},
        {"wait 0.5 is 0", act({{"type", "wait"}, {"durationMs", 0.5}}), "M4"},
        {"wait 5000", act({{"type", "wait"}, {"durationMs", 5000}}), request({{"op", "wait"}, {"durationMs", 5000}})},
        {"wait 1.9 is 1", act({{"type", "wait"}, {"durationMs", 1.9}}), request({{"op", "wait"}, {"durationMs", 1}})},
        {"wait as text", act({{"type", "wait"}, {"durationMs", "300"}}), request({{"op", "wait"}, {"durationMs", 500}})},

        // navigate: http or https with a host, no credentials, at most 4096 characters.
        {"navigate", act({{"type", "navigate"}, {"url", "https://example.com/a?b=1"}}),
         request({{"op", "open"}, {"url", "https://example.com/a?b=1"}})},
        {"navigate HTTPS in capitals", act({{"type", "navigate"}, {"url", "HTTPS://Example.com/"}}),
         request({{"op", "open"}, {"url", "HTTPS://Example.com/"}})},
        {"navigate 4096 characters", act({{"type", "navigate"}, {"url", longUrl}}),
         request({{"op", "open"}, {"url", longUrl}})},
        {"navigate 4097 characters", act({{"type", "navigate"}, {"url", longUrl + "a"}}), "M5"},
        {"navigate with a user", act({{"type", "navigate"}, {"url", "http://user@example.com/"}}), "M5"},
        {"navigate with user and password", act({{"type", "navigate"}, {"url", "http://user:pw@example.com/"}}), "M5"},
        {"navigate with a password only", act({{"type", "navigate"}, {"url", "http://:pw@example.com/"}}), "M5"},
        {"navigate with an empty user", act({{"type", "navigate"}, {"url", "http://@example.com/"}}), "M5"},
        {"navigate ftp", act({{"type", "navigate"}, {"url", "ftp://example.com/"}}), "M5"},
        {"navigate javascript", act({{"type", "navigate"}, {"url", "javascript:alert(1)"}}), "M5"},
        {"navigate without host", act({{"type", "navigate"}, {"url", "http:///index.html"}}), "M5"},
        {"navigate without scheme", act({{"type", "navigate"}, {"url", "example.com"}}), "M5"},
        {"navigate bad port", act({{"type", "navigate"}, {"url", "http://example.com:99999/"}}), "M5"},
        {"navigate without url", act({{"type", "navigate"}}), "M5"},

        // click: a left single click without modifiers, on an element or at a point.
        {"click", act({{"type", "click"}, {"elementId", "go"}}),
         request({{"op", "click"}, {"snapshotId", "s1"}, {"targetId", "go"}})},
        {"click right button", act({{"type", "click"}, {"elementId", "go"}, {"button", "right"}}), "M6"},
        {"click twice", act({{"type", "click"}, {"elementId", "go"}, {"clickCount", 2}}), "M6"},
        {"click once", act({{"type", "click"}, {"elementId", "go"}, {"clickCount", 1}}),
         request({{"op", "click"}, {"snapshotId", "s1"}, {"targetId", "go"}})},
        {"click with a modifier", act({{"type", "click"}, {"elementId", "go"}, {"modifiers", {"cmd"}}}), "M6"},
        {"click with no modifiers", act({{"type", "click"}, {"elementId", "go"}, {"modifiers", Json::array()}}),
         request({{"op", "click"}, {"snapshotId", "s1"}, {"targetId", "go"}})},
        {"click button of no text is left", act({{"type", "click"}, {"elementId", "go"}, {"button", 2}}),
         request({{"op", "click"}, {"snapshotId", "s1"}, {"targetId", "go"}})},
        {"click disabled element", act({{"type", "click"}, {"elementId", "off"}}), "M3"},
        {"click element enabled of no Boolean", act({{"type", "click"}, {"elementId", "odd"}}),
         request({{"op", "click"}, {"snapshotId", "s1"}, {"targetId", "odd"}})},
        {"click element not from the browser", act({{"type", "click"}, {"elementId", "ax"}}), "M3"},
        {"click at a point", act({{"type", "click"}, {"x", 10}, {"y", 20}}),
         request({{"op", "click_at"}, {"snapshotId", "s1"}, {"x", 10}, {"y", 20}})},
        {"click at a point, bounds but no screenshot", act({{"type", "click"}, {"x", 10}, {"y", 20}}),
         request({{"op", "click_at"}, {"snapshotId", "s1"}, {"x", 10}, {"y", 20}}), page(false),
         Json{{"bounds", kBounds}}},
        {"click at a point, bounds and screenshot", act({{"type", "click"}, {"x", 10.5}, {"y", 20}}),
         request({{"op", "click_at"}, {"snapshotId", "s1"}, {"x", 10.5}, {"y", 20}, {"visualBounds", kBounds}}),
         page(true), Json{{"bounds", kBounds}}},
        {"click at a point, screenshot but no bounds", act({{"type", "click"}, {"x", 10}, {"y", 20}}),
         request({{"op", "click_at"}, {"snapshotId", "s1"}, {"x", 10}, {"y", 20}}), page(true),
         Json{{"bounds", "4,8,120,30"}}},
        {"click element id of no text", act({{"type", "click"}, {"elementId", 7}, {"x", 10}, {"y", 20}}),
         request({{"op", "click_at"}, {"snapshotId", "s1"}, {"x", 10}, {"y", 20}})},
        {"click at a point with the right button", act({{"type", "click"}, {"x", 10}, {"y", 20}, {"button", "right"}}),
         "M6"},
        {"click without element or point", act({{"type", "click"}}), "M7"},
        {"click at a point of text", act({{"type", "click"}, {"x", "10"}, {"y", 20}}), "M7"},

        // type: an input control, at most 4000 characters, and its edit mode.
        {"type", act({{"type", "type"}, {"elementId", "field"}, {"text", "你好"}}),
         request({{"op", "fill"}, {"snapshotId", "s1"}, {"targetId", "field"}, {"text", "你好"}, {"editMode", "replace"}})},
        {"type unicode inserts", act({{"type", "type"}, {"elementId", "search"}, {"text", "x"}, {"inputMode", "unicode"}}),
         request({{"op", "fill"}, {"snapshotId", "s1"}, {"targetId", "search"}, {"text", "x"}, {"editMode", "insert"}})},
        {"type edit mode passed on",
         act({{"type", "type"}, {"elementId", "field"}, {"text", "x"}, {"inputMode", "unicode"}, {"editMode", "append"}}),
         request({{"op", "fill"}, {"snapshotId", "s1"}, {"targetId", "field"}, {"text", "x"}, {"editMode", "append"}})},
        {"type 4000 characters", act({{"type", "type"}, {"elementId", "field"}, {"text", std::string(4000, 'a')}}),
         request({{"op", "fill"},
                  {"snapshotId", "s1"},
                  {"targetId", "field"},
                  {"text", std::string(4000, 'a')},
                  {"editMode", "replace"}})},
        {"type 4001 characters", act({{"type", "type"}, {"elementId", "field"}, {"text", std::string(4001, 'a')}}), "M8"},
        {"type without element", act({{"type", "type"}, {"text", "x"}}), "M3"},
        {"type without text", act({{"type", "type"}, {"elementId", "field"}}), "M8"},
        {"type into a button", act({{"type", "type"}, {"elementId", "go"}, {"text", "x"}}), "M8"},

        // key: combinations of normalised names; page keys without a target.
        {"key escape on the page", act({{"type", "key"}, {"keys", {"escape"}}}),
         request({{"op", "press_page"}, {"key", "Escape"}, {"snapshotId", "s1"}})},
        {"key Esc in capitals", act({{"type", "key"}, {"keys", {"Esc"}}}),
         request({{"op", "press_page"}, {"key", "Escape"}, {"snapshotId", "s1"}})},
        {"key space on the page", act({{"type", "key"}, {"keys", {"space"}}}),
         request({{"op", "press_page"}, {"key", "Space"}, {"snapshotId", "s1"}})},
        {"key enter on the page", act({{"type", "key"}, {"keys", {"enter"}}}), "M10"},
        {"key of only a plus on the page", act({{"type", "key"}, {"keys", {"+"}}}), "M10"},
        {"key on the page with x", act({{"type", "key"}, {"keys", {"escape"}}, {"x", 5}}), "M2"},
        {"key on the page with a null y", with(act({{"type", "key"}, {"keys", {"escape"}}}), "y", nullptr), "M2"},
        {"key cmd and a", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"cmd", "a"}}}),
         request({{"op", "press"}, {"targetId", "field"}, {"key", "Meta+A"}, {"snapshotId", "s1"}})},
        {"key cmd+a", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"cmd+a"}}}),
         request({{"op", "press"}, {"targetId", "field"}, {"key", "Meta+A"}, {"snapshotId", "s1"}})},
        {"key CTRL+A", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"CTRL+A"}}}),
         request({{"op", "press"}, {"targetId", "field"}, {"key", "Control+A"}, {"snapshotId", "s1"}})},
        {"key return", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"return"}}}),
         request({{"op", "press"}, {"targetId", "field"}, {"key", "Enter"}, {"snapshotId", "s1"}})},
        {"key shift and a", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"shift", "a"}}}), "M11"},
        {"key shift+tab", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"shift+tab"}}}), "M11"},
        {"key a alone", act({{"type", "key"}, {"elementId", "field"}, {"keys", {"a"}}}), "M11"},
        {"key on a gone element", act({{"type", "key"}, {"elementId", "gone"}, {"keys", {"escape"}}}), "M3"},
        {"key without keys", act({{"type", "key"}, {"elementId", "field"}}), "M9"},
        {"key with no keys", act({{"type", "key"}, {"keys", Json::array()}}), "M9"},
        {"key with a number among the keys", act({{"type", "key"}, {"keys", {"a", 1}}}), "M9"},
        {"key as one text", act({{"type", "key"}, {"keys", "escape"}}), "M9"},

        // Any other type: the element rule first.
        {"scroll on an element", act({{"type", "scroll"}, {"elementId", "go"}}), "M12"},
        {"scroll without element", act({{"type", "scroll"}}), "M3"},
        {"no type on an element", act({{"elementId", "go"}}), "M12"},
    };
}

TEST(BrowserActionTranslation, EveryRuleInOrder) {
    // The rows are independent and each is traced by its name, so one broken rule does not hide
    // the others.
    for (const auto& row : translationRows()) {
        SCOPED_TRACE(row.name);
        try {
            // The translation answers in two ways, by returning a request or by throwing a
            // refusal. Both paths below therefore have to check that the row expected that kind of
            // answer.
            Json out = NativeComputerBridge::browserAction(row.action, row.observation, row.preview);
            // A request returned for a row that names a refusal is a failure. Without this branch
            // such a row would pass unnoticed.
            if (row.expected.is_object()) EXPECT_EQ(out, row.expected);
            else ADD_FAILURE() << "translated into " << out << ", expected " << row.expected;
        } catch (const ComputerControlError& e) {
            if (!row.expected.is_string()) {
                ADD_FAILURE() << "refused with " << e.code() << " " << e.description();
                // Moves on to the next row, because reading the expected request as a refusal id
                // would itself throw.
                continue;
            }
            const std::string id = row.expected.get<std::string>();
            const auto& [code, message] = refusals().at(id);
            EXPECT_EQ(e.code(), code) << id;
            EXPECT_EQ(e.errorDescription(), message) << id;
            // A refused translation concerns the action alone, so the error carries neither a
            // diagnostic nor a role.
            EXPECT_FALSE(e.diagnostic().has_value());
            EXPECT_FALSE(e.role().has_value());
        }
    }
}

// The lookup itself knows lower case names only: "enter" is found while "Enter" gives "?".
// Capitals in an action still work, as the table's "Esc" and "CTRL+A" rows show, because the
// translation lowers them before it looks them up. Names outside the list, such as "shift" or "b",
// give the marker "?".
TEST(BrowserActionTranslation, KeyNames) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"return", "Enter"},  {"enter", "Enter"},          {"esc", "Escape"},      {"escape", "Escape"},
        {"space", "Space"},   {"command", "Meta"},         {"cmd", "Meta"},        {"meta", "Meta"},
        {"ctrl", "Control"},  {"control", "Control"},      {"a", "A"},             {"tab", "Tab"},
        {"backspace", "Backspace"}, {"delete", "Delete"},  {"up", "ArrowUp"},      {"down", "ArrowDown"},
        {"left", "ArrowLeft"}, {"right", "ArrowRight"},    {"shift", "?"},         {"option", "?"},
        {"b", "?"},           {"", "?"},                   {"Enter", "?"},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(NativeComputerBridge::normalizedKeyName(in), out) << in;
}

// ---- The bridge with a desktop and a runtime ----

DesktopWindowRow windowRow(std::uint32_t id, std::int32_t pid, int layer = 0, double alpha = 1) {
    DesktopWindowRow row;
    row.windowId = id;
    row.pid = pid;
    row.layer = layer;
    row.alpha = alpha;
    row.bounds = DesktopRect{100, 100, 800, 600};
    row.onScreen = true;
    return row;
}

// Holds what became of a spawned task, so a test can let the loop run and look at the result
// afterwards. It lives behind a shared pointer, because the completion callback writes into it.
template <typename T>
struct TaskRun {
    // Empty while the task runs. done() is true for success and failure alike, ok() only for
    // success.
    std::optional<Outcome<T>> outcome;
    TaskHandle handle;
    bool done() const { return outcome.has_value(); }
    bool ok() const { return outcome && outcome->ok(); }
    // Gives the failure if it is of the type asked for. A task that is still running, succeeded or
    // failed with some other type gives nothing, so tests print describe() next to the check to
    // tell these apart.
    template <typename E>
    std::optional<E> error() const {
        if (!outcome || !outcome->error) return std::nullopt;
        try {
            // Rethrowing is the way to learn the type of a stored exception. Handlers for other
            // types swallow it, and the function then falls through to the empty result.
            std::rethrow_exception(outcome->error);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
    std::string describe() const { return outcome ? outcome->errorDescription() : "<running>"; }
};

// Sets up a bridge that could run a browser action at once: Chrome is allowed, running and in
// front, its window is approved, and an observation is stored. Each test then takes away or
// changes the one condition it is about.
class BrowserTaskTest : public ComputerBridgeFixture {
protected:
    void SetUp() override {
        // Node is a real process while the loop keeps virtual time, so the loop needs a bound on
        // the real time it may spend waiting for an answer.
        loop.realTimeLimit = std::chrono::seconds(15);
        // HOME belongs to the whole process, so the old value is kept for TearDown. It must point
        // to the temporary directory before the runtime starts, since the fixture script finds its
        // answers and writes its requests there.
        if (const char* old = std::getenv("HOME")) savedHome_ = old;
        ::setenv("HOME", runtimeHome.path().c_str(), 1);
        // The runtime the bundle carries: Node running the fixture script.
        const fs::path executable = bundleDir.path() / "BrowserRuntime" / "x86_64" / "node";
        // The bridge looks for the runtime inside the bundle directory, so the executable and the
        // script are laid out there under the places it expects. The fixture is copied under the
        // name of the real entry script.
        const fs::path script = bundleDir.path() / "BrowserRuntime" / "common" / "dist" / "cli.js";
        fs::create_directories(executable.parent_path());
        fs::create_directories(script.parent_path());
        // A link to the installed Node, which must therefore exist at this path on the machine
        // that runs the tests.
        fs::create_symlink("/usr/bin/node", executable);
        fs::copy_file(kRuntimeFixture, script);

        // Edge is present but is not enabled below, which makes it the browser that is not
        // allowed. The editor is enabled but is no browser. Between them they cover both reasons
        // for refusing an observation.
        engine = std::make_shared<ScriptedComputerEngine>(scriptWithApps({
            {{"appId", kChrome}, {"name", "Google Chrome"}},
            {{"appId", kEdge}, {"name", "Microsoft Edge"}},
            {{"appId", kEditor}, {"name", "文本编辑器"}},
        }));
        makeBridge();
        enable({kChrome, kEditor});
        connect();
        acknowledgeLink();

        // The approved Chrome window, in front.
        applications().setRunning(kChrome, {{kChromePid, false, "Google Chrome"}});
        // The list runs from front to back, so Chrome's window lies before the other
        // application's.
        desktop().setWindows({windowRow(kChromeWindow, kChromePid), windowRow(kOtherWindow, kOtherPid)});
        desktop().setFrontmostPid(kChromePid);
        // Written straight into the bridge, in place of the observation request that would
        // normally record the approved window and the page. Tests that exercise this recording
        // clear both values first.
        Access::interactionWindow(*bridge) = Identity{kChromeWindow, kChromePid};
        Access::browserObservation(*bridge) = page();
    }
    void TearDown() override {
        // Ends the child process first and then lets the loop finish what the stop set off, while
        // the fixture's objects still exist. HOME is restored only after that.
        bridge->browserRuntime().stop();
        loop.runUntilIdle();
        // A HOME that was not set before is removed again rather than left empty or pointing to
        // the deleted directory.
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    SimDesktop& desktop() { return *platform->desktop; }
    SimDesktopApplications& applications() { return *platform->desktopApplications; }
    // The simulator's list grows over the whole test, so a loop over several cases notes its size
    // before each case and compares only the calls added since.
    std::vector<std::int32_t> activationsSince(std::size_t count) {
        const auto& calls = applications().activateCalls();
        return {calls.begin() + static_cast<std::ptrdiff_t>(count), calls.end()};
    }
    // The current generation of the link to the box. A grant is bound to it, and a request
    // carrying an older one is refused.
    std::int64_t link() const { return bridge->generation(); }

    // The runtime's answers, in order; the last serves every later request.
    void script(std::vector<Json> answers) {
        // Opening the file truncates it, so each call replaces the whole script. The stream is a
        // temporary and is closed at the end of the statement, so the answers are on disk before
        // the next request goes out.
        std::ofstream(runtimeHome / "browser-runtime-script.json") << Json{{"answers", answers}}.dump();
    }
    // Wraps an observation the way the runtime returns it after an observation as well as after an
    // action.
    static Json replyWith(Json observation) { return {{"reply", {{"observation", std::move(observation)}}}}; }
    // The requests the runtime got, without their ids.
    std::vector<Json> runtimeRequests() const {
        // Reads the file from its start each time, one request on each line. A file that does not
        // exist yet gives an empty list, which tests use to show that nothing was sent.
        std::vector<Json> out;
        std::ifstream in(runtimeHome / "browser-runtime-requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            Json request = Json::parse(line);
            // The ids are made up for transport, so they are removed to allow a comparison with
            // the translated request.
            request.erase("requestId");
            out.push_back(std::move(request));
        }
        return out;
    }
    // The runtime writes its file as it reads a request: real time, a few seconds at most.
    std::vector<Json> awaitRuntimeRequests(std::size_t count) const {
        // Polls up to 1000 times with pauses of 10 ms, about 10 seconds. When the time is up it
        // returns what there is, so the caller's comparison fails and shows the requests that did
        // arrive.
        for (int i = 0; i < 1000 && runtimeRequests().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return runtimeRequests();
    }

    template <typename T>
    std::shared_ptr<TaskRun<T>> start(Task<T> task) {
        // The callback shares ownership of the run, so the outcome has a valid place to go even if
        // the test has already let go of its own pointer.
        auto run = std::make_shared<TaskRun<T>>();
        run->handle = spawn<T>(std::move(task), [run](Outcome<T> o) { run->outcome = std::move(o); });
        return run;
    }
    // Lets virtual time pass the activation pause, then waits for the runtime in real time.
    template <typename T>
    void settle(const std::shared_ptr<TaskRun<T>>& run) {
        // Advancing first matters for clicks and other actions that pause after the window check;
        // for a wait or an observation it merely lets time pass. A failed ASSERT here leaves only
        // this helper, so callers still check the outcome themselves.
        loop.advance(NativeComputerBridge::kBrowserActivationPause);
        ASSERT_TRUE(waitForReal(loop, [&] { return run->done(); }));
    }

    // The box's request map and its trace, as the pipeline hands them to the two records.
    struct Dispatch {
        // The record takes the action type of its log frame from the action inside args, so
        // "click" appears in the log even when the test runs a different action.
        Json request{{"id", "r1"},
                     {"taskId", "task-1"},
                     {"sessionId", "session-1"},
                     {"operation", "execute"},
                     {"args", {{"appId", kChrome}, {"action", {{"type", "click"}}}}}};
        ComputerRequestTrace trace;
        // The order in which the bridge called back. An empty list means that nothing was handed
        // to the runtime.
        std::vector<std::string> calls;
    };
    // Builds a request whose grant is valid: the current link and a deadline 60 seconds ahead
    // unless told otherwise. The two callbacks keep a reference to the dispatch, so it has to
    // outlive the run.
    NativeComputerBridge::BrowserActionRequest actionRequest(Json action, Dispatch& dispatch, double secondsLeft = 60) {
        NativeComputerBridge::BrowserActionRequest request;
        request.action = std::move(action);
        // Copies the stored observation, which must be present. SetUp puts one there, and a test
        // that clears it cannot use this helper.
        request.observation = *Access::browserObservation(*bridge);
        request.taskId = "task-1";
        request.sessionId = "session-1";
        request.generation = link();
        request.deadline = loop.uptime() + secondsLeft;
        request.dispatchStarted = [this, &dispatch] {
            dispatch.calls.push_back("dispatchStarted");
            // Calls the bridge's real record after noting the step, so the log frames and the
            // trace can be checked along with the order.
            bridge->recordBrowserDispatchStarted(dispatch.request, dispatch.trace);
        };
        request.receipt = [this, &dispatch] {
            dispatch.calls.push_back("receipt");
            bridge->recordBrowserReceipt(dispatch.request, dispatch.trace);
        };
        return request;
    }
    // The "log" frames the box got.
    std::vector<Json> logs() {
        // Collects from all frames sent so far, so in a loop the frames of earlier cases come
        // first.
        std::vector<Json> out;
        for (auto& m : sockets.last().sentJson())
            if (m.value("kind", "") == "log") out.push_back(m);
        return out;
    }

    // The same page under another snapshot id, which is enough to tell whether the bridge stored
    // the new observation or kept the old one.
    Json nextPage(const std::string& snapshot = "s2") const {
        Json observation = page();
        observation["snapshotId"] = snapshot;
        return observation;
    }

    TempDir runtimeHome;

private:
    // Stays empty when HOME was not set, which TearDown must be able to tell from an empty value.
    std::optional<std::string> savedHome_;
};

// ---- Observation ----

TEST_F(BrowserTaskTest, ObservationOfAnAllowedBrowserIsKeptForItsTask) {
    // The observation asks for a visual fallback, so the answer has to include a screenshot to be
    // accepted.
    Json observation = page(true);
    script({replyWith(observation)});
    auto run = start(bridge->observeBrowser(kChrome, true, 45, "task-1", "session-1"));
    settle(run);
    ASSERT_TRUE(run->ok()) << run->describe();
    EXPECT_EQ(*run->outcome->value, observation);
    EXPECT_EQ(Access::browserObservation(*bridge), observation);
    // The page is kept together with the task and session that asked for it, which ties later
    // actions to their own observation.
    EXPECT_EQ(Access::browserSnapshotTask(*bridge), "task-1");
    EXPECT_EQ(Access::browserSnapshotSession(*bridge), "session-1");
    EXPECT_EQ(awaitRuntimeRequests(1),
              (std::vector<Json>{{{"op", "observe"}, {"appId", kChrome}, {"visualFallback", true}}}));
}

TEST_F(BrowserTaskTest, ObservationRefusesBrowsersNotAllowedAndOtherApplications) {
    // Edge is a browser that was not enabled, the editor is enabled but is not a browser, and the
    // third id differs from Chrome's only in case, which shows that ids are matched exactly.
    for (const char* app : {kEdge, kEditor, "com.google.chrome"}) {
        auto run = start(bridge->observeBrowser(app, false, 45, "task-1", "session-1"));
        loop.runUntilIdle();
        ASSERT_TRUE(run->done()) << app;
        auto error = run->error<ComputerControlError>();
        ASSERT_TRUE(error) << app << ": " << run->describe();
        EXPECT_EQ(error->code(), "APP_DENIED");
        EXPECT_EQ(error->errorDescription(), "该浏览器未获允许");
    }
    // The refusal comes before the runtime is needed, so no process was started.
    EXPECT_FALSE(bridge->browserRuntime().isRunning());
}

// An observation is accepted only as a whole: right application, a snapshot id, an object for the
// browser and a list of objects for the elements. Anything less must leave the earlier page in
// place.
TEST_F(BrowserTaskTest, IncompleteObservationsAreRefusedAndTheStoredOneKept) {
    auto without = [](const char* key) {
        Json o = page(true);
        o.erase(key);
        return o;
    };
    Json otherApp = page(true);
    otherApp["appId"] = kEdge;
    Json looseElements = page(true);
    looseElements["elements"].push_back("field");
    Json textBrowser = page(true);
    textBrowser["browser"] = "Example";
    // Every answer breaks a single requirement and starts from a page that has a screenshot, so
    // the refusal cannot come from a second defect.
    const std::vector<std::pair<std::string, Json>> answers = {
        {"no observation", {{"reply", {{"page", page(true)}}}}},
        {"observation of no object", {{"reply", {{"observation", "s1"}}}}},
        {"another application", replyWith(otherApp)},
        {"no application", replyWith(without("appId"))},
        {"no snapshot", replyWith(without("snapshotId"))},
        {"no screenshot with visual fallback", replyWith(without("screenshot"))},
        {"no browser", replyWith(without("browser"))},
        {"browser of no object", replyWith(textBrowser)},
        {"no elements", replyWith(without("elements"))},
        {"an element of no object", replyWith(looseElements)},
    };
    // A copy taken before the loop, so that each case is compared with the page SetUp stored and
    // not with whatever the bridge holds by then.
    const Json stored = *Access::browserObservation(*bridge);
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        script({answer});
        auto run = start(bridge->observeBrowser(kChrome, true, 45, "task-2", "session-2"));
        settle(run);
        auto error = run->error<ComputerControlError>();
        ASSERT_TRUE(error) << run->describe();
        EXPECT_EQ(error->code(), "BROWSER_INVALID_OBSERVATION");
        EXPECT_EQ(error->errorDescription(), "浏览器运行时返回了不完整的页面观察");
        EXPECT_EQ(Access::browserObservation(*bridge), stored);
        // SetUp stores no task for the page, so a value here would mean that the refused
        // observation had been assigned to "task-2".
        EXPECT_FALSE(Access::browserSnapshotTask(*bridge).has_value());
    }

    // Without a visual fallback no screenshot is needed.
    script({replyWith(without("screenshot"))});
    auto run = start(bridge->observeBrowser(kChrome, false, 45, "task-2", "session-2"));
    settle(run);
    EXPECT_TRUE(run->ok()) << run->describe();
}

// The runtime's own error keeps its type, code and text instead of turning into a control error,
// so a caller can still tell a failure of the runtime from a refusal by the bridge.
TEST_F(BrowserTaskTest, ObservationPassesTheRuntimesFailureOn) {
    script({Json{{"fail", {{"code", "BROWSER_NOT_RUNNING"}, {"error", "浏览器未运行"}}}}});
    auto run = start(bridge->observeBrowser(kChrome, false, 45, "task-1", "session-1"));
    settle(run);
    auto error = run->error<BrowserRuntimeError>();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "BROWSER_NOT_RUNNING");
    EXPECT_EQ(error->text(), "浏览器未运行");
    EXPECT_EQ(Access::browserObservation(*bridge), page());
}

// ---- Action ----

TEST_F(BrowserTaskTest, ActionSendsTheTranslationAfterTheWindowCheckAndKeepsTheNewPage) {
    script({replyWith(nextPage())});
    Dispatch dispatch;
    dispatch.trace.budgetMs = 60000;
    // Virtual time before the action starts. It later proves that the trace begins after the
    // activation pause.
    const double begin = loop.uptime();
    auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "click"}, {"elementId", "go"}}), dispatch)));
    // Runs everything that is ready without moving the clock, which leaves the action waiting in
    // the pause.
    loop.runUntilIdle();
    // The pause after the window check comes before anything is recorded or sent.
    EXPECT_TRUE(dispatch.calls.empty());
    EXPECT_FALSE(bridge->browserRuntime().isRunning());
    settle(run);
    ASSERT_TRUE(run->ok()) << run->describe();

    // The dispatch record must come before the request is sent, and the receipt only after the
    // runtime answered. Reversed or missing entries would make the log claim more than is known.
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"dispatchStarted", "receipt"}));
    EXPECT_EQ(awaitRuntimeRequests(1),
              (std::vector<Json>{{{"appId", kChrome}, {"snapshotId", "s1"}, {"targetId", "go"}, {"op", "click"}}}));
    // A successful action replaces the stored page, so the next action has to refer to snapshot
    // "s2".
    EXPECT_EQ(Access::browserObservation(*bridge), nextPage());
    EXPECT_EQ(Access::browserSnapshotTask(*bridge), "task-1");
    EXPECT_EQ(Access::browserSnapshotSession(*bridge), "session-1");
    EXPECT_TRUE(applications().activateCalls().empty());  // already in front

    // The two records: handed over (not yet dispatched), then the runtime's receipt.
    EXPECT_EQ(dispatch.trace.phase, "dispatch");
    // The clock of the record starts at the handover and not at the start of the task, which is
    // why the first frame reports 0 ms elapsed.
    EXPECT_DOUBLE_EQ(dispatch.trace.startedAt, begin + NativeComputerBridge::kBrowserActivationPause);
    EXPECT_TRUE(dispatch.trace.actionDispatched);
    auto sent = logs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["status"], "started");
    EXPECT_EQ(sent[0]["message"], "已将获准动作交给本机 Playwright；正在复核快照和目标，尚未确认页面事件已派发");
    EXPECT_EQ(sent[0]["requestId"], "r1");
    EXPECT_EQ(sent[0]["actionType"], "click");
    EXPECT_FALSE(sent[0].contains("code"));
    // At this point the request has only been handed over, so the frame says it is not dispatched.
    // The trace turns true afterwards, and the second frame reports that.
    EXPECT_EQ(sent[0]["execution"], (Json{{"phase", "dispatch"},
                                          {"causeCode", "NONE"},
                                          {"actionDispatched", false},
                                          {"elapsedMs", 0},
                                          {"budgetMs", 60000}}));
    EXPECT_EQ(sent[1]["message"], "Playwright 已返回动作成功回执，正在校验动作后画面");
    EXPECT_EQ(sent[1]["execution"]["actionDispatched"], true);
    EXPECT_EQ(sent[1]["execution"]["phase"], "dispatch");
    EXPECT_EQ(sent[1]["execution"]["budgetMs"], 60000);
}

// Only a Boolean true selects the short receipt. The text "true" is treated like false, so a
// loosely typed request still announces the check that follows.
TEST_F(BrowserTaskTest, ReceiptTextFollowsSkipPostVerification) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {true, "Playwright 已返回动作事件回执"},
        {"true", "Playwright 已返回动作成功回执，正在校验动作后画面"},
        {false, "Playwright 已返回动作成功回执，正在校验动作后画面"},
    };
    for (const auto& [skip, text] : cases) {
        SCOPED_TRACE(skip.dump());
        Dispatch dispatch;
        dispatch.request["args"]["skipPostVerification"] = skip;
        // 1.2345 seconds are 1234.5 ms. The fraction makes the difference visible, since rounding
        // up would give 1235.
        dispatch.trace.startedAt = loop.uptime() - 1.2345;
        bridge->recordBrowserReceipt(dispatch.request, dispatch.trace);
        EXPECT_TRUE(dispatch.trace.actionDispatched);
        // The receipts of all cases pile up in the box's frames, so the last one belongs to this
        // case.
        const Json last = logs().back();
        EXPECT_EQ(last["message"], text);
        EXPECT_EQ(last["execution"]["elapsedMs"], 1234);  // cut, not rounded
    }
}

TEST_F(BrowserTaskTest, WaitSkipsTheWindowCheckAndRuntimeTimeOutFollowsTheDeadline) {
    // A wait needs no window at all.
    Access::interactionWindow(*bridge).reset();
    // The runtime takes the request and never answers, so the run can end only through the
    // time-out that is being measured.
    script({Json{{"silent", true}}});
    // The time-out is the time left to the grant, held between 1 and 45 seconds: 100 and 45.5 are
    // cut to 45, 10 stays 10, and 0.2 is raised to 1.
    const std::vector<std::pair<double, double>> cases = {{100, 45}, {45.5, 45}, {10, 10}, {0.2, 1}};
    for (const auto& [left, timeout] : cases) {
        SCOPED_TRACE(left);
        Dispatch dispatch;
        const double begin = loop.uptime();
        auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "wait"}}), dispatch, left)));
        // Lets virtual time run until the task ends. settle() would advance the clock by a pause
        // of its own before it waits in real time.
        ASSERT_TRUE(loop.runUntil([&] { return run->done(); }));
        auto error = run->error<BrowserRuntimeError>();
        ASSERT_TRUE(error) << run->describe();
        EXPECT_EQ(error->code(), "BROWSER_RUNTIME_TIMEOUT");
        EXPECT_NEAR(loop.uptime() - begin, timeout, 1e-9);
        // Handed over and counted as dispatched; no receipt.
        EXPECT_EQ(dispatch.calls, std::vector<std::string>{"dispatchStarted"});
        EXPECT_TRUE(dispatch.trace.actionDispatched);
    }
    EXPECT_TRUE(applications().activateCalls().empty());
}

// The runtime did answer, so the receipt is recorded before the page is examined. A bad page at
// this stage cannot mean that nothing happened, and the error therefore says the outcome is
// unknown instead of calling the observation invalid.
TEST_F(BrowserTaskTest, ReplyWithoutAValidObservationLeavesTheOutcomeUnknown) {
    Json otherApp = nextPage();
    otherApp["appId"] = kEdge;
    Json noSnapshot = nextPage();
    noSnapshot.erase("snapshotId");
    const std::vector<std::pair<std::string, Json>> answers = {
        {"no observation", {{"reply", Json::object()}}},
        {"another application", replyWith(otherApp)},
        {"no snapshot", replyWith(noSnapshot)},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        script({answer});
        Dispatch dispatch;
        auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "wait"}}), dispatch)));
        settle(run);
        auto error = run->error<ComputerControlError>();
        ASSERT_TRUE(error) << run->describe();
        EXPECT_EQ(error->code(), "OUTCOME_UNKNOWN");
        EXPECT_EQ(error->errorDescription(), "浏览器动作已派发，但未获得有效的新页面观察；结果待核验");
        EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"dispatchStarted", "receipt"}));
        // The old page stays stored, because there is no valid one to put in its place.
        EXPECT_EQ(Access::browserObservation(*bridge), page());
    }
}

// The permission is withdrawn between the dispatch and the answer. The action can no longer be
// called back, so the result counts as unknown even though the runtime reports success.
TEST_F(BrowserTaskTest, TaskUnboundWhileTheRuntimeWorkedLeavesTheOutcomeUnknown) {
    // The delay is real time in the runtime. It leaves room to withdraw the permission after the
    // request was sent and before the reply is read.
    script({Json{{"delayMs", 50}, {"reply", {{"observation", nextPage()}}}}});
    Dispatch dispatch;
    auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "wait"}}), dispatch)));
    loop.runUntilIdle();
    ASSERT_EQ(dispatch.calls, std::vector<std::string>{"dispatchStarted"});
    platform->computerPermissions->setScreenCaptureGranted(false);
    settle(run);
    auto error = run->error<ComputerControlError>();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "OUTCOME_UNKNOWN");
    // The reply held a complete new page, but it is not stored for a task that has lost its
    // binding.
    EXPECT_EQ(Access::browserObservation(*bridge), page());
}

TEST_F(BrowserTaskTest, RuntimeFailurePassesOnWithItsDispatchStatement) {
    script({Json{{"fail", {{"code", "BROWSER_TARGET_GONE"}, {"error", "控件不见了"}, {"actionDispatched", false}}}}});
    Dispatch dispatch;
    auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "wait"}}), dispatch)));
    settle(run);
    auto error = run->error<BrowserRuntimeError>();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "BROWSER_TARGET_GONE");
    // The runtime states itself that the page was not touched. The statement has to survive the
    // way through the bridge, because it separates this failure from a time-out, where the action
    // must be assumed to have gone out.
    EXPECT_EQ(error->actionDispatched(), false);
    EXPECT_EQ(dispatch.calls, std::vector<std::string>{"dispatchStarted"});
    EXPECT_EQ(Access::browserObservation(*bridge), page());
}

TEST_F(BrowserTaskTest, NothingIsSentWithoutTheGrantOrTheDispatchRecord) {
    // A case changes one thing in an otherwise valid click and names the refusal and the callbacks
    // that may have run before it.
    struct Case {
        std::string name;
        std::function<void(NativeComputerBridge::BrowserActionRequest&)> shape;
        std::string code;
        std::vector<std::string> calls;
    };
    // A deadline equal to the current time already counts as passed, and NaN never counts as time
    // left. The drag names a usable element, so it gets past the element rule and fails for its
    // type. The last deadline lies in the middle of the pause: it holds when the action starts and
    // has expired when the pause ends, which shows that the grant is checked a second time before
    // the dispatch.
    const std::vector<Case> cases = {
        {"deadline reached", [&](auto& r) { r.deadline = loop.uptime(); }, "GRANT_EXPIRED", {}},
        {"deadline not a number", [](auto& r) { r.deadline = std::nan(""); }, "GRANT_EXPIRED", {}},
        {"older link", [](auto& r) { r.generation -= 1; }, "GRANT_EXPIRED", {}},
        {"refused translation", [](auto& r) { r.action = act({{"type", "drag"}, {"elementId", "go"}}); },
         "BROWSER_ACTION_UNSUPPORTED", {}},
        {"deadline passed during the window check",
         [&](auto& r) { r.deadline = loop.uptime() + NativeComputerBridge::kBrowserActivationPause / 2; },
         "GRANT_EXPIRED", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatch dispatch;
        auto request = actionRequest(act({{"type", "click"}, {"elementId", "go"}}), dispatch);
        c.shape(request);
        auto run = start(bridge->executeBrowserAction(std::move(request)));
        // Runs in virtual time until the task ends, because the last case has to pass through the
        // pause before it can fail.
        ASSERT_TRUE(loop.runUntil([&] { return run->done(); }));
        auto error = run->error<ComputerControlError>();
        ASSERT_TRUE(error) << run->describe();
        EXPECT_EQ(error->code(), c.code);
        if (c.code == "GRANT_EXPIRED") {
            EXPECT_EQ(error->errorDescription(), "浏览器操作许可已撤销或到期，未派发动作");
        }
        EXPECT_EQ(dispatch.calls, c.calls);
        EXPECT_FALSE(dispatch.trace.actionDispatched);
    }

    // A dispatch record that cannot be written stops the action unsent and undispatched.
    Access::logOutbox(*bridge).reset();
    Dispatch dispatch;
    auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "wait"}}), dispatch)));
    // A wait skips the window check and its pause, so the task can finish without any advance of
    // the clock.
    loop.runUntilIdle();
    ASSERT_TRUE(run->done());
    auto error = run->error<ComputerLogOutboxError>();
    ASSERT_TRUE(error) << run->describe();
    ASSERT_TRUE(error->controlError());
    EXPECT_EQ(error->controlError()->code(), "NATIVE_LOG_UNAVAILABLE");
    EXPECT_FALSE(dispatch.trace.actionDispatched);
    // The trace has entered the phase although the record failed, so the phase alone does not show
    // that something was sent; actionDispatched does.
    EXPECT_EQ(dispatch.trace.phase, "dispatch");
    EXPECT_FALSE(bridge->browserRuntime().isRunning());
    EXPECT_TRUE(runtimeRequests().empty());
}

// The requests the runtime reads are the translation, key for key.
TEST_F(BrowserTaskTest, RuntimeReadsTheTranslatedRequests) {
    // One answer serves all the actions. It keeps the snapshot id "s1", so the page stored after
    // each action still fits the next one; with nextPage() the second action would refer to an old
    // snapshot.
    script({replyWith(page(true))});
    Access::browserObservation(*bridge) = page(true);
    // The first two actions differ only in the preview, and the typing actions cover the three
    // edit modes, so the checks at the end can be read by position.
    const std::vector<std::pair<Json, std::optional<Json>>> actions = {
        {act({{"type", "click"}, {"x", 10}, {"y", 20.5}}), std::nullopt},
        {act({{"type", "click"}, {"x", 10}, {"y", 20.5}}), Json{{"bounds", kBounds}}},
        {act({{"type", "type"}, {"elementId", "field"}, {"text", "你好"}}), std::nullopt},
        {act({{"type", "type"}, {"elementId", "field"}, {"text", "a"}, {"inputMode", "unicode"}}), std::nullopt},
        {act({{"type", "type"}, {"elementId", "search"}, {"text", "b"}, {"editMode", "append"}}), std::nullopt},
        {act({{"type", "key"}, {"keys", {"escape"}}}), std::nullopt},
        {act({{"type", "navigate"}, {"url", "HTTPS://Example.com/a?q=1"}}), std::nullopt},
    };
    std::vector<Json> expected;
    for (const auto& [action, preview] : actions) {
        Dispatch dispatch;
        auto request = actionRequest(action, dispatch);
        request.preview = preview;
        auto run = start(bridge->executeBrowserAction(std::move(request)));
        settle(run);
        ASSERT_TRUE(run->ok()) << run->describe();
        // The expectation comes from the translation itself, which the table covers on its own.
        // What is tested here is that the way to the runtime neither loses nor adds a key.
        expected.push_back(NativeComputerBridge::browserAction(action, page(true), preview));
    }
    auto got = awaitRuntimeRequests(actions.size());
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), actions.size());
    // The stored page has a screenshot in both clicks, so the bounds depend on the preview alone.
    EXPECT_FALSE(got[0].contains("visualBounds"));
    EXPECT_EQ(got[1]["visualBounds"], kBounds);
    EXPECT_EQ(got[2]["editMode"], "replace");
    EXPECT_EQ(got[3]["editMode"], "insert");
    EXPECT_EQ(got[4]["editMode"], "append");
    EXPECT_EQ(got[5], (Json{{"appId", kChrome}, {"snapshotId", "s1"}, {"op", "press_page"}, {"key", "Escape"}}));
    EXPECT_EQ(got[6]["url"], "HTTPS://Example.com/a?q=1");
}

// ---- The approved window ----

TEST_F(BrowserTaskTest, WindowCheckStepByStep) {
    // The window the approval was given for. The loop restores it before each case, since one of
    // the cases removes it.
    const Identity approved{kChromeWindow, kChromePid};
    struct Case {
        std::string name;
        std::function<void()> shape;       // before the check
        std::function<void()> duringPause;  // while it pauses
        // The bundle id passed to the check. Edge and the editor are refused although Chrome's
        // approved window is in front, because the approval belongs to Chrome.
        std::string bundle = kChrome;
        std::optional<std::string> code;  // none: it passes
        // The processes the check is expected to activate. Empty means that it must leave the
        // front application alone.
        std::vector<std::int32_t> activations = {};
    };
    // The three refusals stand for three stages: the window's identity fails before anything is
    // activated, the activation itself is turned down, or the front window is no longer the
    // approved one when the pause is over.
    const std::string kChanged = "WINDOW_CHANGED", kDenied = "ACTIVATION_DENIED", kFocus = "WINDOW_FOCUS_CHANGED";
    auto chromeInFront = [&] { desktop().setFrontmostPid(kChromePid); };
    // Terminated processes are passed over, so a dead process before the approved one does no
    // harm, but a live one in first place counts as a restart. After the pause, the approved
    // window must be the browser's front window. Windows with alpha 0 or on another layer than the
    // normal one do not count as lying in front of it, while a second normal window of the same
    // browser does.
    const std::vector<Case> cases = {
        {"approved window in front", {}, {}},
        {"not a browser", {}, {}, kEditor, kChanged},
        {"the other browser", {}, {}, kEdge, kChanged},
        {"no approved window", [&] { Access::interactionWindow(*bridge).reset(); }, {}, kChrome, kChanged},
        {"browser not running", [&] { applications().setRunning(kChrome, {}); }, {}, kChrome, kChanged},
        {"browser only terminated", [&] { applications().setRunning(kChrome, {{kChromePid, true, ""}}); }, {}, kChrome,
         kChanged},
        {"browser restarted under another process",
         [&] { applications().setRunning(kChrome, {{kChromePid + 1, false, ""}, {kChromePid, false, ""}}); }, {}, kChrome,
         kChanged},
        {"a terminated process before the approved one",
         [&] { applications().setRunning(kChrome, {{kChromePid + 1, true, ""}, {kChromePid, false, ""}}); }, {}},
        {"another application in front is activated", [&] { desktop().setFrontmostPid(kOtherPid); }, {}, kChrome,
         std::nullopt, {kChromePid}},
        {"activation refused",
         [&] {
             desktop().setFrontmostPid(kOtherPid);
             applications().refuseActivation(kChromePid);
         },
         {}, kChrome, kDenied, {kChromePid}},
        {"unbound during the pause", {}, [&] { platform->computerPermissions->setAccessibilityTrusted(false); }, kChrome,
         kFocus},
        {"another application came to the front", {}, [&] { desktop().setFrontmostPid(kOtherPid); }, kChrome, kFocus},
        {"behind a second window of the same browser", {},
         [&] {
             desktop().setWindows({windowRow(kSecondChromeWindow, kChromePid), windowRow(kChromeWindow, kChromePid)});
         },
         kChrome, kFocus},
        {"behind transparent and kept-above windows of the browser",
         [&] {
             desktop().setWindows({windowRow(kSecondChromeWindow, kChromePid, 0, 0),
                                   windowRow(kSecondChromeWindow + 1, kChromePid, 3),
                                   windowRow(kChromeWindow, kChromePid)});
         },
         {}},
        {"approved window gone from the screen", {}, [&] { desktop().setWindows({windowRow(kOtherWindow, kOtherPid)}); },
         kChrome, kFocus},
        {"window list unreadable", {}, [&] { desktop().setWindowListReadable(false); }, kChrome, kFocus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the approved window in front.
        applications().setRunning(kChrome, {{kChromePid, false, "Google Chrome"}});
        applications().refuseActivation(kChromePid, false);
        // Noted before the case is shaped, so that earlier activations are not counted towards
        // this one.
        const std::size_t activated = applications().activateCalls().size();
        desktop().setWindows({windowRow(kChromeWindow, kChromePid), windowRow(kOtherWindow, kOtherPid)});
        desktop().setWindowListReadable(true);
        chromeInFront();
        platform->computerPermissions->setAccessibilityTrusted(true);
        Access::interactionWindow(*bridge) = approved;
        if (c.shape) c.shape();

        const double begin = loop.uptime();
        auto run = start(bridge->prepareBrowserWindow(c.bundle, "task-1", link()));
        // Brings the check up to its pause, or to its refusal, without moving the clock. Changes
        // made next therefore fall into the pause.
        loop.runUntilIdle();
        if (c.duringPause) c.duringPause();
        ASSERT_TRUE(loop.runUntil([&] { return run->done(); }));
        EXPECT_EQ(activationsSince(activated), c.activations);
        if (!c.code) {
            EXPECT_TRUE(run->ok()) << run->describe();
            // A check that passes takes exactly one pause, even when the window was in front
            // already and nothing had to be activated.
            EXPECT_NEAR(loop.uptime() - begin, NativeComputerBridge::kBrowserActivationPause, 1e-9);
            continue;
        }
        auto error = run->error<ComputerControlError>();
        ASSERT_TRUE(error) << run->describe();
        EXPECT_EQ(error->code(), *c.code);
        // Each code has a single text, so the code of the case is enough to look up the expected
        // message.
        static const std::map<std::string, std::string> texts = {
            {"WINDOW_CHANGED", "浏览器窗口身份已变化，动作未派发；请重新观察"},
            {"ACTIVATION_DENIED", "系统未能恢复已批准的浏览器窗口，动作未派发"},
            {"WINDOW_FOCUS_CHANGED", "批准后浏览器前台窗口身份未能确认，动作未派发"},
        };
        EXPECT_EQ(error->errorDescription(), texts.at(*c.code));
        // Refusals before the pause take no time.
        if (*c.code != kFocus) {
            // The comparison can be exact because virtual time does not move unless something
            // waits.
            EXPECT_EQ(loop.uptime(), begin);
        }
    }
    desktop().setWindowListReadable(true);
    platform->computerPermissions->setAccessibilityTrusted(true);
}

// The other application is in front, so the check has asked for the activation before it pauses.
// Cancelling then ends it with an error of its own, not with a silent pass, and the activation
// already made is not taken back.
TEST_F(BrowserTaskTest, CancelledActivationPauseIsNotBound) {
    desktop().setFrontmostPid(kOtherPid);
    auto run = start(bridge->prepareBrowserWindow(kChrome, "task-1", link()));
    // Half of the pause, so the cancellation meets the task while it is certainly waiting.
    loop.advance(NativeComputerBridge::kBrowserActivationPause / 2);
    ASSERT_FALSE(run->done());
    run->handle.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(run->done());
    auto error = run->error<ComputerControlError>();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "COMPUTER_NOT_BOUND");
    EXPECT_EQ(error->errorDescription(), "浏览器激活被取消，动作未派发");
    EXPECT_EQ(applications().activateCalls(), std::vector<std::int32_t>{kChromePid});
}

// The window check comes before the records, so its failure leaves no trace in the log that could
// suggest an attempt was handed over.
TEST_F(BrowserTaskTest, WindowCheckFailureStopsTheActionUnsent) {
    desktop().setFrontmostPid(kOtherPid);
    applications().refuseActivation(kChromePid);
    Dispatch dispatch;
    auto run = start(bridge->executeBrowserAction(actionRequest(act({{"type", "click"}, {"elementId", "go"}}), dispatch)));
    loop.runUntilIdle();
    ASSERT_TRUE(run->done());
    auto error = run->error<ComputerControlError>();
    ASSERT_TRUE(error) << run->describe();
    EXPECT_EQ(error->code(), "ACTIVATION_DENIED");
    EXPECT_TRUE(dispatch.calls.empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_FALSE(bridge->browserRuntime().isRunning());
}

TEST_F(BrowserTaskTest, FrontWindowIsTheFirstNormalVisibleWindowOfTheFirstRunningProcess) {
    // Leaves process, layer and alpha optional, because a window list may lack them; a row without
    // one of them must not be taken for a normal window.
    auto row = [](std::uint32_t id, std::optional<std::int32_t> pid, std::optional<int> layer,
                  std::optional<double> alpha, bool onScreen = true) {
        DesktopWindowRow r;
        r.windowId = id;
        r.pid = pid;
        r.layer = layer;
        r.alpha = alpha;
        r.onScreen = onScreen;
        return r;
    };
    // Windows 1 to 7 fail for one reason each: another process, no process, no layer, no alpha,
    // alpha 0, a layer other than the normal one, and not on screen. Window 8 is translucent but
    // visible and is the first to qualify, ahead of window 9.
    desktop().setWindows({
        row(1, kOtherPid, 0, 1.0),
        row(2, std::nullopt, 0, 1.0),
        row(3, kChromePid, std::nullopt, 1.0),
        row(4, kChromePid, 0, std::nullopt),
        row(5, kChromePid, 0, 0.0),
        row(6, kChromePid, 20, 1.0),
        row(7, kChromePid, 0, 1.0, false),
        row(8, kChromePid, 0, 0.25),
        row(9, kChromePid, 0, 1.0),
    });
    EXPECT_EQ(bridge->frontWindow(kChrome), (Identity{8, kChromePid}));

    // Only the first live process counts, even when a later one has windows.
    applications().setRunning(kChrome, {{kChromePid, true, ""}, {kOtherPid, false, ""}, {kChromePid, false, ""}});
    EXPECT_EQ(bridge->frontWindow(kChrome), (Identity{1, kOtherPid}));
    // The first live process has no windows at all. The search must not go on to the next process,
    // so the answer is none.
    applications().setRunning(kChrome, {{kChromePid + 5, false, ""}, {kChromePid, false, ""}});
    EXPECT_EQ(bridge->frontWindow(kChrome), std::nullopt);
    applications().setRunning(kChrome, {});
    EXPECT_EQ(bridge->frontWindow(kChrome), std::nullopt);
    applications().setRunning(kChrome, {{kChromePid, false, ""}});
    desktop().setWindowListReadable(false);
    EXPECT_EQ(bridge->frontWindow(kChrome), std::nullopt);
}

}  // namespace

// ---- Through the box ----

TEST_F(BrowserTaskTest, RuntimeSilentAfterDispatchLeavesTheBoxAnOutcomeUnknown) {
    // The first answer serves the observation, the second leaves the action without a reply.
    script({replyWith(page()), Json{{"silent", true}}});
    // Clears what SetUp put in place, so the page and the approved window used by the action can
    // come only from the observe request below.
    Access::browserObservation(*bridge).reset();
    Access::interactionWindow(*bridge).reset();
    auto& box = sockets.last();
    // Sends a request as the box would, always for the same task and session, so that the action
    // matches the observation that precedes it.
    auto deliver = [&](const std::string& id, const std::string& operation, Json args) {
        box.deliver(Json{{"v", 1},
                         {"kind", "request"},
                         {"id", id},
                         {"operation", operation},
                         {"taskId", "task-1"},
                         {"sessionId", "session-1"},
                         {"args", std::move(args)}});
    };
    // Searches all frames sent so far for the response with this id. Log frames and other
    // responses may lie in between.
    auto response = [&](const std::string& id) -> std::optional<Json> {
        for (auto& m : box.sentJson())
            if (m.value("kind", "") == "response" && m.value("id", "") == id) return m;
        return std::nullopt;
    };

    deliver("r1", "observe", {{"appId", kChrome}});
    ASSERT_TRUE(waitForReal(loop, [&] { return response("r1").has_value(); }));
    ASSERT_EQ((*response("r1"))["ok"], true) << *response("r1");
    // Observing has tied the task to the window that was in front, and the window check of the
    // later action compares against this identity.
    EXPECT_EQ(Access::interactionWindow(*bridge), (Identity{kChromeWindow, kChromePid}));

    // Virtual time at the moment of the request. The wait for the observation before it does not
    // enter the measurement.
    const double sent = loop.uptime();
    deliver("r2", "execute",
            {{"action", act({{"type", "click"}, {"elementId", "go"}})},
             {"grant", {{"id", "g1"}, {"taskId", "task-1"}, {"ttlMs", 90000}}}});
    // The silence ends only through the runtime's time-out, so the clock is allowed to run on
    // until the response appears.
    ASSERT_TRUE(loop.runUntil([&] { return response("r2").has_value(); }));
    const Json reply = *response("r2");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "OUTCOME_UNKNOWN") << reply;
    // The box gets the cautious code for the result, while the actual reason is kept as the cause.
    // Both are needed: the first warns that the click may have happened, the second says why
    // nobody knows.
    EXPECT_EQ(reply["error"]["execution"]["causeCode"], "BROWSER_RUNTIME_TIMEOUT") << reply;
    EXPECT_EQ(reply["error"]["execution"]["actionDispatched"], true);
    EXPECT_EQ(reply["error"]["execution"]["phase"], "dispatch");
    // 90 s left to the grant: the runtime is given 45 s, after the activation pause.
    EXPECT_NEAR(loop.uptime() - sent, NativeComputerBridge::kBrowserActivationPause + 45, 1e-6);
    // The observation and the click both reached the runtime. A third request would mean that the
    // bridge had repeated the action after the time-out.
    auto requests = awaitRuntimeRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["op"], "observe");
    EXPECT_EQ(requests[1], (Json{{"appId", kChrome}, {"snapshotId", "s1"}, {"targetId", "go"}, {"op", "click"}}));
}
