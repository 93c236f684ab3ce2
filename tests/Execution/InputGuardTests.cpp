// The guards around typing into the WeChat chat window: the header's pixel reference (its
// region, its colour-edge test, its comparison with a new capture), the refusal at entry, the
// verification against a fresh capture, and the walk from the focused element to the approved
// input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Quillstar/Execution/ComputerInputGuards.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

namespace Guard = WechatDraftHeaderGuard;

const std::string kWeChat = "com.tencent.xinWeChat";
const Failure kNoHeader = failure("TARGET_IDENTITY_UNRESOLVED", "缺少可辨认的同帧微信标题，未派发输入");
const Failure kHeaderChanged = failure("TARGET_STATE_CHANGED", "微信标题区域已变化，请重新核对会话");
const Failure kFocusLost = failure("FOCUS_UNAVAILABLE", "获批微信输入框已失去焦点，已停止输入");

constexpr Bitmap::Rgba kWhite{255, 255, 255, 255};
constexpr Bitmap::Rgba kBlack{0, 0, 0, 255};

using Dots = std::vector<std::pair<int, int>>;  // (column, row)

// An opaque white 10 × 10 image with black pixels at `dots`.
Bitmap dotted(const Dots& dots) {
    Bitmap image(10, 10, false);
    image.fill(kWhite);
    for (const auto& [x, y] : dots) image.setPixel(x, y, kBlack);
    return image;
}

// One-pixel black and white squares: every pixel is an edge to its left and upper neighbour.
Bitmap checkerboard(int width, int height) {
    Bitmap image(width, height, false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, (x + y) % 2 ? kBlack : kWhite);
    return image;
}

Json header(Json bounds, std::string snapshotId = "S-1") {
    return {{"snapshotId", std::move(snapshotId)}, {"bounds", std::move(bounds)}};
}
Json box(Json x, Json y, Json width, Json height) {
    return {{"x", std::move(x)}, {"y", std::move(y)}, {"width", std::move(width)}, {"height", std::move(height)}};
}

std::optional<Guard::Reference> referenceOf(const Json& target, const Bitmap& image, std::string appId = kWeChat,
                                            std::string kind = "type") {
    return Guard::reference(appId, kind, target, "S-1", image);
}

}  // namespace

// ---- The reference --------------------------------------------------------------------------

