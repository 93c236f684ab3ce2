/*
 * Plays downloads and file inputs through a simulated web view and simulated panels, and checks
 * files, toasts and log lines afterwards. A download test starts a download, answers the save
 * panel, writes the bytes itself at the destination the web view was given, and then finishes or
 * fails the download. The destination exists only once the panel has been answered, so that order
 * matters. Until the end the data lies under another name in the chosen folder, which is why many
 * tests compare both paths and count the folder's entries. Toasts add up over a test, so later
 * steps look at the last one or at the growth.
 */
#include <gtest/gtest.h>

#include "PageWebViewFixture.h"
#include "Support/Logger.h"

using namespace quillstar;

namespace {

// The temporary folder is the place the user picks in the save panel; counting its entries shows
// whether a partial file was left behind.
class Downloads : public test::PageWebViewFixture {
protected:
    test::TempDir folder;
};

// The flag for HTTP comes last with a default because a single case turns it off: there an
// attachment header has no effect and the response is allowed.
NavigationResponse response(std::string mime, bool canShow, std::optional<std::string> disposition, bool http = true) {
    NavigationResponse r;
    r.url = "http://127.0.0.1:49372/f";
    r.mimeType = std::move(mime);
    r.canShowMIMEType = canShow;
    r.isHTTP = http;
    // Without a disposition the header is absent, not empty, so the decision falls to whether the
    // type can be shown.
    if (disposition) r.headers["content-disposition"] = *disposition;
    return r;
}

}  // namespace

