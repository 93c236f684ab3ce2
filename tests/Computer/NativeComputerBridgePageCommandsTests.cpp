// The page's "nativeComputer" commands: who is heard, the dispatch table, "enable" with its
// allowed list, "connect" with its checks and outbox, "panel_update" and the permission commands.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Computer/Support/ComputerBridgeFixture.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Each test gets a new fixture object. A test sends a command through the scripted page view,
// either raw with postMessage or through the command helper, and then compares the reply with what
// the bridge did to its fakes: sockets, panels, state events, engine calls and permissions. These
// recordings pile up within a test, so most checks take a count first and compare the growth.
// Reads and seeds of the bridge's inner state go through Access.
class NativeComputerBridgePageTest : public ComputerBridgeFixture {};

// `count` copies of a character made of two code points (one grapheme cluster).
std::string clusters(std::size_t count) {
    std::string out;
    // One such character is 8 bytes, 2 code points and 4 UTF-16 units. An id of 100 of them is
    // accepted below and one of 101 refused, so a limit counted in bytes, code points or UTF-16
    // units would fail the accepted case.
    for (std::size_t i = 0; i < count; ++i) out += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone
    return out;
}

// The mask keeps the permission bits along with setuid, setgid and sticky and drops the file type,
// so a folder can be compared with 0700 directly.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

// ---- Admission ----

TEST_F(NativeComputerBridgePageTest, OnlyTheMainFrameOfTheLoopbackPageIsAnswered) {
    // answered separates a reply from silence: a message that is not admitted gets no reply at
    // all, not even one with an error.
    struct Case {
        const char* name;
        bool mainFrame;
        SecurityOrigin origin;
        Json body;
        bool answered;
    };
    const Json status{{"id", "a"}, {"operation", "status"}};
    // Takes any JSON value, so that the same helper can build text ids and the numeric one.
    auto withId = [](Json id) { return Json{{"id", std::move(id)}, {"operation", "status"}}; };
    // The origin cases each change a single part of the page's origin or the frame flag, and the
    // body cases keep the frame and origin valid. A failure therefore points at one check. An
    // empty id still counts as text and is answered.
    const std::vector<Case> cases{
        {"main frame of the page", true, pageOrigin(), status, true},
        {"a subframe of the page", false, pageOrigin(), status, false},
        {"another port of 127.0.0.1", true, {"http", "127.0.0.1", kPort + 1}, status, false},
        {"the default port", true, {"http", "127.0.0.1", 0}, status, false},
        {"another host", true, {"http", "localhost", kPort}, status, false},
        {"another scheme", true, {"https", "127.0.0.1", kPort}, status, false},
        {"a body that is no object", true, pageOrigin(), Json::array({"status"}), false},
        {"an id of 100 characters", true, pageOrigin(), withId(clusters(100)), true},
        {"an id of 101 characters", true, pageOrigin(), withId(clusters(101)), false},
        {"an empty id", true, pageOrigin(), withId(""), true},
        {"an id that is a number", true, pageOrigin(), withId(7), false},
        {"no id", true, pageOrigin(), Json{{"operation", "status"}}, false},
        {"no operation", true, pageOrigin(), Json{{"id", "a"}}, false},
        {"an operation that is no text", true, pageOrigin(), Json{{"id", "a"}, {"operation", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = replies().size();
        // The frame's URL stays the entry URL in every case, so a foreign origin has to be noticed
        // from the origin itself.
        view->postMessage(NativeComputerBridge::kMessageName, {c.body, c.mainFrame, entry, c.origin});
        auto after = replies();
        // This has to stop the test on a mismatch, because back() below would otherwise read an
        // older reply or an empty list.
        ASSERT_EQ(after.size(), before + (c.answered ? 1 : 0));
        if (c.answered) {
            EXPECT_EQ(after.back().id, c.body["id"].get<std::string>());
            EXPECT_TRUE(after.back().ok);
        }
    }
}

// Each origin has the scheme and host of its own entry URL, so the refusal comes from the entry
// URL itself: one lacks a port, one names localhost and one uses https.
TEST_F(NativeComputerBridgePageTest, AnEntryURLOffTheLoopbackPageAdmitsNothing) {
    struct Case {
        std::string entryURL;
        SecurityOrigin origin;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1/index.html", {"http", "127.0.0.1", 0}},
        {"http://localhost:49372/index.html", {"http", "localhost", kPort}},
        {"https://127.0.0.1:49372/index.html", {"https", "127.0.0.1", kPort}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entryURL);
        // The bridge is rebuilt for each case because the entry URL is handed over when it is
        // made. No case is answered, so an empty reply list can be expected without a count taken
        // before.
        makeBridge(c.entryURL);
        view->postMessage(NativeComputerBridge::kMessageName,
                          {Json{{"id", "a"}, {"operation", "status"}}, true, c.entryURL, c.origin});
        EXPECT_TRUE(replies().empty());
    }
}

// ---- Dispatch ----

TEST_F(NativeComputerBridgePageTest, UnknownOperationsAreRefusedByName) {
    // Names must match exactly: another case, a hyphen for the underscore or a trailing space is
    // unknown. These messages have a valid id and a text operation, so they pass admission and get
    // an error reply where a malformed body gets silence.
    for (const char* operation : {"STATUS", "Status", "", "stop", "list-apps", "enable "}) {
        SCOPED_TRACE(operation);
        auto reply = command(operation);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "未知的电脑控制指令");
    }
}

// Both commands ask the engine for applications and differ in forceRefresh. The status call comes
// first to show that the flag is false unless the list is requested explicitly.
TEST_F(NativeComputerBridgePageTest, ListAppsRefreshesTheCatalogue) {
    command("status");
    EXPECT_EQ(engine->calls().back().details, (Json{{"forceRefresh", false}}));
    auto reply = command("list_apps");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(engine->calls().back().details, (Json{{"forceRefresh", true}}));
    EXPECT_EQ(reply.result["apps"].size(), 2u);
}

// Disconnect ends only the link and leaves control on, while disable ends control and also sends a
// state event. The event count is taken once, so it must be unchanged after the first command and
// one higher after the second.
TEST_F(NativeComputerBridgePageTest, DisableAndDisconnectAnswerWithTheStatus) {
    enable();
    connect();
    auto events = stateEvents().size();
    auto reply = command("disconnect");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.result["enabled"], true);
    EXPECT_EQ(stateEvents().size(), events) << "the page learns of a disconnect from the reply";
    // 1001 is the WebSocket close code for an endpoint that is going away.
    EXPECT_EQ(sockets.last().closeCode(), 1001);

    reply = command("disable");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.result["enabled"], false);
    EXPECT_EQ(stateEvents().size(), events + 1);
}

