// Files and text dragged onto the real application under Xvfb and openbox, from a GTK 4 window
// of the test's own (tests/Transfer/fixtures/drag-source.c), with xdotool as the hand. The
// fixture page switches the drop receiver on, accepts every batch, reads each staged file back
// from the application's server and reports what it saw to the test's own server; it releases
// a batch when the test tells it to, so the test sees the batch folder before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Gui/FixturePageChannel.h"
#include "Support/Crypto.h"
#include "Support/Json.h"
#include "TestSupport/AppUnderTest.h"
#include "TestSupport/FixtureHttpServer.h"
#include "TestSupport/LineProcess.h"
#include "TestSupport/TempDir.h"

extern char** environ;

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Generous: the machine may be busy with other builds and tests.
constexpr double kStartSeconds = 60;
constexpr double kAnswerSeconds = 30;
constexpr const char* kSourceTitle = "Drag Source";

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// A window's place on the screen and its size, as xdotool reads them.
std::optional<Rect> windowRect(unsigned long window) {
    auto out = runCommand({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, 5).output;
    Rect r;
    const std::pair<const char*, int*> fields[] = {{"X", &r.x}, {"Y", &r.y}, {"WIDTH", &r.width}, {"HEIGHT", &r.height}};
    for (auto [key, field] : fields) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(std::string("(^|\\n)") + key + "=(-?\\d+)"))) return std::nullopt;
        *field = std::stoi(m[2]);
    }
    return r;
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Bytes that do not repeat, so a mix-up of files or a short read changes the digest.
std::string scrambledBytes(std::size_t size) {
    std::mt19937 random(23);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

class FileDropGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = AppUnderTest::unavailableReason()) QUILLSTAR_MISSING(*why);
        commands_.serve(server_, "application/json");
        AppUnderTest::Options options;
        options.indexHtml = page();
        app_ = std::make_unique<AppUnderTest>(options);
        app_->start();
        auto window = app_->waitForWindow("Quillstar", kStartSeconds);
        ASSERT_TRUE(window) << "no main window";
        window_ = *window;
        ASSERT_TRUE(waitUntil([&] { return !reports("ready").empty(); }, kStartSeconds)) << "the page did not load";
        ASSERT_TRUE(app_->waitForLog("receiver enabled=true recipient=true", kAnswerSeconds))
            << "the receiver did not switch on";
    }

    void TearDown() override {
        if (HasFailure() && app_) {
            std::cerr << "---- application log\n" << app_->log();
            std::cerr << "---- drag source\n" << readFile(files_ / "drag-source.log");
        }
        source_.stop();
        app_.reset();
    }

    std::string page() const {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>"
               "<style>html,body{margin:0;height:100%}"
               "textarea{position:fixed;inset:0;width:100%;height:100%;border:0}</style>" +
               reporterScript(server_) + commandPollScript(server_) +
               R"(</head><body><textarea id="t"></textarea><script>
  var drops = window.webkit.messageHandlers.nativeFileDrop;
  var unreleased = [];
  function hex(buffer) {
    return Array.prototype.map.call(new Uint8Array(buffer), function (b) {
      return ('0' + b.toString(16)).slice(-2);
    }).join('');
  }
  window.__fernhillFileDrop = {
    begin: function (batchId, generation) {
      report('begin', {batchId: batchId, generation: generation});
      return true;
    }
  };
  window.addEventListener('fernhill-native-file-drag', function (e) { report('drag', e.detail); });
  window.addEventListener('fernhill-native-file-drop-cancel', function (e) { report('cancel', e.detail); });
  window.addEventListener('fernhill-native-file-drop-rejected', function (e) { report('rejected', e.detail); });
  window.addEventListener('fernhill-native-file-drop', async function (e) {
    var detail = e.detail;
    report('drop', detail);
    var files = [];
    for (var f of detail.files) {
      var bytes = await (await fetch(f.url)).arrayBuffer();
      files.push({name: f.name, size: bytes.byteLength, sha256: hex(await crypto.subtle.digest('SHA-256', bytes))});
    }
    unreleased.push({batchId: detail.batchId, urls: detail.files.map(function (f) { return f.url; })});
    report('digests', {batchId: detail.batchId, files: files});
  });
  document.addEventListener('drop', function () { report('domDrop', true); });
  var t = document.getElementById('t');
  t.addEventListener('input', function () { report('input', t.value); });
  function run(command) {
    if (command.kind === 'release') {
      var batch = unreleased.shift();
      drops.postMessage({action: 'release', batchId: batch.batchId, urls: batch.urls});
      report('released', batch.batchId);
    } else if (command.kind === 'where') {
      report('where', location.href);
    }
  }
  poll();
  drops.postMessage({action: 'setEnabled', generation: 1, enabled: true});
  report('ready', location.href);
</script></body></html>)";
    }

    std::vector<Json> reports(const std::string& kind) const { return reportsOf(server_, kind); }

    std::optional<Json> waitForReport(const std::string& kind) const {
        return firstReportOf(server_, kind, kAnswerSeconds);
    }

    // Where the page is now, asked through its command line; also a point by which the page has
    // reported everything it saw before.
    std::optional<std::string> pageAddress() {
        const auto before = reports("where").size();
        commands_.push(json::compact({{"kind", "where"}}));
        std::optional<std::string> address;
        waitUntil(
            [&] {
                auto all = reports("where");
                if (all.size() > before && all.back().is_string()) address = all.back().get<std::string>();
                return address.has_value();
            },
            kAnswerSeconds);
        return address;
    }

    // Starts the drag source with `arguments` and puts its window over the main window's top
    // left corner, clear of the main window's middle, where the drags go.
    void startSource(const std::vector<std::string>& arguments) {
        std::map<std::string, std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (auto eq = entry.find('='); eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        environment["GDK_BACKEND"] = "x11";
        environment["GTK_A11Y"] = "none";
        std::vector<std::string> argv{QUILLSTAR_DRAG_SOURCE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(source_.start(argv, environment, files_ / "drag-source.log")) << "the drag source did not start";
        ASSERT_TRUE(waitUntil([&] { return source_.has("ready"); }, kStartSeconds)) << "the drag source did not map";

        std::optional<unsigned long> window;
        ASSERT_TRUE(waitUntil(
            [&] {
                auto r = runCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(source_.pid()),
                                     "--name", std::string("^") + kSourceTitle + "$"},
                                    5);
                auto id = std::strtoul(r.output.c_str(), nullptr, 10);
                if (id != 0) window = id;
                return window.has_value();
            },
            kStartSeconds));
        sourceWindow_ = *window;
        auto main = windowRect(window_);
        ASSERT_TRUE(main);
        const int x = main->x + 20, y = main->y + 60;
        runCommand({"xdotool", "windowmove", std::to_string(sourceWindow_), std::to_string(x), std::to_string(y)}, 10);
        runCommand({"xdotool", "windowactivate", "--sync", std::to_string(sourceWindow_)}, 10);
        runCommand({"xdotool", "windowraise", std::to_string(sourceWindow_)}, 10);
        // The frame may shift the client a little from where it was asked to go.
        ASSERT_TRUE(waitUntil(
            [&] {
                auto placed = windowRect(sourceWindow_);
                return placed && std::abs(placed->x - x) < 40 && std::abs(placed->y - y) < 60;
            },
            10))
            << "the drag source did not move";
        pause(0.3);
    }

    // Presses on the source's label, moves in about ten steps to the middle of the main window
    // and lets go, as a hand would.
    void dragToPage() {
        auto source = windowRect(sourceWindow_);
        auto main = windowRect(window_);
        ASSERT_TRUE(source && main);
        const int sx = source->centerX(), sy = source->centerY();
        const int tx = main->centerX(), ty = main->centerY();
        ASSERT_FALSE(source->contains(tx, ty)) << "the source covers the drop point";
        auto move = [](int x, int y) {
            auto r = runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, 5);
            ASSERT_EQ(r.status, 0) << r.output;
        };
        auto button = [](const char* action) {
            auto r = runCommand({"xdotool", action, "1"}, 5);
            ASSERT_EQ(r.status, 0) << r.output;
        };
        ASSERT_NO_FATAL_FAILURE(move(sx, sy));
        pause(0.3);
        ASSERT_NO_FATAL_FAILURE(button("mousedown"));
        pause(0.2);
        // Past the drag threshold while still over the label, then on to the page.
        ASSERT_NO_FATAL_FAILURE(move(sx + 6, sy + 4));
        pause(0.1);
        ASSERT_NO_FATAL_FAILURE(move(sx + 16, sy + 10));
        pause(0.1);
        for (int step = 1; step <= 10; ++step) {
            ASSERT_NO_FATAL_FAILURE(move(sx + (tx - sx) * step / 10, sy + (ty - sy) * step / 10));
            pause(0.1);
        }
        ASSERT_NO_FATAL_FAILURE(move(tx + 2, ty + 2));
        pause(0.4);
        ASSERT_NO_FATAL_FAILURE(button("mouseup"));
    }

    // The store's folder of `batchId` under the application's temporary folder, if it exists.
    std::optional<std::filesystem::path> batchFolder(const std::string& batchId) const {
        std::error_code error;
        const std::string name = "drop-" + batchId;
        for (std::filesystem::recursive_directory_iterator it(app_->folder() / "tmp", error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().filename() == name) return it->path();
        }
        return std::nullopt;
    }

    // The log line that holds `fragment`, or an empty text.
    std::string logLine(const std::string& fragment) const {
        const std::string log = app_->log();
        const auto at = log.find(fragment);
        if (at == std::string::npos) return {};
        const auto begin = log.rfind('\n', at);
        const auto end = log.find('\n', at);
        return log.substr(begin == std::string::npos ? 0 : begin + 1,
                          end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
    }

    FixtureHttpServer server_;
    PageCommandQueue commands_;
    std::unique_ptr<AppUnderTest> app_;
    unsigned long window_ = 0;
    unsigned long sourceWindow_ = 0;
    LineProcess source_;
    TempDir files_;
};

}  // namespace

