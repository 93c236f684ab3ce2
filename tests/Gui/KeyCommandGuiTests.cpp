// Control-V and Control-[ in the real application under Xvfb: the clipboard is owned by xclip,
// keys come from xdotool, and the fixture page reports what it sees to a loopback listener
// that the test owns.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "Quillstar/Page/WebURL.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/ClipboardOwner.h"
#include "TestSupport/FixtureHttpServer.h"

using namespace quillstar::test;
using Json = nlohmann::json;


namespace {

// Upper limits for the waits, not fixed delays: a wait ends as soon as its condition holds.
constexpr double kStartSeconds = 20;
constexpr double kReportSeconds = 8;

// Answers every "GET /r?<query>" with 204 and keeps each decoded query as one report.
class ReportListener {
public:
    ReportListener() {
        // The page sends its reports with no-cors and ignores the answer, so an empty 204 is
        // enough. What counts is the request target, which the server keeps and reports() reads
        // back.
        server_.route("/r", FixtureHttpServer::Response{204, "No Content", {{"Access-Control-Allow-Origin", "*"}}, "", false});
    }
    int port() const { return server_.port(); }

    // The page's reports so far: {"seq", "kind", "data", "history"}.
    std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& target : server_.requestsStartingWith("/r?")) {
            // Cuts the three characters of "/r?" and decodes the rest back into the JSON body that
            // the page encoded. With exceptions switched off, a query that is not JSON gives a
            // discarded value, which is left out of the result instead of ending the test.
            auto parsed = Json::parse(quillstar::percentDecoded(target.substr(3)), nullptr, false);
            if (!parsed.is_discarded()) out.push_back(std::move(parsed));
        }
        return out;
    }
    // Returns the latest report of `kind`, because the loop runs on past the first match. A report
    // that came in before the call also satisfies it, so waiting for a second report of the same
    // kind takes count() instead.
    std::optional<Json> waitFor(const std::string& kind, double seconds) const {
        std::optional<Json> found;
        waitUntil(
            [&] {
                for (const auto& r : reports())
                    if (r.value("kind", "") == kind) found = r;
                return found.has_value();
            },
            seconds);
        return found;
    }
    std::size_t count(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.value("kind", "") == kind;
        return n;
    }

private:
    FixtureHttpServer server_;
};

// A page with one focused text area filling the window. Every report carries the kinds of all
// earlier reports, in the page's order.
std::string fixturePage(int reportPort) {
    // Each body copies the history before its own kind is pushed, so a report never lists itself:
    // "ready" has seq 0 and an empty history, and a "paste" straight after it has seq 1 and
    // ["ready"]. The page fixes this order when it builds the body, so it holds even if the
    // fetches arrive in another order. The key listener runs in the capture phase, ahead of
    // handlers on the text area. "ready" goes out last, once the listeners are in place and the
    // text area has been focused.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Fixture</title>
<style>html,body{margin:0;height:100%}textarea{position:fixed;inset:0;width:100%;height:100%;border:0}</style>
</head><body><textarea id="t"></textarea><script>
const history = [];
function report(kind, data) {
  const body = {seq: history.length, kind: kind, data: data, history: history.slice()};
  history.push(kind);
  fetch('http://127.0.0.1:)" + std::to_string(reportPort) +
           R"(/r?' + encodeURIComponent(JSON.stringify(body)), {mode: 'no-cors'}).catch(function () {});
}
window.__nativeBack__ = function () { report('back', null); return true; };
window.addEventListener('fernhill-native-file-paste', function (e) { report('paste', e.detail); });
window.addEventListener('keydown', function (e) {
  if (e.key === '[' || e.key === 'v') report('keydown', e.key);
}, true);
document.addEventListener('paste', function () { report('domPaste', null); });
const t = document.getElementById('t');
t.addEventListener('input', function () { report('input', t.value); });
t.focus();
report('ready', location.href);
</script></body></html>)";
}

