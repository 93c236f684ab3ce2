// The file bridge on the simulated platform: the page's view registering it as the assembly
// does, the real HTTP client fetching from nginx on loopback, the private staging folders on
// disk, and the simulated in-process preview and the "open with" chooser.

#include "Quillstar/Transfer/NativeFileBridge.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Support/Logger.h"
#include "Support/ManualLoop.h"
#include "Support/Net/HttpClient.h"
#include "TestSupport/HttpPeers.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/ShellFixture.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestImages.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

// Both halves must match the script the bridge evaluates, character for character: toasts() cuts
// them off and parses what lies between as JSON. The leading window.uni checks make the call do
// nothing on a page that has no such object.
constexpr const char* kToastPrefix = "window.uni && window.uni.showToast && window.uni.showToast({title:";
constexpr const char* kToastSuffix = ",icon:'none',duration:3000})";

// Two pixels, red then blue, encoded once on first use. The suite serves these bytes as x.txt, so
// the name says text while the content says image.
const std::string& pngBytes() {
    static const std::string png = test::pngFromPixels(2, 1, PNG_FORMAT_RGB, {255, 0, 0, 0, 0, 255});
    return png;
}

// A desktop entry that would leave a mark if anything ran it.
std::string desktopEntry(const fs::path& marker) {
    return "[Desktop Entry]\nType=Application\nName=运行一下\nExec=touch " + marker.string() + "\n";
}

// An empty zip archive: its end-of-directory record alone.
std::string emptyZip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

std::string readFile(const fs::path& path) { return test::readFile(path); }

// Uses lstat, so a symbolic link would be reported as itself and not as its target. A path that
// cannot be read gives 0, which matches none of the modes the tests expect, so a missing file
// fails the comparison instead of throwing.
mode_t modeOf(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Counts direct entries without descending. The error_code overloads keep it from throwing, so a
// folder that is missing or unreadable also counts as 0; a test that needs the folder to exist
// must check that separately.
std::size_t entriesIn(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    return count;
}

// Every child of every thread of this process, zombies included.
std::set<std::string> childProcesses() {
    // Linux lists a child under the thread that started it, so reading one thread's list could
    // miss a child forked on another. The set makes two snapshots comparable whatever order the
    // threads are visited in.
    std::set<std::string> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        std::string pid;
        while (in >> pid) children.insert(pid);
    }
    return children;
}

// Counts SIGCHLD while it lives: a child started meanwhile, even one already reaped (as by
// system(3)), or a grandchild handed to this process, shows up here.
class ChildSignals {
public:
    // As subreaper, this process inherits orphaned descendants, so the end of a detached
    // grandchild raises SIGCHLD here too. The counter is static and outlives each object, so it is
    // set to zero before the handler goes in.
    ChildSignals() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        count_ = 0;
        struct sigaction action{};
        // A lambda without captures converts to the plain function pointer sigaction needs, which
        // is why the counter cannot be an ordinary member. Pending SIGCHLDs may merge into one, so
        // the count tells none from some but is no exact number of exits.
        action.sa_handler = [](int) { count_ = count_ + 1; };
        // SA_RESTART lets interrupted system calls resume where they can, so a signal during the
        // test does not surface as EINTR in unrelated I/O.
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGCHLD, &action, &previous_);
    }
    // Puts back the earlier handler, then turns the subreaper role off whatever it was before.
    // Because the counter and the handler are process-wide, two of these objects must not overlap.
    ~ChildSignals() {
        ::sigaction(SIGCHLD, &previous_, nullptr);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    int count() const { return count_; }

private:
    static inline volatile std::sig_atomic_t count_ = 0;
    struct sigaction previous_{};
};

class NativeFileBridgeTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. The marker folder comes first because the desktop entry's
    // text needs its path, and the files and locations are set up before the server starts. A
    // failed start is kept as text for SetUp() to report.
    static void SetUpTestSuite() {
        marker = std::make_unique<test::TempDir>();
        nginx = std::make_unique<test::NginxPeer>();
        nginx->addFile("/files/x.txt", pngBytes());
        nginx->addFile("/files/run.desktop", desktopEntry(markerFile()));
        nginx->addFile("/files/archive.zip", emptyZip());
        // A PDF behind a neutral extension. The bytes E2 E3 on its second line are not valid
        // UTF-8, so this file could not be taken for text if the PDF signature were missed.
        nginx->addFile("/files/report.bin", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
        nginx->addFile("/files/hello world.txt", "你好\n");
        // The first redirect stays on HTTP and leads to a served file; the next two leave HTTP for
        // file and ftp addresses, which the client has to refuse even though the page asked for an
        // ordinary web address.
        nginx->addLocation("location = /moved { return 302 /files/run.desktop; }");
        nginx->addLocation("location = /to-file { return 302 file:///etc/passwd; }");
        nginx->addLocation("location = /to-ftp { return 302 ftp://127.0.0.1/x.txt; }");
        startError = nginx->start();
    }
    static void TearDownTestSuite() {
        nginx.reset();
        marker.reset();
    }
    static fs::path markerFile() { return marker->path() / "ran"; }

    // TMPDIR must be changed before attach() makes the bridge, because the bridge puts its staging
    // root beneath it. The old value is remembered as an optional, which tells an unset variable
    // from an empty one when it is restored.
    NativeFileBridgeTest() {
        loop.realTimeLimit = std::chrono::seconds(20);
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        test::writeBundle(bundleDir);
        platform = std::make_unique<SimPlatform>(bundleDir.path());
        preview = platform->filePreview;
        sharePicker = platform->sharePicker;
        attach();
    }
    // The view's configuration also holds the bridge, so dropping both handles is what lets it go.
    // The loop then runs off work still queued while the client and the platform are alive, and
    // TMPDIR is restored before the temporary folder goes.
    ~NativeFileBridgeTest() override {
        bridge.reset();
        view.reset();
        loop.runUntilIdle();
        if (oldTmpdir) ::setenv("TMPDIR", oldTmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // A fatal failure in SetUp() makes GoogleTest skip the test body, so a server that did not
    // start shows as one clear error with its log instead of a string of failed fetches.
    void SetUp() override { ASSERT_EQ(startError, "") << nginx->log(); }

    // A page view registering a new bridge as the assembly does.
    void attach() {
        // The handler is registered for any frame on purpose: messages from subframes and foreign
        // hosts must reach the bridge so that its own sender check can be tested. The
        // configuration has to be complete before the view is built from it, and the bridge learns
        // of the view last.
        bridge = std::make_shared<NativeFileBridge>(client);
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeFileBridge::kMessageName, bridge, SenderPolicy::anyFrame());
        view = std::make_shared<SimPlatformWebView>(configuration);
        view->setURL("http://127.0.0.1:49373/index.html");
        bridge->setWebView(view);
    }

    static ScriptMessage fromPage(Json body) {
        return {std::move(body), true, "http://127.0.0.1:49373/index.html", {"http", "127.0.0.1", 49373}};
    }
    static Json request(const std::string& action, const std::string& url) {
        return Json{{"action", action}, {"url", url}};
    }

    // The assertion returns from this helper alone; the calling test carries on after a failure.
    void post(const ScriptMessage& message) { ASSERT_TRUE(view->postMessage(NativeFileBridge::kMessageName, message)); }
    void post(Json body) { post(fromPage(std::move(body))); }

    // Until the file in preparation is done with, and its toasts are out.
    void settle() {
        // The fetch crosses a real socket, so this waits in real time. It relies on an accepted
        // request marking the bridge as preparing before post() returns, since otherwise the wait
        // would end at once. The final run of the loop brings out scripts queued behind the
        // finished file.
        ASSERT_TRUE(test::waitForReal(loop, [&] { return !bridge->isPreparingFile(); }));
        loop.runUntilIdle();
    }

    // The titles of the toasts shown so far (each script checked for the page's exact call).
    std::vector<std::string> toasts() const {
        std::vector<std::string> titles;
        for (const auto& script : view->scripts()) {
            EXPECT_TRUE(script.starts_with(kToastPrefix) && script.ends_with(kToastSuffix)) << script;
            // What remains after both cuts is the title as a JSON literal, quotes included, such
            // as "文件操作失败：地址无效". Parsing it, instead of trimming the quotes, also checks that the
            // bridge escaped the title properly.
            std::string literal = script.substr(std::string(kToastPrefix).size());
            literal.resize(literal.size() - std::string(kToastSuffix).size());
            auto title = json::parse(literal);
            EXPECT_TRUE(title && title->is_string()) << script;
            if (title && title->is_string()) titles.push_back(title->get<std::string>());
        }
        return titles;
    }

    // One script yields one toast, so a count of scripts taken earlier serves as an index into the
    // titles. The minimum keeps the start within the vector if a script did not parse and the list
    // came out shorter.
    std::vector<std::string> toastsSince(std::size_t scriptCount) const {
        auto all = toasts();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(scriptCount, all.size())), all.end()};
    }

    // Shared by the tests of the suite, so none of them may alter the served files. An empty
    // startError means the server is up.
    static inline std::unique_ptr<test::NginxPeer> nginx;
    static inline std::unique_ptr<test::TempDir> marker;
    static inline std::string startError;

    // Members are destroyed in reverse order, so the bridge and view go before the client,
    // platform and loop they work with. The client's initializer reads the server's certificate
    // file and therefore depends on SetUpTestSuite() having run.
    ManualLoop loop;
    test::TempDir tmp;
    std::optional<std::string> oldTmpdir;
    test::TempDir bundleDir;
    std::unique_ptr<SimPlatform> platform;
    std::shared_ptr<SimFilePreviewPanel> preview;
    std::shared_ptr<SimSharePicker> sharePicker;
    net::HttpClient client{net::TlsTrust(nginx->caFile().string())};
    std::shared_ptr<SimPlatformWebView> view;
    std::shared_ptr<NativeFileBridge> bridge;
};