// ---- "enable" ----

TEST_F(NativeComputerBridgePageTest, EnableValidatesTheAllowedList) {
    struct Case {
        const char* name;
        // Number of applications the scripted engine offers; the ids run from app.0 upwards.
        std::size_t catalogue;
        Json allowed;
        std::optional<std::string> failure;
    };
    // With repeated set, every entry is app.0. The list of 201 such entries is still refused as
    // 201, although it names one application, so entries are counted before duplicates are merged.
    auto ids = [](std::size_t count, bool repeated = false) {
        Json out = Json::array();
        for (std::size_t i = 0; i < count; ++i) out.push_back("app." + std::to_string(repeated ? 0 : i));
        return out;
    };
    const std::vector<Case> cases{
        {"200 applications", 200, ids(200), std::nullopt},
        {"201 applications", 201, ids(201), "当前选择了 201 个应用，最多允许 200 个"},
        {"201 entries of one application", 200, ids(201, true), "当前选择了 201 个应用，最多允许 200 个"},
        {"an id the catalogue lacks", 2, Json{"app.0", "app.9"}, "应用清单已变化，请刷新 App 后重新选择"},
        {"an empty catalogue", 0, Json{"app.0"}, "应用清单已变化，请刷新 App 后重新选择"},
        {"an empty list", 2, Json::array(), "请至少选择一个允许控制的应用"},
        {"a list with a number", 2, Json{"app.0", 1}, "请至少选择一个允许控制的应用"},
        {"no list", 2, nullptr, "请至少选择一个允许控制的应用"},
        {"a text for a list", 2, "app.0", "请至少选择一个允许控制的应用"},
        {"ids differing in case", 2, Json{"APP.0"}, "应用清单已变化，请刷新 App 后重新选择"},
    };
    // Every list is tried with control off and on, because a refused enable must not switch off a
    // running period or change its allowed list.
    for (bool wasOn : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wasOn ? ", control on" : ", control off"));
            // At least one application is needed even for the empty-catalogue case, since the
            // control-on pass first has to enable app.0. The engine is replaced before makeBridge
            // so that the new bridge can use it.
            engine = std::make_shared<ScriptedComputerEngine>(scriptWithAppCount(std::max<std::size_t>(c.catalogue, 1)));
            makeBridge();
            if (wasOn) enable({"app.0"});
            // The empty catalogue needs a second engine and bridge. That bridge starts off, so
            // only the control-off pass goes on to send the command.
            if (c.catalogue == 0) {
                engine = std::make_shared<ScriptedComputerEngine>();
                makeBridge();
                if (wasOn) continue;  // nothing can be allowed from an empty catalogue
            }
            // Taken after any first enable, so a refusal is compared with the list really in
            // force.
            auto before = bridge->allowedApps();
            Json fields = Json::object();
            // A null in the table means the field is not sent at all, which differs from sending
            // an empty list.
            if (!c.allowed.is_null()) fields["allowedApps"] = c.allowed;
            auto reply = command("enable", fields);
            if (c.failure) {
                EXPECT_FALSE(reply.ok);
                EXPECT_EQ(reply.error, *c.failure);
                EXPECT_EQ(bridge->isEnabled(), wasOn) << "control keeps its state";
                EXPECT_EQ(bridge->allowedApps(), before);
            } else {
                EXPECT_TRUE(reply.ok) << reply.error;
                EXPECT_EQ(reply.result["allowedApps"].size(), c.allowed.size());
            }
        }
    }
}

