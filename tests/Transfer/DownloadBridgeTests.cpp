// The download bridge's gate and save panel: who is answered and how, which requests open a
// panel, the name it proposes, one panel at a time, cancelling, and how page calls are written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/Logger.h"
#include "Transfer/DownloadTestSupport.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The tests treat this key differently from plain ones such as "first": its requests get a check
// of their own, and a cancel from the page closes its panel.
constexpr const char* kKnowledgeKey = "knowledge-0f8fad5b-d9cb-469f-a165-70867728950e";
// A knowledge address the bridge accepts for kKnowledgeKey. The one refused in
// OnePanelAtATimeYetABadKnowledgeRequestIsToldSo has another path and no expectedAccountUuid.
constexpr const char* kKnowledgeURL =
    "https://localhost:16667/p/box/api/knowledge/documents/doc-1/file?download=1&expectedAccountUuid=acct";

class DownloadBridgeTest : public DownloadFixture {};

// Pins down two kinds of refusal. A subframe, a wrong host or a body that is no object gets a
// reject call; a wrong port or scheme gets silence.
TEST_F(DownloadBridgeTest, ASenderOtherThanThePageIsRefusedOrIgnored) {
    // A body that would pass with the right sender, so in the sender cases only the sender can be
    // the cause.
    const Json valid = downloadBody("k1", "https://files.example/a.pdf");
    struct Case {
        const char* name;
        Json body;
        Sender sender;
        bool rejected;  // else nothing at all
    };
    Sender subframe;
    subframe.mainFrame = false;
    Sender localhost;
    localhost.host = "localhost";
    Sender otherPort;
    otherPort.port = 49373;
    Sender otherScheme;
    otherScheme.scheme = "https";
    const std::vector<Case> cases = {
        {"subframe", valid, subframe, true},
        {"host localhost", valid, localhost, true},
        {"body not an object", Json("download"), Sender{}, true},
        {"body a list", Json::array({valid}), Sender{}, true},
        {"other port", valid, otherPort, false},
        {"other scheme", valid, otherScheme, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page for each case keeps the calls of earlier cases out of the count.
        Page fresh = openPage();
        post(fresh, c.body, c.sender);
        const auto heard = calls(fresh);
        if (c.rejected) {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].method, "reject");
            // The key is empty even where the body carries "k1": a refused sender's key is not
            // echoed back.
            EXPECT_EQ(heard[0].arguments, Json::array({"", "下载失败：请求来源无效"}));
        } else {
            EXPECT_TRUE(heard.empty());
        }
    }
    // A bridge that was given no entry URL answers no one.
    Page withoutEntry = openPage("");
    post(withoutEntry, valid);
    EXPECT_TRUE(calls(withoutEntry).empty());
    // The panels belong to the platform, not to a page, so this covers all the cases above at
    // once.
    EXPECT_EQ(platform->panels->savePanels().size(), 0u);
}

