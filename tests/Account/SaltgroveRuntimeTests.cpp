// The workbench service runner with real children: the fake service from fixtures/ laid out in a
// temporary resources folder, its behaviour chosen per launch through its environment, and its
// record file read back to see what it was given and what happened to it. Time-outs and the
// stop escalation run on virtual time; the children's output and exits are waited for in real
// time.

#include "Quillstar/Account/SaltgroveRuntime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Support/ManualLoop.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/RealTimeWait.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;
using quillstar::test::TempDir;
using quillstar::test::waitForReal;
namespace fs = std::filesystem;

namespace {

using Runtime = SaltgroveRuntime;
constexpr const char* kEntryURL = "http://127.0.0.1:49372/index.html";

// Found relative to this source file, so the tests do not depend on the directory they are run
// from as long as the compiler was given an absolute path.
const fs::path kFake = fs::path(__FILE__).parent_path() / "fixtures" / "fake-workbench-service";

// What a reply was called with. Both fields are optional, and an Answer with neither stands for no
// reply at all, so a test checks record before it reads from it.
struct Answer {
    std::optional<Runtime::ReadyRecord> record;
    std::optional<std::string> error;
};

// One start's answer; counts the calls, so a second answer is seen.
struct Pending {
    // Holds the latest call's values; an earlier answer is overwritten, which is why calls is kept
    // beside it.
    std::optional<Answer> answer;
    int calls = 0;
    // The returned function keeps a pointer to this object, so a Pending must stay alive and in
    // place until the runtime has answered.
    Runtime::Reply reply() {
        return [this](std::optional<Runtime::ReadyRecord> record, std::optional<std::string> error) {
            ++calls;
            answer = Answer{std::move(record), std::move(error)};
        };
    }
    bool answered() const { return calls > 0; }
};

// The length is checked as well because find_first_not_of also returns npos for an empty string,
// which holds no wrong character either.
bool isLowerHex64(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as EPERM, still
// means the process is there. An exited child that has not been reaped also counts as existing, so
// false means it is gone and collected.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Each role gets a different letter, so a secret paired with the wrong role shows up in a
// comparison. All three letters are valid lower-case hex digits.
Runtime::Secrets fixedSecrets() {
    return {{"workspace", std::string(64, 'a')}, {"ssh", std::string(64, 'b')}, {"ble", std::string(64, 'c')}};
}

// Each test gets its own folder, record file and virtual clock. Tests choose the fake's behaviour
// through environment, create a runtime with make, and then compare the runtime's answers with
// what the service wrote to the record.
class SaltgroveRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSTAR_REQUIRE_TOOL("node");
        loop.realTimeLimit = std::chrono::seconds(20);
        resources = temp.path() / "resources";
        install(resources / Runtime::kExecutablePath, kFake);
        recordPath = temp.path() / "record.jsonl";
        // This is the service's whole environment, not an addition to the test process's own; the
        // launch test compares it for equality with what the service saw.
        environment = {{"PATH", "/usr/bin:/bin"}, {"FAKE_SALTGROVE_RECORD", recordPath.string()}};
    }

