// The main window's Control-[ and Control-V, on the simulated window, web view and clipboard,
// staging real files into the process's paste store.
#include <gtest/gtest.h>

#include "TestSupport/PasteStoreTestSupport.h"
#include "Quillstar/Page/WebView.h"
#include "Support/Logger.h"
#include "TestSupport/ShellFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The JSON detail sits between this head and the tail; pasteEvents cuts both off to get at it, so
// they must match the sent script exactly.
const std::string kEventHead = "window.dispatchEvent(new CustomEvent('fernhill-native-file-paste',{detail:";
const std::string kEventTail = "}));";
// Yields false when the page has no back function or when it throws, so a missing hook does not
// count as an error.
const std::string kBackScript =
    "(function(){try{return !!(window.__nativeBack__&&window.__nativeBack__())}catch(e){return false}})()";

KeyEvent control(std::string key) { return {std::move(key), {.control = true}}; }

class KeyCommandTest : public ShellFixture {
protected:
    const std::string entry = "http://127.0.0.1:49372/index.html";

    // The window is shown before the view is made for it, and the view is then put into the
    // window. The simulated view is fetched last, since makeView is what creates it; the newest
    // one in the list is this window's.
    KeyCommandTest() {
        window = std::static_pointer_cast<SimWindow>(platform->windows->createWindow({"main", "Quillstar"}));
        window->show();
        webView = std::make_unique<WebView>(entry, [](std::string) {});
        window->showWebView(webView->makeView(window));
        sim = platform->webViews->created().back();
    }
    // Ends the view first, while the window, the simulated view and the source folder still exist;
    // the members would otherwise go in reverse order of declaration.
    ~KeyCommandTest() override { webView.reset(); }

    SimPasteboard& pasteboard() { return *platform->pasteboard; }

    // The paste events sent so far, as their parsed details.
    std::vector<Json> pasteEvents() const {
        std::vector<Json> out;
        for (const auto& s : sim->scripts()) {
            // Other scripts, such as the back call, share the same list and are skipped.
            if (s.rfind(kEventHead, 0) != 0) continue;
            EXPECT_TRUE(s.ends_with(kEventTail)) << s;
            out.push_back(Json::parse(s.substr(kEventHead.size(), s.size() - kEventHead.size() - kEventTail.size())));
        }
        return out;
    }

    // Control-V, then everything it started, reading and staging included.
    bool paste() {
        // Whether the key was taken is known at once, before any clipboard data is read; the loop
        // then does the rest.
        bool consumed = window->pressKey(control("v"));
        loop.runUntilIdle();
        return consumed;
    }

    // Looks the file up by the URL the page was given, as a fetch would need it. A missing file
    // gives a readable marker, so a comparison fails with a clear text instead of a crash.
    static std::string stagedBytes(const Json& descriptor) {
        auto file = NativePasteFileStore::shared().lookup(descriptor.at("url").get<std::string>());
        return file ? readFile(*file) : std::string("<not staged>");
    }

    std::shared_ptr<SimWindow> window;
    std::unique_ptr<WebView> webView;
    std::shared_ptr<SimPlatformWebView> sim;
    TempDir source;
};

}  // namespace

TEST_F(KeyCommandTest, ControlBracketOnThePageOriginAsksThePageToGoBackOnce) {
    LogCapture log;
    EXPECT_TRUE(window->pressKey(control("[")));
    EXPECT_EQ(sim->scripts(), std::vector<std::string>{kBackScript});
    EXPECT_TRUE(window->passedKeys().empty()) << "the page never sees the key";
    EXPECT_TRUE(sim->backNavigations().empty()) << "no native back";

    // A failed evaluation is logged; the key stays consumed.
    sim->setEvaluationResult(ScriptResult::failure("ReferenceError"));
    EXPECT_TRUE(window->pressKey(control("[")));
    EXPECT_EQ(sim->scripts().size(), 2u);
    EXPECT_EQ(log.count("调用 H5 返回栈失败: ReferenceError"), 1u);
}

