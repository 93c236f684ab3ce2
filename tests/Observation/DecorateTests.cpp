// Decoration of observation replies: which replies are decorated, the driver version from the
// home tools folder, the desktop block and its capabilities, the detail crop of the screenshot
// and the build's source commit.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Platform/Bundle.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestImages.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The first three applications have a layout profile and prefer vision. The editor has neither and
// stands for any other application.
const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kQQMusic = "com.tencent.QQMusicMac";
const std::string kLark = "com.electron.lark";
const std::string kEditor = "org.gnome.TextEditor";
// The id that replyFor puts into each reply. A snapshot or frame held under this id belongs to the
// reply, and one held under another id does not.
const std::string kSnapshotId = "5D7C1E2A-9B34-4F60-8E21-3A6B0C4D9F17";

// A real JPEG, because the detail is cut from the decoded image and not from the size the reply
// states.
std::string jpegDataUrl(int width, int height) {
    return "data:image/jpeg;base64," + base64Encode(greyJpeg(width, height));
}

// A screenshot that is white inside the rectangle and black elsewhere, losslessly, so a crop
// one pixel off shows.
std::string whiteInside(int width, int height, int x, int y, int w, int h) {
    // Three bytes per pixel, rows packed without padding, starting out black. Widening to size_t
    // before multiplying keeps the size from being computed in int.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0);
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            for (int c = 0; c < 3; ++c) pixels[(static_cast<std::size_t>(row) * width + col) * 3 + c] = 255;
    return "data:image/png;base64," + base64Encode(pngFromPixels(width, height, PNG_FORMAT_RGB, pixels));
}

// Each test prepares the engine's state and the user defaults, passes a reply through
// decorateObservation and examines the returned JSON. The image given to the encoder is recorded
// in encoded on the way, so pixels can be checked before JPEG compression changes them. The home
// and bundle folders are temporary, so the driver version and the commit depend only on what a
// test writes there.
class DecorateTest : public ObservationTest {
protected:
    // One call to the encoder: the image as drawn, before compression, and the quality asked for.
    struct Encoded {
        Bitmap image;
        int quality = 0;
    };

    // An engine reading its driver folder under `home`, its commit from `bundle` (an empty folder
    // unless given), and handing its images to libjpeg through `encoded`; `realEncoder` leaves
    // the encoder to the engine.
    std::unique_ptr<ComputerAutomation> makeEngine(std::shared_ptr<Bundle> bundle = nullptr, bool realEncoder = false) {
        ComputerAutomation::Services s = services();
        s.bundle = bundle ? std::move(bundle) : std::make_shared<FolderBundle>(bundleFolder.path());
        s.homeFolder = home.path();
        if (!realEncoder)
            s.encodeJpeg = [this](const Bitmap& image, int quality) -> std::optional<std::string> {
                // Recorded before the forced failure, so a failing call is still counted.
                encoded.push_back({image, quality});
                // Read at each call and not when the engine is made, so a test can switch failure
                // on and off for an existing engine.
                if (failEncoding) return std::nullopt;
                return ImageCodec::jpeg(image, quality);
            };
        return std::make_unique<ComputerAutomation>(std::move(s));
    }

    // Only the file name carries the version; the content is a placeholder.
    void addTool(const std::string& name) { home.write(".rovuzu/tools/" + name, "#!/bin/sh\n"); }

    // Width and height stay at 64 × 40 even when a test passes a screenshot of another size. The
    // detail tests rely on this: their crops follow the decoded image and not these two fields.
    Json replyFor(const std::string& appId, const std::string& screenshot = jpegDataUrl(64, 40)) {
        return Json{{"appId", appId},
                    {"snapshot", kSnapshotId},
                    {"screenshot", screenshot},
                    {"width", 64},
                    {"height", 40},
                    {"elements", Json::array({Json{{"id", "e1"}, {"role", "AXButton"}}})}};
    }

    // The default state stands for a snapshot with elements. The text AX_UNAVAILABLE in its place
    // marks one that consists of a screenshot only and gives no visual input.
    void holdSnapshot(ComputerAutomation& on, const std::string& id, const std::string& state = "{\"e1\":1}") {
        ComputerAutomation::Snapshot snapshot;
        snapshot.id = id;
        snapshot.appId = kWeChat;
        snapshot.state = state;
        Access::snapshot(on) = std::move(snapshot);
    }

