// A download to a place the user picks, in the real application under Xvfb: the fixture page
// asks for a file nginx serves over TLS (trusted through QUILLSTAR_EXTRA_CA_FILE), the test
// answers GTK's own save dialog with xdotool as a user would, and the page reports every call the
// application makes on window.__nativeDownload__ back to the test's server. A subframe of the
// test's own origin then asks for the same and is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Gui/FixturePageChannel.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/HttpPeers.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Generous: the machine may be busy with other builds and tests.
constexpr double kStartSeconds = 60;
constexpr double kAnswerSeconds = 60;
constexpr const char* kSaveDialogTitle = "存储";

std::size_t countOf(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
    return count;
}

// Several MiB that do not compress, so the transfer takes long enough to report progress.
std::string payload() {
    std::mt19937 random(22);
    std::string bytes(6 * 1024 * 1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

class DownloadGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        commands_.serve(server_, "text/plain");
        // Another loopback origin in a subframe: both messages come from a frame that is not the page.
        server_.route("/frame.html", FixtureHttpServer::html(reporterScript(server_) + R"(<script>
  var h = window.webkit && window.webkit.messageHandlers;
  if (h && h.nativeDownload)
    h.nativeDownload.postMessage({action: 'download', key: 'sub-1', url: ')" +
                                                             nginx_.url("/report.bin") + R"(',
                                  name: 'report.bin', downloadId: 'd1'});
  if (h && h.nativeSavedDownload) {
    h.nativeSavedDownload.postMessage({downloadId: 'd1', action: 'exists'}).then(
      function (value) { report('subSaved', {ok: true, value: value}); },
      function (error) { report('subSaved', {ok: false, value: String(error && error.message || error)}); });
  } else {
    report('subSaved', {ok: false, value: 'no handler'});
  }
</script>)"));
        nginx_.addFile("/report.bin", content_);
        ASSERT_EQ(nginx_.start(), "") << nginx_.log();
    }

    void TearDown() override {
        if (HasFailure()) {
            if (app_) std::cerr << "---- application log\n" << app_->log();
            std::cerr << "---- nginx access\n" << nginx_.accessLog();
            std::cerr << "---- nginx\n" << nginx_.log();
        }
        app_.reset();
    }

    std::string mainPage() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>" + reporterScript(server_) +
               commandPollScript(server_) + R"(<script>
  window.__nativeDownload__ = {};
  ['start', 'progress', 'resolve', 'reject', 'cancel'].forEach(function (method) {
    window.__nativeDownload__[method] = function () {
      report('call', {method: method, args: Array.prototype.slice.call(arguments)});
    };
  });
  function run(command) {
    if (command.kind === 'saved') {
      window.webkit.messageHandlers.nativeSavedDownload.postMessage(command.body).then(
        function (value) { report('saved', {ok: true, value: value}); },
        function (error) { report('saved', {ok: false, value: String(error && error.message || error)}); });
    } else if (command.kind === 'iframe') {
      var f = document.createElement('iframe');
      f.src = command.url;
      document.body.appendChild(f);
    }
  }
</script></head><body><p>fixture page</p><script>
  poll();
  var downloads = window.webkit.messageHandlers.nativeDownload;
  downloads.postMessage({action: 'ready'});
  downloads.postMessage({action: 'download', key: 'k1', url: ')" +
               nginx_.url("/report.bin") + R"(', name: 'report.bin', downloadId: 'd1'});
  report('ready', true);
</script></body></html>)";
    }

    void startApp() {
        AppUnderTest::Options options;
        options.indexHtml = mainPage();
        options.environment["QUILLSTAR_EXTRA_CA_FILE"] = nginx_.caFile().string();
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
        ASSERT_TRUE(app_->waitForWindow("Quillstar", kStartSeconds)) << "no main window";
        ASSERT_TRUE(waitUntil([&] { return !reports("ready").empty(); }, kStartSeconds)) << "the page did not load";
    }

    std::vector<Json> reports(const std::string& kind) const { return reportsOf(server_, kind); }

    // The arguments of every page call of `method`, in the order their reports arrived.
    std::vector<Json> calls(const std::string& method) const {
        std::vector<Json> out;
        for (const auto& call : reports("call"))
            if (call.is_object() && call.value("method", "") == method) out.push_back(call["args"]);
        return out;
    }

    std::optional<Json> waitForReport(const std::string& kind) const {
        return firstReportOf(server_, kind, kAnswerSeconds);
    }

    // Types `path` into the save dialog's name field in place of the proposed name, then accepts.
    void answerSaveDialog(unsigned long dialog, const std::filesystem::path& path) {
        auto activated = runCommand({"xdotool", "windowactivate", "--sync", std::to_string(dialog)}, 10);
        ASSERT_EQ(activated.status, 0) << activated.output;
        auto selected = runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+a"}, 10);
        ASSERT_EQ(selected.status, 0) << selected.output;
        auto typed = runCommand({"xdotool", "type", "--clearmodifiers", "--delay", "20", path.string()}, 60);
        ASSERT_EQ(typed.status, 0) << typed.output;
        auto accepted = runCommand({"xdotool", "key", "--clearmodifiers", "Return"}, 10);
        ASSERT_EQ(accepted.status, 0) << accepted.output;
    }

    const std::string content_ = payload();
    FixtureHttpServer server_;
    PageCommandQueue commands_;
    NginxPeer nginx_;
    TempDir saveRoot_;
    std::unique_ptr<AppUnderTest> app_;
};

}  // namespace