TEST_F(KeyCommandTest, ControlBracketOffTheOriginGoesToTheWebView) {
    // The second address differs from the entry page in its port alone, which already makes it
    // another origin; the empty one stands for a view with no page loaded. In all three cases the
    // key passes through.
    for (const char* url : {"https://example.com/index.html", "http://127.0.0.1:49373/index.html", ""}) {
        sim->setURL(url);
        EXPECT_FALSE(window->pressKey(control("["))) << url;
    }
    EXPECT_TRUE(sim->scripts().empty());
    EXPECT_EQ(window->passedKeys().size(), 3u);
}

TEST_F(KeyCommandTest, OnlyControlAloneInTheKeyMainWindowCounts) {
    // Files are on the clipboard so that a plain Control-V would be taken; without them the V
    // cases would pass for the wrong reason.
    pasteboard().setFiles({source.write("a.txt", "a")});
    struct Case {
        const char* what;
        KeyEvent event;
    } cases[] = {
        {"no modifier", {"[", {}}},
        {"Control-Shift-[", {"[", {.shift = true, .control = true}}},
        {"Control-Alt-[", {"[", {.control = true, .alt = true}}},
        {"Control-Super-[", {"[", {.control = true, .super = true}}},
        {"Super-[", {"[", {.super = true}}},
        {"Control-Shift-V", {"v", {.shift = true, .control = true}}},
        {"Control-Alt-V", {"v", {.control = true, .alt = true}}},
        {"Control-Super-V", {"v", {.control = true, .super = true}}},
        {"Control-C", control("c")},
        {"a key without a name", control("")},
    };
    for (const auto& c : cases) EXPECT_FALSE(window->pressKey(c.event)) << c.what;

    // Takes away the key state only: the view and its monitor are still there, and now even the
    // two exact combinations must be let through.
    window->setKey(false);
    EXPECT_FALSE(window->pressKey(control("["))) << "main window not key";
    EXPECT_FALSE(window->pressKey(control("v"))) << "main window not key";
    loop.runUntilIdle();

    EXPECT_TRUE(sim->scripts().empty());
    EXPECT_EQ(pasteboard().reads(), 0);
    // Ten cases plus the two presses without key state make 12 keys, each handed on to the web
    // view.
    EXPECT_EQ(window->passedKeys().size(), std::size(cases) + 2);
}

TEST_F(KeyCommandTest, ControlVWithFilesStagesThemAndSendsOneEvent) {
    auto report = source.write("报告.csv", "a,b\n1,2\n");
    auto notes = source.write("notes.txt", "hello");
    pasteboard().setFiles({report, notes});
    // A file copy often offers the path as text as well. The files must win, and the text must not
    // be pasted beside them.
    pasteboard().setData("text/plain", report.string());

    EXPECT_TRUE(window->pressKey(control("v")));
    EXPECT_TRUE(sim->scripts().empty()) << "the event waits for the staging";
    loop.runUntilIdle();

    auto events = pasteEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(sim->scripts().size(), 1u);
    const Json& detail = events[0];
    EXPECT_EQ(detail.at("errors"), Json::array());
    ASSERT_EQ(detail.at("files").size(), 2u);
    const Json& first = detail.at("files")[0];
    EXPECT_EQ(first.at("name"), "报告.csv");
    EXPECT_EQ(first.at("type"), "text/csv");
    // The size is in bytes: two lines of three characters, each with its line feed, make 8.
    EXPECT_EQ(first.at("size"), 8);
    EXPECT_TRUE(first.at("url").get<std::string>().starts_with("/__fernhill_native_paste__/"));
    EXPECT_EQ(stagedBytes(first), "a,b\n1,2\n");
    EXPECT_EQ(detail.at("files")[1].at("name"), "notes.txt");
    EXPECT_EQ(stagedBytes(detail.at("files")[1]), "hello");
    EXPECT_TRUE(window->passedKeys().empty());
}