    // The tests here depend on the frame's id alone; the 4 × 4 bitmap is filler.
    void holdFrame(ComputerAutomation& on, const std::string& id) {
        Access::visualFrame(on) = ComputerAutomation::VisualFrame{id, Bitmap(4, 4, false)};
    }

    const Json evidence = Json{{"provider", "screencast"}, {"windowId", 71303175}};

    TempDir home;
    TempDir bundleFolder;
    std::vector<Encoded> encoded;
    bool failEncoding = false;
    // Must stay the last member. Members are initialised in the order they are declared, and
    // makeEngine reads both folders. Being last also means that the engine is destroyed before the
    // folders and the list its encoder writes to.
    std::unique_ptr<ComputerAutomation> automation = makeEngine();
};

// ---- Which replies are decorated -----------------------------------------------------------------

TEST_F(DecorateTest, RepliesWithoutTheSwitchComeBackUnchanged) {
    // Evidence, a matching snapshot and a driver are all in place, so decoration that slipped
    // through would have something to add and the comparison would fail.
    Access::captureEvidence(*automation) = evidence;
    holdSnapshot(*automation, kSnapshotId);
    addTool("cua-driver-1.0.0-linux-x64");
    // Asked for by name, the browsers stay off all the same.
    for (const char* browser : {"com.google.Chrome", "com.microsoft.edgemac", "com.apple.Safari"})
        defaults->set(std::string("FernhillDesktopV2Enabled.") + browser, true);
    // The application's id is appended to the key, so this switches off the editor alone.
    defaults->set("FernhillDesktopV2Enabled." + kEditor, false);

    struct Case {
        const char* what;
        Json reply;
    };
    // Both altered replies start from WeChat, which is decorated otherwise. Only the missing or
    // numeric id can keep them unchanged.
    Json noAppId = replyFor(kWeChat);
    noAppId.erase("appId");
    Json numericAppId = replyFor(kWeChat);
    numericAppId["appId"] = 42;
    const std::vector<Case> cases{
        {"Chrome", replyFor("com.google.Chrome")},
        {"Edge", replyFor("com.microsoft.edgemac")},
        {"Safari", replyFor("com.apple.Safari")},
        {"an application switched off", replyFor(kEditor)},
        {"no application id", noAppId},
        {"an application id that is no string", numericAppId},
        {"not an object", Json::array({"appId", kWeChat})},
    };
    for (const Case& c : cases) {
        // The region is one that would give a detail. Comparing the whole reply catches any added
        // key.
        EXPECT_EQ(automation->decorateObservation(c.reply, "window"), c.reply) << c.what;
    }
    // Undecorated replies are turned away before any image is encoded.
    EXPECT_TRUE(encoded.empty());

    // The switch for every application at once.
    defaults->set("FernhillDesktopV2Enabled", false);
    // WeChat has no switch of its own here, so the general one decides.
    EXPECT_EQ(automation->decorateObservation(replyFor(kWeChat), "window"), replyFor(kWeChat));
}

TEST_F(DecorateTest, WeChatReplyGetsCaptureAndTheWholeDesktopBlock) {
    Access::captureEvidence(*automation) = evidence;
    holdSnapshot(*automation, kSnapshotId);
    holdFrame(*automation, kSnapshotId);
    addTool("cua-driver-2.4.1-linux-x64");
    defaults->set("FernhillDesktopBackgroundPixel." + kWeChat, true);

    // The comparison below covers the complete reply, so a key added to the desktop block has to
    // be added here too. The version comes from the tool's file name, and the build is unknown
    // because the bundle folder is empty. With no region given there is no detail.
    Json expected = replyFor(kWeChat);
    expected["capture"] = evidence;
    expected["desktop"] = Json{{"driverVersion", "2.4.1"},
                               {"enabled", true},
                               {"refinement", true},
                               {"backgroundPixel", true},
                               {"foregroundFallback", true},
                               {"revision", 3},
                               {"preferVision", true},
                               {"capabilities",
                                {{"visualInput", true},
                                 {"inputKeys", {"enter", "select_all"}},
                                 {"coordinateSpace", "window_pixels"},
                                 {"wechatDraftHeaderGuard", true}}},
                               {"clientBuild", "unknown"},
                               {"compatibilityLayout", "chat-v2"}};
    EXPECT_EQ(automation->decorateObservation(replyFor(kWeChat), std::nullopt), expected);
}