TEST_F(NativeComputerBridgePageTest, EnableNeedsBothPermissions) {
    // Exactly one permission is missing in each round: accessibility in round 0, screen recording
    // in round 1. Either one alone has to block enable, with the same text.
    for (int withdrawn = 0; withdrawn < 2; ++withdrawn) {
        permissions().setAccessibilityTrusted(withdrawn != 0);
        permissions().setScreenCaptureGranted(withdrawn == 0);
        auto reply = command("enable", {{"allowedApps", {kEditor}}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "请先完成辅助功能和屏幕录制授权，再重新检查");
        EXPECT_FALSE(bridge->isEnabled());
    }
}

TEST_F(NativeComputerBridgePageTest, EnableStartsAPeriodWithPanelMonitorAndSleepHold) {
    // Leaves an error text behind before enable, so that its absence from the reply below shows
    // that enable removed it. The event count is taken afterwards to leave this call out.
    bridge->disable("电脑即将休眠，控制已停止");
    auto events = stateEvents().size();
    auto reply = command("enable", {{"allowedApps", {kCalculator, kEditor}}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.result["enabled"], true);
    EXPECT_EQ(reply.result["connected"], false);
    EXPECT_FALSE(reply.result.contains("error")) << "an accepted enable clears the error text";
    EXPECT_EQ(stateEvents().size(), events + 1);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]->labels, std::vector<std::string>{"电脑控制已开启 · 等待任务"});
    EXPECT_EQ(platform->mouseMonitor->installed(), 1u);
    EXPECT_EQ(platform->sleep->holdReasons().size(), 1u);
    EXPECT_TRUE(sockets.count() == 0) << "enable opens no link";

    // The panel's two buttons reach the bridge.
    panels[0]->callbacks.approvalDecision("card-1", "approve");
    EXPECT_EQ(approvalEvents().back(), (Json{{"id", "card-1"}, {"decision", "approve"}}));
    // The stop button acts at once: when the callback returns, control is off, the error text is
    // set and the panel is closed.
    panels[0]->callbacks.stopped();
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_EQ(bridge->errorMessage(), "您已停止电脑控制");
    EXPECT_TRUE(panels[0]->closed);
}