// Owns the X clipboard with several formats at once, answering requests on its own thread
// (with its own display connection) until destroyed.
class MultiFormatClipboard {
public:
    explicit MultiFormatClipboard(std::map<std::string, std::string> formats) {
        display_ = XOpenDisplay(nullptr);
        // Without a display no thread starts and owned() stays false, which the tests assert on.
        // The destructor copes with this half-built state.
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        for (auto& [name, bytes] : formats) formats_[XInternAtom(display_, name.c_str(), False)] = std::move(bytes);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        // XSetSelectionOwner reports no result, so the server is asked who owns the selection now.
        // This and all other setup calls finish before the thread starts, since from then on the
        // thread uses the connection alone.
        owned_ = XGetSelectionOwner(display_, clipboard_) == window_;
        thread_ = std::thread([this] { serve(); });
    }
    ~MultiFormatClipboard() {
        // The order matters: the thread must see the flag and be joined before the display it
        // reads from is closed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool owned() const { return owned_; }

private:
    void serve() {
        while (!stop_) {
            // XNextEvent would block while no event waits, and the destructor's join would then
            // hang. Polling every 5 ms lets the loop notice stop_ soon.
            if (!XPending(display_)) {
                usleep(5000);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest) continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            // Older clients may send no property; by X convention the target's name then serves as
            // the property to write to.
            Atom property = request.property == None ? request.target : request.property;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.display = request.display;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            reply.property = property;
            if (request.target == targets_) {
                // TARGETS is how a requestor learns which formats it may ask for, and the list
                // includes TARGETS itself. For 32-bit items Xlib expects an array of longs, which
                // is what Atom is, so the vector can be passed as it stands even where a long has
                // 64 bits.
                std::vector<Atom> atoms{targets_};
                for (const auto& [atom, bytes] : formats_) atoms.push_back(atom);
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            } else if (auto it = formats_.find(request.target); it != formats_.end()) {
                XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
            } else {
                // A notify without a property tells the requestor that this format is refused. It
                // is still sent, so the requestor does not wait for an answer that never comes.
                reply.property = None;
            }
            // Sent only after the property is written, because the requestor reads the property as
            // soon as it gets this event.
            XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(display_);
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = None;
    Atom targets_ = None;
    std::map<Atom, std::string> formats_;
    bool owned_ = false;
    // Written by the destroying thread while serve() reads it on its own, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every test gets a fresh application and page, so histories and counts start from nothing. The
// listener is declared before the application because the page needs its port, and it is therefore
// destroyed after it.
class KeyCommandGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        QUILLSTAR_REQUIRE_TOOL("xclip");
        AppUnderTest::Options options;
        options.indexHtml = fixturePage(listener_.port());
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
        auto window = app_->waitForWindow("Quillstar", kStartSeconds);
        ASSERT_TRUE(window) << app_->log();
        window_ = *window;
        // Keys pressed before this report could reach a page whose listeners are not there yet.
        ASSERT_TRUE(listener_.waitFor("ready", kStartSeconds)) << app_->log();
    }

    // Focuses the main window and the page's text area, then types `keys`.
    void press(const std::string& keys) {
        // The click is relative to the window and lands in the text area, which fills the page, so
        // the keys that follow have a focused target.
        std::string id = std::to_string(window_);
        runCommand({"xdotool", "windowactivate", "--sync", id}, 5);
        runCommand({"xdotool", "mousemove", "--window", id, "400", "400", "click", "1"}, 5);
        auto r = runCommand({"xdotool", "key", "--clearmodifiers", keys}, 5);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::vector<std::string> kindsBefore(const Json& report) const {
        return report.at("history").get<std::vector<std::string>>();
    }

    ReportListener listener_;
    std::unique_ptr<AppUnderTest> app_;
    unsigned long window_ = 0;
    TempDir files_;
};

}  // namespace

TEST_F(KeyCommandGuiTest, ControlVWithAFileListSendsOnePasteEventWithTheStagedFiles) {
    auto report = files_.write("季度报告.csv", "a,b\n1,2\n");
    auto notes = files_.write("notes.txt", "hello");
    // A URI list ends each entry with CRLF. The first path goes in with its non-ASCII name
    // unescaped.
    auto list = files_.write("list", "file://" + report.string() + "\r\nfile://" + notes.string() + "\r\n");
    ClipboardOwner clipboard("text/uri-list", list);
    ASSERT_TRUE(clipboard.started());

    press("ctrl+v");
    auto paste = listener_.waitFor("paste", kReportSeconds);
    ASSERT_TRUE(paste) << app_->log();
    const Json& files = paste->at("data").at("files");
    ASSERT_EQ(files.size(), 2u) << paste->dump();
    EXPECT_EQ(files[0].at("name"), "季度报告.csv");
    EXPECT_EQ(files[0].at("type"), "text/csv");
    EXPECT_EQ(files[1].at("name"), "notes.txt");
    EXPECT_EQ(paste->at("data").at("errors"), Json::array());

    // The staged copy is served by the application's own server.
    std::string origin = "http://127.0.0.1:" + std::to_string(app_->port());
    auto served = runCommand({"curl", "-sS", "--max-time", "5", origin + files[1].at("url").get<std::string>()});
    EXPECT_EQ(served.output, "hello");

    // The key never reached the page: neither its key listener nor its own paste saw it.
    // A later report carries everything the page saw before it.
    press("ctrl+bracketleft");
    // This back report serves as a marker: a keydown for "v" or "[", or a domPaste, would stand in
    // its history beside "ready" and "paste".
    auto back = listener_.waitFor("back", kReportSeconds);
    ASSERT_TRUE(back);
    EXPECT_EQ(kindsBefore(*back), (std::vector<std::string>{"ready", "paste"}));
    EXPECT_EQ(listener_.count("paste"), 1u);
}

TEST_F(KeyCommandGuiTest, ControlVWithOnlyTextIsThePagesOwnPaste) {
    auto text = files_.write("text", "plain words");
    ClipboardOwner clipboard("UTF8_STRING", text);
    ASSERT_TRUE(clipboard.started());

    press("ctrl+v");
    auto input = listener_.waitFor("input", kReportSeconds);
    ASSERT_TRUE(input) << app_->log();
    // The report carries the whole value of a text area that began empty, so equality also rules
    // out a double paste.
    EXPECT_EQ(input->at("data"), "plain words");
    auto kinds = kindsBefore(*input);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "keydown"), kinds.end()) << "the page saw the key";
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "domPaste"), kinds.end());
    EXPECT_EQ(listener_.count("paste"), 0u);
}