    // Runs after failed tests too, so it must cope with a runtime that was never made, is still
    // launching or is already closing.
    void TearDown() override {
        if (runtime) {
            runtime->close("teardown");
            // Past the escalation at once: whatever still runs is terminated and killed.
            loop.advance(Runtime::kKillAfterSeconds);
            // waitForReal may throw here. The exception becomes a test failure instead of leaving
            // TearDown, so that the runtime is still dropped and the leftover processes below are
            // still looked for.
            try {
                waitForReal(loop, [&] { return !runtime->isClosing(); });
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            runtime.reset();
        }
        // A failed test may leave a service behind; its record names it (checked against the
        // process's command line, in case the id has been reused).
        for (const auto& event : events()) {
            if (event["event"] != "start" && event["event"] != "grandchild") continue;
            const auto pid = event["pid"].get<pid_t>();
            const auto cmdline = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
            // A service is recognised by the temporary folder in its command line, since its
            // executable lies there. A grandchild has no such path and is recognised by a command
            // line that begins with sleep.
            const bool ours = event["event"] == "start" ? cmdline.find(temp.path().string()) != std::string::npos
                                                        : cmdline.starts_with("sleep");
            if (ours) ::kill(pid, SIGKILL);
        }
    }

    // The permissions replace whatever mode the copied file had, so the result is executable even
    // if the fixture was checked out without that bit. An existing copy is overwritten, and a
    // caller may change the mode again afterwards.
    static void install(const fs::path& at, const fs::path& from) {
        fs::create_directories(at.parent_path());
        fs::copy_file(from, at, fs::copy_options::overwrite_existing);
        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // Replaces the fixture's runtime with a new one on the virtual loop. Leaving out resourceURL
    // selects the folder with the working fake, so a test that needs a runtime with no folder at
    // all has to construct it directly.
    std::shared_ptr<Runtime> make(Runtime::Options options = {}, std::optional<fs::path> resourceURL = std::nullopt,
                                  std::string entryURL = kEntryURL) {
        // The function reads the member each time it is called instead of capturing a copy. That
        // is what lets a test call setMode after make and have the next launch of the same runtime
        // behave differently.
        if (!options.environment) options.environment = [this] { return environment; };
        options.loop = &loop;
        runtime = std::make_shared<Runtime>(std::move(entryURL), resourceURL ? *resourceURL : resources,
                                            std::move(options));
        return runtime;
    }

    // Takes one mode or several joined by commas, as in "ready,ignoreterm". A service that is
    // already running keeps the environment it was launched with.
    void setMode(const std::string& mode) { environment["FAKE_SALTGROVE_MODE"] = mode; }

    // Starts the service and runs the loop until the reply comes. It uses EXPECT because the fatal
    // ASSERT macros need a function returning void; without a reply the caller gets an empty
    // Answer and its own check of record fails.
    Answer startAndWait(const std::string& account) {
        Pending pending;
        runtime->start(account, pending.reply());
        EXPECT_TRUE(waitForReal(loop, [&] { return pending.answered(); }));
        EXPECT_EQ(pending.calls, 1);
        return pending.answer.value_or(Answer{});
    }

    // Returns once the old process is gone, so the record is complete when a test reads it. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void closeAndWait(const std::string& reason = Runtime::kClosed) {
        runtime->close(reason);
        ASSERT_TRUE(waitForReal(loop, [&] { return !runtime->isClosing(); }));
    }

    // Reads the record afresh on each call and keeps the file's order, across all launches since
    // the file was last removed. A missing file gives an empty list; an empty name selects every
    // event.
    std::vector<Json> events(const std::string& name = "") const {
        std::vector<Json> out;
        std::ifstream in(recordPath);
        for (std::string line; std::getline(in, line);) {
            auto event = json::parse(line);
            // A line that does not parse is skipped, which covers one the service has only half
            // written when the file is read. A later call picks it up whole.
            if (event && (name.empty() || (*event)["event"] == name)) out.push_back(*event);
        }
        return out;
    }

    // The fake writes its record on its own; nothing of ours has to run meanwhile.
    std::vector<Json> waitForEvents(const std::string& name, std::size_t count = 1) const {
        // The count is a minimum, and events from earlier launches in the same record count
        // towards it.
        if (!test::waitUntil([&] { return events(name).size() >= count; }, 10))
            ADD_FAILURE() << "no " << count << " \"" << name << "\" events in the record";
        return events(name);
    }

    // The secrets a launch read from its standard input.
    static Json secretsOf(const Json& stdinLine) { return json::parse(stdinLine["line"].get<std::string>()).value_or(Json()); }

    // Declared before runtime, which holds a pointer to it. Members are destroyed in reverse
    // order, so the loop outlives the runtime.
    ManualLoop loop;
    TempDir temp;
    fs::path resources;
    fs::path recordPath;
    std::map<std::string, std::string> environment;
    std::shared_ptr<Runtime> runtime;
};

}  // namespace

// ---- The ready line's checks ----

TEST(SaltgroveReadyLine, URLIsExactlyLoopbackPortAndWorkspacePath) {
    // The number is the port expected from the parser and nullopt means refused. The pairs sit
    // close to the limits: 65535 passes and 65536 does not, 8080 passes and 08080 does not,
    // although both spell the same number.
    const std::vector<std::pair<std::string, std::optional<int>>> cases{
        {"http://127.0.0.1:8080/workspace/", 8080},
        {"http://127.0.0.1:1/workspace/", 1},
        {"http://127.0.0.1:65535/workspace/", 65535},
        {"http://localhost:8080/workspace/", std::nullopt},
        {"http://127.0.0.1:08080/workspace/", std::nullopt},
        {"http://127.0.0.1:8080/workspace", std::nullopt},
        {"http://127.0.0.1:65536/workspace/", std::nullopt},
        {"http://127.0.0.1:0/workspace/", std::nullopt},
        {"http://127.0.0.1:123456/workspace/", std::nullopt},
        {"http://127.0.0.1:/workspace/", std::nullopt},
        {"http://127.0.0.1:+80/workspace/", std::nullopt},
        {"http://127.0.0.1/workspace/", std::nullopt},
        {"https://127.0.0.1:8080/workspace/", std::nullopt},
        {"http://127.0.0.1:8080/workspace/x", std::nullopt},
        {"http://127.0.0.1:8080/Workspace/", std::nullopt},
        {" http://127.0.0.1:8080/workspace/", std::nullopt},
    };
    for (const auto& [url, port] : cases) {
        EXPECT_EQ(Runtime::readyURLPort(url), port) << url;
        // The yes-or-no check has to agree with the port parser on every row, so a URL accepted by
        // one and refused by the other fails here.
        EXPECT_EQ(Runtime::isValidReadyURL(url), port.has_value()) << url;
    }
}

