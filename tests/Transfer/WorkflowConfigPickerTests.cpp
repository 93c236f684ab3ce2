// The workflow configuration picker on the simulated platform: the page's view registers it as
// the assembly does, the open panel is answered by the test with real files (regular ones,
// links, a FIFO, a folder, a file that is gone).

#include "Quillstar/Transfer/NativeWorkflowConfigPicker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Sim/SimPlatform.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

// Must equal the port written out in kPage, because the picker compares the sender's port with
// that of its entry URL.
constexpr int kPagePort = 49373;
constexpr const char* kPage = "http://127.0.0.1:49373/index.html";
using Picker = NativeWorkflowConfigPicker;

// A file that cannot be used is reported as an ordinary value with a status. Refused requests take
// the other route and come back as the reply's error text.
Json failed(const char* message) { return {{"status", "failed"}, {"message", message}}; }
Json selected(const std::string& name, const std::string& text) {
    return {{"status", "selected"}, {"name", name}, {"text", text}};
}

class WorkflowConfigPickerTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the platform exists before the view and the picker are
    // made.
    WorkflowConfigPickerTest() { attach(kPage); }

    // Connects picker and page, and can be called again to start over with another entry URL. The
    // handler is registered before the view is created from the configuration, and the picker
    // learns of its view last, because the view does not exist earlier.
    void attach(const std::string& entryURL) {
        picker = std::make_shared<Picker>(entryURL);
        WebViewConfiguration configuration;
        // Messages from subframes are let through to the picker, so turning them away is the
        // picker's own job, and the test with the subframe reaches that check.
        configuration.addScriptMessageHandlerWithReply(Picker::kMessageName, picker, SenderPolicy::anyFrame());
        page = std::make_shared<SimPlatformWebView>(configuration);
        page->setURL(entryURL);
        picker->setWebView(page);
    }

    // The defaults make the one message that is accepted. Tests change the body or the origin to
    // get a refused one.
    static ScriptMessage fromPage(Json body = "pick", SecurityOrigin origin = {"http", "127.0.0.1", kPagePort}) {
        return {std::move(body), true, kPage, std::move(origin)};
    }
    // The reply lands in `reply` (now, or when the panel closes).
    void pick(const ScriptMessage& message = fromPage()) {
        // Clears the previous answer, so that an old reply cannot satisfy the next check.
        reply.reset();
        ASSERT_TRUE(page->postMessageWithReply(Picker::kMessageName, message, &reply));
    }
    void expectError(const char* text) const {
        // If this fails, only the helper is left, but the reply is not read without a value.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorText, std::optional<std::string>(text));
    }
    void expectResult(const Json& value) const {
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->errorText) << *reply->errorText;
        EXPECT_EQ(reply->value, value);
    }

    // Declared before platform, which takes its path. The files to pick live in a folder of their
    // own, apart from the bundle.
    test::TempDir bundleDir;
    SimPlatform platform{bundleDir.path()};
    test::TempDir files;
    std::shared_ptr<Picker> picker;
    std::shared_ptr<SimPlatformWebView> page;
    // A member and not a local of pick(), because the answer may be written after pick() has
    // returned.
    std::optional<ScriptResult> reply;
};

TEST_F(WorkflowConfigPickerTest, ShowsTheSheetAndRepliesWithTheChosenFile) {
    const fs::path chosen = files.write("流程.yaml", "name: 日报\nsteps: []\n");
    pick();
    // The reply stays open for as long as the panel does.
    EXPECT_FALSE(reply);
    ASSERT_EQ(platform.panels->openPanels().size(), 1u);
    const auto& request = platform.panels->openPanels().front();
    EXPECT_EQ(request.attachedTo, page.get());
    EXPECT_EQ(request.spec.title, "选择工作流文件");
    EXPECT_EQ(request.spec.prompt, "选择");
    EXPECT_TRUE(request.spec.canChooseFiles);
    EXPECT_FALSE(request.spec.canChooseDirectories);
    EXPECT_FALSE(request.spec.allowsMultipleSelection);
    // The panel's filter is the first barrier. The extension is checked again on the chosen file,
    // as the next test shows.
    EXPECT_EQ(request.spec.allowedExtensions, (std::vector<std::string>{"yaml", "yml", "json"}));
    EXPECT_TRUE(request.spec.asSheet);
    EXPECT_TRUE(picker->isShowingPanel());

    platform.panels->answerOpen(std::vector<fs::path>{chosen});
    // The name sent to the page is the last part of the path, without the folder.
    expectResult(selected("流程.yaml", "name: 日报\nsteps: []\n"));
    EXPECT_FALSE(picker->isShowingPanel());

    // Nothing stays behind: the next pick shows a new panel, and cancelling it says so.
    pick();
    // Counts the panels still open. openPanels() also keeps those that were answered, so its size
    // would not show that the first one closed.
    EXPECT_EQ(platform.panels->openOpenPanelCount(), 1u);
    platform.panels->answerOpen(std::nullopt);
    // Cancelling is a result with a status of its own and not an error.
    expectResult({{"status", "cancelled"}});
}