TEST_F(DecorateTest, AnyOtherApplicationIsDecoratedWithoutProfileOrVision) {
    // No tool, evidence or snapshot has been set up, so this shows the values a reply gets when
    // nothing is known.
    const Json decorated = automation->decorateObservation(replyFor(kEditor), std::nullopt);
    ASSERT_TRUE(decorated.contains("desktop"));
    const Json& desktopBlock = decorated["desktop"];
    EXPECT_EQ(desktopBlock["preferVision"], false);
    EXPECT_EQ(desktopBlock["enabled"], true);
    EXPECT_EQ(desktopBlock["driverVersion"], "unknown");
    EXPECT_FALSE(desktopBlock.contains("compatibilityLayout"));
    // The verified capture did not take this screenshot: nothing to report.
    EXPECT_FALSE(decorated.contains("capture"));
    EXPECT_FALSE(decorated.contains("detail"));
}

TEST_F(DecorateTest, ProfilesAndVisionForTheVisualFirstApplications) {
    struct Case {
        std::string appId;
        std::string layout;
    };
    for (const Case& c : std::vector<Case>{{kWeChat, "chat-v2"}, {kLark, "chat-v2"}, {kQQMusic, "music-v2"}}) {
        // Copied by value, since the block is part of a temporary reply that is gone after this
        // statement.
        const Json desktopBlock = automation->decorateObservation(replyFor(c.appId), std::nullopt)["desktop"];
        EXPECT_EQ(desktopBlock["compatibilityLayout"], c.layout) << c.appId;
        EXPECT_EQ(desktopBlock["preferVision"], true) << c.appId;
    }
}

// ---- Driver version ------------------------------------------------------------------------------

TEST(DriverVersion, NewestBuildForThisSystemByNumericOrder) {
    // A plain test without the fixture: driverVersion is static and needs only the home folder.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string version;
    };
    const std::vector<Case> cases{
        {"digit runs by value", {"cua-driver-1.9.0-linux-x64", "cua-driver-1.10.0-linux-x64"}, "1.10.0"},
        {"the same, listed the other way", {"cua-driver-1.10.0-linux-x64", "cua-driver-1.9.0-linux-x64"}, "1.10.0"},
        {"builds for other systems are no driver here",
         {"cua-driver-1.2.0-linux-x64", "cua-driver-9.0.0-darwin-x64", "cua-driver-8.0.0-linux-arm64",
          "cua-driver-7.0.0-linux-x64.tar.gz", "other-driver-6.0.0-linux-x64"},
         "1.2.0"},
        {"major before minor",
         {"cua-driver-2.0.0-linux-x64", "cua-driver-10.0.0-linux-x64", "cua-driver-9.99.99-linux-x64"},
         "10.0.0"},
        {"a longer version after an equal start", {"cua-driver-3.1.0-linux-x64", "cua-driver-3.1.0.2-linux-x64"},
         "3.1.0.2"},
        {"empty pieces dropped", {"cua-driver--4.0.1-linux-x64"}, "4.0.1"},
        {"nothing matching", {"cua-driver-1.0.0-darwin-x64", "README"}, "unknown"},
        {"an empty folder", {}, "unknown"},
    };
    for (const Case& c : cases) {
        TempDir home;
        // Created explicitly, so that the row without names tests an empty folder and not a
        // missing one.
        std::filesystem::create_directories(home / ".rovuzu/tools");
        for (const std::string& name : c.names) home.write(".rovuzu/tools/" + name, "");
        EXPECT_EQ(ComputerAutomation::driverVersion(home.path()), c.version) << c.what;
    }
}

TEST(DriverVersion, UnknownWhenTheToolsFolderCannotBeListed) {
    TempDir home;
    EXPECT_EQ(ComputerAutomation::driverVersion(home.path()), "unknown");  // no folder
    // A plain file now takes the folder's place, so listing fails for another reason and must end
    // in the same answer instead of an exception.
    home.write(".rovuzu/tools", "not a folder");
    EXPECT_EQ(ComputerAutomation::driverVersion(home.path()), "unknown");
    // Only the folder itself is looked at, not what lies below it.
    TempDir nested;
    nested.write(".rovuzu/tools/old/cua-driver-1.0.0-linux-x64", "");
    EXPECT_EQ(ComputerAutomation::driverVersion(nested.path()), "unknown");
}