TEST(SaltgroveReadyLine, AccessListRules) {
    // A realm is the ten characters "saltgrove-" and 32 lower-case hex digits, 42 in all. The
    // short realm below is therefore cut to 41, and the one with a suffix has 43.
    const std::string realmA = "saltgrove-0123456789abcdef0123456789abcdef";
    const std::string realmB = "saltgrove-fedcba9876543210fedcba9876543210";
    const std::string realmC = "saltgrove-00000000000000000000000000000000";
    // The port is passed as Json rather than int so that the refused cases can also supply text or
    // a floating-point number.
    auto entry = [](const std::string& role, Json port, const std::string& realm) {
        return Json{{"role", role}, {"port", std::move(port)}, {"realm", realm}};
    };
    const auto secrets = fixedSecrets();

    // The second argument is the port taken from the ready URL, and the workspace entry has to be
    // on it. The result is keyed by port and pairs each realm with the secret of the entry's role:
    // 8081 was announced for ssh, so it gets the secret of b's.
    auto full = Runtime::parseAccess(
        Json::array({entry("workspace", 8080, realmA), entry("ssh", 8081, realmB), entry("ble", 8082, realmC)}), 8080,
        secrets);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (Runtime::AccessList{{8080, {realmA, std::string(64, 'a')}},
                                          {8081, {realmB, std::string(64, 'b')}},
                                          {8082, {realmC, std::string(64, 'c')}}}));
    // Only the workspace is required; ssh and ble may be left out.
    auto alone = Runtime::parseAccess(Json::array({entry("workspace", 8080, realmA)}), 8080, secrets);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 1u);

    // Each list differs from an accepted one by a single change, though one change can break two
    // rules: with only three known roles, a fourth entry has to repeat one. 8080.0 is refused even
    // though it equals the URL's port, because the type counts as well as the value.
    const std::vector<std::pair<std::string, Json>> refused{
        {"workspace on another port", Json::array({entry("workspace", 8081, realmA)})},
        {"another role on the url's port", Json::array({entry("workspace", 8080, realmA), entry("ssh", 8080, realmB)})},
        {"duplicate role", Json::array({entry("workspace", 8080, realmA), entry("workspace", 8081, realmB)})},
        {"duplicate port", Json::array({entry("workspace", 8080, realmA), entry("ssh", 8081, realmB),
                                        entry("ble", 8081, realmC)})},
        {"four entries", Json::array({entry("workspace", 8080, realmA), entry("ssh", 8081, realmB),
                                      entry("ble", 8082, realmC), entry("ble", 8083, realmC)})},
        {"upper-case realm", Json::array({entry("workspace", 8080, "saltgrove-0123456789ABCDEF0123456789abcdef")})},
        {"short realm", Json::array({entry("workspace", 8080, realmA.substr(0, 41))})},
        {"realm with a suffix", Json::array({entry("workspace", 8080, realmA + "0")})},
        {"other realm prefix", Json::array({entry("workspace", 8080, "saltgrave-0123456789abcdef0123456789abcdef")})},
        {"no workspace", Json::array({entry("ssh", 8081, realmB)})},
        {"unknown role", Json::array({entry("workspace", 8080, realmA), entry("usb", 8081, realmB)})},
        {"port as text", Json::array({entry("workspace", "8080", realmA)})},
        {"port as float", Json::array({entry("workspace", 8080.0, realmA)})},
        {"port 0", Json::array({entry("workspace", 8080, realmA), entry("ssh", 0, realmB)})},
        {"port 65536", Json::array({entry("workspace", 8080, realmA), entry("ssh", 65536, realmB)})},
        {"empty list", Json::array()},
        {"not a list", entry("workspace", 8080, realmA)},
        {"entry not an object", Json::array({entry("workspace", 8080, realmA), "ssh"})},
        {"role missing", Json::array({Json{{"port", 8080}, {"realm", realmA}}})},
    };
    for (const auto& [name, access] : refused) EXPECT_FALSE(Runtime::parseAccess(access, 8080, secrets)) << name;
}

TEST(SaltgroveSecrets, ThreeRolesOf64LowerHexNewEachTime) {
    auto first = Runtime::randomSecrets();
    auto second = Runtime::randomSecrets();
    ASSERT_TRUE(first && second);
    for (const auto* secrets : {&*first, &*second}) {
        ASSERT_EQ(secrets->size(), 3u);
        for (const char* role : {"workspace", "ssh", "ble"}) EXPECT_TRUE(isLowerHex64(secrets->at(role))) << role;
    }
    std::set<std::string> all;
    for (const auto* secrets : {&*first, &*second})
        for (const auto& [role, value] : *secrets) all.insert(value);
    // Two sets of three values leave six distinct strings only if nothing repeats, neither between
    // roles nor between calls.
    EXPECT_EQ(all.size(), 6u);

    // The right length but upper case, so only the character rule can refuse it. The secrets are
    // then restored before ble is removed, so that the missing role is the only defect in the
    // second check.
    auto broken = fixedSecrets();
    broken["ssh"] = std::string(64, 'B');
    EXPECT_FALSE(Runtime::secretsLine(broken));
    broken = fixedSecrets();
    broken.erase("ble");
    EXPECT_FALSE(Runtime::secretsLine(broken));
}

// ---- Launches ----