TEST_F(KeyCommandTest, ControlVWithOnlyTextGoesToThePagesOwnPaste) {
    pasteboard().setData("text/plain", "just words");
    EXPECT_FALSE(paste());
    EXPECT_TRUE(sim->scripts().empty());
    EXPECT_EQ(pasteboard().reads(), 0) << "decided from the offered formats alone";
    ASSERT_EQ(window->passedKeys().size(), 1u);
    EXPECT_EQ(window->passedKeys()[0].key, "v");
}

TEST_F(KeyCommandTest, ControlVWithAnImageStagesItAsPng) {
    std::string png = paste::makePng(4, 3);
    pasteboard().setData("image/png", png);
    // Offered together with the PNG to show which one is preferred.
    pasteboard().setData("image/tiff", paste::makeTiff(source, paste::samplePixels()));
    EXPECT_TRUE(paste());
    auto events = pasteEvents();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].at("files").size(), 1u);
    const Json& image = events[0].at("files")[0];
    EXPECT_TRUE(image.at("name").get<std::string>().starts_with("剪贴板图片-"));
    EXPECT_TRUE(image.at("name").get<std::string>().ends_with(".png"));
    EXPECT_EQ(image.at("type"), "image/png");
    EXPECT_EQ(stagedBytes(image), png) << "PNG staged byte for byte";
    EXPECT_EQ(pasteboard().reads(), 1) << "the TIFF is not read when there is a PNG";

    // TIFF alone: converted.
    pasteboard().clear();
    pasteboard().setData("image/tiff", paste::makeTiff(source, paste::samplePixels()));
    EXPECT_TRUE(paste());
    events = pasteEvents();
    // pasteEvents reads the whole script history, so the second paste is at index 1.
    ASSERT_EQ(events.size(), 2u);
    auto decoded = paste::decodePng(stagedBytes(events[1].at("files")[0]));
    ASSERT_TRUE(decoded);
    // 3 by 2 is the size of the sample pixels, unlike the 4 by 3 PNG above, so this can only be
    // the converted TIFF.
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
}

TEST_F(KeyCommandTest, SevenFilesGiveFiveStagedAndTheLimitText) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i <= 7; ++i) files.push_back(source.write("f" + std::to_string(i) + ".txt", std::to_string(i)));
    pasteboard().setFiles(files);
    EXPECT_TRUE(paste());
    auto events = pasteEvents();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].at("files").size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(events[0].at("files")[i].at("name"), "f" + std::to_string(i + 1) + ".txt");
    // Files 6 and 7 are both left out, yet the limit is reported once, not for each file. The five
    // kept are the first five in clipboard order.
    EXPECT_EQ(events[0].at("errors"), Json::array({"一次最多粘贴 5 个文件"}));
}

TEST_F(KeyCommandTest, OnlyErrorsStillSendTheEventAndAFailedEvaluationIsLogged) {
    LogCapture log;
    std::filesystem::create_directories(source / "报告");
    pasteboard().setFiles({source / "报告"});
    // The event script is recorded even though its evaluation fails, so one paste shows both the
    // error text for the folder and the log line.
    sim->setEvaluationResult(ScriptResult::failure("TypeError"));
    EXPECT_TRUE(paste());
    auto events = pasteEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("files"), Json::array());
    EXPECT_EQ(events[0].at("errors"), Json::array({"「报告」请选择普通文件，文件夹请压缩后上传"}));
    EXPECT_EQ(log.count("回注剪贴板文件失败: TypeError"), 1u);
}