// ---- Capabilities --------------------------------------------------------------------------------

TEST_F(DecorateTest, VisualInputAndTheDraftHeaderGuardFollowTheCurrentSnapshotAndFrame) {
    // Visual input needs a held snapshot with the reply's id and a state other than
    // AX_UNAVAILABLE. The guard needs all of that, and also WeChat as the application and a frame
    // with the same id. Each row that fails takes away one of these conditions.
    struct Case {
        const char* what;
        std::string appId;
        std::optional<std::string> snapshotId;  // the engine's
        std::string state;
        std::optional<std::string> frameId;
        bool visualInput;
        bool guard;
    };
    const std::string full = "{\"e1\":1}";
    // Any id other than the reply's will do. It serves as the id of a later snapshot and also as
    // that of a frame from another observation.
    const std::string consumed = "0E9F2B6D-1C3A-4D58-A7E4-6B2F9C8D1E03";
    const std::vector<Case> cases{
        {"current full snapshot with its frame", kWeChat, kSnapshotId, full, kSnapshotId, true, true},
        {"current screenshot-only snapshot", kWeChat, kSnapshotId, "AX_UNAVAILABLE", kSnapshotId, false, false},
        {"snapshot consumed by an action", kWeChat, consumed, full, kSnapshotId, false, false},
        {"no snapshot", kWeChat, std::nullopt, full, kSnapshotId, false, false},
        {"frame of another observation", kWeChat, kSnapshotId, full, consumed, true, false},
        {"no frame", kWeChat, kSnapshotId, full, std::nullopt, true, false},
        {"not WeChat", kLark, kSnapshotId, full, kSnapshotId, true, false},
        {"any application's full snapshot", kEditor, kSnapshotId, full, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        // A new engine for each row, because a row without a snapshot or frame sets nothing and
        // would otherwise see the previous row's.
        auto engine = makeEngine();
        if (c.snapshotId) holdSnapshot(*engine, *c.snapshotId, c.state);
        if (c.frameId) holdFrame(*engine, *c.frameId);
        const Json capabilities = engine->decorateObservation(replyFor(c.appId), std::nullopt)["desktop"]["capabilities"];
        EXPECT_EQ(capabilities["visualInput"], c.visualInput) << c.what;
        // The guard is left out when it does not apply, not set to false, so its presence is
        // checked first and its value only when it is expected.
        EXPECT_EQ(capabilities.contains("wechatDraftHeaderGuard"), c.guard) << c.what;
        if (c.guard) {
            EXPECT_EQ(capabilities["wechatDraftHeaderGuard"], true) << c.what;
        }
    }
}

TEST_F(DecorateTest, VisualInputNeedsTheRepliesSnapshotAsText) {
    holdSnapshot(*automation, kSnapshotId);
    Json reply = replyFor(kWeChat);
    // The engine does hold a snapshot, so the missing id in the reply is the only reason for the
    // false.
    reply.erase("snapshot");
    EXPECT_EQ(automation->decorateObservation(reply, std::nullopt)["desktop"]["capabilities"]["visualInput"], false);
}

TEST_F(DecorateTest, BackgroundPixelOnlyForAStoredTrueBoolean) {
    struct Case {
        const char* what;
        std::optional<PropertyValue> stored;
        bool backgroundPixel;
    };
    // The stored type counts as well as the value. The number 1 and the text YES would pass a
    // lenient reading of truth, but here they leave background input off.
    const std::vector<Case> cases{
        {"true", PropertyValue(true), true},
        {"false", PropertyValue(false), false},
        {"missing", std::nullopt, false},
        {"the number 1", PropertyValue(1), false},
        {"the text YES", PropertyValue("YES"), false},
    };
    const std::string key = "FernhillDesktopBackgroundPixel." + kQQMusic;
    for (const Case& c : cases) {
        // The key has to be removed for the missing row, since the defaults keep what earlier rows
        // stored.
        if (c.stored) defaults->set(key, *c.stored);
        else defaults->remove(key);
        EXPECT_EQ(automation->decorateObservation(replyFor(kQQMusic), std::nullopt)["desktop"]["backgroundPixel"],
                  c.backgroundPixel)
            << c.what;
    }
}

// ---- Detail --------------------------------------------------------------------------------------

TEST_F(DecorateTest, DetailCropsAndEnlargesTheRegion) {
    struct Case {
        const char* region;
        // Size of the encoded screenshot. It differs from the reply's 64 × 40, so the expected
        // crops show that the decoded image is what gets measured.
        int width, height;  // the screenshot's
        Json crop;
        int outWidth, outHeight;
    };
    auto crop = [](double x, double y, double w, double h) {
        return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
    };
    // The crop is enlarged twofold unless its longer side would pass 4096; then that side becomes
    // 4096 and the other follows. For 2400 × 1000 the factor is 4096 / 2400, about 1.7067, and
    // 1000 becomes 1706.67, cut to 1706. For 8192 × 1 the factor is 0.5, and the height of half a
    // pixel is raised to 1. The search height of 252 and a fraction is rounded up to 253 and
    // doubled to 506. The composer runs to the right edge: 460 + 980 = 1440.
    const std::vector<Case> cases{
        // 900 × 0.28 lies just above 252.
        {"search", 1440, 900, crop(0, 0, 1440, 253), 2880, 506},
        {"composer", 1440, 900, crop(460, 0, 980, 900), 1960, 1800},
        {"window", 1440, 900, crop(0, 0, 1440, 900), 2880, 1800},
        // The longer side is held to 4096.
        {"window", 2400, 1000, crop(0, 0, 2400, 1000), 4096, 1706},
        {"window", 1000, 2400, crop(0, 0, 1000, 2400), 1706, 4096},
        // A side that rounds to nothing still gets one pixel.
        {"search", 3, 1, crop(0, 0, 3, 1), 6, 2},
        {"window", 4096, 1, crop(0, 0, 4096, 1), 4096, 1},
        {"window", 8192, 1, crop(0, 0, 8192, 1), 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.region) + " of " + std::to_string(c.width) + "x" + std::to_string(c.height));
        // Emptied for each row, so that the single entry expected below belongs to this row.
        encoded.clear();
        const Json decorated =
            automation->decorateObservation(replyFor(kWeChat, jpegDataUrl(c.width, c.height)), c.region);
        ASSERT_TRUE(decorated.contains("detail"));
        const Json& detail = decorated["detail"];
        EXPECT_EQ(detail["width"], c.outWidth);
        EXPECT_EQ(detail["height"], c.outHeight);
        EXPECT_EQ(detail["crop"], c.crop);

        ASSERT_EQ(encoded.size(), 1u);
        EXPECT_EQ(encoded[0].quality, 90);
        // JPEG has no alpha channel, so the image must already be opaque when it reaches the
        // encoder.
        EXPECT_FALSE(encoded[0].image.hasAlpha());
        const std::string url = detail["screenshot"];
        const std::string prefix = "data:image/jpeg;base64,";
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the prefix.
        ASSERT_EQ(url.rfind(prefix, 0), 0u);
        auto bytes = base64Decode(url.substr(prefix.size()));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(ImageCodec::sniff(*bytes), ImageCodec::Format::jpeg);
        // Decoding the delivered bytes proves the size of the image itself; the width and height
        // checked above are only what the reply claims.
        auto image = ImageCodec::decodeBitmap(*bytes);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), c.outWidth);
        EXPECT_EQ(image->height(), c.outHeight);
    }
}