TEST_F(Downloads, ResponsePolicyFollowsTheDispositionType) {
    // The text before the first semicolon, trimmed and compared without regard to case, must be
    // exactly "attachment" to force a download. "attachments; x=1" yields "attachments" and
    // "inline;attachment" yields "inline", so neither does. With no such header a type that cannot
    // be shown, here a zip, is downloaded.
    struct Case {
        NavigationResponse response;
        NavigationPolicy policy;
    };
    const std::vector<Case> cases{
        {response("application/pdf", true, "Attachment; filename=a.pdf"), NavigationPolicy::Download},
        {response("application/pdf", true, "  ATTACHMENT  "), NavigationPolicy::Download},
        {response("image/png", true, "attachment"), NavigationPolicy::Download},
        {response("image/png", true, "inline; filename=\"attachment.png\""), NavigationPolicy::Allow},
        {response("image/png", true, "inline;attachment"), NavigationPolicy::Allow},
        {response("image/png", true, "attachments; x=1"), NavigationPolicy::Allow},
        {response("application/zip", false, std::nullopt), NavigationPolicy::Download},
        {response("text/html", true, std::nullopt), NavigationPolicy::Allow},
        {response("text/html", true, "attachment", false), NavigationPolicy::Allow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim->respond(c.response), c.policy)
            << c.response.mimeType << " " << (c.response.headers.empty() ? "-" : c.response.headers.begin()->second);
}

TEST(DownloadNames, SanitisedForTheSavePanel) {
    // The limit is 180 characters as a reader counts them, not bytes: 180 of the Chinese
    // characters below take 540 bytes in UTF-8 and are all kept. An e with a combining accent
    // counts as one, leaving room for 179 of the 200 x's, so the cut never parts the accent from
    // its letter.
    const std::string long300(300, 'a');
    std::string chinese300;
    for (int i = 0; i < 300; ++i) chinese300 += "文";
    std::string chinese180;
    for (int i = 0; i < 180; ++i) chinese180 += "文";
    // The last path component is kept, with backslashes counting as separators too, so "a/b/"
    // gives "b". Colons, control and invisible characters become underscores, and outer spaces,
    // including U+3000 and U+2028, are trimmed, while a trailing line feed stays as an underscore.
    // A name that ends up empty, "." or ".." gets the default name, but one made of separators
    // alone gives a single underscore.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"report.txt", "report.txt"},
        {"dir\\sub\\report.txt", "report.txt"},
        {"/etc/passwd", "passwd"},
        {"a/b/", "b"},
        {"a:b.txt", "a_b.txt"},
        {"tab\there.txt", "tab_here.txt"},
        {"evil\u202Etxt.exe", "evil_txt.exe"},
        {"zero\u200Bwidth", "zero_width"},
        {"  spaced name.txt \u2028", "spaced name.txt"},
        {"line\nbreak.txt\n", "line_break.txt_"},
        {"\u3000全角.txt\u3000", "全角.txt"},
        {"   ", "下载文件"},
        {"", "下载文件"},
        {".", "下载文件"},
        {"..", "下载文件"},
        {"a/..", "下载文件"},
        {"/", "_"},
        {"\\\\", "_"},
        {long300, std::string(180, 'a')},
        {chinese300, chinese180},
        {"e\u0301" + std::string(200, 'x'), "e\u0301" + std::string(179, 'x')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(WebViewCoordinator::sanitizedDownloadFileName(in), out) << in;
}

TEST_F(Downloads, FinishedDownloadReplacesTheChosenFileOnlyAtTheEnd) {
    LogCapture log;
    // Old content is put there first, so the test can tell a file replaced at the end from one
    // overwritten at the start.
    auto chosen = folder.write("report.pdf", "old");
    DownloadId id = sim->startDownload("report.pdf");
    ASSERT_EQ(platform->panels->savePanels().size(), 1u);
    EXPECT_EQ(platform->panels->savePanels()[0].nameFieldValue, "report.pdf");
    EXPECT_TRUE(platform->panels->savePanels()[0].canCreateDirectories);
    platform->panels->answerSave(chosen);

    auto written = sim->destination(id);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->parent_path(), folder.path()) << "written beside the chosen file";
    EXPECT_NE(*written, chosen);
    EXPECT_EQ(test::readFile(chosen), "old") << "the old file stays while the download runs";
    EXPECT_EQ(toasts(), std::vector<std::string>{"开始下载：report.pdf"});

    // Stands in for the web engine's writing; finishing then has real bytes to move into place.
    folder.write(written->filename().string(), "new");
    sim->finishDownload(id);
    EXPECT_EQ(test::readFile(chosen), "new");
    // The file is moved, not copied, so nothing remains under the temporary name.
    EXPECT_FALSE(std::filesystem::exists(*written));
    EXPECT_EQ(toasts().back(), "下载完成：report.pdf");
    EXPECT_EQ(log.count("文件下载完成: " + chosen.string()), 1u);
    // The record goes with the download, which is what frees the place for a later one.
    EXPECT_FALSE(coordinator().downloadDestination(id));
}

TEST_F(Downloads, FailedDownloadKeepsTheExistingFileAndRemovesThePartialOne) {
    auto chosen = folder.write("keep.txt", "precious");
    DownloadId id = sim->startDownload("keep.txt");
    platform->panels->answerSave(chosen);
    auto written = *sim->destination(id);
    // Half a file is on disk when the failure arrives, so there is something to remove.
    folder.write(written.filename().string(), "half");
    sim->failDownload(id, "网络连接已中断。");
    EXPECT_EQ(test::readFile(chosen), "precious");
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_EQ(toasts().back(), "下载失败：网络连接已中断。");
    // One entry is left, the user's own file, so no partial file stays under any name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST_F(Downloads, NewFileAppearsOnlyWhenFinished) {
    // Nothing is written here beforehand, so the chosen path must stay absent while the data
    // gathers under the other name.
    auto chosen = folder / "new.bin";
    DownloadId id = sim->startDownload("new.bin");
    platform->panels->answerSave(chosen);
    folder.write(sim->destination(id)->filename().string(), "data");
    EXPECT_FALSE(std::filesystem::exists(chosen));
    sim->finishDownload(id);
    EXPECT_EQ(test::readFile(chosen), "data");
}

TEST_F(Downloads, CancelledSavePanelToastsOnce) {
    LogCapture log;
    DownloadId id = sim->startDownload("a.txt");
    platform->panels->answerSave(std::nullopt);
    // Decided with no destination is an answer in its own right: the web view has been told to
    // drop the download and is not left waiting for the panel.
    EXPECT_TRUE(sim->destinationDecided(id));
    EXPECT_FALSE(sim->destination(id));
    EXPECT_EQ(toasts(), std::vector<std::string>{"已取消下载"}) << "the engine's failure afterwards shows nothing";
    EXPECT_EQ(log.count("用户取消或未选择下载位置"), 1u);
    EXPECT_FALSE(log.contains("文件下载失败"));
}

TEST_F(Downloads, BusyDestinationIsRefusedWithoutASecondToast) {
    auto chosen = folder / "same.zip";
    DownloadId first = sim->startDownload("same.zip");
    platform->panels->answerSave(chosen);
    DownloadId second = sim->startDownload("same.zip");
    // The extra "." makes this path differ from the first one in spelling only. Comparing the two
    // as given would miss the clash, so they have to be normalised first.
    platform->panels->answerSave(folder.path() / "." / "same.zip");
    EXPECT_FALSE(sim->destination(second));
    EXPECT_EQ(toasts(), (std::vector<std::string>{"开始下载：same.zip", "该位置已有文件正在下载"}));
    // Refusing the second download must not disturb the first one's claim on the place.
    EXPECT_EQ(coordinator().downloadDestination(first), chosen);

    // The first one ends; the place is free again.
    folder.write(sim->destination(first)->filename().string(), "1");
    sim->finishDownload(first);
    DownloadId third = sim->startDownload("same.zip");
    platform->panels->answerSave(chosen);
    EXPECT_TRUE(sim->destination(third));
}

TEST_F(Downloads, FinishWithoutDestinationAndUnwritablePlace) {
    LogCapture log;
    // An identifier with no recorded destination is tolerated: the toast and the log line fall
    // back to general words instead of a file name.
    coordinator().downloadDidFinish(999999);
    EXPECT_EQ(toasts().back(), "下载完成：文件");
    EXPECT_TRUE(log.contains("文件下载完成: 未知位置"));

    // The chosen place became a folder meanwhile: the finished file cannot take it.
    auto chosen = folder / "x.txt";
    DownloadId id = sim->startDownload("x.txt");
    platform->panels->answerSave(chosen);
    auto written = *sim->destination(id);
    folder.write(written.filename().string(), "data");
    // The inner folder makes the chosen path a folder with content, which a file cannot replace,
    // so the final move has to fail.
    std::filesystem::create_directories(chosen / "inner");
    sim->finishDownload(id);
    EXPECT_EQ(toasts().back(), "下载失败：无法写入所选位置");
    EXPECT_TRUE(log.contains("无法准备用户选择的保存位置: "));
    // The finished data is removed too when it cannot be put in place, so failure at the last step
    // leaves no stray file.
    EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(Downloads, APlaceThatCannotBeWrittenIsRefusedBeforeTheDownloadRuns) {
    struct Case {
        const char* name;
        std::filesystem::path chosen;
    };
    std::filesystem::create_directories(folder / "taken" / "inner");
    // One case has no parent folder to write in, the other has a folder where the file should go.
    // Both are found out when the panel is answered, not at the end as in the test before.
    for (const Case& c : {Case{"folder gone", folder / "gone" / "a.txt"}, Case{"a folder is there", folder / "taken"}}) {
        // Created anew for each case so that the counts below start at zero; toasts carry over
        // between cases and are therefore measured by their growth.
        LogCapture log;
        auto toastsBefore = toasts().size();
        DownloadId id = sim->startDownload("a.txt");
        platform->panels->answerSave(c.chosen);
        EXPECT_TRUE(sim->destinationDecided(id)) << c.name;
        EXPECT_FALSE(sim->destination(id)) << c.name;
        EXPECT_FALSE(coordinator().downloadDestination(id)) << c.name;
        ASSERT_EQ(toasts().size(), toastsBefore + 1) << c.name << ": one toast, none for the failure after";
        EXPECT_EQ(toasts().back(), "下载失败：无法写入所选位置") << c.name;
        EXPECT_TRUE(log.contains("无法准备用户选择的保存位置: ")) << c.name;
        // The web view gets no destination, just as after a cancelled panel, so that log line
        // appears here as well.
        EXPECT_EQ(log.count("用户取消或未选择下载位置"), 1u) << c.name;
        EXPECT_FALSE(log.contains("文件下载失败")) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "taken" / "inner")) << "a folder in the way is never removed";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no partial file left";
}

TEST_F(Downloads, SavePanelAnsweredAfterTheViewWentAwayCancels) {
    DownloadId id = sim->startDownload("late.txt");
    // The panel outlives the view. Its late answer must still settle the download, with no
    // destination, because the web view waits for a decision.
    webView.reset();
    platform->panels->answerSave(folder / "late.txt");
    EXPECT_TRUE(sim->destinationDecided(id));
    EXPECT_FALSE(sim->destination(id));
}

TEST_F(Downloads, ADownloadCutOffByItsViewsEndLeavesNoPartialFile) {
    LogCapture log;
    auto chosen = folder.write("keep.txt", "precious");
    DownloadId cut = sim->startDownload("keep.txt");
    platform->panels->answerSave(chosen);
    auto written = *sim->destination(cut);
    folder.write(written.filename().string(), "half");
    // One that already ended is not cancelled again.
    DownloadId ended = sim->startDownload("done.txt");
    platform->panels->answerSave(folder / "done.txt");
    folder.write(sim->destination(ended)->filename().string(), "done");
    sim->finishDownload(ended);
    // Copied before the view goes, so the comparison afterwards shows that ending it added no
    // toast.
    auto toastsBefore = toasts();

    webView.reset();
    EXPECT_EQ(sim->cancelledDownloads(), std::vector<DownloadId>{cut});
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_EQ(test::readFile(chosen), "precious");
    EXPECT_EQ(test::readFile(folder / "done.txt"), "done");
    // The two entries are keep.txt and done.txt; the half-written file is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
    EXPECT_EQ(toasts(), toastsBefore) << "no page is left to tell";
    EXPECT_FALSE(log.contains("文件下载失败"));
}

TEST_F(Downloads, ToastThatCannotReachThePageIsLogged) {
    LogCapture log;
    sim->setEvaluationResult(ScriptResult::failure("ReferenceError"));
    // The quote and the closing script tag would end a string or script early if pasted in raw, so
    // the text must come back exactly as given. It is recorded although the evaluation fails.
    coordinator().showToast("你好\"</script>");
    EXPECT_EQ(toasts(), std::vector<std::string>{"你好\"</script>"});
    EXPECT_EQ(log.count("提示未能送达页面: ReferenceError"), 1u);
}

TEST_F(Downloads, OpenPanelForFileInputs) {
    auto answer = sim->requestOpenPanel({true, true});
    ASSERT_EQ(platform->panels->openPanels().size(), 1u);
    const auto& request = platform->panels->openPanels()[0];
    EXPECT_TRUE(request.spec.canChooseFiles);
    EXPECT_TRUE(request.spec.canChooseDirectories);
    EXPECT_TRUE(request.spec.allowsMultipleSelection);
    EXPECT_EQ(request.attachedTo, sim.get());
    platform->panels->answerOpen(std::vector<std::filesystem::path>{"/a", "/b"});
    // The answer has two levels: the outer one says whether the input has been answered at all,
    // the inner one holds the chosen paths or nothing when the panel was cancelled.
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, (std::vector<std::filesystem::path>{"/a", "/b"}));

    auto single = sim->requestOpenPanel({false, false});
    EXPECT_FALSE(platform->panels->openPanels()[1].spec.canChooseDirectories);
    EXPECT_FALSE(platform->panels->openPanels()[1].spec.allowsMultipleSelection);
    platform->panels->answerOpen(std::nullopt);
    ASSERT_TRUE(single->has_value());
    EXPECT_FALSE(**single);

    // While a sheet is open the input gets nothing at once, and the page says why.
    sim->setSheetAttached(true);
    auto refused = sim->requestOpenPanel({false, false});
    // Answered without any call to answerOpen, which shows that the refusal comes at once and the
    // input is not left hanging.
    ASSERT_TRUE(refused->has_value());
    EXPECT_FALSE(**refused);
    EXPECT_EQ(platform->panels->openPanels().size(), 2u);
    EXPECT_EQ(toasts().back(), "请先关闭当前窗口中的对话框");
}