TEST(DraftHeaderReference, RegionsAreCheckedForSizePlaceAndArea) {
    const Bitmap board = checkerboard(20, 20);
    // 4096 × 64 is the largest area; 4033 × 65 is one pixel more.
    const Bitmap wide = checkerboard(4096, 66);
    struct Case {
        const char* name;
        Json bounds;
        const Bitmap& image;
        std::optional<DesktopRect> region;  // nothing: refused
    };
    const std::vector<Case> cases{
        {"6 × 6 at the corner", box(0, 0, 6, 6), board, DesktopRect{0, 0, 6, 6}},
        {"5 wide", box(0, 0, 5, 6), board, std::nullopt},
        {"5 high", box(0, 0, 6, 5.9), board, std::nullopt},
        {"half pixels grow outwards", box(0.5, 0.5, 10, 10), board, DesktopRect{0, 0, 11, 11}},
        {"fractional inside", box(2.25, 3.75, 6.5, 7), board, DesktopRect{2, 3, 7, 8}},
        {"touching the right and bottom edges", box(14, 14, 6, 6), board, DesktopRect{14, 14, 6, 6}},
        {"past the right edge", box(14.5, 0, 6, 6), board, std::nullopt},
        {"past the bottom edge", box(0, 15, 6, 6), board, std::nullopt},
        {"negative x", box(-0.5, 0, 6, 6), board, std::nullopt},
        {"negative y", box(0, -1, 6, 6), board, std::nullopt},
        {"huge width", box(0, 0, 1e308, 6), board, std::nullopt},
        {"262,144 pixels", box(0, 0, 4096, 64), wide, DesktopRect{0, 0, 4096, 64}},
        {"262,145 pixels", box(0, 0, 4033, 65), wide, std::nullopt},
        // 4096 × 63.6 is under the limit, its integral region of 4096 × 65 is not.
        {"integral region over the limit", box(0, 0.5, 4096, 63.6), wide, std::nullopt},
        {"fractional within the limit", box(0.5, 0, 4095.5, 64), wide, DesktopRect{0, 0, 4096, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = referenceOf(header(c.bounds), c.image);
        ASSERT_EQ(made.has_value(), c.region.has_value());
        if (!made) continue;
        EXPECT_EQ(made->region, *c.region);
        EXPECT_EQ(made->width, c.image.width());
        EXPECT_EQ(made->height, c.image.height());
        const auto& r = *c.region;
        EXPECT_EQ(made->rgba,
                  c.image.cropped(int(r.x), int(r.y), int(r.width), int(r.height)).pixels());
    }
}

TEST(DraftHeaderReference, OnlyNumbersReadAsBounds) {
    const Bitmap board = checkerboard(20, 20);
    struct Case {
        const char* name;
        Json bounds;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"integers", box(1, 1, 8, 8), true},
        {"floats", box(1.0, 1.0, 8.0, 8.0), true},
        {"Boolean width", box(1, 1, true, 8), false},
        {"text height", box(1, 1, 8, "8"), false},
        {"null x", box(nullptr, 1, 8, 8), false},
        {"missing y", Json{{"x", 1}, {"width", 8}, {"height", 8}}, false},
        {"bounds as a list", Json::array({1, 1, 8, 8}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(referenceOf(header(c.bounds), board).has_value(), c.accepted);
    }
    EXPECT_EQ(Guard::boundsNumber("w", Json{{"w", 3}}), 3.0);
    EXPECT_EQ(Guard::boundsNumber("w", Json{{"w", false}}), std::nullopt);
    EXPECT_EQ(Guard::boundsNumber("w", Json{{"w", std::numeric_limits<double>::infinity()}}), std::nullopt);
}

TEST(DraftHeaderReference, OnlyATypeActionOnWeChatWithAHeaderOfThisSnapshot) {
    const Bitmap board = checkerboard(20, 20);
    const Json good = header(box(0, 0, 8, 8));
    struct Case {
        const char* name;
        Json target;
        std::string appId, kind;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"type on WeChat", good, kWeChat, "type", true},
        {"click action", good, kWeChat, "click", false},
        {"no action type", good, kWeChat, "", false},
        {"another application", good, "com.example.Chat", "type", false},
        {"older snapshot", header(box(0, 0, 8, 8), "S-0"), kWeChat, "type", false},
        {"snapshot id not a text", Json{{"snapshotId", 1}, {"bounds", box(0, 0, 8, 8)}}, kWeChat, "type", false},
        {"no bounds", Json{{"snapshotId", "S-1"}}, kWeChat, "type", false},
        {"empty object", Json::object(), kWeChat, "type", false},
        {"not an object", Json("S-1"), kWeChat, "type", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(referenceOf(c.target, board, c.appId, c.kind).has_value(), c.accepted);
    }
}

// The 10 × 10 region's examined pixels are rows and columns 2 to 8; an isolated dot there makes
// two edges in each direction, one at its place and one at its right or lower neighbour.
TEST(DraftHeaderReference, AFlatRegionIsRefusedByItsColourEdges) {
    Dots line;
    for (int x = 0; x < 10; ++x) line.push_back({x, 4});
    struct Case {
        const char* name;
        Dots dots;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"uniform", {}, false},
        {"one line of contrast", line, false},
        {"three dots: six edges each way", {{2, 2}, {5, 4}, {3, 6}}, true},
        {"two dots: four edges each way", {{2, 2}, {5, 4}}, false},
        // Column 9 is never examined: the third dot's right neighbour adds no edge.
        {"third dot at the last examined column: five across", {{2, 2}, {5, 4}, {8, 6}}, false},
        // Row 9 likewise: the third dot's lower neighbour adds no edge.
        {"third dot at the last examined row: five down", {{2, 2}, {5, 4}, {3, 8}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(referenceOf(header(box(0, 0, 10, 10)), dotted(c.dots)).has_value(), c.accepted);
    }
    // Contrast everywhere but where pixels are examined: only the neighbours in row and column 1
    // count, four edges each way.
    Bitmap framed = checkerboard(10, 10);
    for (int y = 2; y <= 8; ++y)
        for (int x = 2; x <= 8; ++x) framed.setPixel(x, y, kWhite);
    EXPECT_FALSE(referenceOf(header(box(0, 0, 10, 10)), framed));
    // Alpha alone makes no edge.
    Bitmap translucent(10, 10, true);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            translucent.setPixel(x, y, {0, 0, 0, static_cast<std::uint8_t>((x + y) % 2 ? 255 : 0)});
    EXPECT_FALSE(referenceOf(header(box(0, 0, 10, 10)), translucent));
}

TEST(DraftHeaderReference, PixelsAreCopiedOnlyForWholeRegionsInsideTheImage) {
    Bitmap image = checkerboard(8, 8);
    image.setPixel(3, 2, {10, 20, 30, 255});
    auto inside = Guard::rgbaPixels(image, {3, 2, 4, 5});
    ASSERT_TRUE(inside);
    ASSERT_EQ(inside->size(), 4u * 5u * 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(inside->begin(), inside->begin() + 4),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
    for (const DesktopRect& r : {DesktopRect{0.5, 0, 4, 4}, DesktopRect{0, 0, 4, 4.5}, DesktopRect{6, 0, 4, 4},
                                 DesktopRect{-1, 0, 4, 4}, DesktopRect{0, 0, 0, 4},
                                 DesktopRect{0, 0, std::numeric_limits<double>::quiet_NaN(), 4}})
        EXPECT_FALSE(Guard::rgbaPixels(image, r)) << r.x << "," << r.y << " " << r.width << "×" << r.height;
}

// ---- Comparison with a new capture ------------------------------------------------------------

TEST(DraftHeaderMatch, EveryByteWithinEightOfTheReference) {
    Bitmap observed(20, 12, true);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x)
            observed.setPixel(x, y, (x + y) % 2 ? Bitmap::Rgba{0, 0, 0, 200} : Bitmap::Rgba{120, 120, 120, 255});
    auto made = referenceOf(header(box(4, 2, 10, 8)), observed);
    ASSERT_TRUE(made);

    // Changes one byte (0 R, 1 G, 2 B, 3 A) of pixel (x, y) by `delta`.
    const auto shifted = [&](int x, int y, int byte, int delta) {
        Bitmap image = observed;
        image.row(y)[x * 4 + byte] = static_cast<std::uint8_t>(image.row(y)[x * 4 + byte] + delta);
        return image;
    };
    Bitmap allShifted = observed;
    for (int y = 2; y < 10; ++y)
        for (int x = 4; x < 14; ++x)
            for (int b = 0; b < 4; ++b) {
                auto& v = allShifted.row(y)[x * 4 + b];
                v = static_cast<std::uint8_t>(v >= 128 ? v - 8 : v + 8);
            }
    struct Case {
        const char* name;
        Bitmap image;
        bool matches;
    };
    const std::vector<Case> cases{
        {"the same image", observed, true},
        {"every byte of the header off by 8", allShifted, true},
        {"one colour byte off by 9", shifted(7, 5, 1, 9), false},
        {"one alpha byte off by 9", shifted(13, 9, 3, -9), false},
        {"the header's last pixel off by 8", shifted(13, 9, 0, 8), true},
        {"changes outside the header", shifted(3, 5, 0, 100), true},
        {"one pixel lower, header alike", observed.cropped(0, 0, 20, 11), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Guard::matches(*made, c.image), c.matches);
    }
    // The size rule alone: a larger image whose header region holds the same bytes.
    Bitmap larger(21, 12, true);
    for (int y = 0; y < 12; ++y) std::copy(observed.row(y), observed.row(y) + observed.stride(), larger.row(y));
    EXPECT_FALSE(Guard::matches(*made, larger));
}

// ---- At the action's entry, and against a fresh capture -----------------------------------------

namespace {

constexpr std::int32_t kPid = 500;
constexpr std::uint32_t kWindow = 77;

// The observed WeChat window the guards check against: 40 × 30 pixels at one pixel per point.
ComputerAutomation::Snapshot chatSnapshot() {
    ComputerAutomation::Snapshot snapshot;
    snapshot.id = "S-1";
    snapshot.appId = kWeChat;
    snapshot.pid = kPid;
    snapshot.windowId = kWindow;
    snapshot.frame = {100, 100, 40, 30};
    snapshot.width = 40;
    snapshot.height = 30;
    return snapshot;
}

class DraftHeaderGuard : public ObservationTest {
protected:
    DraftHeaderGuard() {
        frame = ComputerAutomation::VisualFrame{"S-1", checkerboard(40, 30)};
        DesktopWindowRow row;
        row.windowId = kWindow;
        row.pid = kPid;
        row.layer = 0;
        row.bounds = snapshot.frame;
        row.alpha = 1;
        row.onScreen = true;
        desktop->setWindows({row});
        desktop->setWindowImage(kWindow, frame->image);
    }

    std::optional<Failure> verify(std::optional<Guard::Reference> reference) {
        auto outcome = run(verified(std::move(reference), loop.uptime() + 30));
        return failureOf(outcome.error);
    }
    Task<bool> verified(std::optional<Guard::Reference> reference, double deadline) {
        co_await verifyChatDraftHeader(engine, std::move(reference), snapshot, isBound(), deadline);
        co_return true;
    }

    ComputerAutomation::Snapshot snapshot = chatSnapshot();
    std::optional<ComputerAutomation::VisualFrame> frame;
    const Json headerArgument = header(box(2, 2, 20, 8));
};

}  // namespace

TEST_F(DraftHeaderGuard, AHeaderWithoutAReferenceRefusesTheActionAtEntry) {
    const std::optional<ComputerAutomation::VisualFrame> otherFrame = ComputerAutomation::VisualFrame{"S-0", frame->image};
    const Json older = header(box(2, 2, 20, 8), "S-0");
    const Json flat = header(box(0, 0, 1, 1));
    const Json null;
    struct Case {
        const char* name;
        const Json* header;
        std::string kind;
        const std::optional<ComputerAutomation::VisualFrame>& frame;
        bool desktopV2;
        std::optional<Failure> failure;
        bool reference;
    };
    const std::optional<ComputerAutomation::VisualFrame> none;
    const std::vector<Case> cases{
        {"no header", nullptr, "type", frame, true, std::nullopt, false},
        {"no header, no frame, switch off", nullptr, "click", none, false, std::nullopt, false},
        {"usable header", &headerArgument, "type", frame, true, std::nullopt, true},
        {"desktop v2 off", &headerArgument, "type", frame, false, kNoHeader, false},
        {"no frame", &headerArgument, "type", none, true, kNoHeader, false},
        {"frame of another snapshot", &headerArgument, "type", otherFrame, true, kNoHeader, false},
        {"header of an older snapshot", &older, "type", frame, true, kNoHeader, false},
        {"click action", &headerArgument, "click", frame, true, kNoHeader, false},
        {"unusable region", &flat, "type", frame, true, kNoHeader, false},
        // A header given as null was still given.
        {"null header", &null, "type", frame, true, kNoHeader, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = chatDraftHeaderReference(c.header, snapshot, c.kind, c.frame, c.desktopV2);
        if (c.failure) {
            ASSERT_FALSE(made);
            EXPECT_EQ(failureOf(made.error()), *c.failure);
        } else {
            ASSERT_TRUE(made);
            EXPECT_EQ(made->has_value(), c.reference);
        }
    }
    ComputerAutomation::Snapshot chat = snapshot;
    chat.appId = "com.example.Chat";
    auto otherApp = chatDraftHeaderReference(&headerArgument, chat, "type", frame, true);
    ASSERT_FALSE(otherApp);
    EXPECT_EQ(failureOf(otherApp.error()), kNoHeader);
}

TEST_F(DraftHeaderGuard, VerificationCapturesTheWindowAgainAndComparesTheHeader) {
    auto made = chatDraftHeaderReference(&headerArgument, snapshot, "type", frame, true);
    ASSERT_TRUE(made && *made);
    const Guard::Reference reference = **made;

    // Without a reference nothing is captured.
    EXPECT_EQ(verify(std::nullopt), std::nullopt);
    EXPECT_TRUE(desktop->screenCalls().empty());

    EXPECT_EQ(verify(reference), std::nullopt);
    EXPECT_FALSE(desktop->screenCalls().empty());

    Bitmap changed = frame->image;
    changed.setPixel(10, 5, {128, 0, 0, 255});
    desktop->setWindowImage(kWindow, changed);
    EXPECT_EQ(verify(reference), kHeaderChanged);

    // Outside the header the window may change.
    Bitmap elsewhere = frame->image;
    elsewhere.setPixel(30, 20, {128, 0, 0, 255});
    desktop->setWindowImage(kWindow, elsewhere);
    EXPECT_EQ(verify(reference), std::nullopt);

    // The step check after the capture sees the user's input meanwhile.
    Access::activeInputEpoch(engine) = Access::inputEpoch(engine) + 1;
    EXPECT_EQ(verify(reference),
              failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察"));
    Access::activeInputEpoch(engine).reset();

    // The binding check's failure passes unchanged.
    bound = false;
    EXPECT_EQ(verify(reference), notBound());
}

// The capture is asked for the snapshot's window number, so a new window in its place is never
// compared; the capture's refusal passes unchanged.
TEST_F(DraftHeaderGuard, ANewWindowInTheSnapshotWindowsPlaceIsNeverCompared) {
    auto made = chatDraftHeaderReference(&headerArgument, snapshot, "type", frame, true);
    ASSERT_TRUE(made && *made);
    // The conversation reopened as a new window of the same process, in the same place.
    DesktopWindowRow row = desktop->windows().front();
    row.windowId = kWindow + 1;
    desktop->setWindows({row});
    desktop->setWindowImage(kWindow + 1, frame->image);
    EXPECT_EQ(verify(**made),
              failure("WINDOW_IDENTITY_UNRESOLVED", "同一PID与窗口边界无法唯一匹配，未截图"));
}

// ---- The focus walk ---------------------------------------------------------------------------

namespace {

class ApprovedInputFocus : public ObservationTest {
protected:
    ApprovedInputFocus() {
        application = desktop->makeElement(kPid);
        desktop->setApplication(kPid, application);
        // application → window → pane → input → d1 → … → d8
        AXElement window = desktop->makeElement(kPid);
        pane = desktop->makeElement(kPid);
        input = desktop->makeElement(kPid);
        desktop->setChildren(application, {window});
        desktop->setChildren(window, {pane});
        desktop->setChildren(pane, {input});
        AXElement parent = input;
        for (int i = 0; i < 8; ++i) {
            AXElement child = desktop->makeElement(kPid);
            desktop->setChildren(parent, {child});
            descendants.push_back(child);
            parent = child;
        }
    }

    std::optional<Failure> focusCheck(const AXElement& focused, const AXElement& approved) {
        if (focused) desktop->setAttribute(application, "AXFocusedUIElement", focused);
        auto result = approvedChatInputIsFocused(engine, snapshot, approved, desktop->applicationElement(kPid), binding(),
                                                 loop.uptime() + 30);
        return result ? std::nullopt : std::optional<Failure>(failureOf(result.error()));
    }

    ComputerAutomation::Snapshot snapshot = chatSnapshot();
    AXElement application, pane, input;
    std::vector<AXElement> descendants;  // [0] is the input's child, [6] seven levels below
};

}  // namespace

TEST_F(ApprovedInputFocus, FocusMustBeOnTheApprovedInputOrInsideIt) {
    // Another process's element whose parent is the approved input still fails on its process.
    AXElement foreign = desktop->makeElement(600);
    desktop->setAttribute(foreign, "AXParent", input);
    struct Case {
        const char* name;
        AXElement focused;
        std::optional<Failure> failure;
    };
    const std::vector<Case> cases{
        {"the input itself", input, std::nullopt},
        {"another handle of the input", desktop->alias(input), std::nullopt},
        {"a child of the input", descendants[0], std::nullopt},
        {"seven levels below", descendants[6], std::nullopt},
        {"eight levels below", descendants[7], kFocusLost},
        {"the input's parent", pane, kFocusLost},
        {"the application", application, kFocusLost},
        {"in another process", foreign, kFocusLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(focusCheck(c.focused, input), c.failure);
    }
    // The focus, then one parent a step up, each read waiting at most 0.75 s.
    desktop->clearCalls();
    EXPECT_EQ(focusCheck(descendants[2], input), std::nullopt);
    EXPECT_EQ(callMethods(), (std::vector<std::string>{"copyValue AXFocusedUIElement", "copyValue AXParent",
                                                       "copyValue AXParent", "copyValue AXParent"}));
    EXPECT_EQ(callTimeouts(), std::vector<float>(4, 0.75f));
}

TEST_F(ApprovedInputFocus, NoFocusAFailedReadOrALostBindingStopsTheInput) {
    // Nothing focused.
    EXPECT_EQ(focusCheck({}, input), kFocusLost);
    // The focus read fails.
    desktop->setAttributeOutcome(application, "AXFocusedUIElement", {AXError::cannotComplete, {}});
    EXPECT_EQ(focusCheck({}, input), kFocusLost);
    // A parent that cannot be read ends the walk.
    desktop->setAttribute(application, "AXFocusedUIElement", descendants[1]);
    desktop->setAttributeOutcome(descendants[0], "AXParent", {AXError::cannotComplete, {}});
    EXPECT_EQ(focusCheck({}, input), kFocusLost);
    // The step check runs before the first element is looked at.
    bound = false;
    EXPECT_EQ(focusCheck(input, input), notBound());
}

TEST_F(ApprovedInputFocus, OnlyWeChatWithAnApprovedInputIsChecked) {
    // Focus is plainly elsewhere, and the binding is lost: neither matters without the guard.
    bound = false;
    EXPECT_EQ(focusCheck(pane, AXElement()), std::nullopt);
    snapshot.appId = "com.example.Chat";
    EXPECT_EQ(focusCheck(pane, input), std::nullopt);
    EXPECT_TRUE(desktop->calls().empty());
}