TEST_F(KeyCommandTest, ClipboardWithNothingToStageFallsBackToThePagesOwnPaste) {
    // Decided from the offered formats: by the time the clipboard turns out to hold nothing to
    // stage, the key is gone, so the web view's own paste runs in its place.
    struct Case {
        const char* what;
        std::function<void(SimPasteboard&)> offer;
    };
    const std::vector<Case> cases{
        {"a file list naming only a remote URL", [](SimPasteboard& p) {
             p.setFiles({});  // a remote URI has no path
             p.setData("text/plain", "https://example.com/a.txt");
         }},
        {"a TIFF that does not decode", [](SimPasteboard& p) { p.setData("image/tiff", "II*\0broken"); }},
    };
    for (const auto& c : cases) {
        pasteboard().clear();
        c.offer(pasteboard());
        // The count runs on through both cases, so each one checks for a growth of one.
        int before = sim->pasteCount();
        // The key counts as consumed although nothing gets staged, because that answer was given
        // before the data was read. The web view therefore never handled the key itself and has to
        // be told to paste.
        EXPECT_TRUE(paste()) << c.what;
        EXPECT_EQ(sim->pasteCount(), before + 1) << c.what;
        EXPECT_TRUE(pasteEvents().empty()) << c.what;
    }
}

TEST_F(KeyCommandTest, ThePagesOwnPasteRunsOnlyWhenNothingWasStaged) {
    pasteboard().setFiles({source.write("a.txt", "a")});
    EXPECT_TRUE(paste());
    EXPECT_EQ(pasteEvents().size(), 1u);
    EXPECT_EQ(sim->pasteCount(), 0);

    // Only error texts are still the application's paste.
    std::filesystem::create_directories(source / "folder");
    // A folder gives an error text but no staged file. The page still gets its event, and the web
    // view's own paste must stay out of it.
    pasteboard().setFiles({source / "folder"});
    EXPECT_TRUE(paste());
    EXPECT_EQ(pasteEvents().size(), 2u);
    EXPECT_EQ(sim->pasteCount(), 0);

    // Plain text is never taken, so the web view pastes it by itself.
    pasteboard().clear();
    pasteboard().setData("text/plain", "words");
    EXPECT_FALSE(paste());
    // Zero here does not mean that nothing is pasted: the key was passed on, so no paste had to be
    // asked for.
    EXPECT_EQ(sim->pasteCount(), 0);
}

TEST_F(KeyCommandTest, AFileNameThatIsNotUtf8StillReachesThePage) {
    // The byte E9 alone is not valid UTF-8, which JSON text has to be. The page sees U+FFFD in its
    // place, bytes EF BF BD, while the file is still read under its real name.
    auto odd = source.write(std::string("caf\xe9.txt"), "latin-1 name");
    pasteboard().setFiles({odd});
    EXPECT_TRUE(paste());
    auto events = pasteEvents();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].at("files").size(), 1u);
    EXPECT_EQ(events[0].at("files")[0].at("name"), "caf\xef\xbf\xbd.txt");
    EXPECT_EQ(stagedBytes(events[0].at("files")[0]), "latin-1 name");
}

TEST_F(KeyCommandTest, APasteStillRunningWhenTheViewGoesIsDropped) {
    pasteboard().setFiles({source.write("late.txt", "late")});
    EXPECT_TRUE(window->pressKey(control("v")));
    // Keeps a handle on the simulated view so that its scripts can be checked after the page's
    // view has gone.
    auto view = sim;
    // Ends the view after the key was taken but before the loop has run, so the paste is caught
    // half way.
    webView.reset();
    EXPECT_EQ(pasteboard().cancelledReads(), 1) << "the clipboard read stops with the paste";
    loop.runUntilIdle();
    EXPECT_TRUE(view->scripts().empty());
    EXPECT_EQ(view->pasteCount(), 0);
    // The monitor went with the coordinator.
    EXPECT_FALSE(window->pressKey(control("v")));
}

TEST_F(KeyCommandTest, ARebuiltViewHasItsOwnMonitorAndTheOldOneIsGone) {
    webView.reset();
    webView = std::make_unique<WebView>(entry, [](std::string) {});
    window->showWebView(webView->makeView(window));
    auto rebuilt = platform->webViews->created().back();
    // One key press must reach one monitor. If the first view's monitor had survived, the old
    // simulated view would show a script as well.
    EXPECT_TRUE(window->pressKey(control("[")));
    EXPECT_EQ(rebuilt->scripts(), std::vector<std::string>{kBackScript});
    EXPECT_TRUE(sim->scripts().empty());
}
