// Dropped files the application is refused: the coordinated second try, and the sheet through
// which the user picks the file (or a saved copy of the same name) once the page has taken the
// batch. The refusal is put into the store's system calls: the tests run as root, who may read
// any file.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "Transfer/FileDropTestSupport.h"

namespace quillstar::test::drop {
namespace {

using Answer = std::optional<std::vector<fs::path>>;

// Each test refuses chosen paths through refuse(), drops files, then plays both the page and the
// user by hand: acceptHandshake() lets the page take a batch, and answerOpen() on the panels
// answers the sheet. delivered() then shows what the batch's drop event carried. settle() has to
// run between a step and the checks that depend on staging work.
class FileDropPermission : public FileDropFixture {
protected:
    // Puts the coordinator back to giving no access, so a scripted redirect or cancel does not
    // outlast the test, even one that left early through a failed ASSERT.
    ~FileDropPermission() override { platform.fileCoordinator->giveNoAccess(); }

    // A fresh page whose store is refused every file of `refused` when it opens it.
    void refuse(const std::vector<fs::path>& refused) {
        // Starts from the system's operations and replaces only open, so the other calls still act
        // on the real files.
        Ops ops = Ops::system();
        // The init capture copies ops.open before the assignment replaces it, so systemOpen is the
        // earlier function and not this lambda calling itself. `refused` is copied as well,
        // because the closure is kept in the store's operations after refuse() has returned.
        ops.open = [refused, systemOpen = ops.open](const char* path, int flags, mode_t mode) {
            // Paths are compared as spelled, by their full text: with sources' a.txt refused,
            // saved/a.txt still opens although the file name is the same.
            if (std::find(refused.begin(), refused.end(), fs::path(path)) != refused.end()) {
                errno = EACCES;
                return -1;
            }
            return systemOpen(path, flags, mode);
        };
        build({.fileOperations = ops});
        enable();
    }

    SimPanels& panels() { return *platform.panels; }
    // Needs at least one sheet to have been opened, since back() of an empty list is undefined;
    // tests assert an open panel first. Answered sheets stay in the list, so the last entry is the
    // latest one.
    const OpenPanelSpec& lastSheet() { return panels().openPanels().back().spec; }

    // Looks the batch up by id, so tests with two batches can ask for each. No value means no drop
    // event has come for it yet, which differs from a delivered batch that holds only errors.
    std::optional<DeliveredBatch> delivered(const std::string& batchId) const {
        for (const auto& event : events(NativeFileDropBridge::kDropEvent))
            if (event.detail.value("batchId", "") == batchId) return deliveredBatch(event, *store);
        return std::nullopt;
    }

