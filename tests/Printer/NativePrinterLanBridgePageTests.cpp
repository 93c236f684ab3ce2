// What the printer bridge sends to the page (reply and event scripts byte for byte, only to a
// view that shows the page's origin), progress from other threads, and its private folder on
// disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Printer/PrinterLanTestSupport.h"

namespace quillstar::test::printer {
namespace {

using Scripts = std::vector<std::string>;

// Adds nothing to the shared fixture but a suite name. Where exact order and bytes matter, tests
// compare view->scripts(), which holds the identity reads too; where only what the page is told
// matters, they use pageScripts() or events(). Sending depends on the view's current URL, so tests
// move the view between pages to allow or stop it.
class PrinterLanPageTest : public PrinterLanFixture {};

// Needs no fixture, since both script builders are static and work without a bridge or a view.
TEST(PrinterLanScripts, RepliesAndEventsAreTheCallFollowedByTheCompactArray) {
    struct Case {
        std::optional<std::string> script;
        std::string expected;
    };
    // Object keys come out sorted and not in the order written: id, bytes, total becomes bytes,
    // id, total. Quotes, backslashes and line feeds are escaped, while non-ASCII text and the
    // slash in "</script>" pass unchanged.
    const Case cases[] = {
        {Bridge::replyScript("r1", false, kLanError),
         "window.__fernhillPrinterLan?.reply(...[\"r1\",false,\"打印机连接或文件操作未完成，请检查局域网后重试\"]);"},
        {Bridge::replyScript("r2", false, kBusy),
         "window.__fernhillPrinterLan?.reply(...[\"r2\",false,\"打印操作正在处理中，请稍后重试\"]);"},
        {Bridge::replyScript("r3", false, kCredentialError),
         "window.__fernhillPrinterLan?.reply(...[\"r3\",false,\"打印机访问码存储暂不可用，请重试\"]);"},
        {Bridge::replyScript("r4", false, kOtherError),
         "window.__fernhillPrinterLan?.reply(...[\"r4\",false,\"打印操作暂未完成，请重试\"]);"},
        {Bridge::replyScript("打ab", true, Json{{"sessionId", "0F8E6A52-3C1B-4D7E-9A2F-6B5C4D3E2F10"}}),
         "window.__fernhillPrinterLan?.reply(...[\"打ab\",true,{\"sessionId\":\"0F8E6A52-3C1B-4D7E-9A2F-6B5C4D3E2F10\"}]);"},
        {Bridge::replyScript("a\"b\\c</script>", true, Json::object()),
         "window.__fernhillPrinterLan?.reply(...[\"a\\\"b\\\\c</script>\",true,{}]);"},
        {Bridge::replyScript("r5", true, Json{{"list", Json::array({1, 2.5, nullptr, "x\ny"})}}),
         "window.__fernhillPrinterLan?.reply(...[\"r5\",true,{\"list\":[1,2.5,null,\"x\\ny\"]}]);"},
        {Bridge::eventScript("progress", Json{{"id", "r9"}, {"bytes", 5}, {"total", 10}}),
         "window.__fernhillPrinterLan?.event(...[\"progress\",{\"bytes\":5,\"id\":\"r9\",\"total\":10}]);"},
        {Bridge::eventScript("socket", Json{{"type", "data"}, {"base64", "AAE="}}),
         "window.__fernhillPrinterLan?.event(...[\"socket\",{\"base64\":\"AAE=\",\"type\":\"data\"}]);"},
    };
    for (const auto& c : cases) {
        // The builders return an optional, so it is checked before the comparison below reads
        // through it.
        ASSERT_TRUE(c.script) << c.expected;
        EXPECT_EQ(*c.script, c.expected);
    }
}

TEST_F(PrinterLanPageTest, TheViewGetsTheseScriptsAndNothingElse) {
    const auto open = nextId();
    post(openBody(open, "172.16.0.1"));
    ASSERT_TRUE(replyTo(open) && replyTo(open)->ok);
    // The session id is made afresh on each open, so the expected script has to be built from the
    // one in the reply.
    const auto sessionId = replyTo(open)->payload.value("sessionId", "");
    const auto refused = nextId();
    post(openBody(refused, "8.8.8.8"));
    bridge->emit("socket", Json{{"socketId", "S-1"}, {"type", "closed"}});
    EXPECT_EQ(view->scripts(),
              (Scripts{std::string(kIdentityScript),
                       "window.__fernhillPrinterLan?.reply(...[\"" + open + "\",true,{\"sessionId\":\"" + sessionId +
                           "\"}]);",
                       std::string(kIdentityScript),
                       "window.__fernhillPrinterLan?.reply(...[\"" + refused +
                           "\",false,\"打印机连接或文件操作未完成，请检查局域网后重试\"]);",
                       "window.__fernhillPrinterLan?.event(...[\"socket\",{\"socketId\":\"S-1\",\"type\":\"closed\"}]);"}));
}

// Covers the rule itself through isAllowedPage, then its effect on reply and emit, and last on
// commands that finish after the view has moved on or gone.
TEST_F(PrinterLanPageTest, NothingIsSentToAViewOffTheOriginOrGone) {
    EXPECT_TRUE(bridge->isAllowedPage(std::string(kEntryURL)));
    struct Case {
        std::optional<std::string> url;
        bool allowed;
    };
    // Scheme, host and port must match exactly, while path, query and fragment are free. Port
    // 49373, a missing port and "localhost" are each another origin, and even an upper-case "HTTP"
    // is refused.
    const Case cases[] = {
        {"http://127.0.0.1:49372/", true},
        {"http://127.0.0.1:49372/other.html?x=1#y", true},
        {"http://127.0.0.1:49373/index.html", false},
        {"http://127.0.0.1/index.html", false},
        {"https://127.0.0.1:49372/index.html", false},
        {"HTTP://127.0.0.1:49372/index.html", false},
        {"http://localhost:49372/index.html", false},
        {"about:blank", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        EXPECT_EQ(bridge->isAllowedPage(c.url), c.allowed);
        // A view without a URL cannot be set up through setURL, so this row tests the rule only.
        if (!c.url) continue;
        view->setURL(*c.url);
        const auto before = view->scripts().size();
        bridge->reply("r1", true, Json::object());
        bridge->emit("socket", Json{{"type", "closed"}});
        // One reply and one event are tried, so an allowed page gains exactly two scripts and any
        // other page none.
        EXPECT_EQ(view->scripts().size(), before + (c.allowed ? 2 : 0));
    }

    // A command that comes back while the view shows another page is finished unanswered.
    view->setURL(kEntryURL);
    const auto sessionId = openSession();
    holdPerform = holdAll;
    const auto id = nextId();
    post(command("tcpRead", id, sessionId));
    // The page changes while the command is held in perform, so the origin has to be looked at
    // when the answer is sent and not only when the request came in.
    view->setURL("http://127.0.0.1:49373/index.html");
    finishPerform(id);
    EXPECT_FALSE(replyTo(id));
    // The request must be dropped from the pending set even though no answer could be sent, or it
    // would stay there for good.
    EXPECT_TRUE(bridge->pendingRequests().empty());

    // And with the view gone.
    view->setURL(kEntryURL);
    const auto late = nextId();
    post(command("tcpRead", late, sessionId));
    // Confirms the command was accepted and is waiting before the view goes away; otherwise the
    // empty pending set below would prove nothing.
    ASSERT_TRUE(performHeld(late));
    view.reset();
    finishPerform(late);
    EXPECT_TRUE(bridge->pendingRequests().empty());
    // With no view left, both calls have to do nothing. Returning from them is the whole test.
    bridge->reply("r1", true, Json::object());
    bridge->emit("progress", Json::object());
}

TEST_F(PrinterLanPageTest, ProgressFromAnyThreadReachesThePageWhileItsSessionLives) {
    const auto sessionId = openSession();
    // Joining at once means progressEvent has returned before the next line looks, so anything it
    // had sent from its own thread would already be visible.
    std::thread([&] { bridge->progressEvent("r7", sessionId, 5, 10); }).join();
    EXPECT_TRUE(events().empty()) << "sent from the main loop";
    loop.runUntilIdle();
    EXPECT_EQ(pageScripts().back(),
              "window.__fernhillPrinterLan?.event(...[\"progress\",{\"bytes\":5,\"id\":\"r7\",\"total\":10}]);");

    // Unknown, closed before the post runs, or a bridge gone by then: nothing.
    const auto count = view->scripts().size();
    // A well-formed id that was never opened. It is dropped in the same way as that of a closed
    // session.
    bridge->progressEvent("r8", "8D2A1E44-0000-4000-8000-000000000000", 1, 2);
    std::thread([&] { bridge->progressEvent("r8", sessionId, 1, 2); }).join();
    // The progress is already queued when its session closes, so the session has to be looked up
    // when the queued work runs, not when it is posted.
    bridge->closeSession(sessionId);
    loop.runUntilIdle();
    EXPECT_EQ(view->scripts().size(), count);

    const auto other = openSession();
    const auto withOther = view->scripts().size();
    std::thread([&] { bridge->progressEvent("r9", other, 1, 2); }).join();
    // Queued work must not keep the bridge alive or touch it once destroyed. The loop runs it
    // after the bridge has gone, and the script count must not move.
    bridge.reset();
    loop.runUntilIdle();
    EXPECT_EQ(view->scripts().size(), withOther);
}

TEST_F(PrinterLanPageTest, ThePrivateFolderIsMadeOnAttachAndRemovedWithEverythingInIt) {
    const auto folder = bridge->directory();
    // The shared base carries the user id in its name, so different users of one temporary folder
    // get different bases.
    const auto base = tmp.path() / ("quillstar-" + std::to_string(::getuid()));
    EXPECT_EQ(folder.parent_path(), base);
    const auto name = folder.filename().string();
    ASSERT_TRUE(name.starts_with(Bridge::kFolderPrefix)) << name;
    EXPECT_TRUE(isUpperUuid(name.substr(std::string_view(Bridge::kFolderPrefix).size()))) << name;
    struct stat status{};
    // lstat reports a link as a link, where stat would report its target; a link to a folder
    // therefore fails the S_ISDIR test.
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask keeps the set-id and sticky bits as well as the nine permission bits, so the mode
    // must be exactly 0700: full access for the owner, none for group or others.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Print files, a nested folder, and a link out that must not be followed.
    TempDir outside;
    const auto kept = outside.write("kept.gcode", "G28\n");
    std::ofstream(folder / "A.gcode") << "G1 X10\n";
    fs::create_directory(folder / "nested");
    std::ofstream(folder / "nested" / "B.ctb") << "data";
    fs::create_directory_symlink(outside.path(), folder / "link");
    // A registered print file is among the contents, so removal is tried with an entry still in
    // the files map.
    bridge->files["F-1"] = {"S-1", folder / "A.gcode", 7, "9e107d9d372bb6826bd81d3542a419d6"};

    std::weak_ptr<Bridge> weak = bridge;
    bridge.reset();
    // The folder goes when the bridge is destroyed, so first make sure that dropping this pointer
    // really destroyed it and no other owner is left.
    ASSERT_TRUE(weak.expired());
    EXPECT_FALSE(pathExists(folder));
    // Removal took away the link in the folder but did not go through it to the file it led to.
    EXPECT_TRUE(pathExists(kept));
    EXPECT_TRUE(pathExists(base)) << "the shared base stays";

    // Named at creation, made only by attach.
    auto unattached = std::make_shared<Bridge>();
    EXPECT_EQ(unattached->directory().parent_path(), base);
    EXPECT_FALSE(pathExists(unattached->directory()));

    // Two bridges have two folders.
    build();
    auto first = bridge->directory();
    build();
    EXPECT_NE(bridge->directory(), first);
    // The second build() replaced the first bridge, and the first one's folder went with it.
    EXPECT_FALSE(pathExists(first));
    EXPECT_TRUE(pathExists(bridge->directory()));
}

TEST_F(PrinterLanPageTest, AFolderSwappedForALinkIsNotFollowedOnRemoval) {
    const auto folder = bridge->directory();
    TempDir outside;
    const auto kept = outside.write("kept.gcode", "G28\n");
    // fs::remove deletes a folder only when it is empty, which holds here because nothing has been
    // written since attach. The link then takes over the very path the bridge remembers.
    fs::remove(folder);
    fs::create_directory_symlink(outside.path(), folder);
    bridge.reset();
    // Here the folder path itself is the link, unlike the link inside the folder above; the
    // target's contents must survive in this case too.
    EXPECT_TRUE(pathExists(kept));
}

TEST_F(PrinterLanPageTest, WithoutAPrivateBaseThereIsNoFolderAndRequestsStillWork) {
    const auto notAFolder = tmp.write("plain-file", "x");
    {
        // The temporary folder now points at a plain file, so no base folder can be created below
        // it. The guard lives only for this block, long enough for build() to pick its path.
        ScopedTmpdir blocked(notAFolder);
        build();
    }
    EXPECT_FALSE(pathExists(bridge->directory()));
    const auto id = nextId();
    post(openBody(id));
    // Opening a session does not depend on the private folder, so the request succeeds without it.
    EXPECT_TRUE(replyTo(id) && replyTo(id)->ok);
    bridge.reset();
    EXPECT_TRUE(pathExists(notAFolder));
}

TEST_F(PrinterLanPageTest, NeitherTheCheckNorTheObserverKeepsADroppedBridge) {
    // An open session is essential: with none, ticks read nothing anyway and the unchanged count
    // at the end would prove nothing.
    openSession();
    std::weak_ptr<Bridge> weak = bridge;
    bridge.reset();
    EXPECT_TRUE(weak.expired()) << "timer and observer hold it weakly";
    const auto reads = identityReads;
    // Five seconds cover five intervals of the check, so a timer that outlived the bridge would
    // have had several chances to read.
    loop.advance(5);
    NotificationCenter::defaultCenter().post(printerLanLogoutNotification());
    loop.runUntilIdle();
    EXPECT_EQ(identityReads, reads);
}

}  // namespace
}  // namespace quillstar::test::printer