// Actions and schemes are compared case-sensitively, so "Download" and "HTTPS:" fail like an
// unknown action or ftp. All the cases get the same reject text, under the request's own key.
TEST_F(DownloadBridgeTest, OnlyAnHttpOrHttpsURLAsWrittenOpensAPanel) {
    struct Case {
        const char* name;
        Json body;
    };
    const std::vector<Case> cases = {
        {"action Download", {{"action", "Download"}, {"key", "k"}, {"url", "https://files.example/a"}}},
        {"no action", {{"key", "k"}, {"url", "https://files.example/a"}}},
        {"unknown action", {{"action", "pause"}, {"key", "k"}, {"url", "https://files.example/a"}}},
        {"url Download", downloadBody("k", "Download")},
        {"scheme in capitals", downloadBody("k", "HTTPS://files.example/a")},
        {"ftp", downloadBody("k", "ftp://files.example/a")},
        {"file", downloadBody("k", "file:///etc/hostname")},
        {"space in the URL", downloadBody("k", "https://files.example/a b")},
        {"no url", {{"action", "download"}, {"key", "k"}}},
        {"url a number", {{"action", "download"}, {"key", "k"}, {"url", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page fresh = openPage();
        post(fresh, c.body);
        const auto heard = calls(fresh);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].method, "reject");
        EXPECT_EQ(heard[0].arguments, Json::array({"k", "下载失败：下载地址无效"}));
    }
    // A key that is no text is the empty key.
    post({{"action", "download"}, {"key", 7}, {"url", "gopher://x"}});
    // The number 7 is not turned into "7"; the request is still answered, under "".
    EXPECT_EQ(calls().back().arguments, Json::array({"", "下载失败：下载地址无效"}));
    EXPECT_EQ(platform->panels->savePanels().size(), 0u);
}

// Shows the order of the checks: a knowledge request is validated before the bridge looks for an
// open panel, so a malformed one hears that it is invalid and a good one that the panel is busy.
TEST_F(DownloadBridgeTest, OnePanelAtATimeYetABadKnowledgeRequestIsToldSo) {
    post(downloadBody("first", "https://files.example/a.pdf"));
    ASSERT_EQ(platform->panels->openSavePanelCount(), 1u);
    EXPECT_TRUE(page.bridge->hasPendingPanel());

    post(downloadBody("second", "https://files.example/b.pdf"));
    post(downloadBody(kKnowledgeKey, "https://localhost:16667/p/box/api/knowledge/media/m/file?download=1"));
    post(downloadBody(kKnowledgeKey, kKnowledgeURL));
    const auto heard = calls();
    // One answer for each of the three later requests and none for "first", whose panel is still
    // open.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].arguments, Json::array({"second", "请先完成当前下载位置的选择"}));
    EXPECT_EQ(heard[1].arguments, Json::array({kKnowledgeKey, "知识库下载信息无效，请刷新后重试"}));
    EXPECT_EQ(heard[2].arguments, Json::array({kKnowledgeKey, "请先完成当前下载位置的选择"}));
    EXPECT_EQ(platform->panels->openSavePanelCount(), 1u);

    // Closing the panel tells the page and starts nothing; then a new request is taken.
    platform->panels->answerSave(std::nullopt);
    loop.runUntilIdle();
    // The three refusals plus the cancel for "first".
    ASSERT_EQ(calls().size(), 4u);
    EXPECT_EQ(calls().back().method, "cancel");
    EXPECT_EQ(calls().back().arguments, Json::array({"first"}));
    EXPECT_EQ(service->runningCount(), 0u);
    EXPECT_FALSE(page.bridge->hasPendingPanel());
    post(downloadBody("third", "https://files.example/c.pdf"));
    EXPECT_EQ(platform->panels->openSavePanelCount(), 1u);
    // Still four calls: "third" opened its panel without being refused, which shows that closing
    // the first one cleared the pending state.
    EXPECT_EQ(calls().size(), 4u);
}

// A cancel from the page acts only when its key is that of the pending knowledge panel; for a
// plain key it neither closes the panel nor calls the page.
TEST_F(DownloadBridgeTest, CancelClosesTheKnowledgePanelOnceAndIgnoresPlainKeys) {
    post(downloadBody("plain", "https://files.example/a.pdf"));
    post({{"action", "cancel"}, {"key", "plain"}});
    EXPECT_EQ(platform->panels->openSavePanelCount(), 1u);
    EXPECT_TRUE(calls().empty());
    // The plain panel has to be closed by the user's answer, or the knowledge request below would
    // be refused as a second one.
    platform->panels->answerSave(std::nullopt);
    loop.runUntilIdle();

    post(downloadBody(kKnowledgeKey, kKnowledgeURL));
    ASSERT_EQ(platform->panels->openSavePanelCount(), 1u);
    // Another knowledge key leaves this panel alone.
    post({{"action", "cancel"}, {"key", "knowledge-11111111-2222-3333-4444-555555555555"}});
    EXPECT_EQ(platform->panels->openSavePanelCount(), 1u);
    post({{"action", "cancel"}, {"key", kKnowledgeKey}});
    // The repeat finds nothing pending, so the page must not hear a second cancel.
    post({{"action", "cancel"}, {"key", kKnowledgeKey}});
    EXPECT_EQ(platform->panels->openSavePanelCount(), 0u);
    EXPECT_FALSE(page.bridge->hasPendingPanel());
    // Filtered by key because the page has already been told of the cancelled "plain" request.
    const auto heard = callsFor(page, kKnowledgeKey);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].method, "cancel");
    EXPECT_EQ(service->runningCount(), 0u);
}