TEST_F(KeyCommandGuiTest, ControlVWithOnlyRemoteFilesStillPastesTheClipboardsText) {
    // A file manager's copy of a remote file: a URI list that names nothing local, plus text.
    MultiFormatClipboard clipboard({{"text/uri-list", "https://example.com/remote.txt\r\n"},
                                    {"UTF8_STRING", "words beside a remote file"},
                                    {"text/plain;charset=utf-8", "words beside a remote file"}});
    ASSERT_TRUE(clipboard.owned());

    press("ctrl+v");
    // An input event can only come if the key still leads to a normal paste although the clipboard
    // offers a URI list.
    auto input = listener_.waitFor("input", kReportSeconds);
    ASSERT_TRUE(input) << app_->log();
    EXPECT_EQ(input->at("data"), "words beside a remote file");
    EXPECT_EQ(listener_.count("paste"), 0u) << "nothing was staged, so no paste event";
}

TEST_F(KeyCommandGuiTest, ControlBracketOnThePageOriginCallsNativeBackOnce) {
    press("ctrl+bracketleft");
    auto back = listener_.waitFor("back", kReportSeconds);
    ASSERT_TRUE(back) << app_->log();
    EXPECT_EQ(kindsBefore(*back), std::vector<std::string>{"ready"}) << "the page's own listeners never saw it";

    // A second press: exactly one more call, so each press calls it once.
    press("ctrl+bracketleft");
    // waitFor("back") would return at once with the first press's report, so the wait is on the
    // count.
    ASSERT_TRUE(waitUntil([&] { return listener_.count("back") >= 2; }, kReportSeconds));
    for (const auto& r : listener_.reports()) {
        // With "ready" as 0 and the first back as 1, the second back is 2 and lists both before
        // it.
        if (r.at("kind") == "back" && r.at("seq") == 2) {
            EXPECT_EQ(r.at("history"), Json::array({"ready", "back"}));
        }
    }
}