TEST_F(NativeComputerBridgePageTest, EnableWhileOnSwitchesOffFirstAndStartsAFreshPeriod) {
    enable();
    connect();
    // The link has to be acknowledged before the second enable, so that a working link is what the
    // switch-off ends.
    acknowledgeLink();
    // Keeps the socket alive for the test, so its close code can still be read after the bridge
    // has let go of it.
    auto socket = sockets.share(0);
    // Seeds one entry in each set, since sets that were empty from the start would not show that
    // the new period clears them.
    Access::requestIds(*bridge).insert("r-1");
    Access::usedGrants(*bridge).insert("g-1");
    auto events = stateEvents().size();
    auto generation = bridge->generation();

    auto reply = command("enable", {{"allowedApps", {kCalculator}}});

    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(recordsWithStatus("disabled").size(), 1u);
    EXPECT_EQ(recordsWithStatus("disabled")[0].message, "电脑控制已关闭，全部任务与队列已撤销");
    EXPECT_EQ(socket->closeCode(), 1001);
    // The restart raises the generation by one in total, not once for the switch-off and again for
    // the new period.
    EXPECT_EQ(bridge->generation(), generation + 1);
    EXPECT_TRUE(bridge->requestIds().empty());
    EXPECT_TRUE(bridge->usedGrants().empty());
    EXPECT_EQ(bridge->allowedApps(), std::set<std::string>{kCalculator});
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_TRUE(panels[0]->closed);
    EXPECT_FALSE(panels[1]->closed);
    // One monitor and one active hold remain after two enables, so the first period's are not left
    // running beside the second's.
    EXPECT_EQ(platform->mouseMonitor->installed(), 1u);
    EXPECT_EQ(platform->sleep->activeHolds(), 1u);
    // The switch-off's event, then the new period's.
    auto all = stateEvents();
    ASSERT_EQ(all.size(), events + 2);
    // The order matters to the page: if the off event came last, it would show control as off
    // while the new period runs.
    EXPECT_EQ(all[events]["enabled"], false);
    EXPECT_EQ(all[events + 1]["enabled"], true);
}

// ---- "connect" ----

TEST_F(NativeComputerBridgePageTest, ConnectChecksControlPermissionsAndLinkFields) {
    const std::string bad = "电脑控制未开启或连接凭证无效，请重新连接盒子";
    struct Case {
        const char* name;
        Json change;  // merged over valid fields; null removes the key
        bool accepted;
    };
    const std::string agent = "/p/abc/api/computer/agent";
    // Each refused case spoils one field of an otherwise valid request. The url must match scheme,
    // host and port and may carry no user, query or fragment. Both ids allow 1 to 100 characters
    // and the token 1 to 4096.
    const std::vector<Case> cases{
        {"valid", Json::object(), true},
        {"ids of 100 characters and a token of 4096",
         {{"accountId", clusters(100)}, {"deviceId", clusters(100)}, {"connectToken", std::string(4096, 't')}}, true},
        {"a url with a query", {{"url", std::string(kRelayURL) + "?a=1"}}, false},
        {"a url with a user", {{"url", "wss://me@relay.test:16667" + agent}}, false},
        {"a url with a fragment", {{"url", std::string(kRelayURL) + "#f"}}, false},
        {"another port", {{"url", "wss://relay.test:443" + agent}}, false},
        {"ws", {{"url", "ws://relay.test:16667" + agent}}, false},
        {"another host", {{"url", "wss://other.test:16667" + agent}}, false},
        {"no url", {{"url", nullptr}}, false},
        {"a url that is no text", {{"url", 5}}, false},
        {"an empty account", {{"accountId", ""}}, false},
        {"an account of 101 characters", {{"accountId", clusters(101)}}, false},
        {"no device", {{"deviceId", nullptr}}, false},
        {"a device of 101 characters", {{"deviceId", clusters(101)}}, false},
        {"an empty token", {{"connectToken", ""}}, false},
        {"a token of 4097 characters", {{"connectToken", std::string(4097, 't')}}, false},
        {"a token that is no text", {{"connectToken", true}}, false},
    };
    // A link is up before the first case, so that each refusal can be checked for leaving it alone
    // and each acceptance for replacing it.
    enable();
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, because an accepted connect makes its own socket the current
        // one for the cases after it.
        auto current = sockets.share(sockets.count() - 1);
        Json fields = connectFields();
        for (auto& [key, value] : c.change.items()) {
            if (value.is_null()) fields.erase(key);
            else fields[key] = value;
        }
        auto reply = command("connect", fields);
        if (c.accepted) {
            EXPECT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(current->closeCode(), 1001) << "the old link ends first";
            EXPECT_EQ(sockets.last().url(), fields["url"]);
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, bad);
            // Compares the socket objects themselves. All fields are checked before anything is
            // torn down, so a bad request costs the user nothing.
            EXPECT_EQ(&sockets.last(), current.get()) << "no new socket";
            EXPECT_FALSE(current->closeCode()) << "the current link stays up";
        }
    }

    // Off, or without a permission: refused alike.
    permissions().setScreenCaptureGranted(false);
    EXPECT_EQ(command("connect", connectFields()).error, bad);
    // The permission is given back before control goes off, so the last refusal can only come from
    // control being off.
    permissions().setScreenCaptureGranted(true);
    bridge->disable();
    EXPECT_EQ(command("connect", connectFields()).error, bad);
}

