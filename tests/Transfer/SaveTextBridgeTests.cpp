// The text export on the simulated platform: the page's view registers the bridge as the
// assembly does, the save panel is answered by the test, and the text lands in real files.

#include "Quillstar/Transfer/NativeSaveTextBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Sim/SimPlatform.h"
#include "Support/Logger.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPage = "http://127.0.0.1:49373/index.html";
// Together these frame a call such as
// window.__nativeSaveText__.resolve.apply(window.__nativeSaveText__, ["1",{"cancelled":true}]),
// guarded so that it does nothing on a page without the object.
constexpr const char* kScriptPrefix = "window.__nativeSaveText__ && window.__nativeSaveText__.";
constexpr const char* kScriptApply = ".apply(window.__nativeSaveText__, ";
// The UTF-8 byte order mark. Its three bytes count towards both the logged size and the content
// limit.
constexpr const char* kBOM = "\xEF\xBB\xBF";
// One user-perceived character of five code points (a family joined by zero-width joiners).
constexpr const char* kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

// The count is of copies, not of bytes or characters; one copy of kFamily is 18 bytes.
std::string repeated(const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// One answer to the page, taken apart again: the function called, and its argument array with the
// request's id first and the result or error text second.
struct PageCall {
    std::string method;
    Json arguments;
};

// Removes the prefix and the closing parenthesis, then splits at the first ".apply(": what
// precedes it is the method, what follows must parse as a JSON array. The method comes first, so
// the same text inside an argument cannot mislead the search. A script of another shape gives no
// value.
std::optional<PageCall> pageCall(const std::string& script) {
    const std::string prefix = kScriptPrefix, apply = kScriptApply;
    if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
    std::string rest = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    auto at = rest.find(apply);
    if (at == std::string::npos) return std::nullopt;
    auto arguments = json::parse(rest.substr(at + apply.size()));
    if (!arguments || !arguments->is_array()) return std::nullopt;
    return PageCall{rest.substr(0, at), *arguments};
}

class SaveTextBridgeTest : public ::testing::Test {
protected:
    // The bridge already exists here through its member initializer. It has to be in the
    // configuration before the view is built, and it gets the view afterwards, because it needs
    // one to answer through.
    SaveTextBridgeTest() {
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeSaveTextBridge::kMessageName, bridge,
                                              SenderPolicy{true, std::nullopt, std::nullopt});
        page = std::make_shared<SimPlatformWebView>(configuration);
        page->setURL(kPage);
        bridge->setWebView(page);
    }

    // The default origin has the host of kPage, so a message counts as the page's own unless a
    // test passes another.
    static ScriptMessage fromPage(Json body, SecurityOrigin origin = {"http", "127.0.0.1", 49373}) {
        return {std::move(body), true, kPage, std::move(origin)};
    }
    static Json request(const std::string& id, const std::string& name, const std::string& content) {
        return {{"id", id}, {"name", name}, {"content", content}};
    }
    // The tests look at panels and scripts right after this call, without running any loop, so
    // they rely on the simulated view delivering the message at once.
    void post(Json body) { page->postMessage(NativeSaveTextBridge::kMessageName, fromPage(std::move(body))); }

    // Returns the answers in the order they were evaluated. A script that does not have the
    // expected shape fails the test here instead of quietly going missing from the list.
    std::vector<PageCall> calls() const {
        std::vector<PageCall> out;
        for (const auto& script : page->scripts()) {
            auto call = pageCall(script);
            EXPECT_TRUE(call) << script;
            if (call) out.push_back(*call);
        }
        return out;
    }
    std::optional<PageCall> lastCall() const {
        auto all = calls();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // Looks at the newest answer alone; tests that care about the total also check the number of
    // calls or scripts.
    void expectLastCall(const std::string& method, const Json& arguments) const {
        auto call = lastCall();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->method, method);
        EXPECT_EQ(call->arguments, arguments);
    }
    // Directory order is unspecified, so the result can be compared directly only while a single
    // entry is expected, as the callers do.
    std::vector<std::string> filesIn(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }

    test::TempDir bundleDir;
    // Declared before the bridge and the page, so the platform is in place when they are made and
    // is still there when they are destroyed.
    SimPlatform platform{bundleDir.path()};
    test::TempDir out;
    LogCapture logs;
    std::shared_ptr<NativeSaveTextBridge> bridge = std::make_shared<NativeSaveTextBridge>();
    std::shared_ptr<SimPlatformWebView> page;
};

