// The injected scripts run in a real JavaScript engine (Node) against a minimal page: the
// console forwarder's texts and the back key's handling are checked as the page meets them.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "Quillstar/Page/WebConsoleBridge.h"
#include "Quillstar/Page/WebView.h"
#include "Support/Json.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

namespace {

// Runs `script` with Node and returns what it printed.
std::optional<std::string> runNode(const test::TempDir& dir, const std::string& script) {
    auto path = dir.write("page.js", script);
    // Standard error is merged into the pipe, so an exception in the script comes back as Node's
    // stack trace. The exit status is dropped: the result is empty only when the pipe can't be
    // opened, and a failed script still returns text for the caller to check.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("node " + path.string() + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}


// This part runs before the injected script, so the forwarder wraps these recorders rather than
// Node's console. They print nothing, which keeps warnings out of the merged output the tests
// read. Listeners are kept by event type for a test to fire by hand.
const char* kPage = R"JS(
const listeners = {};
const posted = [];
globalThis.window = globalThis;
window.addEventListener = (type, fn) => { (listeners[type] = listeners[type] || []).push(fn); };
const originalCalls = [];
console.warn = (...a) => originalCalls.push(['warn', a.length]);
console.error = (...a) => originalCalls.push(['error', a.length]);
console.info = (...a) => originalCalls.push(['info', a.length]);
)JS";

}  // namespace

TEST(PageScripts, ConsoleForwarderPostsTheTextsThePageWouldSee) {
    QUILLSTAR_REQUIRE_TOOL("node");
    test::TempDir dir;
    std::string script = std::string(kPage) +
                         "window.webkit = { messageHandlers: { consoleBridge: { postMessage: m => posted.push(m) } } };\n" +
                         makeConsoleForwardingScript() + R"JS(
console.warn('a', 1, {x: 1});
console.error(new TypeError('boom'));
const cyclic = {}; cyclic.self = cyclic;
console.warn(cyclic, null, undefined);
console.info('not forwarded');
listeners.error.forEach(f => f({message: 'x is not defined', filename: 'http://127.0.0.1:1/app.js', lineno: 12}));
listeners.unhandledrejection.forEach(f => f({reason: 'nope'}));
listeners.unhandledrejection.forEach(f => f({reason: new Error('gone')}));
process.stdout.write(JSON.stringify({posted, originalCalls}));
)JS";
    auto out = runNode(dir, script);
    ASSERT_TRUE(out);
    auto result = json::parse(*out);
    // A script that threw leaves a stack trace here rather than JSON, so the raw output is shown.
    ASSERT_TRUE(result) << *out;
    // Arguments become text one by one and are joined with a space: 'a', 1, {x: 1} give a 1
    // {"x":1}. JSON.stringify throws on a cyclic object, so its plain String form is expected. A
    // bare join would leave null and undefined blank.
    Json expected = Json::array({
        {{"level", "warn"}, {"text", "a 1 {\"x\":1}"}},
        {{"level", "error"}, {"text", "TypeError: boom"}},
        {{"level", "warn"}, {"text", "[object Object] null undefined"}},
        {{"level", "error"}, {"text", "[未捕获异常] x is not defined @ http://127.0.0.1:1/app.js:12"}},
        {{"level", "error"}, {"text", "[未处理的 Promise 拒绝] nope"}},
        {{"level", "error"}, {"text", "[未处理的 Promise 拒绝] gone"}},
    });
    EXPECT_EQ((*result)["posted"], expected);
    // The replaced console functions still run, with the page's own arguments.
    EXPECT_EQ((*result)["originalCalls"],
              Json::parse(R"([["warn",3],["error",1],["warn",3],["info",1]])"));
}

// kPage defines no window.webkit, so reaching for the handler throws inside the forwarder. If that
// exception escaped, the output would be a stack trace instead of the one recorded call.
TEST(PageScripts, ConsoleForwarderIsSilentWithoutTheHandler) {
    QUILLSTAR_REQUIRE_TOOL("node");
    test::TempDir dir;
    auto out = runNode(dir, std::string(kPage) + makeConsoleForwardingScript() +
                                "\nconsole.error('still works');\nprocess.stdout.write(JSON.stringify(originalCalls));");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[[\"error\",1]]");
}

TEST(PageScripts, BackKeyCallsTheTopWindowsHandlerOnlyForControlBracket) {
    QUILLSTAR_REQUIRE_TOOL("node");
    test::TempDir dir;
    // Only a keydown listener registered for the capture phase sets handler; otherwise it stays
    // null and the first press throws. Node has no window.top, so the script falls back to window,
    // where the count is kept.
    std::string script = R"JS(
let handler = null;
globalThis.document = { addEventListener: (type, fn, capture) => { if (type === 'keydown' && capture) handler = fn; } };
globalThis.window = globalThis;
let backs = 0;
window.__nativeBack__ = () => { backs++; };
)JS" + WebView::backKeyScript() + R"JS(
const results = [];
function press(mods, key) {
  let prevented = false;
  handler(Object.assign({ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, key,
                         preventDefault() { prevented = true; }, stopImmediatePropagation() {}}, mods));
  results.push([prevented, backs]);
}
press({ctrlKey: true}, '[');
press({metaKey: true}, '[');
press({ctrlKey: true, metaKey: true}, '[');
press({ctrlKey: true, shiftKey: true}, '[');
press({ctrlKey: true, altKey: true}, '[');
press({ctrlKey: true}, ']');
press({}, '[');
process.stdout.write(JSON.stringify(results));
)JS";
    auto out = runNode(dir, script);
    ASSERT_TRUE(out);
    // The count is cumulative: the first press raises it to 1, and the six others must neither
    // raise it nor prevent the key's default.
    EXPECT_EQ(*out, "[[true,1],[false,1],[false,1],[false,1],[false,1],[false,1],[false,1]]");
}