TEST_F(FileDropGuiTest, TwoFilesArriveAsOneBatchThatThePageReadsAndReleases) {
    const std::string table = "季度,收入\n一,100\n二,250\n";
    const std::string binary = scrambledBytes(3 * 1024 * 1024 + 17);
    const auto first = files_.write("季度报告.csv", table);
    const auto second = files_.write("photo one.bin", binary);
    ASSERT_NO_FATAL_FAILURE(startSource({"files", first.string(), second.string()}));
    ASSERT_NO_FATAL_FAILURE(dragToPage());

    auto digests = waitForReport("digests");
    ASSERT_TRUE(digests) << "the page read no files";
    auto drops = reports("drop");
    ASSERT_EQ(drops.size(), 1u);
    const Json& drop = drops.front();
    const std::string batchId = drop.at("batchId").get<std::string>();
    EXPECT_EQ(drop.at("errors"), Json::array());
    ASSERT_EQ(drop.at("files").size(), 2u) << drop.dump();
    const Json& files = drop.at("files");
    EXPECT_EQ(files[0].at("name"), "季度报告.csv");
    EXPECT_EQ(files[0].at("size"), table.size());
    EXPECT_EQ(files[1].at("name"), "photo one.bin");
    EXPECT_EQ(files[1].at("size"), binary.size());
    // What the page read back is what was dragged, byte for byte.
    EXPECT_EQ(digests->at("batchId"), batchId);
    ASSERT_EQ(digests->at("files").size(), 2u) << digests->dump();
    EXPECT_EQ(digests->at("files")[0].at("sha256"), sha256Hex(table));
    EXPECT_EQ(digests->at("files")[1].at("sha256"), sha256Hex(binary));
    EXPECT_EQ(digests->at("files")[1].at("size"), binary.size());
    auto begins = reports("begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins.front(), Json({{"batchId", batchId}, {"generation", 1}}));

    // The batch keeps its folder until the page releases it.
    ASSERT_TRUE(batchFolder(batchId)) << "no folder for the batch";
    commands_.push(json::compact({{"kind", "release"}}));
    ASSERT_TRUE(waitForReport("released"));
    EXPECT_TRUE(waitUntil([&] { return !batchFolder(batchId); }, kAnswerSeconds)) << "the batch folder stayed";
    const std::string url = "http://127.0.0.1:" + std::to_string(app_->port()) + files[0].at("url").get<std::string>();
    auto served = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url});
    EXPECT_EQ(served.output, "404") << "a released file is still served";

    // The page's own drop handling never saw the files, and the page stayed where it was.
    EXPECT_EQ(pageAddress(), app_->entryURL());
    EXPECT_TRUE(reports("domDrop").empty());
    EXPECT_EQ(reports("ready").size(), 1u) << "the page was loaded again";
    EXPECT_TRUE(reports("rejected").empty());
    EXPECT_TRUE(reports("cancel").empty()) << "a release tells the page nothing";
    auto over = reports("drag");
    EXPECT_NE(std::find(over.begin(), over.end(), Json({{"over", true}})), over.end());
    EXPECT_NE(std::find(over.begin(), over.end(), Json({{"over", false}})), over.end());

    const std::string enter = logLine("drag-enter supported=true");
    ASSERT_FALSE(enter.empty());
    EXPECT_NE(enter.find("copy=true generic=false"), std::string::npos) << enter;
    EXPECT_FALSE(logLine("operation accepted=true").empty());
    EXPECT_FALSE(logLine("installed native-drop=true").empty());
}