TEST_F(NativeComputerBridgePageTest, ConnectMakesThePrivateOutboxAndStartsALink) {
    // The folder must be missing at the start, or the mode checks below would not show that
    // connect creates it.
    ASSERT_FALSE(std::filesystem::exists(dataHome()));
    enable();
    bridge->disable("earlier text");
    enable();
    Access::logFault(*bridge) = true;
    bridge->disable("kept text");
    auto events = stateEvents().size();
    enable();
    // Set directly before connect, so a cleared flag at the end is the work of connect, whatever
    // the enable above did with it.
    Access::logFault(*bridge) = true;
    auto reply = command("connect", connectFields("account-9", "device-9"));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The reply does not wait for the box: the bridge already holds a socket here, but connected
    // stays false until the link is acknowledged.
    EXPECT_EQ(reply.result["connected"], false);
    EXPECT_EQ(stateEvents().size(), events + 1) << "only enable's event: connect answers with the status";
    EXPECT_TRUE(bridge->holdsSocket());
    EXPECT_EQ(sockets.count(), 1u);
    EXPECT_EQ(sockets.last().url(), kRelayURL);
    EXPECT_EQ(modeOf(dataHome()), 0700u) << "the data folder is made private when missing";
    EXPECT_EQ(modeOf(outboxFolder()), 0700u);
    ASSERT_TRUE(bridge->logOutbox());
    EXPECT_EQ(bridge->logOutbox()->accountId(), "account-9");
    EXPECT_EQ(bridge->logOutbox()->deviceId(), "device-9");
    EXPECT_FALSE(bridge->logFault()) << "connect clears the outbox fault";
    // The browser profile follows the account given to connect, so another account gets the
    // directory derived from its own id.
    EXPECT_EQ(bridge->browserRuntime().profileDirectory(),
              BrowserRuntimeProcess::profileDirectoryForAccount("account-9"));
}

TEST_F(NativeComputerBridgePageTest, ConnectLeavesTheErrorTextAsItIs) {
    enable();
    connect();
    // The socket opens but the box never acknowledges the link. Moving the test loop on by the
    // full waiting time makes the bridge give up and set the error text that the rest of this test
    // needs.
    sockets.last().open();
    loop.advance(NativeComputerBridge::kHelloWaitSeconds);
    ASSERT_EQ(bridge->errorMessage(), "盒子未确认电脑控制连接，请重新连接");
    auto reply = command("connect", connectFields());
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.result["error"], "盒子未确认电脑控制连接，请重新连接") << "only the box's acknowledgement clears it";
}

// The disconnected record must be written before the outbox is switched to the new account.
// Written later, it would carry account-2 and the old account would lack the end of its own link.
TEST_F(NativeComputerBridgePageTest, ConnectWhileLinkedEndsTheOldLinkWithARecord) {
    enable();
    connect();
    acknowledgeLink();
    auto first = sockets.share(0);
    auto generation = bridge->generation();
    auto reply = command("connect", connectFields("account-2", "device-2"));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(first->closeCode(), 1001);
    auto disconnected = recordsWithStatus("disconnected");
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0].accountId, "account-1") << "recorded in the old link's outbox";
    EXPECT_EQ(disconnected[0].message, "电脑控制连接已断开，队列与旧窗口引用已撤销");
    EXPECT_EQ(bridge->generation(), generation + 1);
    EXPECT_EQ(sockets.count(), 2u);
    EXPECT_EQ(bridge->logOutbox()->accountId(), "account-2");
    EXPECT_FALSE(bridge->isConnected());
    EXPECT_TRUE(bridge->isEnabled());
}

