/*
 * Posts hand-built messages to the simulated view's console handler and checks what reaches the
 * log, then calls the payload check directly. The fixture starts from a message of the page's own
 * origin and changes only its frame flag, so the frame alone decides between the paired cases.
 * Console text is masked unless the logger's reveal switch is on, while accepted file-preview
 * records are logged as readable JSON. That switch is shared by the whole process, so a test that
 * turns it on has to turn it off again.
 */
#include <gtest/gtest.h>

#include "PageWebViewFixture.h"
#include "Quillstar/Page/WebConsoleBridge.h"
#include "Support/Logger.h"

using namespace quillstar;

namespace {

class ConsoleBridge : public test::PageWebViewFixture {
protected:
    // Starts each test masked, whatever an earlier test left in the shared switch.
    ConsoleBridge() { Logger::setRevealPrivate(false); }
    bool post(Json body, bool mainFrame = true) {
        ScriptMessage m = fromPage(std::move(body));
        m.isMainFrame = mainFrame;
        return sim->postMessage("consoleBridge", m);
    }
};

}  // namespace

TEST_F(ConsoleBridge, ConsoleLinesAreLoggedPrivateAtTheirLevel) {
    LogCapture log;
    post({{"level", "warn"}, {"text", "a 1 {\"x\":1}"}});
    post({{"level", "error"}, {"text", "TypeError: boom"}}, false);
    post({{"level", "log"}, {"text", "hello"}});
    post({{"level", "debug"}, {"text", "d"}});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.message, "[H5] <private>") << "page text never leaves in the clear";
        EXPECT_EQ(l.category, "H5Console");
        EXPECT_EQ(l.subsystem, "cn.ostrovan.app");
    }
    // There is no separate warning level in the result: warn and error both arrive as Error, log
    // and debug as Info.
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[1].level, LogLevel::Error) << "a subframe's error is logged too";
    EXPECT_EQ(lines[2].level, LogLevel::Info);
    EXPECT_EQ(lines[3].level, LogLevel::Info);

    Logger::setRevealPrivate(true);
    post({{"level", "warn"}, {"text", "秘密"}});
    Logger::setRevealPrivate(false);
    // The switch is already off again here, so the text must have been fixed when the line was
    // logged, not when it is read.
    EXPECT_EQ(log.lines().back().message, "[H5] 秘密");
}

TEST_F(ConsoleBridge, MalformedMessagesAreDropped) {
    LogCapture log;
    // In order: not an object, an array, no level, a level that isn't text, no text, a text that
    // isn't text, and a file-preview record whose payload isn't an object.
    for (const Json& body : {Json("text"), Json::array({1}), Json{{"text", "x"}}, Json{{"level", 1}, {"text", "x"}},
                             Json{{"level", "warn"}}, Json{{"level", "warn"}, {"text", 5}},
                             Json{{"level", "file-preview"}, {"payload", "x"}}})
        post(body);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConsoleBridge, FilePreviewRecordsAreCheckedAgainstTheLists) {
    LogCapture log;
    Json payload{{"surface", "file"}, {"requestId", 7}, {"event", "open"}};
    post({{"level", "file-preview"}, {"payload", payload}});
    ASSERT_EQ(log.lines().size(), 1u);
    // The payload was built with surface first; the logged keys are in alphabetical order. The
    // record is readable although private text is masked.
    EXPECT_EQ(log.lines()[0].message, "[FilePreview] {\"event\":\"open\",\"requestId\":7,\"surface\":\"file\"}");
    EXPECT_EQ(log.lines()[0].level, LogLevel::Default);

    post({{"level", "file-preview"}, {"payload", payload}}, false);
    EXPECT_EQ(log.lines().size(), 1u) << "records from a subframe are dropped";
}

TEST(FilePreviewPayload, Rules) {
    auto base = [] { return Json{{"event", "open"}, {"requestId", 7}}; };
    auto with = [&](const char* key, Json value) {
        Json p = base();
        p[key] = std::move(value);
        return p;
    };
    EXPECT_EQ(sanitizeFilePreviewPayload(base()), "{\"event\":\"open\",\"requestId\":7}");
    EXPECT_EQ(sanitizeFilePreviewPayload(with("requestId", 7.0)), "{\"event\":\"open\",\"requestId\":7}");
    // The double is 2^63, one more than the largest signed 64-bit integer. It is still accepted
    // and must be written as plain digits, without an exponent or fraction.
    EXPECT_EQ(sanitizeFilePreviewPayload(with("bytes", 9223372036854775808.0)),
              "{\"bytes\":9223372036854775808,\"event\":\"open\",\"requestId\":7}");
    EXPECT_TRUE(sanitizeFilePreviewPayload(Json{{"event", "link_action"},
                                                {"requestId", 0},
                                                {"kind", "markdown"},
                                                {"source", "cache_or_network"},
                                                {"reason", "aborted"},
                                                {"linkType", "fragment"},
                                                {"outcome", "scroll_failed"},
                                                {"status", 200},
                                                {"chars", 1},
                                                {"durationMs", 12},
                                                {"headings", 3},
                                                {"alignedCells", 4},
                                                {"embedded", true},
                                                {"offline", false}}));

    // One bad entry refuses the whole record, and an unknown key such as name counts as bad. The
    // two bytes values lie above the accepted 2^63: the double literal rounds to 2^63 and doubles
    // to 2^64, while 2^63 + 1 has to be an unsigned integer because a double can't hold it. A
    // boolean isn't taken as a number, nor 1 as a boolean.
    const std::vector<Json> rejected{
        Json{{"requestId", 7}},
        Json{{"event", "open"}},
        with("requestId", 7.5),
        with("requestId", -1),
        with("requestId", true),
        with("requestId", "7"),
        with("bytes", 9223372036854775809.0 * 2),
        with("bytes", std::uint64_t{9223372036854775809u}),
        with("event", "opened"),
        with("event", 1),
        with("kind", "pdf"),
        with("offline", 1),
        with("embedded", "true"),
        with("name", "secret.pdf"),
        with("status", nullptr),
        Json::array(),
    };
    for (const auto& p : rejected) EXPECT_FALSE(sanitizeFilePreviewPayload(p)) << p.dump();
}