TEST_F(WorkflowConfigPickerTest, ReadsOnlyRegularUtf8FilesOfAtMost250KB) {
    // The limit is 250 × 1024 = 256,000 bytes and is inclusive, so 256,000 passes and 256,001 does
    // not. make creates the file when the case runs, and result is the whole value expected in the
    // reply.
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        Json result;
    } cases[] = {
        {"exactly 256,000 bytes", [&] { return files.write("max.yml", std::string(256'000, 'a')); },
         selected("max.yml", std::string(256'000, 'a'))},
        {"256,001 bytes", [&] { return files.write("big.yaml", std::string(256'001, 'a')); },
         failed(Picker::kTooLarge)},
        {"empty", [&] { return files.write("empty.json", ""); }, selected("empty.json", "")},
        {"extension in capitals", [&] { return files.write("flow.JSON", "{}"); }, selected("flow.JSON", "{}")},
        {"another extension", [&] { return files.write("flow.txt", "a: 1"); }, failed(Picker::kWrongExtension)},
        {"a hidden name without extension", [&] { return files.write(".json", "{}"); },
         failed(Picker::kWrongExtension)},
        {"UTF-16 JSON", [&] { return files.write("utf16.json", std::string("\xFF\xFE{\0}\0", 6)); },
         failed(Picker::kNotUtf8)},
        {"a link to a regular file",
         [&] {
             // The target ends in .txt and the link in .yaml. The extension and the reported name
             // come from the chosen path, while the content and the file type come from the
             // target.
             auto target = files.write("target.txt", "k: v");
             fs::create_symlink(target, files / "link.yaml");
             return files / "link.yaml";
         },
         selected("link.yaml", "k: v")},
        {"a FIFO",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer appears, and there is
             // none here. A reader that just opened it would hang the test.
             EXPECT_EQ(::mkfifo((files / "pipe.yaml").c_str(), 0600), 0);
             return files / "pipe.yaml";
         },
         failed(Picker::kNotRegularFile)},
        {"a folder",
         [&] {
             // The folder has an accepted extension, so the refusal comes from the file type and
             // not from the name.
             fs::create_directory(files / "folder.json");
             return files / "folder.json";
         },
         failed(Picker::kNotRegularFile)},
        {"a file that is gone",
         [&] {
             // The file is removed before the panel is answered, as can happen between choosing
             // and reading.
             auto path = files.write("gone.yaml", "a: 1");
             fs::remove(path);
             return path;
         },
         failed(Picker::kReadFailed)},
        {"a dangling link",
         [&] {
             // There is no target whose type could be judged, so this counts as a failed read and
             // not as something other than a regular file.
             fs::create_symlink(files / "nowhere.yaml", files / "dangling.yaml");
             return files / "dangling.yaml";
         },
         failed(Picker::kReadFailed)},
        // A regular file that opens but cannot be read, even by root: the reader's own memory
        // at address 0.
        {"a file whose reading fails",
         [&] {
             // The link supplies an accepted extension, so the check of the name does not stop the
             // case before the read.
             fs::create_symlink("/proc/self/mem", files / "memory.yaml");
             return files / "memory.yaml";
         },
         failed(Picker::kReadFailed)},
    };
    for (const auto& c : cases) {
        // The file is prepared before the panel is shown, and answering the panel then leads to
        // the read.
        const fs::path path = c.make();
        pick();
        platform.panels->answerOpen(std::vector<fs::path>{path});
        SCOPED_TRACE(c.what);
        expectResult(c.result);
    }
}

TEST_F(WorkflowConfigPickerTest, AFileThatCannotBeOpenedIsAReadFailure) {
    // Root is not bound by permission bits, so the file would open and the expected failure would
    // not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
    const fs::path path = files.write("locked.yaml", "a: 1");
    fs::permissions(path, fs::perms::none);
    // Calls the reader directly, since the panel adds nothing to this case. The extension is an
    // accepted one, so the failure comes from opening the file.
    EXPECT_EQ(Picker::readConfigFile(path), failed(Picker::kReadFailed));
}

TEST_F(WorkflowConfigPickerTest, RefusesMessagesThatAreNotThePagesPick) {
    // Each message departs from the accepted one in one respect: the body, the frame or one part
    // of the origin.
    struct Case {
        const char* what;
        ScriptMessage message;
    } cases[] = {
        {"letter case", fromPage("Pick")},
        {"an object", fromPage({{"action", "pick"}})},
        {"nothing", fromPage(nullptr)},
        {"a subframe", {"pick", false, kPage, {"http", "127.0.0.1", kPagePort}}},
        {"another port", fromPage("pick", {"http", "127.0.0.1", kPagePort + 1})},
        {"another scheme", fromPage("pick", {"https", "127.0.0.1", kPagePort})},
        {"another host", fromPage("pick", {"http", "localhost", kPagePort})},
    };
    for (const auto& c : cases) {
        pick(c.message);
        SCOPED_TRACE(c.what);
        expectError(Picker::kInvalidRequest);
    }
    // Refusal comes before any panel is shown, so a foreign frame cannot make one appear.
    EXPECT_TRUE(platform.panels->openPanels().empty());

    // An entry URL without a port admits no sender, not even one on the scheme's default port.
    attach("http://127.0.0.1/index.html");
    // Port 0 is the value a missing port could be mistaken for, so a comparison of bare numbers
    // might let this sender in.
    pick(fromPage("pick", {"http", "127.0.0.1", 0}));
    expectError(Picker::kInvalidRequest);
    EXPECT_TRUE(platform.panels->openPanels().empty());
}

TEST_F(WorkflowConfigPickerTest, RefusesWhileItsWindowCannotTakeTheSheet) {
    // Another sheet on the window (the drop permission sheet, say).
    page->setSheetAttached(true);
    pick();
    expectError(Picker::kCannotShowPanel);
    EXPECT_TRUE(platform.panels->openPanels().empty());
    // Undone so that the next refusal has a single cause, the missing window.
    page->setSheetAttached(false);

    // A view that is in no window.
    page->setInWindow(false);
    pick();
    expectError(Picker::kCannotShowPanel);
    EXPECT_TRUE(platform.panels->openPanels().empty());
    page->setInWindow(true);

    // A second pick while the picker's own panel is open: refused, the panel stays.
    const fs::path chosen = files.write("a.json", "{\"a\":1}");
    // The first request gets its own slot, because pick() resets and refills the shared reply.
    std::optional<ScriptResult> first;
    ASSERT_TRUE(page->postMessageWithReply(Picker::kMessageName, fromPage(), &first));
    pick();
    expectError(Picker::kCannotShowPanel);
    EXPECT_EQ(platform.panels->openOpenPanelCount(), 1u);
    // The refused second request must not complete or replace the first, which still waits for its
    // panel.
    EXPECT_FALSE(first);
    platform.panels->answerOpen(std::vector<fs::path>{chosen});
    ASSERT_TRUE(first);
    // The answer goes to the request that opened the panel, even though another one came in
    // between.
    EXPECT_EQ(first->value, selected("a.json", "{\"a\":1}"));

    // No view to put the sheet on.
    picker->setWebView({});
    pick();
    expectError(Picker::kCannotShowPanel);
    // The one panel recorded is the one answered above, so this pick did not add another.
    EXPECT_EQ(platform.panels->openPanels().size(), 1u);
}

}  // namespace