// ---- The kind comes from the bytes, and nothing outside the process gets the file ----

TEST_F(NativeFileBridgeTest, PreviewsByTheBytesNeverByTheNameAndStartsNothing) {
    struct Case {
        const char* path;
        // Without a value the file is fetched and staged all the same, but a second toast takes
        // the place of the preview.
        std::optional<PreviewKind> kind;
    };
    const Case cases[] = {
        {"/files/x.txt", PreviewKind::image},
        {"/files/run.desktop", PreviewKind::text},
        {"/files/report.bin", PreviewKind::pdf},
        {"/files/archive.zip", std::nullopt},
    };
    // The snapshots compare children that are still listed, while the counter catches ones that
    // came and went in between. Children running before the test are in both snapshots and do not
    // disturb the result.
    ChildSignals childSignals;
    const auto childrenBefore = childProcesses();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The view and the panel keep everything from earlier rounds, so each round compares
        // against the sizes it started with.
        std::size_t scriptsBefore = view->scripts().size();
        std::size_t shownBefore = preview->shown().size();
        post(request("preview", nginx->url(c.path)));
        settle();

        std::vector<std::string> shownToasts = toastsSince(scriptsBefore);
        ASSERT_FALSE(bridge->stagedDirectories().empty());
        fs::path staged = bridge->stagedDirectories().back() / fs::path(c.path).filename();
        // relative_path() drops the leading slash: joining a folder with the absolute path
        // /files/x.txt would discard the folder and name a file at the system root.
        EXPECT_EQ(readFile(staged), readFile(nginx->root() / fs::path(c.path).relative_path()));
        if (c.kind) {
            EXPECT_EQ(shownToasts, std::vector<std::string>{"正在准备预览…"});
            ASSERT_EQ(preview->shown().size(), shownBefore + 1);
            EXPECT_EQ(preview->shown().back().path, staged);
            EXPECT_EQ(preview->shown().back().kind, *c.kind);
        } else {
            EXPECT_EQ(shownToasts, (std::vector<std::string>{"正在准备预览…", "暂不支持预览此类文件"}));
            EXPECT_EQ(preview->shown().size(), shownBefore);
        }
    }
    EXPECT_EQ(childProcesses(), childrenBefore);
    EXPECT_EQ(childSignals.count(), 0);
    // The marker appears only if the desktop entry's Exec line was run. Together with the empty
    // list of opened URLs and the unused chooser, this covers the ways a previewed file could
    // reach another program.
    EXPECT_FALSE(fs::exists(markerFile()));
    EXPECT_TRUE(platform->workspace->openedURLs().empty());
    EXPECT_TRUE(sharePicker->shown().empty());
}