TEST(ExportFileNameRule, AcceptsTextFileNamesEveryFileSystemCanHold) {
    const std::string emoji = "\U0001F600";  // two UTF-16 units, four bytes
    // The limit is 180 UTF-16 units with the extension: 176 + 4 fits, 177 + 4 does not. 88 emoji
    // also make 176 units, and one more letter tips them over. Counting code points would let that
    // name through, and counting bytes would refuse the accepted ones.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        // The length counts UTF-16 units: neither code points nor bytes.
        {repeated("表", 176) + ".csv", true},
        {repeated("表", 177) + ".csv", false},
        {repeated(emoji, 88) + ".csv", true},
        {repeated(emoji, 88) + "a.csv", false},
        {"", false},
        // Windows device names, whatever the case and whatever follows the first dot.
        {"CON.csv", false},
        {"con.backup.csv", false},
        {"Nul.YAML", false},
        {"com1.txt", false},
        {"lpt9.json", false},
        {"..con.csv", false},
        {"com10.csv", true},
        {"com0.csv", true},
        {"console.csv", true},
        // Extensions: allowed ones only, in any case, after the last dot but not a leading one.
        {"a.md", false},
        {"a", false},
        {".csv", false},
        {"a.CSV", true},
        {"a.yml", true},
        {"a.yaml.json", true},
        {"a.json.exe", false},
        {"..csv", true},
        {"a.csv.", false},
        {"a.csv ", false},
        {" a.csv", true},
        // Characters no file system or shell should see in a name.
        {"a/b.csv", false},
        {"a\\b.csv", false},
        {"a:b.csv", false},
        {"a*b.csv", false},
        {"a?b.csv", false},
        {"a\"b.csv", false},
        {"a<b.csv", false},
        {"a>b.csv", false},
        {"a|b.csv", false},
        {"a\tb.csv", false},
        {"a\u202Eb.csv", false},
        {"a\u200Bb.csv", false},
        {"\xFF.csv", false},
        {"季度报表 (终版).csv", true},
    };
    // A device name must fill the whole part before the first dot, leading dots aside, so
    // "console" and "com10" pass while "..con.csv" does not. In ".csv" the only dot is a leading
    // one and there is no extension; "..csv" has a second dot and passes. U+202E and U+200B are
    // invisible and could disguise a name.
    for (const auto& c : cases)
        EXPECT_EQ(NativeSaveTextBridge::isValidExportFileName(c.name), c.valid) << "\"" << c.name << "\"";
}

TEST_F(SaveTextBridgeTest, WritesTheChosenFileWithTheFilterOfItsExtension) {
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> filter;
        // CSV text gains a byte order mark, whatever the case of the extension, unless it already
        // starts with one. Other types are written unchanged.
        std::string written;
    } cases[] = {
        {"报表.csv", "a,b\n1,2\n", {"csv"}, std::string(kBOM) + "a,b\n1,2\n"},
        {"upper.CSV", "x", {"csv"}, std::string(kBOM) + "x"},
        {"marked.csv", std::string(kBOM) + "x", {"csv"}, std::string(kBOM) + "x"},
        {"notes.txt", "plain", {"txt"}, "plain"},
        {"flow.yml", "a: 1\n", {"yaml", "yml"}, "a: 1\n"},
        {"flow.YAML", "a: 1\n", {"yaml", "yml"}, "a: 1\n"},
        {"data.json", "{}", {"json"}, "{}"},
        {"empty.txt", "", {"txt"}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "export-" + std::to_string(++n);
        // The logged size is that of the bytes to be written, mark included: the 8 bytes of the
        // first case are announced as 11.
        const std::string opened = "打开系统文本保存面板，字节数=" + std::to_string(c.written.size());
        // Several cases have equal sizes, such as the two CSV files of 4 bytes, so the check is on
        // the increase and not on the total.
        const std::size_t openedBefore = logs.count(opened);
        post(request(id, c.name, c.content));
        // One open panel in each round also shows that the previous answer closed its panel and
        // freed the bridge.
        ASSERT_EQ(platform.panels->openSavePanelCount(), 1u);
        const auto& spec = platform.panels->savePanels().back();
        EXPECT_EQ(spec.nameFieldValue, c.name);
        EXPECT_TRUE(spec.canCreateDirectories);
        EXPECT_EQ(spec.allowedExtensions, c.filter);
        EXPECT_EQ(logs.count(opened), openedBefore + 1);

        const fs::path chosen = out / c.name;
        platform.panels->answerSave(chosen);
        EXPECT_EQ(test::readFile(chosen), c.written);
        expectLastCall("resolve",
                       Json::array({id, {{"cancelled", false}, {"name", c.name}, {"path", chosen.string()}}}));
    }
    EXPECT_EQ(logs.count("文本保存结束，已取消=true"), 0u);
    EXPECT_EQ(logs.count("文本保存结束，已取消=false"), std::size(cases));
}