TEST_F(DecorateTest, DetailShowsExactlyTheCroppedPixels) {
    struct Case {
        const char* region;
        std::string screenshot;
    };
    // White exactly where the region lies: a crop one row or column too many takes in black.
    const std::vector<Case> cases{
        {"search", whiteInside(1440, 900, 0, 0, 1440, 253)},
        {"composer", whiteInside(1440, 900, 460, 0, 980, 900)},
    };
    for (const Case& c : cases) {
        encoded.clear();
        ASSERT_TRUE(automation->decorateObservation(replyFor(kWeChat, c.screenshot), c.region).contains("detail"))
            << c.region;
        ASSERT_EQ(encoded.size(), 1u);
        // Taken before compression, because JPEG could shift pure white slightly and spoil an
        // exact comparison.
        const Bitmap& drawn = encoded[0].image;
        bool allWhite = true;
        // Both loops stop at the first pixel that is not white, so allWhite keeps the false
        // result.
        for (int y = 0; y < drawn.height() && allWhite; ++y)
            for (int x = 0; x < drawn.width() && allWhite; ++x)
                allWhite = drawn.pixel(x, y) == Bitmap::Rgba{255, 255, 255, 255};
        EXPECT_TRUE(allWhite) << c.region;
    }
}

TEST_F(DecorateTest, ScreenshotWithAlphaIsDrawnOpaqueOverBlack) {
    // Half-transparent white, as straight RGBA.
    std::vector<std::uint8_t> pixels(8 * 6 * 4);
    // Straight alpha: the colour stays 255 and is not multiplied by the alpha of 128.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = pixels[i + 1] = pixels[i + 2] = 255;
        pixels[i + 3] = 128;
    }
    const std::string png = "data:image/png;base64," + base64Encode(pngFromPixels(8, 6, PNG_FORMAT_RGBA, pixels));
    ASSERT_TRUE(automation->decorateObservation(replyFor(kEditor, png), "window").contains("detail"));
    ASSERT_EQ(encoded.size(), 1u);
    const Bitmap& drawn = encoded[0].image;
    EXPECT_FALSE(drawn.hasAlpha());
    // Over black, 255 × 128 / 255 gives 128 for each colour, and the result is fully opaque. The
    // source is a single flat colour, so enlarging it to 16 × 12 does not change the value at any
    // position.
    EXPECT_EQ(drawn.pixel(7, 5), (Bitmap::Rgba{128, 128, 128, 255}));
}