TEST_F(SaltgroveRuntimeTest, LaunchGivesTheCommandLineAndTheSecretsOnlyOnStandardInput) {
    make();
    auto answer = startAndWait("id:42");
    ASSERT_TRUE(answer.record) << answer.error.value_or("");
    EXPECT_FALSE(answer.error);

    auto started = events("start");
    ASSERT_EQ(started.size(), 1u);
    // The origin is the entry URL without its path. The account is the sixth argument, which is
    // why other tests look for it at args[5].
    EXPECT_EQ(started[0]["args"], Json::array({"--port", "0", "--parent-origin", "http://127.0.0.1:49372",
                                               "--archive-account", "id:42", "--stop-on-stdin-close"}));
    // The folder is made canonical because the service reports its working directory with symbolic
    // links resolved, and the temporary folder's path may contain some.
    EXPECT_EQ(fs::path(started[0]["cwd"].get<std::string>()),
              fs::canonical((resources / Runtime::kExecutablePath).parent_path()));
    EXPECT_EQ(started[0]["env"], Json(environment));

    auto line = events("stdin-line");
    ASSERT_EQ(line.size(), 1u);
    const auto text = line[0]["line"].get<std::string>();
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << "compact";
    auto secrets = secretsOf(line[0]);
    ASSERT_TRUE(secrets.is_object());
    ASSERT_EQ(secrets.size(), 3u);
    for (const char* role : {"workspace", "ssh", "ble"}) {
        ASSERT_TRUE(secrets.contains(role) && secrets[role].is_string()) << role;
        const auto secret = secrets[role].get<std::string>();
        EXPECT_TRUE(isLowerHex64(secret)) << role;
        // Arguments and environment can be read from outside the process through /proc, so neither
        // may contain a secret.
        EXPECT_EQ(started[0]["args"].dump().find(secret), std::string::npos);
        EXPECT_EQ(started[0]["env"].dump().find(secret), std::string::npos);
    }

    // The record names the listeners the service announced, each with its role's secret.
    auto ready = events("ready");
    ASSERT_EQ(ready.size(), 1u);
    const auto listeners = ready[0]["listeners"];
    // The expected list is built from both sides of the exchange: ports and realms as the service
    // announced them, secrets as it received them. A runtime that mixed up the roles would not
    // match.
    Runtime::AccessList expected;
    std::string workspaceURL, workspaceRealm;
    for (const auto& l : listeners) {
        expected[l["port"].get<int>()] = {l["realm"].get<std::string>(), secrets[l["role"].get<std::string>()].get<std::string>()};
        if (l["role"] == "workspace") {
            workspaceURL = "http://127.0.0.1:" + std::to_string(l["port"].get<int>()) + "/workspace/";
            workspaceRealm = l["realm"].get<std::string>();
        }
    }
    EXPECT_EQ(runtime->access(), expected);
    // The generation handed to the caller is the realm of the workspace listener, so it identifies
    // one run of the service and not just the account.
    EXPECT_EQ(*answer.record, (Runtime::ReadyRecord{{"url", workspaceURL}, {"account", "id:42"}, {"generation", workspaceRealm}}));
    EXPECT_TRUE(runtime->isAlive("id:42", workspaceRealm));
    // "id:4" is a beginning of "id:42", so a comparison by prefix would wrongly accept it. The
    // next line keeps the account and changes only the generation.
    EXPECT_FALSE(runtime->isAlive("id:4", workspaceRealm));
    EXPECT_FALSE(runtime->isAlive("id:42", "saltgrove-00000000000000000000000000000000"));

    // Standard input stays open while the service runs, and closing it is the stop.
    EXPECT_TRUE(events("stdin-end").empty());
    closeAndWait();
    auto ended = events("stdin-end");
    ASSERT_EQ(ended.size(), 1u);
    // These are all the bytes the service read until its input ended: the secrets line with one
    // line feed, and nothing after it.
    EXPECT_EQ(ended[0]["bytes"].get<std::string>(), text + "\n");
    // No signal was recorded, so closing the input was enough to end the service.
    EXPECT_TRUE(events("signal").empty());
    EXPECT_FALSE(runtime->isAlive("id:42", workspaceRealm));
    EXPECT_FALSE(runtime->hasProcess());

    // The next launch has new secrets and a new run.
    auto again = startAndWait("id:42");
    ASSERT_TRUE(again.record);
    EXPECT_NE(again.record->at("generation"), workspaceRealm);
    auto lines = events("stdin-line");
    // The record still holds the first launch, so the second launch's line is at index 1.
    ASSERT_EQ(lines.size(), 2u);
    auto next = secretsOf(lines[1]);
    for (const char* role : {"workspace", "ssh", "ble"}) EXPECT_NE(next[role], secrets[role]) << role;
}

TEST_F(SaltgroveRuntimeTest, ReadyLinesThatArriveInPiecesOrWithMoreOutputAreAccepted) {
    struct Case {
        std::string mode;
        std::string padTo;
    };
    // Split: three writes 100 ms apart. Trailing: 10 KiB after the line feed in the same write.
    // Padded: a line of exactly the limit.
    for (const auto& c : std::vector<Case>{{"split", ""}, {"trailing10k", ""}, {"ready", "4096"}}) {
        SCOPED_TRACE(c.mode + c.padTo);
        setMode(c.mode);
        if (!c.padTo.empty()) environment["FAKE_SALTGROVE_PAD_TO"] = c.padTo;
        make();
        auto answer = startAndWait("");
        ASSERT_TRUE(answer.record) << answer.error.value_or("");
        EXPECT_EQ(answer.record->at("account"), "");
        // An empty account is still passed as an argument of its own; dropping it would make the
        // next option look like its value. The record grows from case to case, so back() picks
        // this case's launch.
        EXPECT_EQ(events("start").back()["args"][5], "");
        EXPECT_EQ(runtime->access().size(), 3u);
        closeAndWait();
        runtime.reset();
        environment.erase("FAKE_SALTGROVE_PAD_TO");
    }
}