TEST(NativeFileBridgeKindTest, JudgesTheFirstMebibyteOfBytes) {
    test::TempDir dir;
    // With window - 1 letters in front, the first byte of "文" is the last one inside the window
    // and its other two lie outside. Such a cut must be forgiven, whereas the same kind of
    // fragment at the real end of a file is broken text.
    const std::size_t window = NativeFileBridge::kTextSniffBytes;
    // "文" is three bytes: put one across the end of the window.
    std::string splitAtWindow = std::string(window - 1, 'a') + "文" + "tail";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<PreviewKind> kind;
    };
    // For RIFF files the tag at offset 8 decides, so WEBP is an image and WAVE nothing. The PDF
    // signature counts only at offset 0. The strings given a length keep their NUL bytes; the GIF
    // literals end at their first NUL, leaving seven bytes. Bad bytes beyond the window go
    // unnoticed, but one on its last byte does not.
    const Case cases[] = {
        {"jpeg", test::greyJpeg(4, 4), PreviewKind::image},
        {"tiff-le", std::string("II*\0\x08\0\0\0", 8), PreviewKind::image},
        {"tiff-be", std::string("MM\0*\0\0\0\x08", 8), PreviewKind::image},
        {"gif87", "GIF87a\x01\0\x01\0", PreviewKind::image},
        {"gif89", "GIF89a\x01\0\x01\0", PreviewKind::image},
        {"webp", std::string("RIFF\x1a\0\0\0WEBPVP8L", 16), PreviewKind::image},
        {"wave", std::string("RIFF\x1a\0\0\0WAVEfmt ", 16), std::nullopt},
        {"pdf", "%PDF-1.7\n", PreviewKind::pdf},
        {"pdf-late-header", "junk\n%PDF-1.7\n", PreviewKind::text},
        {"empty", "", PreviewKind::text},
        {"utf8", "第一行\n第二行\n", PreviewKind::text},
        {"nul", std::string("text\0more", 9), std::nullopt},
        {"latin1", "caf\xE9", std::nullopt},
        {"utf16", std::string("\xFF\xFEh\0i\0", 6), std::nullopt},
        {"split-at-window", splitAtWindow, PreviewKind::text},
        {"bad-after-window", std::string(window, 'a') + "\xFF\xFE", PreviewKind::text},
        {"nul-after-window", std::string(window, 'a') + std::string(1, '\0'), PreviewKind::text},
        {"bad-at-window-end", std::string(window - 1, 'a') + "\xFF" + "tail", std::nullopt},
        {"truncated-at-file-end", "ab\xE6\x96", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeFileBridge::previewKindOf(dir.write(c.name, c.bytes)), c.kind);
    }
    // A missing file and a folder have no kind, unlike an empty file, which is text: failing to
    // read must not look like reading nothing.
    EXPECT_EQ(NativeFileBridge::previewKindOf(dir / "missing"), std::nullopt);
    EXPECT_EQ(NativeFileBridge::previewKindOf(dir.path()), std::nullopt);
}