TEST_F(NativeComputerBridgePageTest, ConnectThatCannotMakeTheDataFolderAnswersWithTheSystemsText) {
    enable();
    connect();
    auto current = sockets.share(0);
    // A file where the data folder should be.
    auto blocked = dataDir.write("blocked", "not a folder");
    ::setenv("XDG_DATA_HOME", (blocked / "data").c_str(), 1);
    // The data folder's parent is a regular file, so creating the folder fails with "not a
    // directory". The fields are valid, so the request passes the checks and the old link is
    // closed before this failure.
    auto reply = command("connect", connectFields("account-2", "device-2"));
    EXPECT_FALSE(reply.ok);
    // The expected text is taken from the standard library because its wording depends on the
    // platform.
    EXPECT_EQ(reply.error, std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(current->closeCode(), 1001) << "the old link is gone already";
    EXPECT_EQ(sockets.count(), 1u) << "and no new one starts";
    EXPECT_FALSE(bridge->holdsSocket());
    EXPECT_EQ(bridge->logOutbox()->accountId(), "account-1") << "the earlier outbox stays";
}

// ---- "panel_update" ----

TEST_F(NativeComputerBridgePageTest, PanelUpdateNeedsControlOnAndAPanel) {
    // Three states give the same refusal: control off, control on without a panel, and control
    // switched off again after the command had worked.
    EXPECT_EQ(command("panel_update").error, "电脑控制状态窗尚未开启");
    makeBridge({}, /*withPanel=*/false);
    enable();
    EXPECT_EQ(command("panel_update").error, "电脑控制状态窗尚未开启");
    makeBridge();
    enable();
    EXPECT_TRUE(command("panel_update").ok);
    bridge->disable();
    EXPECT_EQ(command("panel_update").error, "电脑控制状态窗尚未开启");
}

TEST_F(NativeComputerBridgePageTest, PanelUpdateCleansStepsAndTheApprovalCard) {
    enable();
    auto& panel = *panels.back();
    Json steps = Json::array();
    // Thirteen steps are one more than the panel keeps. The oldest goes, so index 0 holds step 2
    // and index 11 holds the thirteenth.
    for (int i = 1; i <= 13; ++i) steps.push_back({{"label", "step " + std::to_string(i)}});
    // The last step shows the cleaning by field: a label that is no text, an empty error and an
    // unknown key are dropped, while a summary of 600 characters is cut to 500.
    steps[12] = {{"label", 5}, {"summary", std::string(600, 's')}, {"error", ""}, {"source", "box"}, {"extra", "x"}};
    // A name of 101 characters is shortened to 100, but the input text passes whole at exactly
    // 10,000 units. The unknown key is dropped.
    Json card{{"id", "card-1"},
              {"appName", clusters(101)},
              {"summary", "请批准"},
              {"inputText", std::string(10000, 'x')},
              {"other", "dropped"}};
    auto reply = command("panel_update", {{"steps", steps}, {"approval", card}, {"humanRequired", true}});
    ASSERT_TRUE(reply.ok);
    ASSERT_EQ(panel.steps.size(), 12u);
    EXPECT_EQ(panel.steps[0], (ComputerPanelRecord{{"label", "step 2"}}));
    EXPECT_EQ(panel.steps[10], (ComputerPanelRecord{{"label", "step 12"}}));
    EXPECT_EQ(panel.steps[11], (ComputerPanelRecord{{"summary", std::string(500, 's')}, {"source", "box"}}));
    ASSERT_TRUE(panel.approval);
    EXPECT_EQ(*panel.approval, (ComputerPanelRecord{{"id", "card-1"},
                                                    {"appName", clusters(100)},
                                                    {"summary", "请批准"},
                                                    {"inputText", std::string(10000, 'x')}}));
    EXPECT_TRUE(panel.humanRequired);

    struct Case {
        const char* name;
        Json fields;
        std::optional<ComputerPanelRecord> approval;
        std::size_t steps;
        bool humanRequired;
    };
    // With 9,999 letters before it, this makes 10,001 UTF-16 units but only 10,000 code points.
    // The text is left out entirely, so the limit counts UTF-16 units and an input that is too
    // long is not shortened.
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // Too long an id discards the whole card and is not cut. One bad entry discards the whole step
    // list, though an empty object is a valid step. Only a real boolean true sets humanRequired.
    const std::vector<Case> cases{
        {"an id of 201 characters: no card", {{"approval", {{"id", clusters(201)}}}}, std::nullopt, 0, false},
        {"an id of 200 characters", {{"approval", {{"id", clusters(200)}}}}, ComputerPanelRecord{{"id", clusters(200)}}, 0,
         false},
        {"an empty id: no card", {{"approval", {{"id", ""}, {"summary", "s"}}}}, std::nullopt, 0, false},
        {"input of 10,001 UTF-16 units is left out",
         {{"approval", {{"id", "c"}, {"inputText", std::string(9999, 'x') + emoji}}}},
         ComputerPanelRecord{{"id", "c"}}, 0, false},
        {"an empty input is kept", {{"approval", {{"id", "c"}, {"inputText", ""}}}},
         ComputerPanelRecord{{"id", "c"}, {"inputText", ""}}, 0, false},
        {"an approval that is no object", {{"approval", "c"}}, std::nullopt, 0, false},
        {"steps with one non-object entry", {{"steps", Json{{{"label", "a"}}, "b"}}}, std::nullopt, 0, false},
        {"steps that are no list", {{"steps", {{"label", "a"}}}}, std::nullopt, 0, false},
        {"two steps", {{"steps", Json{{{"label", "a"}}, Json::object()}}}, std::nullopt, 2, false},
        {"human required as a number", {{"humanRequired", 1}}, std::nullopt, 0, false},
        {"human required", {{"humanRequired", true}}, std::nullopt, 0, true},
    };
    // All cases share one panel. Each update replaces the earlier state, so a field that is not
    // sent resets its part: the first case brings the twelve steps above down to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(command("panel_update", c.fields).ok);
        EXPECT_EQ(panel.approval, c.approval);
        EXPECT_EQ(panel.steps.size(), c.steps);
        EXPECT_EQ(panel.humanRequired, c.humanRequired);
    }
}