TEST_F(SaltgroveRuntimeTest, FaultyStartsCloseWithTheirReason) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string error;
    };
    // The names in braces are not filled in here but go to the fake as they stand. With this valid
    // access list, the localhost and wrong type cases each have only one thing wrong.
    const std::string workspaceOnly = R"("access":[{"role":"workspace","port":{workspace.port},"realm":"{workspace.realm}"}])";
    // The reasons separate the stages of a start: a first line that is too long, output that ends
    // without a line, a process that exits while its output is still held open, and a line of
    // acceptable length whose content is refused.
    const std::vector<Case> cases{
        {"5000 bytes without a line feed", {{"FAKE_SALTGROVE_MODE", "longline"}}, Runtime::kInvalidStartInfo},
        {"a first line of 5000 bytes", {{"FAKE_SALTGROVE_MODE", "longline"}, {"FAKE_SALTGROVE_LONGLINE_LF", "1"}},
         Runtime::kInvalidStartInfo},
        {"a ready line one byte over", {{"FAKE_SALTGROVE_PAD_TO", "4097"}}, Runtime::kInvalidStartInfo},
        {"output closed", {{"FAKE_SALTGROVE_MODE", "closeout"}}, Runtime::kStartFailed},
        {"exit with output held open", {{"FAKE_SALTGROVE_MODE", "detach-exit"}}, Runtime::kExited},
        {"localhost",
         {{"FAKE_SALTGROVE_MODE", "template"},
          {"FAKE_SALTGROVE_READY",
           R"({"type":"saltgrove:ready","url":"http://localhost:{workspace.port}/workspace/",)" + workspaceOnly + "}"}},
         Runtime::kInvalidAddress},
        {"no workspace",
         {{"FAKE_SALTGROVE_MODE", "template"},
          {"FAKE_SALTGROVE_READY",
           R"({"type":"saltgrove:ready","url":"{url}","access":[{"role":"ssh","port":{ssh.port},"realm":"{ssh.realm}"}]})"}},
         Runtime::kInvalidAddress},
        {"wrong type",
         {{"FAKE_SALTGROVE_MODE", "template"},
          {"FAKE_SALTGROVE_READY", R"({"type":"saltgrove:started","url":"{url}",)" + workspaceOnly + "}"}},
         Runtime::kInvalidAddress},
        {"no access", {{"FAKE_SALTGROVE_MODE", "template"}, {"FAKE_SALTGROVE_READY", R"({"type":"saltgrove:ready","url":"{url}"})"}},
         Runtime::kInvalidAddress},
        {"not an object", {{"FAKE_SALTGROVE_MODE", "template"}, {"FAKE_SALTGROVE_READY", R"(["saltgrove:ready"])"}},
         Runtime::kInvalidAddress},
        {"not JSON", {{"FAKE_SALTGROVE_MODE", "template"}, {"FAKE_SALTGROVE_READY", "ready at {url}"}},
         Runtime::kInvalidAddress},
    };
    // Each case starts again from this copy; otherwise a mode or padding set by one case would
    // carry over to the next.
    const auto base = environment;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment = base;
        for (const auto& [key, value] : c.env) environment[key] = value;
        make();
        auto answer = startAndWait("id:7");
        EXPECT_FALSE(answer.record);
        EXPECT_EQ(answer.error, c.error);
        // The failed service no longer counts as the runtime's process as soon as the error is
        // reported, even if it has not exited yet. closeAndWait below waits for that exit before
        // the next case begins.
        EXPECT_FALSE(runtime->hasProcess());
        EXPECT_TRUE(runtime->access().empty());
        EXPECT_FALSE(runtime->workspace());
        closeAndWait();
        runtime.reset();
    }
}

TEST_F(SaltgroveRuntimeTest, SilenceTimesOutAfter45Seconds) {
    setMode("silent");
    make();
    Pending pending;
    runtime->start("id:1", pending.reply());
    // Virtual time does not wait for the child, so the test first makes sure that the service is
    // up and has read its secrets. What then times out is its silence, not a slow launch.
    waitForEvents("stdin-line");
    // Half a second short of the limit nothing may happen; the second step lands exactly on it,
    // and the answer has to come within that advance.
    loop.advance(Runtime::kStartTimeoutSeconds - 0.5);
    EXPECT_FALSE(pending.answered());
    loop.advance(0.5);
    ASSERT_TRUE(pending.answered());
    EXPECT_EQ(pending.answer->error, Runtime::kStartTimedOut);
    // The service stops on its own once its input has closed; no signal was needed.
    ASSERT_TRUE(waitForReal(loop, [&] { return !runtime->isClosing(); }));
    EXPECT_EQ(waitForEvents("exit")[0]["code"], 0);
    EXPECT_TRUE(events("signal").empty());
}

