/*
 * Checks the on-disk queue of text log records, from the coding of one record up to the bridge
 * that sends waiting records and deletes them on acknowledgement. An entry becomes a record, which
 * is written to a temporary file, renamed to its id plus ".json", read back oldest first by
 * pending and removed by acknowledge. Accounts share one folder: files of any account count
 * towards the limit and can fail a read, but an outbox returns and deletes only those of its own
 * account and device. Several tests plant files directly or replace single file calls to reach
 * these states. The last tests run a separate writer process and are built only when
 * QUILLSTAR_OUTBOX_WRITER is defined.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Computer/Support/ComputerBridgeFixture.h"
#include "Quillstar/Computer/ComputerLogOutbox.h"
#include "Support/Crypto.h"
#include "Support/Text.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/TempDir.h"

// POSIX leaves it to the program to declare this variable. It is passed to posix_spawnp so that
// child processes inherit the environment.
extern char** environ;

using namespace quillstar;
using quillstar::test::readFile;
using quillstar::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAccount = "account-1";
constexpr const char* kDevice = "device-1";

// Uses lstat, so a link would report its own mode and not that of its target. The mask removes the
// file type but keeps the set-id and sticky bits, so a comparison with 0700 also fails if one of
// those is set.
mode_t modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Each call makes a new id, so records with equal times still become separate files.
ComputerLogRecord storedRecord(std::int64_t at, std::string account = kAccount, std::string device = kDevice) {
    ComputerLogEntry entry;
    entry.status = "started";
    entry.message = "步骤";
    return ComputerLogRecord::make(entry, makeUuid(), at, std::move(account), std::move(device));
}

// Writes in place with no temporary file and no sync, which lets tests plant broken content. The
// stream closes on return, so the bytes are there for the next reader.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A record file as an earlier run or another account left it.
ComputerLogRecord store(const fs::path& folder, std::int64_t at, std::string account = kAccount,
                        std::string device = kDevice) {
    auto record = storedRecord(at, std::move(account), std::move(device));
    // The file is named after the record's own id, because acknowledge finds a record's file by
    // that id.
    writeBytes(folder / (record.id + ".json"), record.encoded());
    return record;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::int64_t> timesOf(const std::vector<ComputerLogRecord>& records) {
    std::vector<std::int64_t> at;
    for (const auto& r : records) at.push_back(r.at);
    return at;
}

void expectControlError(const ComputerLogOutboxError& error, std::string_view text) {
    // Other kinds of error have no control error, so the pointer is checked before it is used. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_NE(error.controlError(), nullptr) << error.description();
    EXPECT_EQ(error.controlError()->code(), "EXECUTION_FAILED");
    EXPECT_EQ(error.description(), text);
}

// Real file calls that remember which path each descriptor was opened on, fail the calls a
// test names, and count descriptors still open.
struct FaultyFiles {
    // Filled by open and emptied by close. It lets write and fsync, which are given only a
    // descriptor, be matched by path, and whatever is left after an operation is a descriptor that
    // was not closed.
    std::map<int, std::string> openPaths;
    // A call fails with `errorNumber` when its predicate holds for the path involved.
    std::function<bool(const std::string&)> failOpen, failWrite, failFsync, failRename, failUnlink, failMkdir;
    int errorNumber = EIO;

    // The returned calls hold a pointer to this object, which must therefore outlive every outbox
    // that uses them. The predicates are looked up at each call, so a test can make an outbox
    // first and switch a fault on afterwards.
    ComputerLogFileCalls calls() {
        auto calls = ComputerLogFileCalls::system();
        auto failing = [this](const std::function<bool(const std::string&)>& which, const std::string& path) {
            if (which && which(path)) {
                // Sets errno as a real failing call would. The caller then returns -1 without
                // making the real call, so the disk stays as it was.
                errno = errorNumber;
                return true;
            }
            return false;
        };
        calls.open = [this, failing](const char* path, int flags, mode_t mode) {
            if (failing(failOpen, path)) return -1;
            int fd = ::open(path, flags, mode);
            if (fd >= 0) openPaths[fd] = path;
            return fd;
        };
        calls.write = [this, failing](int fd, const void* buffer, std::size_t count) -> ssize_t {
            if (failing(failWrite, openPaths[fd])) return -1;
            return ::write(fd, buffer, count);
        };
        calls.fsync = [this, failing](int fd) {
            if (failing(failFsync, openPaths[fd])) return -1;
            return ::fsync(fd);
        };
        calls.close = [this](int fd) {
            // The entry goes whatever close returns, because Linux frees the descriptor number
            // even when close reports an error.
            openPaths.erase(fd);
            return ::close(fd);
        };
        calls.rename = [this, failing](const char* from, const char* to) {
            // Matched by the old path, so isTemporary picks the rename that turns a temporary file
            // into a record.
            if (failing(failRename, from)) return -1;
            return ::rename(from, to);
        };
        calls.unlink = [this, failing](const char* path) {
            if (failing(failUnlink, path)) return -1;
            return ::unlink(path);
        };
        calls.mkdir = [this, failing](const char* path, mode_t mode) {
            if (failing(failMkdir, path)) return -1;
            return ::mkdir(path, mode);
        };
        return calls;
    }
};

// The suffix alone tells the two stages of a write apart: the same content is ".<id>.tmp" before
// the rename and "<id>.json" after it.
bool isTemporary(const std::string& path) { return path.ends_with(".tmp"); }
bool isRecord(const std::string& path) { return path.ends_with(".json"); }

class ComputerLogOutboxTest : public ::testing::Test {
protected:
    // Lies several levels below the temporary directory, and nothing creates those levels in
    // advance, so making an outbox also has to make the parents.
    fs::path folder() const { return dir / "data" / "Fernhill" / "computer-control" / "text-outbox"; }

    std::shared_ptr<ComputerLogOutbox> makeOutbox(std::string account = kAccount, std::string device = kDevice,
                                                  ComputerLogFileCalls calls = ComputerLogFileCalls::system()) {
        auto outbox = ComputerLogOutbox::make(folder(), std::move(account), std::move(device), std::move(calls));
        // A failure is recorded here and null is returned, so each test checks the pointer before
        // using it.
        EXPECT_TRUE(outbox) << (outbox ? "" : outbox.error().description());
        return outbox ? *outbox : nullptr;
    }

    // The default message and the "click" type are compared by value in tests further down; a
    // change here has to be made there too.
    static ComputerLogEntry entry(std::string message = "开始执行") {
        ComputerLogEntry e;
        e.status = "started";
        e.actionType = "click";
        e.message = std::move(message);
        return e;
    }

    TempDir dir;
};

// ---- The record ----

TEST(ComputerLogRecord, MakeAppliesTheLimitsAndFilters) {
    // Five code points in 18 bytes (4+3+4+3+4) that show as one character. A limit that counted
    // bytes or code points would keep fewer than 500 of them or cut through the middle of one.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one character
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    auto diagnostic = ComputerReadDiagnostic::make("children", -25204, "AXGroup");

    struct Case {
        const char* name;
        ComputerLogEntry entry;
        std::function<void(const ComputerLogRecord&)> check;
    };
    // Each case fills only the fields it is about. The id case of 100 "é" and one "x" loses just
    // the "x", since the limit counts characters although the text has more than 200 bytes. Values
    // outside a table are handled differently by field: an unknown action type becomes empty, an
    // unknown code becomes absent, and a status is not checked. The diagnostic depends on the code
    // and goes when the code is missing or is one it does not belong to.
    std::vector<Case> cases{
        {"message of 600 characters keeps 500", {.message = repeat(family, 600)},
         [&](const auto& r) { EXPECT_EQ(r.message, repeat(family, 500)); }},
        {"task id of 100 kept whole", {.taskId = repeat("t", 100)}, [&](const auto& r) { EXPECT_EQ(r.taskId, repeat("t", 100)); }},
        {"task id of 101 loses its last", {.taskId = repeat("é", 100) + "x"},
         [&](const auto& r) { EXPECT_EQ(r.taskId, repeat("é", 100)); }},
        {"session and request ids cut to 100", {.sessionId = repeat("s", 101), .requestId = repeat("r", 150)},
         [&](const auto& r) {
             EXPECT_EQ(r.sessionId, repeat("s", 100));
             EXPECT_EQ(r.requestId, repeat("r", 100));
         }},
        {"app id cut to 250", {.appId = repeat("a", 251)}, [&](const auto& r) { EXPECT_EQ(r.appId, repeat("a", 250)); }},
        {"known action type kept", {.actionType = "capture_fallback"},
         [](const auto& r) { EXPECT_EQ(r.actionType, "capture_fallback"); }},
        {"unknown action type emptied", {.actionType = "CLICK"}, [](const auto& r) { EXPECT_EQ(r.actionType, ""); }},
        {"status kept as given", {.status = "whatever"}, [](const auto& r) { EXPECT_EQ(r.status, "whatever"); }},
        {"code outside the table dropped", {.code = "NOT_A_CODE"}, [](const auto& r) { EXPECT_FALSE(r.code); }},
        {"diagnostic dropped with another code", {.code = "TARGET_STATE_CHANGED", .diagnostic = diagnostic},
         [](const auto& r) {
             EXPECT_EQ(r.code, "TARGET_STATE_CHANGED");
             EXPECT_FALSE(r.diagnostic);
         }},
        {"diagnostic dropped without a code", {.diagnostic = diagnostic}, [](const auto& r) { EXPECT_FALSE(r.diagnostic); }},
        {"diagnostic kept with ACCESSIBILITY_READ_FAILED", {.code = "ACCESSIBILITY_READ_FAILED", .diagnostic = diagnostic},
         [&](const auto& r) { EXPECT_EQ(r.diagnostic, diagnostic); }},
        {"diagnostic kept with SCREEN_CAPTURE_FAILED", {.code = "SCREEN_CAPTURE_FAILED", .diagnostic = diagnostic},
         [&](const auto& r) { EXPECT_EQ(r.diagnostic, diagnostic); }},
        {"diagnostic kept with OUTCOME_UNKNOWN", {.code = "OUTCOME_UNKNOWN", .diagnostic = diagnostic},
         [&](const auto& r) { EXPECT_EQ(r.diagnostic, diagnostic); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Id and time are passed in, so the result does not depend on the clock. Version and kind
        // come from make, since the entry has no say in them.
        auto r = ComputerLogRecord::make(c.entry, "ID", 5, "acc", "dev");
        EXPECT_EQ(r.v, 1);
        EXPECT_EQ(r.kind, "log");
        EXPECT_EQ(r.accountId, "acc");
        EXPECT_EQ(r.deviceId, "dev");
        c.check(r);
    }
}

TEST(ComputerLogRecord, CodedFormHasTheFieldNamesAndRoundTrips) {
    ComputerLogEntry bare{.status = "disabled", .message = "电脑控制已关闭"};
    auto minimal = ComputerLogRecord::make(bare, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", -3, "a", "d");
    // Fixes the exact bytes: keys in alphabetical order, empty texts written as "", absent
    // optional fields left out, and Chinese text as plain UTF-8 without escapes. The time may be
    // negative.
    EXPECT_EQ(minimal.encoded(),
              R"({"accountId":"a","actionType":"","appId":"","at":-3,"deviceId":"d","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("kind":"log","message":"电脑控制已关闭","requestId":"","sessionId":"","status":"disabled","taskId":"","v":1})");

    ComputerExecutionTrace trace{.phase = "dispatch", .causeCode = "NONE", .elapsedMs = 12, .budgetMs = 3000,
                                 .readDiagnostic = ComputerReadDiagnostic::make("title", -25200, std::nullopt)};
    ComputerLogEntry full{.sessionId = "s", .taskId = "t", .requestId = "r", .status = "completed",
                          .actionType = "type", .appId = "com.example.app", .message = "完成",
                          .code = "OUTCOME_UNKNOWN", .diagnostic = ComputerReadDiagnostic::make("role", 77, "AXButton"),
                          .execution = trace, .executionPath = "ax", .editMode = "replace",
                          .targetWindowId = 4294967295u, .clickedWindowId = 0};
    auto record = ComputerLogRecord::make(full, makeUuid(), 1700000000123, "a", "d");
    auto coded = record.dictionary();
    std::set<std::string> keys;
    for (const auto& [key, value] : coded.items()) keys.insert(key);
    // With each optional field set, the keys must be exactly these. clickedWindowId is 0 and still
    // written, because zero is a value and not the same as absent.
    EXPECT_EQ(keys, (std::set<std::string>{"v", "kind", "id", "at", "accountId", "deviceId", "sessionId", "taskId",
                                           "requestId", "status", "actionType", "appId", "message", "code",
                                           "diagnostic", "execution", "executionPath", "editMode", "targetWindowId",
                                           "clickedWindowId"}));
    EXPECT_EQ(coded["execution"], trace.dictionary());
    // The largest 32-bit value must come out as it went in, which a signed 32-bit field would turn
    // into -1.
    EXPECT_EQ(coded["targetWindowId"], 4294967295u);
    auto bytes = record.encoded();
    // The coded record is a single line with no line break inside it or at its end.
    EXPECT_NE(bytes.back(), '\n');
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    auto back = ComputerLogRecord::decode(bytes);  // text is bytes, never a JSON string
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, record);
}

TEST(ComputerLogRecord, DecodingIsStrictAboutTypesAndIgnoresExtraKeys) {
    // A record that decodes. Each case changes a fresh copy of it, so the changes do not add up.
    const Json base = storedRecord(100).dictionary();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool decodes;
        std::string error = "";
    };
    // Whole-number fields must be stored as integers, so 100.0 is refused although it has no
    // fraction. 9223372036854775808 is 2^63, one more than a signed 64-bit time can hold. Null
    // counts as absent, which is fine for an optional code but gives "缺少字段" for the required
    // status. Errors from a nested diagnostic or trace keep their own text.
    const std::vector<Case> cases{
        {"extra key ignored", [](Json& j) { j["extra"] = {1, 2}; }, true},
        {"null optional counts as absent", [](Json& j) { j["code"] = nullptr; }, true},
        {"at of int64 max", [](Json& j) { j["at"] = std::numeric_limits<std::int64_t>::max(); }, true},
        {"negative at", [](Json& j) { j["at"] = -1; }, true},
        {"at as a float", [](Json& j) { j["at"] = 100.0; }, false, "字段类型不符：at"},
        {"at as a text", [](Json& j) { j["at"] = "100"; }, false, "字段类型不符：at"},
        {"at past int64", [](Json& j) { j["at"] = std::uint64_t{9223372036854775808u}; }, false, "字段类型不符：at"},
        {"v as a Boolean", [](Json& j) { j["v"] = true; }, false, "字段类型不符：v"},
        {"missing message", [](Json& j) { j.erase("message"); }, false, "缺少字段：message"},
        {"null status", [](Json& j) { j["status"] = nullptr; }, false, "缺少字段：status"},
        {"number as an id", [](Json& j) { j["id"] = 5; }, false, "字段类型不符：id"},
        {"window id of uint32 max", [](Json& j) { j["targetWindowId"] = 4294967295u; }, true},
        {"window id past uint32", [](Json& j) { j["targetWindowId"] = 4294967296u; }, false, "字段类型不符：targetWindowId"},
        {"negative window id", [](Json& j) { j["clickedWindowId"] = -1; }, false, "字段类型不符：clickedWindowId"},
        {"window id as a float", [](Json& j) { j["clickedWindowId"] = 1.5; }, false, "字段类型不符：clickedWindowId"},
        {"code as a number", [](Json& j) { j["code"] = 3; }, false, "字段类型不符：code"},
        {"diagnostic of an unknown stage", [](Json& j) { j["diagnostic"] = {{"stage", "nowhere"}}; }, false, "未知读取阶段"},
        {"trace without budgetMs",
         [](Json& j) { j["execution"] = {{"phase", "observe"}, {"causeCode", "NONE"}, {"actionDispatched", false}, {"elapsedMs", 1}}; },
         false, "缺少字段：budgetMs"},
        {"an array", [](Json& j) { j = Json::array(); }, false, "文字记录格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json coded = base;
        c.change(coded);
        auto decoded = ComputerLogRecord::decode(coded);
        ASSERT_EQ(decoded.hasValue(), c.decodes) << (decoded ? "" : decoded.error().description());
        if (!c.decodes) {
            EXPECT_EQ(decoded.error().description(), c.error);
        }
    }
    // The string_view picks the overload that parses text. Cut-off JSON must come back as an error
    // from it and not as an exception.
    EXPECT_FALSE(ComputerLogRecord::decode(std::string_view(R"({"v":1,)")));
}

// ---- Folder, files and modes ----

TEST_F(ComputerLogOutboxTest, MakesThePrivateFolderAndRemovesLeftoverTemporaryFiles) {
    // The folder exists beforehand with mode 0755, so the check for 0700 shows that an existing
    // folder is tightened too.
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0755));
    // Only a dot, a UUID and ".tmp" mark a leftover of the writer. The second name has the dot and
    // the suffix but no UUID, so it has to stay.
    const std::string leftover = "." + makeUuid() + ".tmp";
    const std::string notOurs = ".notes.tmp";
    writeBytes(folder() / leftover, "{\"v\":");
    writeBytes(folder() / notOurs, "x");

    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(namesIn(folder()), std::vector<std::string>{notOurs});
    EXPECT_EQ(outbox->directory(), folder());
    EXPECT_EQ(outbox->accountId(), kAccount);
    EXPECT_EQ(outbox->deviceId(), kDevice);

    // Missing parents are made private too.
    fs::remove_all(dir / "data");
    ASSERT_TRUE(makeOutbox());
    // Climbs from the outbox folder through "computer-control" and "Fernhill" to "data", and stops
    // before the temporary directory, which the outbox did not make.
    for (fs::path p = folder(); p != dir.path(); p = p.parent_path()) EXPECT_EQ(modeOf(p), 0700u) << p;
}

TEST_F(ComputerLogOutboxTest, DefaultFolderIsInTheUserDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may make the pointer from getenv invalid. Afterwards the old
    // pointer only tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    EXPECT_EQ(ComputerLogOutbox::defaultDirectory(), dir / "xdg" / "Fernhill" / "computer-control" / "text-outbox");
    // The environment belongs to the whole process, so later tests need the former state back,
    // including the case where the variable did not exist.
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ComputerLogOutboxTest, WritesOneFilePerRecordWithMode0600WhateverTheMask) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    // Opening a file with mode 0600 under the mask 0277 gives 0400. The second round therefore
    // passes only if the writer sets the mode itself and does not rely on the one given at
    // creation.
    for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // The mask applies to the whole process. It is put back before the first ASSERT, so a
        // failed check cannot leave it changed for other tests.
        mode_t saved = ::umask(mask);
        const auto before = std::chrono::system_clock::now();
        auto record = outbox->write(entry());
        const auto after = std::chrono::system_clock::now();
        ::umask(saved);
        ASSERT_TRUE(record) << record.error().description();

        EXPECT_TRUE(std::regex_match(record->id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"))) << record->id;
        // Cuts both clock readings to whole milliseconds, the unit of the record's time. Without
        // this a record stamped 1000 could seem older than a start at 1000.9.
        auto ms = [](auto t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        };
        EXPECT_GE(record->at, ms(before));
        EXPECT_LE(record->at, ms(after));
        EXPECT_EQ(record->accountId, kAccount);
        EXPECT_EQ(record->actionType, "click");

        const fs::path file = folder() / (record->id + ".json");
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(readFile(file), record->encoded());
    }
    EXPECT_EQ(namesIn(folder()).size(), 2u);  // no temporary file stays
}

TEST_F(ComputerLogOutboxTest, OnlyUuidNamedJsonFilesAreRecordFiles) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    const std::string upper = makeUuid();
    const std::string lower = toLower(makeUuid());
    const std::vector<std::string> counted{upper + ".json", lower + ".json"};
    // Each name misses the pattern in one way, such as the case of the suffix, a missing digit or
    // added braces. The one that drops a hyphen and adds an "X" keeps the 36 characters of a UUID,
    // so checking the length alone would let it through.
    const std::vector<std::string> ignored{
        upper + ".JSON", upper + ".json.bak", upper, "notes.json", upper.substr(1) + ".json",
        "{" + upper + "}.json", "." + upper + ".tmp", upper.substr(0, 8) + upper.substr(9) + "X.json", "readme.txt",
    };
    // The ids inside these files differ from those in their names. They are returned below all the
    // same, so the file name decides what is a record file.
    for (const auto& name : counted) writeBytes(folder() / name, storedRecord(1).encoded());
    // Undecodable on purpose: ignored names must never be read.
    for (const auto& name : ignored) writeBytes(folder() / name, "not json");

    auto files = outbox->recordFiles();
    ASSERT_TRUE(files);
    std::vector<std::string> names;
    for (const auto& f : *files) names.push_back(f.filename().string());
    std::sort(names.begin(), names.end());
    auto expected = counted;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    auto waiting = outbox->pending(100);
    ASSERT_TRUE(waiting) << waiting.error().description();
    EXPECT_EQ(waiting->size(), 2u);
    // An id that is not a UUID names no record, so acknowledging it succeeds and deletes nothing,
    // even though files with such names exist here.
    EXPECT_TRUE(outbox->acknowledge(upper + ".JSON"));
    EXPECT_TRUE(outbox->acknowledge("notes"));
    EXPECT_EQ(namesIn(folder()).size(), counted.size() + ignored.size());
}

// ---- The limit of 5000 ----

TEST_F(ComputerLogOutboxTest, FiveThousandRecordFilesOfAnyAccountRefuseTheNext) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    // 4999 record files, some lower-case and of other accounts (the writer only counts names),
    // plus files that are not records.
    for (int i = 0; i < 4999; ++i) {
        std::string id = makeUuid();
        if (i % 3 == 0) id = toLower(id);
        writeBytes(folder() / (id + ".json"), "");
    }
    writeBytes(folder() / "notes.txt", "");
    // Planted after the outbox was made, because making one removes such files.
    writeBytes(folder() / ("." + makeUuid() + ".tmp"), "");

    // Takes the last free place: 4999 + 1 = 5000 is still allowed. If the text file or the
    // temporary file counted, this write would already be refused.
    auto written = outbox->write(entry());
    ASSERT_TRUE(written) << written.error().description();
    ASSERT_EQ(outbox->recordFiles()->size(), 5000u);

    const auto before = namesIn(folder());
    auto refused = outbox->write(entry());
    ASSERT_FALSE(refused);
    expectControlError(refused.error(), "文字记录队列已满，请恢复盒子连接后再执行");
    EXPECT_EQ(namesIn(folder()), before);  // nothing written, not even a temporary file
}

// ---- Reading back ----

TEST_F(ComputerLogOutboxTest, PendingGivesThisAccountsRecordsOldestFirstUpToTheLimit) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    // Stored out of order, so the order of the result must come from the times. The records at 50
    // and 60 belong to another account or device and would come first if they were not left out.
    store(folder(), 300);
    store(folder(), 100);
    store(folder(), 200);
    store(folder(), 50, "account-2", kDevice);
    store(folder(), 60, kAccount, "device-2");

    auto waiting = outbox->pending(ComputerLogOutbox::kSendLimit);
    ASSERT_TRUE(waiting) << waiting.error().description();
    EXPECT_EQ(timesOf(*waiting), (std::vector<std::int64_t>{100, 200, 300}));
    EXPECT_EQ(outbox->pending(2).value().size(), 2u);
    EXPECT_TRUE(outbox->pending(0).value().empty());

    // 150 waiting: the 100 oldest, in order.
    for (int i = 0; i < 147; ++i) store(folder(), 1000 + (i * 7919) % 147);
    auto first = outbox->pending(ComputerLogOutbox::kSendLimit);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 100u);
    std::vector<std::int64_t> expected{100, 200, 300};
    // Since 7919 and 147 have no common factor, the loop above stores each time from 1000 to 1146
    // once, in mixed order. After 100, 200 and 300 there is room for 97 more, so the list ends at
    // 1096.
    for (int i = 0; i < 97; ++i) expected.push_back(1000 + i);
    EXPECT_EQ(timesOf(*first), expected);
}

TEST_F(ComputerLogOutboxTest, RecordFileSizeLimitIs8192Bytes) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    // A record padded with trailing white space, which JSON allows, to an exact size.
    auto padded = [&](std::size_t size, std::string account) {
        auto record = storedRecord(1, std::move(account));
        auto bytes = record.encoded();
        // The subtraction is unsigned, so the wanted size must be at least the length of the coded
        // record.
        bytes.append(size - bytes.size(), ' ');
        writeBytes(folder() / (record.id + ".json"), bytes);
        return record;
    };
    auto exact = padded(8192, kAccount);
    auto waiting = outbox->pending(100);
    ASSERT_TRUE(waiting) << waiting.error().description();
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ(waiting->front(), exact);

    // One byte more fails every read, whatever account the file belongs to.
    auto oversized = padded(8193, "account-2");
    // Tries twice because the file stays in place, so a second read has to fail just as the first
    // did.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = outbox->pending(100);
        ASSERT_FALSE(failed);
        expectControlError(failed.error(), "本机文字记录格式异常，已暂停电脑控制");
    }
    // Acknowledgement reads without a size limit: the other account's file is read and kept.
    EXPECT_TRUE(outbox->acknowledge(oversized.id));
    EXPECT_TRUE(fs::exists(folder() / (oversized.id + ".json")));
}

TEST_F(ComputerLogOutboxTest, AnUndecodableFileOfAnyAccountFailsEveryPending) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    store(folder(), 1);
    struct Case {
        const char* name;
        std::string bytes;
        std::string description;
    };
    // A well-formed record of another account except for its read stage. The account is part of
    // the content, so pending decodes the file before it can leave it out, and the error stops
    // this account's read too.
    Json unknownStage = storedRecord(2, "account-2").dictionary();
    unknownStage["code"] = "ACCESSIBILITY_READ_FAILED";
    unknownStage["diagnostic"] = {{"stage", "nowhere"}};
    const std::vector<Case> cases{
        {"half a record", storedRecord(2).encoded().substr(0, 40), "文字记录不是有效的 JSON"},
        {"empty file", "", "文字记录不是有效的 JSON"},
        {"another account's unknown read stage", unknownStage.dump(), "未知读取阶段"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bad = folder() / (makeUuid() + ".json");
        writeBytes(bad, c.bytes);
        auto failed = outbox->pending(100);
        ASSERT_FALSE(failed);
        ASSERT_NE(failed.error().decodingError(), nullptr);
        EXPECT_EQ(failed.error().description(), c.description);
        // The cause keeps its own type for a step that fails with it.
        EXPECT_THROW(std::rethrow_exception(failed.error().exception()), ComputerDecodingError);
        // Removed so that the next case fails for its own reason. After the loop only the good
        // record is left and pending works again, so no failure is remembered.
        fs::remove(bad);
    }
    EXPECT_TRUE(outbox->pending(100));

    // A file that cannot be read at all (a link, never followed) fails with the system's error.
    const fs::path link = folder() / (makeUuid() + ".json");
    // The target does not exist, yet ELOOP is expected and not ENOENT. That is the error open
    // gives for a link when told not to follow it.
    fs::create_symlink(dir / "elsewhere.json", link);
    auto failed = outbox->pending(100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().errorNumber(), ELOOP);
    fs::remove(link);

    // A pipe under a record's name fails the read instead of waiting for a writer.
    const fs::path pipe = folder() / (makeUuid() + ".json");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A plain open of a pipe for reading waits until someone opens it for writing. Opened without
    // waiting, a pipe with no writer reads as empty, which explains why the error is the one of an
    // empty file.
    auto blocked = outbox->pending(100);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().description(), "文字记录不是有效的 JSON");
}

// ---- Acknowledgement ----

TEST_F(ComputerLogOutboxTest, AcknowledgeDeletesOnlyThisAccountsRecord) {
    auto outbox = makeOutbox();
    ASSERT_TRUE(outbox);
    auto mine = store(folder(), 1);
    auto otherAccount = store(folder(), 2, "account-2");
    auto otherDevice = store(folder(), 3, kAccount, "device-2");

    // Acknowledging something that is not this outbox's record is a success without effect, not an
    // error.
    EXPECT_TRUE(outbox->acknowledge(otherAccount.id));
    EXPECT_TRUE(outbox->acknowledge(otherDevice.id));
    EXPECT_TRUE(outbox->acknowledge(toLower(mine.id)));  // the id names the file unchanged
    EXPECT_TRUE(outbox->acknowledge("not-a-uuid"));
    // Replaces the first three characters, so the text is as long as a UUID but starts with a path
    // that leaves the folder. It must be turned down for its form.
    EXPECT_TRUE(outbox->acknowledge("../" + mine.id.substr(3)));
    EXPECT_TRUE(outbox->acknowledge(makeUuid()));  // no such file
    EXPECT_EQ(namesIn(folder()).size(), 3u);

    EXPECT_TRUE(outbox->acknowledge(mine.id));
    EXPECT_FALSE(fs::exists(folder() / (mine.id + ".json")));
    EXPECT_TRUE(outbox->acknowledge(mine.id));  // already gone
    EXPECT_EQ(namesIn(folder()).size(), 2u);

    // The other account's own outbox sees only its record.
    auto other = makeOutbox("account-2");
    ASSERT_TRUE(other);
    // The record of "account-1" on "device-2" is still in the folder and must not show up here
    // either, since account and device both have to match.
    auto theirs = other->pending(100);
    ASSERT_TRUE(theirs);
    ASSERT_EQ(theirs->size(), 1u);
    EXPECT_EQ(theirs->front(), otherAccount);
}

TEST_F(ComputerLogOutboxTest, AcknowledgeFailsWhenTheFileCannotBeDecodedOrDeleted) {
    FaultyFiles files;
    auto outbox = makeOutbox(kAccount, kDevice, files.calls());
    ASSERT_TRUE(outbox);
    auto record = store(folder(), 1);
    const std::string id = makeUuid();
    // Valid JSON without any field, so decoding fails on the first one it needs. The record's
    // account cannot be known, and acknowledge reports the error instead of passing over the file.
    writeBytes(folder() / (id + ".json"), "{}");
    auto undecodable = outbox->acknowledge(id);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().description(), "缺少字段：v");

    files.failUnlink = isRecord;
    files.errorNumber = EACCES;
    auto notDeleted = outbox->acknowledge(record.id);
    ASSERT_FALSE(notDeleted);
    EXPECT_EQ(notDeleted.error().errorNumber(), EACCES);
    // The record is still there after the refused delete, so the same id can be acknowledged
    // again, as the next step does.
    EXPECT_TRUE(fs::exists(folder() / (record.id + ".json")));

    // Lets the delete through again and fails the sync of the folder instead. That too has to be
    // reported, because a deletion not yet synced may be undone by a power loss.
    files.failUnlink = nullptr;
    files.failFsync = [&](const std::string& path) { return path == folder().string(); };
    auto notSynced = outbox->acknowledge(record.id);
    ASSERT_FALSE(notSynced);
    expectControlError(notSynced.error(), "无法同步电脑控制文字记录，已暂停执行");
    EXPECT_TRUE(files.openPaths.empty());
}

// ---- Failures of the file calls ----

TEST_F(ComputerLogOutboxTest, EachFailingFileCallFailsTheWriteAndLeavesNoPartialRecord) {
    struct Case {
        const char* name;
        std::function<void(FaultyFiles&)> fault;
        bool recordStays;  // the failure came after the rename
        std::string description;
    };
    auto isFolder = [this](const std::string& path) { return path == folder().string(); };
    // The cases follow a write from its first call to its last: create, write and sync the
    // temporary file, rename it, open and sync the record, open and sync the folder. From the
    // rename on, the record stays although the write reports an error. File errors are described
    // by their error number, while the folder has fixed texts: the default EIO gives "读写文件时出错" for
    // a file but not for the folder.
    const std::vector<Case> cases{
        {"temporary file not created", [](FaultyFiles& f) { f.failOpen = isTemporary; }, false, "读写文件时出错"},
        {"disk full while writing", [](FaultyFiles& f) { f.failWrite = isTemporary; f.errorNumber = ENOSPC; }, false, "磁盘空间不足"},
        {"temporary file not synced", [](FaultyFiles& f) { f.failFsync = isTemporary; }, false, "读写文件时出错"},
        {"rename refused", [](FaultyFiles& f) { f.failRename = isTemporary; }, false, "读写文件时出错"},
        {"record file not opened for its sync", [](FaultyFiles& f) { f.failOpen = isRecord; f.errorNumber = EACCES; }, true, "没有权限访问文件"},
        {"record file not synced", [](FaultyFiles& f) { f.failFsync = isRecord; }, true, "读写文件时出错"},
        {"folder not opened", [&](FaultyFiles& f) { f.failOpen = isFolder; }, true, "无法保存电脑控制文字记录，已暂停执行"},
        {"folder not synced", [&](FaultyFiles& f) { f.failFsync = isFolder; }, true, "无法同步电脑控制文字记录，已暂停执行"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without files, so the count below can only come from this write.
        fs::remove_all(folder());
        FaultyFiles files;
        auto outbox = makeOutbox(kAccount, kDevice, files.calls());
        ASSERT_TRUE(outbox);
        // Switched on after the outbox is made, because making it opens and syncs the folder too
        // and would already fail on the folder cases.
        c.fault(files);

        auto failed = outbox->write(entry());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().description(), c.description);
        EXPECT_TRUE(files.openPaths.empty()) << "a descriptor was left open";

        // Never a temporary file; the record only when it was complete before the failure.
        auto names = namesIn(folder());
        ASSERT_EQ(names.size(), c.recordStays ? 1u : 0u);
        // Nothing is left to read back when the failure came before the rename.
        if (!c.recordStays) continue;
        auto stored = ComputerLogRecord::decode(std::string_view(readFile(folder() / names.front())));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->message, "开始执行");
        // Once the disk works again it is read back like any other record.
        auto healthy = makeOutbox();
        ASSERT_TRUE(healthy);
        auto waiting = healthy->pending(100);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->size(), 1u);
    }
}

TEST_F(ComputerLogOutboxTest, MakingFailsWhenTheFolderCannotBeMadeOrSynced) {
    {
        FaultyFiles files;
        // Only the last level is refused; its parents can still be made.
        files.failMkdir = [&](const std::string& path) { return path == folder().string(); };
        files.errorNumber = EROFS;
        auto failed = ComputerLogOutbox::make(folder(), kAccount, kDevice, files.calls());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().errorNumber(), EROFS);
        EXPECT_EQ(failed.error().description(), "磁盘为只读");
    }
    {
        FaultyFiles files;
        files.failFsync = [&](const std::string& path) { return path == folder().string(); };
        auto failed = ComputerLogOutbox::make(folder(), kAccount, kDevice, files.calls());
        ASSERT_FALSE(failed);
        expectControlError(failed.error(), "无法同步电脑控制文字记录，已暂停执行");
        // The exception keeps the type of the cause, here a control error, where the decoding
        // failures above give a decoding error.
        EXPECT_THROW(std::rethrow_exception(failed.error().exception()), ComputerControlError);
    }
    {
        // A file where the folder should be fails as such, and keeps its mode.
        fs::remove_all(folder());
        writeBytes(folder(), "");
        fs::permissions(folder(), fs::perms(0644));
        auto failed = ComputerLogOutbox::make(folder(), kAccount, kDevice);
        ASSERT_FALSE(failed);
        // The mode below must still be 0644, so the kind of file has to be checked before any
        // permission is changed.
        EXPECT_EQ(failed.error().errorNumber(), ENOTDIR);
        EXPECT_EQ(modeOf(folder()), 0644u);
    }
    {
        // A folder of the user's that lost its permission bits is set right.
        fs::remove_all(folder());
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::none);
        ASSERT_TRUE(makeOutbox());
        EXPECT_EQ(modeOf(folder()), 0700u);
    }
}

// ---- The bridge's writer and sender ----

class ComputerLogBridgeTest : public test::ComputerBridgeFixture {
protected:
    // The "log" messages the current link sent, in order.
    std::vector<Json> logsSent() {
        std::vector<Json> out;
        // Looks only at the newest link, so after another connect the list starts empty. The
        // object check comes first because a field can be looked up by name only in an object.
        for (const auto& m : sockets.last().sentJson())
            if (m.is_object() && m.value("kind", "") == "log") out.push_back(m);
        return out;
    }
    static std::vector<std::int64_t> timesOf(const std::vector<Json>& logs) {
        std::vector<std::int64_t> at;
        for (const auto& m : logs) at.push_back(m["at"].get<std::int64_t>());
        return at;
    }
    void deliverAck(const std::string& id) {
        sockets.last().deliver(Json{{"v", 1}, {"kind", "log_ack"}, {"id", id}});
        // Lets the bridge handle the message before the test goes on.
        loop.runUntilIdle();
    }
    // A record file as an earlier run left it; with `size`, padded with white space to that many bytes.
    ComputerLogRecord leave(std::int64_t at, std::string account = kAccount, std::size_t size = 0) {
        auto record = storedRecord(at, std::move(account));
        auto bytes = record.encoded();
        // A size of 0 means no padding; any other must be at least the length of the coded record.
        if (size) bytes.append(size - bytes.size(), ' ');
        // Allows a record to be left before the bridge has made the folder.
        fs::create_directories(outboxFolder());
        writeBytes(outboxFolder() / (record.id + ".json"), bytes);
        return record;
    }
};

TEST_F(ComputerLogBridgeTest, EachRecordFieldComesFromTheFirstPlaceThatHoldsAText) {
    const std::string edge = "com.microsoft.edgemac";
    // The scripted reply to the one execute call sets the path "ax" and the mode "replace", which
    // the records below are expected to pick up.
    engine = std::make_shared<ScriptedComputerEngine>(Json{
        {"apps", Json{{{"appId", kEditor}}, {{"appId", kCalculator}}, {{"appId", edge}}}},
        {"observe", Json{{{"reply", Json::object()}}}},
        {"execute", Json{{{"lastExecution", {{"path", "ax"}, {"editMode", "replace"}}}}}},
    });
    makeBridge();
    enable({kEditor, edge});
    connect();
    // An action fills the engine's last execution record.
    runOneAction();
    // Without a last execution no record could have a path, and the rows that expect one would
    // fail for the wrong reason.
    ASSERT_EQ(engine->lastExecution()["path"], "ax");

    struct Case {
        const char* name;
        Json request;
        std::string status;
        std::string type;
        std::string app;
        bool withPath;
    };
    // A place that holds a text wins even if the text is empty; anything else gives way to the
    // next place. So an application id of 7 falls through to the one in the action, while "" is
    // kept. The fourth row has no type in its action and ends with an empty one, not with
    // "execute". The path "ax" appears in the completed rows, except for Edge.
    const std::vector<Case> cases{
        {"an empty action type is the type, not the operation",
         {{"operation", "observe"}, {"args", {{"action", {{"type", ""}}}}}}, "started", "", "", false},
        {"a type that is no text gives way to the operation",
         {{"operation", "observe"}, {"args", {{"action", {{"type", 5}}}}}}, "started", "observe", "", false},
        {"an empty application id in the arguments is the id",
         {{"operation", "execute"}, {"args", {{"appId", ""}, {"action", {{"type", "click"}, {"appId", kEditor}}}}}},
         "completed", "click", "", true},
        {"an application id that is no text gives way to the action's",
         {{"operation", "execute"}, {"args", {{"appId", 7}, {"action", {{"appId", kEditor}}}}}}, "completed", "", kEditor,
         true},
        {"no execution path for Edge",
         {{"operation", "execute"}, {"args", {{"appId", edge}, {"action", {{"type", "click"}}}}}}, "completed", "click",
         edge, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the folder, so the single record found below is the one this case wrote.
        for (const auto& f : fs::directory_iterator(outboxFolder())) fs::remove(f.path());
        Json request = c.request;
        request["id"] = "r1";
        request["sessionId"] = 5;  // not a text: empty
        ASSERT_TRUE(bridge->recordLog(&request, c.status, "message"));
        auto written = records();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].actionType, c.type);
        EXPECT_EQ(written[0].appId, c.app);
        EXPECT_EQ(written[0].requestId, "r1");
        EXPECT_EQ(written[0].sessionId, "");
        EXPECT_EQ(written[0].executionPath, c.withPath ? std::optional<std::string>("ax") : std::nullopt);
    }
}

TEST_F(ComputerLogBridgeTest, TheLinkGetsThisAccountsRecordsOldestFirstUntilOneCannotBeRead) {
    enable();
    connect();
    // Left in mixed order before the link is acknowledged, so the order sent must come from the
    // times. The last own record has exactly 8192 bytes, the largest size still read.
    const auto late = leave(300);
    const auto early = leave(100);
    const auto middle = leave(200);
    const auto largest = leave(400, kAccount, 8192);
    const auto otherAccount = leave(50, "account-2");
    acknowledgeLink();

    auto sent = logsSent();
    EXPECT_EQ(timesOf(sent), (std::vector<std::int64_t>{100, 200, 300, 400}));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], early.dictionary());
    // Holds the ids that were sent and wait for their acknowledgement; the other account's id is
    // not among them.
    EXPECT_EQ(bridge->sentLogs(), (std::set<std::string>{early.id, middle.id, late.id, largest.id}));

    // An acknowledgement deletes the record; one for a record already gone only forgets the id.
    deliverAck(early.id);
    EXPECT_FALSE(fs::exists(outboxFolder() / (early.id + ".json")));
    // Removes the file by hand, so the acknowledgement that follows finds nothing to delete. That
    // must not count as a fault.
    fs::remove(outboxFolder() / (middle.id + ".json"));
    deliverAck(middle.id);
    EXPECT_EQ(bridge->sentLogs(), (std::set<std::string>{late.id, largest.id}));
    EXPECT_TRUE(bridge->isEnabled());
    EXPECT_FALSE(bridge->logFault());
    // The other account's record is never sent nor deleted.
    EXPECT_EQ(logsSent().size(), 4u);
    EXPECT_TRUE(fs::exists(outboxFolder() / (otherAccount.id + ".json")));

    // One byte past the limit, in another account's well-formed record, stops control.
    const auto oversized = leave(60, "account-2", 8193);
    // Reads the folder again. The size is checked whatever account a file belongs to, so a record
    // that would never be sent on this link still turns control off.
    bridge->flushLogs();
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(bridge->errorMessage(), "本机文字记录无法读取，已停止电脑控制");
    EXPECT_EQ(stateEvents().back()["error"], "本机文字记录无法读取，已停止电脑控制");
    EXPECT_TRUE(fs::exists(outboxFolder() / (oversized.id + ".json")));
}

TEST_F(ComputerLogBridgeTest, OfManyWaitingRecordsTheRestGoOutAsAcknowledgementsArrive) {
    enable();
    connect();
    std::vector<ComputerLogRecord> waiting;
    // Left newest first and then reversed, so waiting[k] has the time k + 1.
    for (int at = 150; at >= 1; --at) waiting.push_back(leave(at));
    std::reverse(waiting.begin(), waiting.end());
    acknowledgeLink();

    std::vector<std::int64_t> oldest;
    for (std::int64_t at = 1; at <= 100; ++at) oldest.push_back(at);
    EXPECT_EQ(timesOf(logsSent()), oldest);
    bridge->flushLogs();
    // Neither a flush nor a heartbeat may send more while the 100 oldest are unanswered, nor send
    // those a second time.
    loop.advance(NativeComputerBridge::kHeartbeatSeconds);
    EXPECT_EQ(logsSent().size(), 100u) << "nothing new without an acknowledgement";

    // Each acknowledgement deletes one record and makes room for the next: once time 1 is gone,
    // the 100 oldest run from 2 to 101, and only 101 is new.
    deliverAck(waiting[0].id);
    deliverAck(waiting[1].id);
    auto sent = logsSent();
    ASSERT_EQ(sent.size(), 102u);
    EXPECT_EQ(sent[100]["id"], waiting[100].id);
    EXPECT_EQ(sent[101]["id"], waiting[101].id);
}

TEST_F(ComputerLogBridgeTest, ARecordWhoseSyncFailedFailsItsStepAndIsSentLater) {
    enable();
    connect();
    acknowledgeLink();
    const fs::path folder = outboxFolder();
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> failFsync;
        std::string description;
    };
    const std::vector<Case> cases{
        {"the record file", isRecord, "读写文件时出错"},
        {"the folder", [folder](const std::string& path) { return path == folder.string(); },
         "无法同步电脑控制文字记录，已暂停执行"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bridge uses the outbox built on this object, so it has to live until the bridge has
        // been given another one.
        FaultyFiles files;
        auto faulty = ComputerLogOutbox::make(folder, kAccount, kDevice, files.calls());
        ASSERT_TRUE(faulty);
        // Replaces the bridge's own outbox. The fault comes only after this, because making an
        // outbox syncs the folder and would fail in the second case.
        NativeComputerBridgeTestAccess::logOutbox(*bridge) = *faulty;
        files.failFsync = c.failFsync;
        const auto before = logsSent().size();

        Json request{{"id", "r-1"}, {"operation", "execute"}};
        auto failed = bridge->recordLog(&request, "started", c.name);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().description(), c.description);
        EXPECT_EQ(logsSent().size(), before) << "a failed write sends nothing";
        // The sync failed after the rename, so the complete record is on disk although the step
        // was told that it failed.
        ASSERT_EQ(recordsWithStatus("started").size(), 1u);
        const std::string id = recordsWithStatus("started")[0].id;

        // The next link, with a working outbox, sends it.
        connect();
        acknowledgeLink();
        auto sent = logsSent();
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const Json& m) { return m["id"] == id; }));
        // Deletes the record, so the next case again finds exactly one with the status "started".
        deliverAck(id);
        EXPECT_TRUE(recordsWithStatus("started").empty());
    }
}

// ---- A real writer process ----

#ifdef QUILLSTAR_OUTBOX_WRITER

struct Spawned {
    pid_t pid = -1;
    // The caller has to close this and wait for the process.
    int output = -1;  // the child's standard output
};

Spawned spawn(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    // With O_CLOEXEC the child keeps neither pipe end, only the copy that dup2 makes as its
    // standard output. The parent closes its own writing end after the spawn; if it did not,
    // reading to the end of the output would never finish.
    EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The interface asks for non-const pointers. They point into the strings of the parameter,
    // which live until the call has returned.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Spawned child;
    // Returns an error number directly and does not set errno, so the result itself is checked.
    int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    EXPECT_EQ(rc, 0) << arguments[0];
    child.output = pipeEnds[0];
    return child;
}

// Reads whole lines until `count` of them came (or the output ended when count is 0).
std::vector<std::string> readLines(int fd, std::size_t count, std::string& pending) {
    std::vector<std::string> lines;
    char buffer[4096];
    for (;;) {
        // Hands out lines already buffered before reading more, so a call that has enough of them
        // does not wait. What was read beyond the last line returned stays in pending for the next
        // call.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (count != 0 && lines.size() == count) return lines;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // At the end of the output an unfinished line is not returned but stays in pending, where
        // a caller can check for it.
        if (n <= 0) return lines;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

int waitFor(pid_t pid) {
    int status = 0;
    // Repeats the wait when a signal interrupts it; otherwise the child would stay uncollected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST_F(ComputerLogOutboxTest, TheWriteSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    QUILLSTAR_REQUIRE_TOOL("strace");
    const fs::path trace = dir / "trace.txt";
    // LeakSanitizer cannot run under a tracer; the sanitizer runs leave the rest on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Adds to options that are already set: "a=1" becomes "a=1:detect_leaks=0". With none set, no
    // colon is written.
    const std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    // The option -f follows child processes and threads, -y prints the path behind each
    // descriptor, which the sync pattern below needs, and -E sets the variable for the traced
    // program only. The final "1" asks the writer for a single record, and its one printed id
    // gives both file names.
    auto child = spawn({"strace", "-f", "-y", "-E", asanOptions, "-o", trace.string(), "-e",
                        "trace=fsync,fdatasync,rename,renameat,renameat2", QUILLSTAR_OUTBOX_WRITER,
                        folder().string(), kAccount, kDevice, "1"});
    std::string rest;
    auto ids = readLines(child.output, 0, rest);
    ::close(child.output);
    int status = waitFor(child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(trace);
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids.front();
    const std::string temporary = (folder() / ("." + id + ".tmp")).string();
    const std::string record = (folder() / (id + ".json")).string();

    // Each traced call reduced to what it did to which file.
    const std::regex sync(R"((?:fsync|fdatasync)\(\d+<([^>]*)>\))");
    // Takes the first two quoted texts as the old and new path, so it fits rename as well as
    // renameat and renameat2, which have directory arguments in between. The named raw string is
    // needed because the pattern itself contains a bracket followed by a quote.
    const std::regex rename(R"re(rename(?:at2?)?\(.*?"([^"]*)".*?"([^"]*)")re");
    // The order is what keeps a record whole through a power loss. Syncing the content before the
    // rename means the final name cannot point to unwritten data, and syncing the folder
    // afterwards makes the new name itself last.
    std::vector<std::string> steps;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, sync)) {
            std::string path = m[1];
            // Paths that are not expected are kept in full, so a failed comparison shows which
            // file was synced.
            steps.push_back(path == temporary ? "sync temporary"
                            : path == record  ? "sync record"
                            : path == folder().string() ? "sync folder"
                                                        : "sync " + path);
        } else if (std::regex_search(line, m, rename)) {
            steps.push_back(m[1] == temporary && m[2] == record ? "rename" : "rename " + line);
        }
    }
    // Making the outbox syncs the folder once; then the write.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync folder", "sync temporary", "rename", "sync record", "sync folder"}))
        << readFile(trace);
}

TEST_F(ComputerLogOutboxTest, AWriterKilledAtRandomMomentsLeavesOnlyWholeRecords) {
    std::random_device device;
    const auto seed = device();
    std::mt19937 random(seed);
    // A failure prints the seed. It repeats the same random choices, though not the exact moment
    // at which the kill lands.
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Only reported at the end and not checked, since chance decides whether a kill hits a
    // half-finished write.
    std::size_t killedMidRecord = 0;

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path roundFolder = dir / ("round-" + std::to_string(round));
        // Each round has its own folder, so leftovers of one cannot affect the counts of another.
        // With "0" the writer goes on until it is killed.
        auto child = spawn({QUILLSTAR_OUTBOX_WRITER, roundFolder.string(), kAccount, kDevice, "0"});
        std::string rest;
        // Some records, then a kill at a moment somewhere inside the next few writes.
        auto printed = readLines(child.output, std::uniform_int_distribution<std::size_t>(1, 6)(random), rest);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        // The writer may have printed more ids between the first read and the kill. They are still
        // in the pipe and are needed for the comparison below.
        for (auto& line : readLines(child.output, 0, rest)) printed.push_back(line);
        ::close(child.output);
        int status = waitFor(child.pid);
        // Makes sure the kill ended the writer; one that had stopped by itself would prove
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_TRUE(rest.empty()) << "half a line: " << rest;

        // Every printed id is a whole record, and so is every record file there is.
        std::set<std::string> printedIds(printed.begin(), printed.end());
        std::set<std::string> storedIds;
        for (const auto& name : namesIn(roundFolder)) {
            // A name with a dot is a temporary file, which may hold half a record, so it is
            // counted but not decoded.
            if (name.starts_with(".")) {
                ++killedMidRecord;
                continue;
            }
            auto record = ComputerLogRecord::decode(std::string_view(readFile(roundFolder / name)));
            ASSERT_TRUE(record) << name << ": " << record.error().description();
            EXPECT_EQ(name, record->id + ".json");
            storedIds.insert(record->id);
        }
        // The check needs sorted ranges, which the sets provide. An id may be printed only after
        // its record is complete on disk, so each printed id must be among the stored ones.
        EXPECT_TRUE(std::includes(storedIds.begin(), storedIds.end(), printedIds.begin(), printedIds.end()));
        EXPECT_LE(storedIds.size(), printedIds.size() + 1);  // at most the one being written

        // The next outbox clears what the kill left and reads every record.
        auto outbox = ComputerLogOutbox::make(roundFolder, kAccount, kDevice);
        ASSERT_TRUE(outbox);
        for (const auto& name : namesIn(roundFolder)) EXPECT_FALSE(name.starts_with(".")) << name;
        // Asks for up to the file limit and not the sending limit, so the count still matches when
        // a round has left more than 100 records.
        auto waiting = (*outbox)->pending(ComputerLogOutbox::kFileLimit);
        ASSERT_TRUE(waiting) << waiting.error().description();
        EXPECT_EQ(waiting->size(), storedIds.size());
    }
    RecordProperty("killedMidRecord", static_cast<int>(killedMidRecord));
}

#endif

}  // namespace