TEST_F(NativeComputerBridgePageTest, PanelUpdateShowsTheApprovalPreviewOnlyWithACard) {
    enable();
    auto& panel = *panels.back();
    Json preview{{"snapshotId", "s"}, {"x", 1}, {"y", 2}};
    // These three calls each lack one condition: no card, a card rejected for its empty id, and a
    // preview that is no object. None may reach the panel.
    command("panel_update", {{"approvalPreview", preview}});
    command("panel_update", {{"approval", {{"id", ""}}}, {"approvalPreview", preview}});
    command("panel_update", {{"approval", {{"id", "c"}}}, {"approvalPreview", "no object"}});
    EXPECT_TRUE(panel.executedTargets.empty());
    command("panel_update", {{"approval", {{"id", "c"}}}, {"approvalPreview", preview}});
    EXPECT_EQ(panel.executedTargets, std::vector<Json>{preview});
}

TEST_F(NativeComputerBridgePageTest, AFinishedTaskHidesThePointerOnlyForTheShownBoundTask) {
    struct Case {
        const char* name;
        Json finished;
        std::optional<std::string> current;
        std::string shownTask;
        bool hides;
    };
    const Json task1{{"taskId", "t1"}, {"sessionId", "s1"}};
    // The pointer hides only if the finished task is the running one, its session matches the
    // binding and the panel shows that task. Each other case breaks one of these or sends a
    // malformed value.
    const std::vector<Case> cases{
        {"the running, bound and shown task", task1, "t1", "t1", true},
        {"another session than the binding", {{"taskId", "t1"}, {"sessionId", "s2"}}, "t1", "t1", false},
        {"not the running task", task1, "t2", "t1", false},
        {"no running task", task1, std::nullopt, "t1", false},
        {"a preview of another task", task1, "t1", "t2", false},
        {"a session that is no text", {{"taskId", "t1"}, {"sessionId", 1}}, "t1", "t1", false},
        {"no object", "t1", "t1", "t1", false},
    };
    enable();
    auto& panel = *panels.back();
    // Both tasks are bound to s1, so the case with t2 running does not fail over a missing
    // binding.
    Access::taskSessions(*bridge) = {{"t1", "s1"}, {"t2", "s1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Access::currentTask(*bridge) = c.current;
        // The shown preview is set again for each case, so that nothing an earlier command did to
        // the panel carries over.
        panel.state = {ComputerPreviewContext{0, c.shownTask, "s1", kEditor, "r"}, std::nullopt, true};
        auto resets = panel.pointerResets;
        // The command succeeds even when the pointer stays, so the page gets no error for a task
        // that is no longer current.
        ASSERT_TRUE(command("panel_update", {{"finishedTask", c.finished}}).ok);
        EXPECT_EQ(panel.pointerResets, resets + (c.hides ? 1 : 0));
    }
}

// ---- Permissions ----

TEST_F(NativeComputerBridgePageTest, PermissionCommands) {
    auto reply = command("request_permissions");
    ASSERT_TRUE(reply.ok);
    ASSERT_EQ(wizards.size(), 1u);
    EXPECT_EQ(wizards[0]->presents, 1);

    makeBridge({}, true, /*withWizard=*/false);
    EXPECT_TRUE(command("request_permissions").ok) << "without a wizard: nothing shown, still the status";

    struct Case {
        const char* name;
        Json fields;
        std::optional<ComputerPermissionKind> opened;
        std::optional<std::string> failure;
    };
    permissions().setOpenSettingsResult(ComputerPermissionKind::ScreenRecording, true);
    // A text in permission wins over kind, a permission of another type falls back to kind, and
    // with neither the command opens accessibility. Names are case-sensitive, so "Accessibility"
    // is refused.
    const std::vector<Case> cases{
        {"no kind: accessibility", Json::object(), ComputerPermissionKind::Accessibility, std::nullopt},
        {"permission", {{"permission", "screenRecording"}}, ComputerPermissionKind::ScreenRecording, std::nullopt},
        {"permission before kind", {{"permission", "screenRecording"}, {"kind", "accessibility"}},
         ComputerPermissionKind::ScreenRecording, std::nullopt},
        {"kind when permission is no text", {{"permission", 1}, {"kind", "screenRecording"}},
         ComputerPermissionKind::ScreenRecording, std::nullopt},
        {"Accessibility", {{"permission", "Accessibility"}}, std::nullopt, "未知的电脑控制权限，请重新检查"},
        {"kind of another name", {{"kind", "camera"}}, std::nullopt, "未知的电脑控制权限，请重新检查"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = permissions().openedSettings().size();
        auto r = command("open_permission_settings", c.fields);
        if (c.failure) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, *c.failure);
            // An unknown name is refused before any settings page is opened.
            EXPECT_EQ(permissions().openedSettings().size(), opened);
        } else {
            EXPECT_TRUE(r.ok) << r.error;
            ASSERT_EQ(permissions().openedSettings().size(), opened + 1);
            EXPECT_EQ(permissions().openedSettings().back(), *c.opened);
        }
    }
    // A known kind whose settings page fails to open gets a different error, which tells the user
    // the path to follow by hand.
    permissions().setOpenSettingsResult(ComputerPermissionKind::Accessibility, false);
    EXPECT_EQ(command("open_permission_settings").error,
              "无法打开系统设置。请手动前往“系统设置 → 隐私与安全 → 辅助功能”为 Fernhill 授权，再返回重新检查。");
}

// ---- The allowed list's helpers ----

TEST(AllowedAppEntries, CatalogueOrderWithNamesOrIds) {
    // Holds entries that have to be skipped, one without an appId and one whose appId is a number,
    // and one without a name.
    std::vector<Json> catalogue{
        {{"appId", "b"}, {"name", "Bee"}},
        {{"name", "no id"}},
        {{"appId", "a"}},
        {{"appId", "c"}, {"name", "Sea"}},
        {{"appId", 4}, {"name", "number"}},
    };
    // The result is b, then a, as in the catalogue and not in sorted order. The nameless a gets
    // its id as name, c is not allowed, and z is left out because the catalogue lacks it.
    EXPECT_EQ(allowedAppEntries(catalogue, {"a", "b", "z"}),
              (std::vector<Json>{{{"appId", "b"}, {"name", "Bee"}}, {{"appId", "a"}, {"name", "a"}}}));
    EXPECT_TRUE(allowedAppEntries(catalogue, {}).empty());
}