TEST_F(SaltgroveRuntimeTest, AServiceThatIgnoresTheStopIsTerminatedThenKilled) {
    setMode("ready,ignoreterm");
    make();
    ASSERT_TRUE(startAndWait("id:1").record);
    // Read before the close, because the runtime stops reporting a process once it is closing.
    const pid_t first = *runtime->processId();

    runtime->close(Runtime::kClosed);
    // Only the second launch sees this mode; the first service goes on ignoring the stop.
    setMode("ready");
    Pending restart;
    runtime->start("id:1", restart.reply());  // waits for the exit
    // Shows that the service has seen its input close and is still running, so the signals that
    // follow are really needed.
    waitForEvents("stdin-end");

    loop.advance(Runtime::kTerminateAfterSeconds - 0.1);
    EXPECT_TRUE(events("signal").empty());
    loop.advance(0.1);
    EXPECT_EQ(waitForEvents("signal")[0]["name"], "SIGTERM");
    // Gives the loop a chance to handle an exit if there was one, so the checks below do not pass
    // merely because the news had not arrived.
    loop.runUntilIdle();
    EXPECT_TRUE(processExists(first));
    EXPECT_TRUE(runtime->isClosing());
    EXPECT_FALSE(restart.answered());

    // Both delays count from the close. The clock stands at the terminate time, so this step
    // brings it to 0.1 seconds before the kill time, and the last 0.1 reaches it.
    loop.advance(Runtime::kKillAfterSeconds - Runtime::kTerminateAfterSeconds - 0.1);
    loop.runUntilIdle();
    EXPECT_TRUE(processExists(first));
    EXPECT_FALSE(restart.answered());
    loop.advance(0.1);
    ASSERT_TRUE(waitForReal(loop, [&] { return restart.answered(); }));
    // The waiting start is answered only after the killed process has been reaped, so the two
    // services never overlap.
    EXPECT_FALSE(processExists(first));
    ASSERT_TRUE(restart.answer->record) << restart.answer->error.value_or("");
    // The killed service never got to record its own exit; the second one was launched after it.
    EXPECT_TRUE(events("exit").empty());
    EXPECT_EQ(events("start").size(), 2u);
}

TEST_F(SaltgroveRuntimeTest, AServiceThatIgnoresTheStopIsEndedEvenWhenTheRuntimeIsGone) {
    // The web host closes the runtime and drops it at once; the escalation must not go with it.
    for (bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "closed, then destroyed" : "destroyed while running");
        // Both rounds share the record file, and the first round's stdin-end and signal events
        // would satisfy the second round's waits at once.
        fs::remove(recordPath);
        setMode("ready,ignoreterm");
        make();
        ASSERT_TRUE(startAndWait("id:1").record);
        const pid_t pid = *runtime->processId();
        if (closedFirst) runtime->close(Runtime::kClosed);
        // In the second round nobody has called close, so destroying the runtime has to begin the
        // stop and the same escalation by itself.
        runtime.reset();
        waitForEvents("stdin-end");

        loop.advance(Runtime::kTerminateAfterSeconds);
        EXPECT_EQ(waitForEvents("signal")[0]["name"], "SIGTERM");
        EXPECT_TRUE(processExists(pid));
        loop.advance(Runtime::kKillAfterSeconds - Runtime::kTerminateAfterSeconds);
        // A killed child still counts as existing until it is reaped, so this also shows that its
        // exit is collected with the runtime gone.
        EXPECT_TRUE(test::waitUntil([&] { return !processExists(pid); }, 10));
    }
}

TEST_F(SaltgroveRuntimeTest, TheServiceExitingEndsTheWorkbench) {
    setMode("ready,exit-after-ready");
    make();
    auto answer = startAndWait("id:1");
    ASSERT_TRUE(answer.record);
    ASSERT_TRUE(waitForReal(loop, [&] { return !runtime->hasProcess(); }));
    EXPECT_FALSE(runtime->isAlive("id:1", answer.record->at("generation")));
    // The process is already gone, so there is no exit to wait for, and the next start can launch
    // without a close in between.
    EXPECT_FALSE(runtime->isClosing());
    EXPECT_TRUE(runtime->access().empty());

    setMode("ready");
    auto again = startAndWait("id:1");
    ASSERT_TRUE(again.record);
    EXPECT_NE(again.record->at("generation"), answer.record->at("generation"));
}

TEST_F(SaltgroveRuntimeTest, SwitchingAccountsStopsTheOldServiceBeforeTheNewOneStarts) {
    for (bool oldIsReady : {false, true}) {
        SCOPED_TRACE(oldIsReady ? "old service ready" : "old service starting");
        std::filesystem::remove(recordPath);
        make();
        Pending a, b;
        runtime->start("id:1", a.reply());
        if (oldIsReady) {
            ASSERT_TRUE(waitForReal(loop, [&] { return a.answered(); }));
        }
        // A start for another account ends the current one within the call. If the first start is
        // still open, its reply gets the switch as its error here; if it was already answered, it
        // must not be called again.
        runtime->start("id:2", b.reply());
        ASSERT_TRUE(a.answered());
        if (!oldIsReady) {
            EXPECT_EQ(a.answer->error, Runtime::kSwitchedAccount);
        }
        EXPECT_EQ(a.calls, 1);
        EXPECT_TRUE(runtime->isClosing());
        EXPECT_FALSE(b.answered());

        ASSERT_TRUE(waitForReal(loop, [&] { return b.answered(); }));
        ASSERT_TRUE(b.answer->record) << b.answer->error.value_or("");
        EXPECT_EQ(b.answer->record->at("account"), "id:2");
        // The old service had exited before the new one was launched.
        std::vector<std::string> order;
        for (const auto& event : events())
            if (event["event"] == "start" || event["event"] == "exit") order.push_back(event["event"]);
        // At this point the second service is still running, so exactly one exit is expected, and
        // it has to lie between the two starts.
        EXPECT_EQ(order, (std::vector<std::string>{"start", "exit", "start"}));
        auto started = events("start");
        EXPECT_EQ(started[0]["args"][5], "id:1");
        EXPECT_EQ(started[1]["args"][5], "id:2");
        closeAndWait();
        runtime.reset();
    }
}