    // Answers the held handshake of `batchId`.
    void acceptHandshake(const std::string& batchId) {
        // The handshake is recognised by the batch id inside the held script, as several batches
        // may have one held. The loop ends right after the answer, so the index is not used again
        // on a list the answer may have changed.
        for (std::size_t i = 0; i < view->heldEvaluationCount(); ++i) {
            if (view->heldEvaluationScript(i).find(batchId) == std::string::npos) continue;
            view->answerHeldEvaluation(i, ScriptResult::success(true));
            return;
        }
        // ADD_FAILURE marks the test as failed but does not stop it, so the checks after the call
        // still run.
        ADD_FAILURE() << "no held handshake for " << batchId;
    }
};

// No sheet while the page has not taken the batch; then one sheet, shown on the view's window
// in the dropped file's folder, whose answer decides the file's one outcome.
TEST_F(FileDropPermission, TheSheetComesAfterTheHandshakeAndItsAnswerDecides) {
    const auto dropped = source("a.txt", "original");
    // a.txt exists three times: as the dropped file, as this copy and as a folder. The differing
    // contents show which of the files was staged.
    const auto copy = sources.write("saved/a.txt", "saved copy");
    const auto other = sources.write("saved/b.txt", "other");
    fs::create_directories(sources / "folder" / "a.txt");
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::string> staged;
        std::vector<std::string> contents;
        std::vector<std::string> errors;
    };
    // A pick is accepted when it is exactly one file, not a folder, with the dropped file's name.
    // An empty list is not a cancel: it gets the wrong-pick text, while no value at all gets the
    // cancelled text.
    const Case cases[] = {
        {"a saved copy of the same name", std::vector{copy}, {"a.txt"}, {"saved copy"}, {}},
        // The user's pick gets no second sheet, however it fails.
        {"the refused file itself", std::vector{dropped}, {}, {}, {rules::kReadFailedText}},
        {"a file of another name", std::vector{other}, {}, {}, {rules::kWrongPickText}},
        {"a folder of the same name", std::vector{sources / "folder" / "a.txt"}, {}, {}, {rules::kWrongPickText}},
        {"two files", std::vector{copy, other}, {}, {}, {rules::kWrongPickText}},
        {"nothing", std::vector<fs::path>{}, {}, {}, {rules::kWrongPickText}},
        {"cancelled", std::nullopt, {}, {}, {rules::kPickCancelledText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refuse({dropped});
        // Taken anew for each case, so the check for one more sheet holds whatever sheets earlier
        // cases left in the list.
        const std::size_t sheetsBefore = panels().openPanels().size();
        LogCapture log;
        // Holding has to start before the drop; otherwise the handshake could be answered at once
        // and the sheet would open before the checks below.
        view->holdEvaluations(true);
        ASSERT_TRUE(dropFiles({dropped}));
        settle();
        EXPECT_TRUE(log.contains("error stage=file_source_open domain=NSPOSIXErrorDomain code=13"));
        EXPECT_EQ(panels().openOpenPanelCount(), 0u) << "no sheet before the page took the batch";
        // The refused file counts as waiting, not as failed, so the batch still lacks an outcome
        // and no drop event may go out.
        EXPECT_EQ(bridge->pendingPermissionCount(), 1u);
        EXPECT_TRUE(events(NativeFileDropBridge::kDropEvent).empty());

        acceptHandshake(lastBatchId());
        view->holdEvaluations(false);
        // There is no settle() before this check: the sheet must open as part of answering the
        // handshake.
        ASSERT_EQ(panels().openOpenPanelCount(), 1u);
        const auto& request = panels().openPanels().back();
        EXPECT_EQ(request.spec.title, "允许读取拖入的文件");
        EXPECT_EQ(request.spec.message, "请选择「a.txt」或已另存的同名副本，添加到当前对话。");
        EXPECT_EQ(request.spec.prompt, "添加文件");
        EXPECT_EQ(request.spec.directory, sources.path());
        EXPECT_TRUE(request.spec.canChooseFiles);
        // The table still answers with a folder and with two files, so the check of the pick is
        // tested apart from the panel's own limits.
        EXPECT_FALSE(request.spec.canChooseDirectories);
        EXPECT_FALSE(request.spec.allowsMultipleSelection);
        EXPECT_TRUE(request.spec.asSheet);
        EXPECT_EQ(request.attachedTo, view.get());
        EXPECT_TRUE(view->windowHasAttachedSheet());

        panels().answerOpen(c.answer);
        settle();
        EXPECT_FALSE(bridge->hasPermissionSheet());
        EXPECT_EQ(panels().openPanels().size(), sheetsBefore + 1) << "one sheet only";
        auto got = delivered(lastBatchId());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->names, c.staged);
        EXPECT_EQ(got->contents, c.contents);
        EXPECT_EQ(got->errors, c.errors);
    }
}

// Refused files of one batch take turns. The handshake is not held here, so the first sheet is
// already open after settle(), and the drop event waits for the last answer.
TEST_F(FileDropPermission, TwoRefusedFilesAreAskedForOneAfterTheOther) {
    const auto a = source("a.txt", "a refused");
    const auto b = source("b.txt", "b refused");
    const auto readable = source("c.txt", "c");
    const auto aCopy = sources.write("saved/a.txt", "a copy");
    refuse({a, b});
    ASSERT_TRUE(dropFiles({a, b, readable}));
    settle();

    ASSERT_EQ(panels().openOpenPanelCount(), 1u);
    EXPECT_EQ(lastSheet().message, rules::permissionMessage("a.txt"));
    panels().answerOpen(std::vector{aCopy});
    settle();

    ASSERT_EQ(panels().openOpenPanelCount(), 1u) << "the second sheet once the first has closed";
    EXPECT_EQ(lastSheet().message, rules::permissionMessage("b.txt"));
    EXPECT_TRUE(events(NativeFileDropBridge::kDropEvent).empty());
    panels().answerOpen(std::nullopt);
    settle();

    EXPECT_EQ(panels().openPanels().size(), 2u);
    auto got = delivered(lastBatchId());
    ASSERT_TRUE(got);
    // Sorted so that the check does not depend on whether the readable c.txt or the picked copy of
    // a.txt was staged first.
    std::sort(got->contents.begin(), got->contents.end());
    EXPECT_EQ(got->contents, (std::vector<std::string>{"a copy", "c"}));
    EXPECT_EQ(got->errors, std::vector<std::string>{rules::kPickCancelledText});
}

// A waiting file of a batch the page has not taken yet lets a later batch's file go first.
TEST_F(FileDropPermission, EachBatchsSheetsWaitForItsOwnHandshake) {
    const auto a = source("a.txt", "a");
    const auto b = source("b.txt", "b");
    refuse({a, b});
    // Both handshakes stay held, so each batch can be released by itself, here the later one
    // first.
    view->holdEvaluations(true);
    ASSERT_TRUE(dropFiles({a}));
    // lastBatchId() moves on with the next drop, so the id is saved before b.txt is dropped.
    const std::string first = lastBatchId();
    ASSERT_TRUE(dropFiles({b}));
    const std::string second = lastBatchId();
    ASSERT_NE(first, second);
    settle();
    EXPECT_EQ(bridge->pendingPermissionCount(), 2u);

    acceptHandshake(second);
    ASSERT_EQ(panels().openOpenPanelCount(), 1u);
    EXPECT_EQ(lastSheet().message, rules::permissionMessage("b.txt"));
    panels().answerOpen(std::nullopt);
    settle();
    // No sheet is in the way any more, so only the unanswered handshake can be holding a.txt back.
    EXPECT_EQ(panels().openOpenPanelCount(), 0u) << "the first batch is not taken yet";
    ASSERT_TRUE(delivered(second));
    EXPECT_FALSE(delivered(first));

    acceptHandshake(first);
    ASSERT_EQ(panels().openOpenPanelCount(), 1u);
    EXPECT_EQ(lastSheet().message, rules::permissionMessage("a.txt"));
    panels().answerOpen(std::nullopt);
    settle();
    ASSERT_TRUE(delivered(first));
    EXPECT_EQ(delivered(first)->errors, std::vector<std::string>{rules::kPickCancelledText});
}

// A cancel ends the batch as a whole. The checks before the second settle() show that closing the
// sheet and emptying the waiting list happen within post() itself; those after it show that
// nothing follows later.
TEST_F(FileDropPermission, CancellingTheBatchClosesItsSheetAndRecordsNothing) {
    const auto a = source("a.txt", "a");
    const auto b = source("b.txt", "b");
    refuse({a, b});
    ASSERT_TRUE(dropFiles({a, b}));
    const std::string id = lastBatchId();
    settle();
    ASSERT_EQ(panels().openOpenPanelCount(), 1u);
    ASSERT_TRUE(view->windowHasAttachedSheet());

    LogCapture log;
    ASSERT_TRUE(post(cancelBody(id)));
    EXPECT_EQ(panels().openOpenPanelCount(), 0u);
    EXPECT_FALSE(view->windowHasAttachedSheet());
    EXPECT_FALSE(bridge->hasPermissionSheet());
    EXPECT_EQ(bridge->pendingPermissionCount(), 0u) << "b.txt no longer waits";
    settle();
    EXPECT_EQ(panels().openPanels().size(), 1u) << "no sheet for the cancelled batch's other file";
    EXPECT_FALSE(log.contains("prepared"));
    EXPECT_TRUE(events(NativeFileDropBridge::kDropEvent).empty());
    EXPECT_TRUE(events(NativeFileDropBridge::kCancelEvent).empty()) << "the page asked for it";
    EXPECT_FALSE(exists(batchFolder(id)));
}

// The coordinated read comes before any sheet: access it gives stages at once, a cancel ends
// the file, and only a refusal that stands brings the sheet.
TEST_F(FileDropPermission, TheCoordinatedReadIsTriedFirst) {
    const auto dropped = source("a.txt", "refused");
    const auto granted = sources.write("granted/a.txt", "granted");
    fs::create_directories(sources / "folder");
    auto& coordinator = *platform.fileCoordinator;
    struct Case {
        const char* name;
        std::function<void()> script;
        fs::path file;
        bool asked;  // whether the coordinator is asked at all
        bool sheet;
        std::vector<std::string> contents;
        std::vector<std::string> errors;
    };
    // The redirect to granted/a.txt leads to a path that opens, while the redirect to the dropped
    // file leads back to the refused one and so to the sheet. The folder's failure is no refusal:
    // the coordinator is set to redirect, and asking it by mistake would deliver "granted".
    const Case cases[] = {
        {"access to another path", [&] { coordinator.redirect(granted); }, dropped, true, false, {"granted"}, {}},
        {"cancelled by the user", [&] { coordinator.cancel(); }, dropped, true, false, {}, {rules::kReadFailedText}},
        {"another path, refused too", [&] { coordinator.redirect(dropped); }, dropped, true, true, {},
         {rules::kPickCancelledText}},
        {"no access", [&] { coordinator.giveNoAccess(); }, dropped, true, true, {}, {rules::kPickCancelledText}},
        {"not a refusal", [&] { coordinator.redirect(granted); }, sources / "folder", false, false, {},
         {rules::kReadFailedText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refuse({dropped});
        c.script();
        const int callsBefore = coordinator.callCount();
        const std::size_t sheetsBefore = panels().openPanels().size();
        LogCapture log;
        ASSERT_TRUE(dropFiles({c.file}));
        settle();
        // One call also in the case whose new path is refused too, so a refused redirect is not
        // coordinated again. It is an ASSERT because the next check reads back() of the requested
        // paths.
        ASSERT_EQ(coordinator.callCount() - callsBefore, c.asked ? 1 : 0);
        if (c.asked) {
            EXPECT_EQ(coordinator.requestedPaths().back(), c.file);
        }
        EXPECT_EQ(panels().openOpenPanelCount(), c.sheet ? 1u : 0u);
        if (c.sheet) {
            // The batch cannot be delivered while its sheet is open, so the sheet is cancelled to
            // finish the case.
            panels().answerOpen(std::nullopt);
            settle();
        }
        EXPECT_EQ(panels().openPanels().size(), sheetsBefore + (c.sheet ? 1 : 0));
        auto got = delivered(lastBatchId());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->contents, c.contents);
        EXPECT_EQ(got->errors, c.errors);
        // Cocoa code 3072 is the user's cancel. The page gets the same text as for the folder, so
        // only the log tells the two apart.
        if (std::string_view(c.name) == "cancelled by the user") {
            EXPECT_TRUE(log.contains("error stage=file domain=NSCocoaErrorDomain code=3072"));
        }
        coordinator.giveNoAccess();
    }
}

}  // namespace
}  // namespace quillstar::test::drop