// The name comes from the body's text if there is one, else from the last part of the URL's path,
// percent-decoded and without the query. Unsuitable characters turn into underscores: the U+202E
// and the tab in the control-character case give one each. A name of spaces or a URL without a
// path falls back to 下载文件, while the root path gives "_".
TEST_F(DownloadBridgeTest, ThePanelProposesTheCleanedNameAndAllowsNewFolders) {
    struct Case {
        const char* name;
        Json body;
        std::string proposed;
    };
    // Longer than the limit the case expects: 300 characters are cut to 180.
    const std::string longName(300, 'n');
    const std::vector<Case> cases = {
        {"dots, backslash, colon", downloadBody("k", "https://files.example/a.pdf", {{"name", "..\\x:y"}}), "x_y"},
        {"only spaces", downloadBody("k", "https://files.example/a.pdf", {{"name", "   "}}), "下载文件"},
        {"300 characters", downloadBody("k", "https://files.example/a.pdf", {{"name", longName}}),
         std::string(180, 'n')},
        {"control characters", downloadBody("k", "https://files.example/a.pdf", {{"name", "a\u202Eb\tc.txt"}}),
         "a_b_c.txt"},
        {"from the URL, decoded", downloadBody("k", "https://files.example/reports/Q3%20%E6%8A%A5%E5%91%8A.pdf?v=2"),
         "Q3 报告.pdf"},
        {"name not a text", downloadBody("k", "https://files.example/dir/b.zip", {{"name", 12}}), "b.zip"},
        {"URL ending in a slash", downloadBody("k", "https://files.example/dir/"), "dir"},
        {"URL without a path", downloadBody("k", "https://files.example?v=1"), "下载文件"},
        {"URL of the root", downloadBody("k", "https://files.example/"), "_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        post(c.body);
        ASSERT_FALSE(platform->panels->savePanels().empty());
        EXPECT_EQ(platform->panels->savePanels().back().nameFieldValue, c.proposed);
        EXPECT_TRUE(platform->panels->savePanels().back().canCreateDirectories);
        EXPECT_TRUE(platform->panels->savePanels().back().allowedExtensions.empty());
        // Each panel must be closed before the next case, since a request made while one is open
        // is refused and would propose no name.
        platform->panels->answerSave(std::nullopt);
        loop.runUntilIdle();
    }
}

// Follows callPage from queueing to evaluation: the script's exact text, arguments that cannot be
// encoded, a script that fails, and a bridge destroyed in between.
TEST_F(DownloadBridgeTest, APageCallIsOneScriptEvaluatedOnALaterTurn) {
    LogCapture log;
    // U+2028 was a line terminator inside older JavaScript string literals, so it must arrive
    // escaped, while the Chinese text stays as it is.
    page.bridge->callPage("progress", Json::array({"k\u2028", "报告.pdf", 42, 4200, 10000}));
    EXPECT_TRUE(page.view->scripts().empty());
    loop.runUntilIdle();
    ASSERT_EQ(page.view->scripts().size(), 1u);
    // The leading check makes the call do nothing on a page without the object, and apply spreads
    // the JSON array into separate arguments.
    EXPECT_EQ(page.view->scripts()[0],
              "window.__nativeDownload__ && window.__nativeDownload__.progress.apply(window.__nativeDownload__, "
              "[\"k\\u2028\",\"报告.pdf\",42,4200,10000])");

    // Text that is not UTF-8 cannot be written as JSON: nothing is sent.
    page.bridge->callPage("start", Json::array({"k", std::string("\xff\xfe")}));
    loop.runUntilIdle();
    // The count stays at one: the bytes ff fe are never valid UTF-8, and the call is dropped whole
    // rather than sent with altered text.
    EXPECT_EQ(page.view->scripts().size(), 1u);

    // From here on each evaluation reports an error. The script still counts as evaluated, and the
    // failure shows up only in the log, once, with the method's name.
    page.view->setEvaluationResult(ScriptResult::failure("TypeError: not a function"));
    page.bridge->callPage("resolve", Json::array({"k", "a.pdf", "files"}));
    loop.runUntilIdle();
    EXPECT_EQ(page.view->scripts().size(), 2u);
    EXPECT_EQ(log.count("下载回调未能送达页面（resolve）: TypeError: not a function"), 1u);

    // The bridge gone before the turn: nothing is evaluated.
    auto lone = std::make_shared<NativeDownloadBridge>(kEntryURL, *service);
    lone->setWebView(page.view);
    lone->callPage("cancel", Json::array({"k"}));
    // Drops the last owner while the call is still queued. The queued work must neither keep the
    // bridge alive nor use it afterwards, so the count stays at two.
    lone.reset();
    loop.runUntilIdle();
    EXPECT_EQ(page.view->scripts().size(), 2u);
}

}  // namespace