TEST_F(SaltgroveRuntimeTest, AStartDuringAStopWaitsForTheExitAndASecondStopCancelsIt) {
    make();
    auto first = startAndWait("id:1");
    ASSERT_TRUE(first.record);

    runtime->close(Runtime::kClosed);
    Pending waits;
    runtime->start("id:1", waits.reply());
    EXPECT_FALSE(waits.answered());
    // False although the old process may still be exiting: hasProcess covers the service in use,
    // while isClosing covers the one being stopped.
    EXPECT_FALSE(runtime->hasProcess());
    ASSERT_TRUE(waitForReal(loop, [&] { return waits.answered(); }));
    ASSERT_TRUE(waits.answer->record) << waits.answer->error.value_or("");
    EXPECT_NE(waits.answer->record->at("generation"), first.record->at("generation"));
    EXPECT_EQ(events("start").size(), 2u);

    runtime->close(Runtime::kClosed);
    Pending cancelled;
    runtime->start("id:1", cancelled.reply());
    runtime->close("again");
    // Answered when the process that was closing exits, not by the second close.
    EXPECT_FALSE(cancelled.answered());
    ASSERT_TRUE(waitForReal(loop, [&] { return cancelled.answered(); }));
    EXPECT_EQ(cancelled.answer->error, Runtime::kStartCancelled);
    EXPECT_FALSE(runtime->isClosing());
    EXPECT_FALSE(runtime->hasProcess());
    // Still the two launches from before, so the cancelled start never ran a service.
    EXPECT_EQ(events("start").size(), 2u);
}

TEST_F(SaltgroveRuntimeTest, StartsDuringALaunchShareItsRecordAndLaterOnesAreAnsweredAtOnce) {
    make();
    Pending one, two, three;
    runtime->start("id:1", one.reply());
    // The loop has not run since the first call, so this request arrives while the launch is still
    // in progress and has to join it.
    runtime->start("id:1", two.reply());
    ASSERT_TRUE(waitForReal(loop, [&] { return one.answered() && two.answered(); }));
    ASSERT_TRUE(one.answer->record);
    EXPECT_EQ(two.answer->record, one.answer->record);
    runtime->start("id:1", three.reply());
    // Checked without running the loop: with the service ready, the reply comes from inside start.
    ASSERT_TRUE(three.answered());
    EXPECT_EQ(three.answer->record, one.answer->record);
    EXPECT_EQ(events("start").size(), 1u);
    // All three have been answered, so a total of three means one call each.
    EXPECT_EQ(one.calls + two.calls + three.calls, 3);
}

TEST_F(SaltgroveRuntimeTest, AReplyMayStartAgainFromInsideTheClose) {
    setMode("silent");
    make();
    Pending retried;
    std::optional<std::string> firstError;
    // The runtime is entered again while it is still reporting the time-out. It must already have
    // let go of the failed launch by then, or this start would join it instead of waiting for the
    // old process and launching anew.
    runtime->start("id:1", [&](auto record, auto error) {
        EXPECT_FALSE(record);
        firstError = error;
        setMode("ready");
        runtime->start("id:1", retried.reply());
    });
    waitForEvents("stdin-line");
    // The time-out fires inside this call, and with it the first reply and the nested start, so
    // firstError can be checked right after.
    loop.advance(Runtime::kStartTimeoutSeconds);
    EXPECT_EQ(firstError, Runtime::kStartTimedOut);
    ASSERT_TRUE(waitForReal(loop, [&] { return retried.answered(); }));
    ASSERT_TRUE(retried.answer->record) << retried.answer->error.value_or("");
    EXPECT_EQ(events("start").size(), 2u);
}

// ---- What stops a launch before it begins ----