TEST_F(SaveTextBridgeTest, ReplacesAnExistingFileWholeAndLeavesNothingBeside) {
    // The old content is 9,000 bytes against 3 new ones, so a write that did not cut the file
    // short would leave old lines behind. The folder listing then shows that no temporary or
    // backup file stays next to it.
    const fs::path chosen = out.write("report.txt", repeated("old line\n", 1000));
    post(request("1", "report.txt", "new"));
    platform.panels->answerSave(chosen);
    EXPECT_EQ(test::readFile(chosen), "new");
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"report.txt"});
}

TEST_F(SaveTextBridgeTest, TheFileGetsTheModeTheUmaskLeavesANewFile) {
    // The umask belongs to the whole process and can be read only by setting it, so the member's
    // initializer does both. The destructor restores it even when an assertion leaves the test
    // early.
    struct RestoredUmask {
        mode_t saved = ::umask(022);
        ~RestoredUmask() { ::umask(saved); }
    } restored;
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        // Each mask has its own file name, so the file is new each time and an earlier file's mode
        // cannot carry over. The expected modes are 0644 for 022, 0600 for 077 and 0664 for 002.
        const fs::path chosen = out / ("mode-" + std::to_string(mask) + ".txt");
        post(request("1", chosen.filename().string(), "x"));
        platform.panels->answerSave(chosen);
        struct stat info {};
        ASSERT_EQ(::stat(chosen.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }
}

TEST_F(SaveTextBridgeTest, CountsTheByteOrderMarkTowardsTheLimit) {
    // For CSV the added mark uses 3 bytes: limit - 3 letters just fit, and limit - 2 come to limit
    // + 1. Content that brings its own mark is not charged twice. Rounding limit / 3 down and
    // adding one gives a character count whose threefold always exceeds the limit.
    const std::size_t limit = NativeSaveTextBridge::kContentLimit;
    struct Case {
        std::string name;
        std::string content;
        bool accepted;
    } cases[] = {
        {"full.txt", std::string(limit, 'a'), true},
        {"over.txt", std::string(limit + 1, 'a'), false},
        {"full.csv", std::string(limit - 3, 'a'), true},
        {"over.csv", std::string(limit - 2, 'a'), false},
        {"marked.csv", kBOM + std::string(limit - 3, 'a'), true},
        // Multi-byte text counts in UTF-8 bytes: 3,495,254 characters of three bytes.
        {"wide.txt", repeated("表", limit / 3 + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t scriptsBefore = page->scripts().size();
        post(request(c.name, c.name, c.content));
        if (c.accepted) {
            EXPECT_EQ(platform.panels->openSavePanelCount(), 1u);
            // An accepted request stays unanswered while its panel is open. Cancelling then
            // completes it without writing the large text to disk.
            EXPECT_EQ(page->scripts().size(), scriptsBefore);
            platform.panels->answerSave(std::nullopt);
            expectLastCall("resolve", Json::array({c.name, {{"cancelled", true}}}));
        } else {
            // Refused before any panel is shown.
            EXPECT_EQ(platform.panels->openSavePanelCount(), 0u);
            expectLastCall("reject", Json::array({c.name, NativeSaveTextBridge::kTooLarge}));
        }
    }
}

TEST_F(SaveTextBridgeTest, RejectsANameOrContentThatIsNotUsable) {
    // Each body has a usable id and one flaw, so the bridge knows whom to answer. A bad name and
    // bad content get the same message.
    const Json bodies[] = {
        {{"id", "1"}, {"content", "x"}},
        {{"id", "2"}, {"name", 7}, {"content", "x"}},
        {{"id", "3"}, {"name", "a.md"}, {"content", "x"}},
        {{"id", "4"}, {"name", "CON.csv"}, {"content", "x"}},
        {{"id", "5"}, {"name", "con.backup.csv"}, {"content", "x"}},
        {{"id", "6"}, {"name", "a.csv."}, {"content", "x"}},
        {{"id", "7"}, {"name", "a.csv"}},
        {{"id", "8"}, {"name", "a.csv"}, {"content", Json::array({"x"})}},
    };
    for (const auto& body : bodies) {
        post(body);
        expectLastCall("reject", Json::array({body["id"], NativeSaveTextBridge::kInvalidRequest}));
    }
    EXPECT_EQ(platform.panels->savePanels().size(), 0u);

    // A valid request on the same bridge opens a panel, so the refusals before it have not left it
    // busy.
    post(request("9", "com10.csv", "x"));
    EXPECT_EQ(platform.panels->openSavePanelCount(), 1u);
}

TEST_F(SaveTextBridgeTest, DropsRequestsWithoutAPageSenderOrAUsableId) {
    struct Case {
        const char* what;
        ScriptMessage message;
    } cases[] = {
        {"subframe", {request("1", "a.csv", "x"), false, kPage, {"http", "127.0.0.1", 49373}}},
        {"other host", fromPage(request("1", "a.csv", "x"), {"http", "localhost", 49373})},
        {"body not an object", fromPage("a.csv")},
        {"no id", fromPage({{"name", "a.csv"}, {"content", "x"}})},
        {"id not a string", fromPage({{"id", 1}, {"name", "a.csv"}, {"content", "x"}})},
        {"empty id", fromPage(request("", "a.csv", "x"))},
        {"id of 101 characters", fromPage(request(repeated(kFamily, 101), "a.csv", "x"))},
        // Even a bad name gets no answer when there is no id to answer.
        {"no id, bad name", fromPage({{"name", "CON.csv"}, {"content", "x"}})},
    };
    for (const auto& c : cases) {
        // Goes to the view directly, because post() would replace the sender under test with the
        // page's own.
        page->postMessage(NativeSaveTextBridge::kMessageName, c.message);
        // Dropping means silence: neither an answer nor a panel, even where a body has a usable id
        // but the sender is wrong.
        EXPECT_TRUE(page->scripts().empty()) << c.what;
        EXPECT_EQ(platform.panels->savePanels().size(), 0u) << c.what;
    }

    // The host alone counts: another scheme and port of the loopback address are heard.
    const std::string id = repeated(kFamily, 100);
    // The id is measured in user-perceived characters: 100 families pass although they are 500
    // code points and 1,800 bytes, and the case above with 101 is dropped.
    page->postMessage(NativeSaveTextBridge::kMessageName,
                      fromPage(request(id, "a.csv", "x"), {"https", "127.0.0.1", 8443}));
    ASSERT_EQ(platform.panels->openSavePanelCount(), 1u);
    platform.panels->answerSave(std::nullopt);
    expectLastCall("resolve", Json::array({id, {{"cancelled", true}}}));
}

TEST_F(SaveTextBridgeTest, RefusesASecondExportWhileAPanelIsOpen) {
    post(request("first", "a.csv", "1"));
    post(request("second", "b.csv", "2"));
    EXPECT_EQ(platform.panels->openSavePanelCount(), 1u);
    // The refusal carries the second request's id, so the first one stays pending on the page.
    expectLastCall("reject", Json::array({"second", NativeSaveTextBridge::kBusy}));
    // Even an invalid request is told about the busy bridge first.
    post(request("third", "CON.csv", "3"));
    expectLastCall("reject", Json::array({"third", NativeSaveTextBridge::kBusy}));

    platform.panels->answerSave(std::nullopt);
    // The panel's answer goes to the request that opened it, although two others have arrived
    // since.
    expectLastCall("resolve", Json::array({"first", {{"cancelled", true}}}));
    EXPECT_EQ(logs.count("文本保存结束，已取消=true"), 1u);
    EXPECT_FALSE(bridge->isBusy());

    post(request("fourth", "d.csv", "4"));
    EXPECT_EQ(platform.panels->openSavePanelCount(), 1u);
    // Two refusals and one cancellation; the fourth request is waiting on its panel and has had no
    // answer yet.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(SaveTextBridgeTest, ReportsAChosenPlaceItCannotUse) {
    // A folder under a valid name passes the name check and makes the write itself fail, which
    // separates the two error messages.
    fs::create_directory(out / "folder.csv");
    struct Case {
        fs::path chosen;
        const char* message;
    } cases[] = {
        {out / "notes.md", NativeSaveTextBridge::kInvalidChosenName},
        {out / "CON.csv", NativeSaveTextBridge::kInvalidChosenName},
        {out / "folder.csv", NativeSaveTextBridge::kWriteFailed},
        {out / "missing" / "a.csv", NativeSaveTextBridge::kWriteFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.string());
        // The requested name is valid each time, so the failures come from the place chosen in the
        // panel: its name is checked again, and a missing parent folder is not created.
        post(request("1", "a.csv", "x"));
        platform.panels->answerSave(c.chosen);
        expectLastCall("reject", Json::array({"1", c.message}));
        EXPECT_FALSE(bridge->isBusy());
    }
    EXPECT_EQ(logs.count("文本保存失败"), std::size(cases));
    EXPECT_TRUE(fs::is_directory(out / "folder.csv"));
    EXPECT_TRUE(fs::is_empty(out / "folder.csv"));
    // Failed attempts leave no partial or temporary file behind, and the folder that stood in the
    // way is untouched.
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"folder.csv"});
}

TEST_F(SaveTextBridgeTest, AnAnswerThatCannotBeDeliveredStillEndsTheExport) {
    // The view has moved to another host by the time the panel closes: nothing is evaluated.
    post(request("1", "a.txt", "x"));
    // The address changes after the request was accepted, so the host has to be checked again when
    // the answer is sent. The file is still written, because the user has already chosen the
    // place.
    page->setURL("https://example.com/");
    platform.panels->answerSave(out / "a.txt");
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_EQ(test::readFile(out / "a.txt"), "x");

    // The page's script fails: logged, not retried.
    page->setURL(kPage);
    page->setEvaluationResult(ScriptResult::failure("ReferenceError"));
    post(request("2", "b.txt", "y"));
    platform.panels->answerSave(out / "b.txt");
    // The one script is from the second export: the view records it although its evaluation fails,
    // and the first export evaluated nothing. The log line likewise appears once, so the skipped
    // answer does not produce it.
    EXPECT_EQ(page->scripts().size(), 1u);
    EXPECT_EQ(logs.count("文本保存回调未送达页面"), 1u);
    EXPECT_FALSE(bridge->isBusy());
}

TEST_F(SaveTextBridgeTest, APanelThatOutlivesItsBridgeWritesNothing) {
    // A bridge of its own: the view's configuration keeps the registered one alive.
    auto shortLived = std::make_shared<NativeSaveTextBridge>();
    shortLived->setWebView(page);
    // Handed to the bridge directly, since registering it with a view would add an owner and the
    // reset below would not destroy it.
    shortLived->didReceiveScriptMessage(fromPage(request("1", "a.txt", "x")));
    ASSERT_EQ(platform.panels->openSavePanelCount(), 1u);
    // This was the last handle, so an open panel must not keep the bridge alive. The answer that
    // follows finds it gone and neither writes the file nor calls the page.
    shortLived.reset();
    platform.panels->answerSave(out / "a.txt");
    EXPECT_FALSE(fs::exists(out / "a.txt"));
    EXPECT_TRUE(page->scripts().empty());
}

}  // namespace