TEST_F(FileDropGuiTest, TextGoesToThePagesOwnDropHandling) {
    const std::string text = "dragged words 拖入的文字";
    ASSERT_NO_FATAL_FAILURE(startSource({"text", text}));
    ASSERT_NO_FATAL_FAILURE(dragToPage());

    auto input = waitForReport("input");
    ASSERT_TRUE(input) << "the text area got nothing";
    EXPECT_EQ(*input, text);
    EXPECT_TRUE(pageAddress());
    EXPECT_FALSE(logLine("drag-enter supported=false").empty());
    EXPECT_TRUE(logLine("operation accepted").empty());
    for (const char* kind : {"drag", "drop", "rejected", "cancel", "begin"})
        EXPECT_TRUE(reports(kind).empty()) << kind << " " << json::compact(reports(kind).front());
}

TEST_F(FileDropGuiTest, ASourceThatOnlyMovesIsRefusedOncePerDrag) {
    const auto file = files_.write("a.txt", "A");
    ASSERT_NO_FATAL_FAILURE(startSource({"move", file.string()}));
    ASSERT_NO_FATAL_FAILURE(dragToPage());

    ASSERT_TRUE(waitForReport("rejected")) << "no rejection";
    // Everything the page saw during the drag has been reported by the time it answers.
    EXPECT_EQ(pageAddress(), app_->entryURL());
    EXPECT_EQ(reports("rejected"), std::vector<Json>{Json({{"reason", "operation_unavailable"}})});
    EXPECT_FALSE(logLine("operation accepted=false").empty());
    auto over = reports("drag");
    EXPECT_EQ(std::find(over.begin(), over.end(), Json({{"over", true}})), over.end()) << "the page was told of a hover";
    EXPECT_TRUE(reports("drop").empty());
    EXPECT_TRUE(reports("begin").empty());
    EXPECT_TRUE(reports("domDrop").empty());
    EXPECT_TRUE(std::filesystem::exists(file)) << "the dragged file was moved";
}