TEST_F(DecorateTest, WhichRegionsGiveADetail) {
    struct Case {
        std::string appId;
        std::optional<std::string> region;
        bool detail;
    };
    // The window region works for the editor too, while search and composer need an application
    // with a layout profile. Names must match exactly: "Window" with a capital, an empty name and
    // an unknown one give no detail.
    const std::vector<Case> cases{
        {kWeChat, "search", true},    {kLark, "composer", true},   {kQQMusic, "search", true},
        {kEditor, "search", false},   {kEditor, "composer", false}, {kEditor, "window", true},
        {kWeChat, "full", false},     {kWeChat, "Window", false},   {kWeChat, "", false},
        {kWeChat, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const Json decorated = automation->decorateObservation(replyFor(c.appId), c.region);
        EXPECT_EQ(decorated.contains("detail"), c.detail) << c.appId << " " << c.region.value_or("<none>");
        // A region that gives no detail does not stop the rest of the decoration.
        EXPECT_TRUE(decorated.contains("desktop"));
    }
}

TEST_F(DecorateTest, FailedDetailKeepsTheRestOfTheDecoration) {
    // Set so that the loop can tell a lost detail from a lost decoration: capture has to survive
    // each failure.
    Access::captureEvidence(*automation) = evidence;
    const std::string jpeg = base64Encode(greyJpeg(32, 20));
    struct Case {
        const char* what;
        Json screenshot;
        bool encoderFails = false;
    };
    // Each row breaks one step on the way from text to JPEG. The "!" replaces a character and is
    // not inserted, so the length stays valid and only the alphabet is wrong. "YWI" would decode
    // to two bytes if its closing "=" were there. The cut-off image is valid Base64 and fails only
    // in the image decoder. The last row has a good screenshot and fails in the encoder.
    const std::vector<Case> cases{
        {"no comma", Json(jpeg)},
        {"a character outside the alphabet", Json("data:image/jpeg;base64," + jpeg.substr(0, 8) + "!" + jpeg.substr(9))},
        {"a line break", Json("data:image/jpeg;base64," + jpeg.substr(0, 76) + "\n" + jpeg.substr(76))},
        {"missing padding", Json("data:image/jpeg;base64,YWI")},
        {"no image", Json("data:image/jpeg;base64," + base64Encode("not an image at all"))},
        {"a cut-off image", Json("data:image/jpeg;base64," + base64Encode(greyJpeg(32, 20).substr(0, 200)))},
        {"no text", Json(12345)},
        {"the encoder gives nothing", Json("data:image/jpeg;base64," + jpeg), true},
    };
    for (const Case& c : cases) {
        // Assigned for each row, so the flag is also cleared for rows whose failure lies
        // elsewhere.
        failEncoding = c.encoderFails;
        Json reply = replyFor(kWeChat);
        reply["screenshot"] = c.screenshot;
        const Json decorated = automation->decorateObservation(reply, "window");
        EXPECT_FALSE(decorated.contains("detail")) << c.what;
        // With a null default, a missing capture shows up as a failed comparison.
        EXPECT_EQ(decorated.value("capture", Json()), evidence) << c.what;
        EXPECT_TRUE(decorated.contains("desktop")) << c.what;
        // The original screenshot is passed on as it came, even when it cannot be decoded.
        EXPECT_EQ(decorated["screenshot"], reply["screenshot"]) << c.what;
    }

    Json reply = replyFor(kWeChat);
    reply.erase("screenshot");
    // The last row left the flag set. Cleared here, so that the missing screenshot is the only
    // reason for the missing detail.
    failEncoding = false;
    const Json decorated = automation->decorateObservation(reply, "window");
    EXPECT_FALSE(decorated.contains("detail"));
    EXPECT_TRUE(decorated.contains("desktop"));
}

// Both replies carry the same good JPEG, so only the text in front of it decides the outcome.
TEST_F(DecorateTest, OnlyTheTextAfterTheFirstCommaIsImage) {
    // A second comma belongs to the Base64 text, which makes it invalid.
    const std::string jpeg = base64Encode(greyJpeg(32, 20));
    EXPECT_FALSE(automation->decorateObservation(replyFor(kWeChat, "data:a,b," + jpeg), "window").contains("detail"));
    // Whatever comes before the first comma does not matter.
    EXPECT_TRUE(automation->decorateObservation(replyFor(kWeChat, "anything," + jpeg), "window").contains("detail"));
}

TEST_F(DecorateTest, DetailIsARealJpegOfTheEnlargedSize) {
    QUILLSTAR_REQUIRE_TOOL("identify");
    // Leaves encodeJpeg as the fixture's services supply it, so the bytes do not pass through the
    // recording encoder and encoded stays empty.
    auto engine = makeEngine(nullptr, true);
    // The screenshot from the table above that meets the limit: 2400 × 1000 becomes 4096 × 1706.
    const Json decorated = engine->decorateObservation(replyFor(kEditor, jpegDataUrl(2400, 1000)), "window");
    ASSERT_TRUE(decorated.contains("detail"));
    const std::string url = decorated["detail"]["screenshot"];
    auto bytes = base64Decode(url.substr(url.find(',') + 1));
    ASSERT_TRUE(bytes);
    // Written to a file because identify is given a path. The home folder serves only as a place
    // that is removed afterwards.
    const std::filesystem::path file = home.write("detail.jpg", *bytes);
    // ImageMagick estimates the quality from the quantisation tables.
    EXPECT_EQ(shell("identify -format '%m %wx%h %Q' " + quoted(file.string())).out, "JPEG 4096x1706 90");
}

// ---- Build commit --------------------------------------------------------------------------------

TEST_F(DecorateTest, ClientBuildIsTheBundlesSourceCommit) {
    // Wraps the entry in an otherwise complete property list, so the rows differ only in the
    // commit key.
    auto plist = [](const std::string& entry) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleIdentifier</key>\n\t<string>cn.ostrovan.app</string>\n" +
               entry + "</dict>\n</plist>\n";
    };
    struct Case {
        const char* what;
        std::optional<std::string> entry;  // nothing: no Info.plist at all
        std::string clientBuild;
    };
    // Only text is taken as a commit. The integer 7 is not turned into "7" and counts as unknown,
    // just like a missing key or a missing file.
    const std::vector<Case> cases{
        {"a commit", "\t<key>FernhillSourceCommit</key>\n\t<string>3f9c2e1d7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d</string>\n",
         "3f9c2e1d7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d"},
        {"no commit", "", "unknown"},
        {"a number", "\t<key>FernhillSourceCommit</key>\n\t<integer>7</integer>\n", "unknown"},
        {"no information dictionary", std::nullopt, "unknown"},
    };
    for (const Case& c : cases) {
        // Declared before the engine, so the folder still exists for as long as the engine may
        // read its bundle.
        TempDir folder;
        if (c.entry) folder.write("Info.plist", plist(*c.entry));
        auto engine = makeEngine(std::make_shared<FolderBundle>(folder.path()));
        EXPECT_EQ(engine->decorateObservation(replyFor(kWeChat), std::nullopt)["desktop"]["clientBuild"], c.clientBuild)
            << c.what;
    }
}

}  // namespace