// ---- Sharing ----

TEST_F(NativeFileBridgeTest, ShareHandsTheStagedFileToThePickerNextToTheView) {
    post(request("share", nginx->url("/files/archive.zip")));
    settle();
    // A successful share adds no toast of its own. The archive has no previewable kind, yet it is
    // handed over, because sharing does not ask for one.
    EXPECT_EQ(toasts(), std::vector<std::string>{"正在准备转发…"});
    ASSERT_EQ(sharePicker->shown().size(), 1u);
    EXPECT_EQ(sharePicker->shown()[0].view, view.get());
    ASSERT_EQ(bridge->stagedDirectories().size(), 1u);
    EXPECT_EQ(sharePicker->shown()[0].path, bridge->stagedDirectories()[0] / "archive.zip");
    EXPECT_EQ(readFile(sharePicker->shown()[0].path), emptyZip());
    EXPECT_TRUE(preview->shown().empty());

    // Without the view there is nothing to show the chooser next to (nor a page for a toast).
    bridge->setWebView({});
    // The message still arrives, since the page's view keeps the bridge registered; it is the
    // bridge's own handle to the view that is gone. Both counts therefore stay at the 1 reached
    // above.
    post(request("share", nginx->url("/files/x.txt")));
    settle();
    EXPECT_EQ(sharePicker->shown().size(), 1u);
    EXPECT_EQ(toasts().size(), 1u);
}

// ---- Failures ----