TEST_F(SaltgroveRuntimeTest, AMissingOrUnusableExecutableIsReportedWithoutLaunching) {
    const auto notExecutable = temp.path() / "plain";
    install(notExecutable / Runtime::kExecutablePath, kFake);
    fs::permissions(notExecutable / Runtime::kExecutablePath, fs::perms::owner_read | fs::perms::owner_write);
    const auto folder = temp.path() / "folder";
    // A folder stands where the executable should be. Folders normally carry the execute
    // permission, so checking that bit alone would accept it.
    fs::create_directories(folder / Runtime::kExecutablePath);

    struct Case {
        std::string name;
        std::optional<fs::path> resourceURL;
        std::string entryURL;
    };
    const std::vector<Case> cases{
        {"no resources folder", std::nullopt, kEntryURL},
        {"no file", temp.path() / "empty", kEntryURL},
        {"not executable", notExecutable, kEntryURL},
        {"a folder", folder, kEntryURL},
        {"entry without port", resources, "http://127.0.0.1/index.html"},
        {"entry not a URL", resources, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without make, which would replace the missing resources folder with the working
        // one.
        runtime = std::make_shared<Runtime>(c.entryURL, c.resourceURL,
                                            Runtime::Options{[this] { return environment; }, {}, &loop});
        // The last two cases have a usable executable and only a bad entry address, so the
        // executable is expected to be absent only in the others.
        if (c.entryURL == kEntryURL) {
            EXPECT_FALSE(runtime->executableURL());
        }
        Pending pending;
        runtime->start("id:1", pending.reply());
        ASSERT_TRUE(pending.answered());
        EXPECT_EQ(pending.answer->error, Runtime::kMissingService);
        EXPECT_FALSE(runtime->hasProcess());
        EXPECT_FALSE(runtime->isClosing());
    }
    // A service writes its start to this file, so its absence shows that none of the cases
    // launched one.
    EXPECT_FALSE(fs::exists(recordPath));
    // The counterpart to the cases above: with the normal folder the path is found, so the earlier
    // results come from the faults and not from the setup.
    EXPECT_EQ(make()->executableURL(), resources / Runtime::kExecutablePath);
}

TEST_F(SaltgroveRuntimeTest, LaunchFailuresAndAFailingRandomSourceCannotStart) {
    const auto noInterpreter = temp.path() / "broken";
    fs::create_directories((noInterpreter / Runtime::kExecutablePath).parent_path());
    {
        std::ofstream script(noInterpreter / Runtime::kExecutablePath);
        // The file exists and is executable, so it passes the checks before the launch; running it
        // fails because the system cannot find the interpreter named on its first line.
        script << "#!/nonexistent/interpreter\n";
    }
    fs::permissions(noInterpreter / Runtime::kExecutablePath, fs::perms::owner_all);

    int secretCalls = 0;
    struct Case {
        std::string name;
        std::optional<fs::path> resourceURL;
        std::function<std::optional<Runtime::Secrets>()> secrets;
    };
    // An empty secrets function leaves the runtime to its default source. An empty resourceURL
    // makes make use the working fake, so in the last two cases only the secrets can stop the
    // launch.
    const std::vector<Case> cases{
        {"missing interpreter", noInterpreter, {}},
        {"random source fails", std::nullopt, [&] { ++secretCalls; return std::optional<Runtime::Secrets>(); }},
        {"unusable secrets", std::nullopt,
         [&] {
             ++secretCalls;
             auto secrets = fixedSecrets();
             secrets["ble"] = "short";
             return std::optional(secrets);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime::Options options;
        options.secrets = c.secrets;
        make(options, c.resourceURL);
        Pending pending;
        runtime->start("id:1", pending.reply());
        ASSERT_TRUE(pending.answered());
        EXPECT_EQ(pending.answer->error, Runtime::kCannotLaunch);
        EXPECT_FALSE(runtime->hasProcess());
        EXPECT_FALSE(runtime->isClosing());
    }
    // One call in each of the two cases that supply a source: a failed or unusable result is not
    // asked for again.
    EXPECT_EQ(secretCalls, 2);
    EXPECT_FALSE(fs::exists(recordPath)) << "nothing was launched";
}

TEST_F(SaltgroveRuntimeTest, WithoutAnEnvironmentGivenTheServiceGetsItsOwn) {
    // Set for this test only; the application's home is a temporary one, so nothing is copied
    // outside this test.
    struct ScopedVariable {
        std::string name;
        std::optional<std::string> saved;
        ScopedVariable(std::string n, const std::string& value) : name(std::move(n)) {
            // The old value is copied because setenv may invalidate the pointer getenv returned. A
            // variable that was not set leaves saved empty and is removed again, rather than
            // restored as an empty string.
            if (const char* old = std::getenv(name.c_str())) saved = old;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ~ScopedVariable() {
            if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    };
    const auto home = temp.path() / "home";
    fs::create_directories(home);
    Answer answer;
    {
        ScopedVariable homeVariable("HOME", home.string());
        ScopedVariable recordVariable("FAKE_SALTGROVE_RECORD", recordPath.string());
        // Built directly because make would fill in the fixture's environment; here the function
        // has to stay empty so that the service inherits the variables set above.
        runtime = std::make_shared<Runtime>(kEntryURL, resources, Runtime::Options{{}, {}, &loop});
        // Waits inside the block, so the variables are put back only after the start has been
        // answered and the service has its environment.
        answer = startAndWait("id:1");
    }
    ASSERT_TRUE(answer.record) << answer.error.value_or("");
    const auto env = events("start").at(0)["env"];
    EXPECT_EQ(env["HOME"], home.string());
    // This test does not set the variable itself, but the service must still receive it alongside
    // the inherited ones.
    EXPECT_TRUE(env.contains("SALTGROVE_OPENSSH_DIR"));
    EXPECT_EQ(env["FAKE_SALTGROVE_RECORD"], recordPath.string());
}