TEST_F(DownloadGuiTest, TheUserPicksThePlaceInTheSaveDialogAndOnlyThePageLearnsOfIt) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    const auto folder = saveRoot_ / "saved";
    std::filesystem::create_directories(folder);
    const auto destination = folder / "chosen-report.bin";

    auto dialog = app_->waitForWindow(kSaveDialogTitle, kAnswerSeconds);
    ASSERT_TRUE(dialog) << "no save dialog";
    ASSERT_NO_FATAL_FAILURE(answerSaveDialog(*dialog, destination));

    // The page hears the name the user typed, not the one it proposed; the file is what nginx served.
    ASSERT_TRUE(waitUntil([&] { return !calls("resolve").empty() || !calls("reject").empty(); }, kAnswerSeconds))
        << "no answer";
    ASSERT_EQ(calls("reject").size(), 0u) << calls("reject").front().dump();
    EXPECT_EQ(calls("resolve"), std::vector<Json>({Json::array({"k1", "chosen-report.bin", "files"})}));
    EXPECT_EQ(calls("start"), std::vector<Json>({Json::array({"k1", "chosen-report.bin"})}));
    auto progress = calls("progress");
    ASSERT_FALSE(progress.empty()) << "no progress";
    for (const auto& p : progress) {
        ASSERT_EQ(p.size(), 5u) << p.dump();
        EXPECT_EQ(p[0], "k1");
        EXPECT_EQ(p[1], "chosen-report.bin");
        EXPECT_EQ(p[4], static_cast<std::int64_t>(content_.size()));
    }
    EXPECT_TRUE(calls("cancel").empty());
    ASSERT_TRUE(std::filesystem::exists(destination));
    EXPECT_TRUE(readFile(destination) == content_) << "the saved file differs from what nginx served";
    // Nothing but the file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(app_->windows(kSaveDialogTitle).empty());

    // The page may ask whether the file is still where it was saved.
    commands_.push(json::compact({{"kind", "saved"}, {"body", {{"downloadId", "d1"}, {"action", "exists"}}}}));
    auto saved = waitForReport("saved");
    ASSERT_TRUE(saved) << "no answer";
    EXPECT_EQ(*saved, Json({{"ok", true}, {"value", true}}));

    // A subframe of another loopback origin gets neither a dialog nor an answer about the file.
    commands_.push(json::compact({{"kind", "iframe"}, {"url", server_.url("/frame.html")}}));
    auto subSaved = waitForReport("subSaved");
    ASSERT_TRUE(subSaved) << "the subframe did not report";
    EXPECT_EQ(*subSaved, Json({{"ok", false}, {"value", "文件位置请求无效"}}));
    ASSERT_TRUE(waitUntil([&] { return !calls("reject").empty(); }, kAnswerSeconds)) << "no refusal";
    EXPECT_EQ(calls("reject"), std::vector<Json>({Json::array({"", "下载失败：请求来源无效"})}));
    EXPECT_TRUE(app_->windows(kSaveDialogTitle).empty());
    EXPECT_EQ(calls("start").size(), 1u);
    EXPECT_EQ(countOf(nginx_.accessLog(), "GET /report.bin "), 1u) << nginx_.accessLog();
}