TEST_F(NativeFileBridgeTest, FailedFetchShowsWhyAndStagesNothing) {
    struct Case {
        const char* path;
        const char* toast;
    };
    const Case cases[] = {
        {"/missing.png", "文件获取失败：服务器返回 HTTP 404"},
        {"/to-file", "文件获取失败：网络连接出错。"},
        {"/to-ftp", "文件获取失败：网络连接出错。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh capture in each round, so the count of 1 below belongs to this request alone.
        LogCapture log;
        std::size_t scriptsBefore = view->scripts().size();
        post(request("preview", nginx->url(c.path)));
        settle();
        std::vector<std::string> shownToasts = toastsSince(scriptsBefore);
        EXPECT_EQ(shownToasts, (std::vector<std::string>{"正在准备预览…", c.toast}));
        // The log carries the same reason as the toast behind a different prefix. For the missing
        // picture, "文件获取失败：" is cut off and the expected line becomes "准备文件失败: 服务器返回 HTTP 404".
        std::string logged = "准备文件失败: " + std::string(c.toast).substr(std::string("文件获取失败：").size());
        EXPECT_EQ(log.count(logged), 1u);
        EXPECT_TRUE(bridge->stagedDirectories().empty());
        EXPECT_EQ(entriesIn(bridge->temporaryDirectory()), 0u);
    }
    EXPECT_TRUE(preview->shown().empty());
}

TEST_F(NativeFileBridgeTest, OneFileAtATime) {
    // Three requests without running the loop in between, so the first is still being fetched when
    // the others arrive. Those are dropped, not queued: after settling, just the first file has
    // been shown.
    post(request("preview", nginx->url("/files/run.desktop")));
    post(request("share", nginx->url("/files/x.txt")));
    post(request("preview", nginx->url("/files/x.txt")));
    settle();
    EXPECT_EQ(toasts(), (std::vector<std::string>{"正在准备预览…", "正在准备上一个文件，请稍候", "正在准备上一个文件，请稍候"}));
    ASSERT_EQ(preview->shown().size(), 1u);
    EXPECT_EQ(preview->shown()[0].path.filename(), "run.desktop");
    EXPECT_TRUE(sharePicker->shown().empty());
    EXPECT_EQ(bridge->stagedDirectories().size(), 1u);

    // Done, failed or not, the next request is taken.
    post(request("preview", nginx->url("/missing")));
    // A failed fetch in the middle shows that the busy state is cleared on the error path as well;
    // if it were not, the next request would get the busy toast.
    settle();
    post(request("preview", nginx->url("/files/x.txt")));
    settle();
    ASSERT_EQ(preview->shown().size(), 2u);
    EXPECT_EQ(preview->shown()[1].kind, PreviewKind::image);
}

TEST_F(NativeFileBridgeTest, RefusesAnythingButAPreviewOrShareOfAWebFileFromThePageItself) {
    struct Case {
        const char* what;
        ScriptMessage message;
    };
    // Keeps a valid body and changes the sender, so a refusal can come from nothing but the frame
    // or the origin.
    auto fromFrame = [](bool mainFrame, SecurityOrigin origin) {
        ScriptMessage m = fromPage(request("preview", nginx->url("/files/x.txt")));
        m.isMainFrame = mainFrame;
        m.origin = std::move(origin);
        return m;
    };
    // The host is compared as written, so localhost is refused although it names the same machine.
    // Action and scheme are case-sensitive, which rules out "Preview" and "HTTPS".
    const Case cases[] = {
        {"subframe", fromFrame(false, {"http", "127.0.0.1", 49373})},
        {"host localhost", fromFrame(true, {"http", "localhost", 49373})},
        {"other host", fromFrame(true, {"https", "127.0.0.2", 443})},
        {"body not an object", fromPage(Json("preview"))},
        {"action open", fromPage(request("open", nginx->url("/files/x.txt")))},
        {"action Preview", fromPage(request("Preview", nginx->url("/files/x.txt")))},
        {"no action", fromPage(Json{{"url", nginx->url("/files/x.txt")}})},
        {"no url", fromPage(Json{{"action", "preview"}})},
        {"url not a string", fromPage(Json{{"action", "preview"}, {"url", 42}})},
        {"upper-case scheme", fromPage(request("preview", "HTTPS://127.0.0.1/files/x.txt"))},
        {"ftp", fromPage(request("preview", "ftp://127.0.0.1/files/x.txt"))},
        {"file", fromPage(request("share", "file:///etc/passwd"))},
        {"not a URL", fromPage(request("preview", "x.txt"))},
        {"no host", fromPage(request("preview", "https://"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t scriptsBefore = view->scripts().size();
        post(c.message);
        // Checked before the loop runs: a refusal has to be decided at once, without the bridge
        // ever turning busy for it.
        EXPECT_FALSE(bridge->isPreparingFile());
        loop.runUntilIdle();
        std::vector<std::string> shownToasts = toastsSince(scriptsBefore);
        EXPECT_EQ(shownToasts, std::vector<std::string>{"文件操作失败：地址无效"});
    }
    EXPECT_EQ(entriesIn(bridge->temporaryDirectory()), 0u);

    // The page's own main frame on another port or scheme is the page.
    post(fromFrame(true, {"https", "127.0.0.1", 8443}));
    settle();
    EXPECT_EQ(preview->shown().size(), 1u);
}

// ---- Names and staging ----

TEST_F(NativeFileBridgeTest, StagesUnderTheCleanedName) {
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "文";
    struct Case {
        const char* what;
        Json body;
        std::string staged;
    };
    // A name keeps what follows its last slash, and a colon becomes an underscore: "a/b:c" gives
    // "b_c". A blank name falls back to "文件", and one that is not a string counts as absent. Then
    // the requested address supplies the name, with percent escapes decoded, and a redirect does
    // not change it. A 255-byte entry holds 85 three-byte characters.
    const Case cases[] = {
        {"slash and colon", {{"action", "preview"}, {"url", nginx->url("/files/x.txt")}, {"name", "a/b:c"}}, "b_c"},
        {"spaces", {{"action", "preview"}, {"url", nginx->url("/files/x.txt")}, {"name", "   "}}, "文件"},
        {"no name", request("preview", nginx->url("/files/run.desktop")), "run.desktop"},
        {"name not a string", {{"action", "preview"}, {"url", nginx->url("/files/x.txt")}, {"name", 7}}, "x.txt"},
        {"escaped path", request("preview", nginx->url("/files/hello%20world.txt")), "hello world.txt"},
        {"redirected", request("preview", nginx->url("/moved")), "moved"},
        // 180 characters of three bytes each are more than a directory entry takes.
        {"long", {{"action", "preview"}, {"url", nginx->url("/files/x.txt")}, {"name", longName}},
         longName.substr(0, 85 * 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t shownBefore = preview->shown().size();
        post(c.body);
        settle();
        ASSERT_EQ(preview->shown().size(), shownBefore + 1);
        EXPECT_EQ(preview->shown().back().path.filename().string(), c.staged);
        EXPECT_EQ(preview->shown().back().path.parent_path(), bridge->stagedDirectories().back());
        EXPECT_TRUE(fs::is_regular_file(preview->shown().back().path));
    }
}

TEST_F(NativeFileBridgeTest, KeepsTheNewestThreeFolders) {
    std::vector<fs::path> folders;
    for (int i = 0; i < 4; ++i) {
        post(request("preview", nginx->url("/files/run.desktop")));
        settle();
        ASSERT_EQ(preview->shown().size(), static_cast<std::size_t>(i + 1));
        folders.push_back(preview->shown().back().path.parent_path());
        // The expected counts are 1, 2, 3 and 3: the fourth request pushes out the oldest folder.
        // The same file name is used each time, so each request needs a folder of its own.
        EXPECT_EQ(entriesIn(bridge->temporaryDirectory()), std::min<std::size_t>(i + 1, 3));
    }
    EXPECT_FALSE(fs::exists(folders[0]));
    // The list runs from oldest to newest, the order other tests depend on when they take back()
    // as the latest folder.
    EXPECT_EQ(bridge->stagedDirectories(), (std::vector<fs::path>{folders[1], folders[2], folders[3]}));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(fs::is_regular_file(folders[i] / "run.desktop"));
}

TEST_F(NativeFileBridgeTest, StagingIsPrivateAndGoesWithTheBridge) {
    fs::path root = bridge->temporaryDirectory();
    EXPECT_EQ(root.parent_path(), tmp.path() / ("quillstar-" + std::to_string(::getuid())));
    EXPECT_TRUE(root.filename().string().starts_with("FernhillPreview-"));
    EXPECT_EQ(modeOf(root), 0700u);

    post(request("preview", nginx->url("/files/x.txt")));
    settle();
    ASSERT_EQ(preview->shown().size(), 1u);
    // The folder needs the owner's execute bit to be entered, hence 0700, while the file gets
    // 0600. modeOf() also reports the set-id and sticky bits, so those must be clear too.
    EXPECT_EQ(modeOf(preview->shown()[0].path.parent_path()), 0700u);
    EXPECT_EQ(modeOf(preview->shown()[0].path), 0600u);

    // A second bridge has a root of its own.
    auto other = std::make_shared<NativeFileBridge>(client);
    EXPECT_NE(other->temporaryDirectory(), root);
    other.reset();

    // Going while a file is on its way: nothing more is shown, and nothing stays on disk.
    post(request("preview", nginx->url("/files/run.desktop")));
    // Dropping this handle alone would not end the bridge, as the view's configuration holds
    // another; the root must be gone once the view is.
    bridge.reset();
    view.reset();
    EXPECT_FALSE(fs::exists(root));
    // Gives the interrupted fetch a chance to report back. The checks are then repeated, because a
    // late completion could otherwise show the file or create the folder again.
    loop.runUntilIdle();
    EXPECT_EQ(preview->shown().size(), 1u);
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
