// Decoration of an observation reply for the desktop-v2 applications: the capture evidence, the
// "desktop" block (driver, switches, input capabilities, this build's commit) and, on request,
// an enlarged crop of the screenshot as "detail". Nothing here fails: what cannot be made is
// left out.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/Platform.h"
#include "Platform/UserDefaults.h"
#include "Quillstar/Computer/ComputerAppSwitches.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"
#include "Support/Paths.h"

namespace quillstar {

namespace {

// Adds optional facts to a finished observation reply. decorateObservation is the entry: it
// returns the reply untouched unless it names a desktop-v2 application, then gathers the driver
// version from the tools folder, the stored switches and the build's commit, and finally asks
// detailImage for a crop of the screenshot already in the reply. It reads the engine's current
// snapshot, visual frame and capture evidence without changing them, so it has to run while they
// still belong to this reply.
constexpr std::string_view kWeChat = "com.tencent.xinWeChat";
constexpr std::string_view kDriverPrefix = "cua-driver-";
// The outside driver ships one build per system; only this system's counts.
constexpr std::string_view kDriverSuffix = "-linux-x64";
// The application id is appended directly, so the closing dot is part of the key.
constexpr const char* kBackgroundPixelKey = "FernhillDesktopBackgroundPixel.";
constexpr const char* kSourceCommitKey = "FernhillSourceCommit";
constexpr const char* kUnknown = "unknown";
constexpr double kWindowDetailMaxSide = 4096;
constexpr double kRegionScale = 2;

// Compares plain characters, so the locale has no say and bytes above 127 are simply not digits.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// <0, 0, >0 as `a` sorts before, with or after `b`: runs of digits by their value, everything
// else byte by byte, no locale.
int numericCompare(std::string_view a, std::string_view b) {
    // Two positions are needed because equal runs may differ in length: "01" and "1" match by
    // value but advance by two and by one.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
            // Drops leading zeros. For a run of zeros only, find_first_not_of gives npos and the
            // min empties the run, so "0" and "00" are equal.
            runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
            runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
            // Without leading zeros the longer run is the larger number, so "1.10" sorts after
            // "1.9". Nothing is converted to an integer, so a long run cannot overflow.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (int c = runA.compare(runB); c != 0) return c;
            i = endA;
            j = endB;
            continue;
        }
        // Compared as unsigned, since char may be signed and would put bytes above 127 before the
        // ASCII ones.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // One text is used up: whatever still has characters sorts later, so "1.2.1" comes after
    // "1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool isDriverName(std::string_view name) {
    // The lengths are checked first because substr throws when its start lies past the end, which
    // a name shorter than the suffix would cause.
    return name.size() >= kDriverPrefix.size() && name.size() >= kDriverSuffix.size() &&
           name.substr(0, kDriverPrefix.size()) == kDriverPrefix &&
           name.substr(name.size() - kDriverSuffix.size()) == kDriverSuffix;
}

}  // namespace

std::shared_ptr<UserDefaults> ComputerAutomation::currentDefaults() const {
    // Defaults given through the services win over the platform's. The result may be null, so
    // callers have to test it.
    if (services_.defaults) return services_.defaults;
    return Platform::isInstalled() ? Platform::current().defaults : nullptr;
}

bool ComputerAutomation::usesBackgroundPixel(std::string_view appId) const {
    // The desktop-v2 switch comes first: with it off, a stored value has no effect.
    if (!desktopV2Enabled(appId)) return false;
    const std::shared_ptr<UserDefaults> defaults = currentDefaults();
    if (!defaults) return false;
    std::optional<PropertyValue> stored = defaults->object(kBackgroundPixelKey + std::string(appId));
    // Only a stored true turns this on; a missing value, or one that does not read as a boolean,
    // counts as off.
    return stored && stored->asBool() == true;
}

std::filesystem::path ComputerAutomation::driverFolder(const std::filesystem::path& home) {
    return home / ".rovuzu" / "tools";
}

std::optional<std::vector<std::string>> ComputerAutomation::driverEntries(const std::filesystem::path& home) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep a missing folder from throwing. The loop is then skipped and
    // the error is seen after it.
    std::filesystem::directory_iterator it(driverFolder(home), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isDriverName(name)) names.push_back(std::move(name));
    }
    // A listing that broke off is no listing.
    if (error) return std::nullopt;
    return names;
}

std::string ComputerAutomation::driverVersion(const std::filesystem::path& home) {
    std::optional<std::vector<std::string>> listed = driverEntries(home);
    // A failed listing and a folder without a driver give the same answer.
    if (!listed || listed->empty()) return kUnknown;
    const std::vector<std::string>& names = *listed;

    // Equal by value ("1.01" and "1.1"): the plain bytes decide, so the answer does not hang on
    // the folder's order.
    const std::string& newest = *std::min_element(names.begin(), names.end(), [](const auto& a, const auto& b) {
        // The comparison is turned round, so min_element yields the greatest name: with 1.9 and
        // 1.10 present, 1.10 is chosen.
        int c = numericCompare(a, b);
        return c != 0 ? c > 0 : a > b;
    });
    std::vector<std::string_view> pieces;
    std::string_view rest = newest;
    while (!rest.empty()) {
        // Splits at dashes and skips empty pieces: "cua-driver-1.10-linux-x64" gives cua, driver,
        // 1.10, linux, x64, and the third is the version. A version that itself holds a dash is
        // cut at it.
        std::size_t dash = rest.find('-');
        std::string_view piece = rest.substr(0, dash);
        if (!piece.empty()) pieces.push_back(piece);
        rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    }
    return pieces.size() >= 3 ? std::string(pieces[2]) : std::string(kUnknown);
}

std::optional<Json> ComputerAutomation::detailImage(const std::string& screenshot, std::string_view region) const {
    // Unknown regions are refused before the costly decoding.
    if (region != "search" && region != "composer" && region != "window") return std::nullopt;
    // The image data starts after the first comma of the data URL; the header before it is not
    // examined, as the decoder works from the bytes.
    std::size_t comma = screenshot.find(',');
    if (comma == std::string::npos) return std::nullopt;
    std::optional<std::string> bytes = base64Decode(std::string_view(screenshot).substr(comma + 1));
    if (!bytes) return std::nullopt;
    std::optional<Bitmap> image = ImageCodec::decodeBitmap(*bytes);
    if (!image || image->empty()) return std::nullopt;

    const double width = image->width();
    const double height = image->height();
    // Search keeps the full width and the top 28 percent, rounded up: 810 rows give 227. Composer
    // keeps the full height and drops the left 32 percent, rounded down: at 1010 columns the crop
    // starts at 323 and is 687 wide.
    double cropX = 0, cropWidth = width, cropHeight = height;
    if (region == "search") {
        cropHeight = std::ceil(height * 0.28);
    } else if (region == "composer") {
        cropX = std::floor(width * 0.32);
        cropWidth = width - cropX;
    }
    // A window is doubled unless its longer side would pass 4096: 1500 by 1000 becomes 3000 by
    // 2000, but 8192 by 4000 is reduced to 4096 by 2000. The other regions are doubled without
    // that limit.
    const double scale =
        region == "window" ? std::min(kRegionScale, kWindowDetailMaxSide / std::max(cropWidth, cropHeight)) : kRegionScale;
    // At least one pixel each way, since a very narrow window scaled down could otherwise round to
    // zero.
    const int outWidth = static_cast<int>(std::max(1.0, std::floor(cropWidth * scale)));
    const int outHeight = static_cast<int>(std::max(1.0, std::floor(cropHeight * scale)));

    Bitmap crop = image->cropped(static_cast<int>(cropX), 0, static_cast<int>(cropWidth), static_cast<int>(cropHeight));
    if (crop.empty()) return std::nullopt;
    Bitmap drawn = crop.scaled(outWidth, outHeight);
    if (drawn.empty()) return std::nullopt;
    if (drawn.hasAlpha()) {
        // Drawn into an opaque RGB context: premultiplied colours are the image over black.
        Bitmap opaque(outWidth, outHeight, false);
        for (int y = 0; y < outHeight; ++y) {
            const std::uint8_t* from = drawn.row(y);
            std::uint8_t* to = opaque.row(y);
            for (int x = 0; x < outWidth; ++x) std::copy_n(from + x * 4, 3, to + x * 4);
        }
        drawn = std::move(opaque);
    }
    std::optional<std::string> jpeg = encodeJpeg(drawn, kDetailQuality);
    if (!jpeg || jpeg->empty()) return std::nullopt;

    // Width and height are those of the enlarged picture, while the crop is in pixels of the
    // original screenshot. A reader needs both to map a point in the detail back to the window.
    return Json{{"screenshot", "data:image/jpeg;base64," + base64Encode(*jpeg)},
                {"width", outWidth},
                {"height", outHeight},
                {"crop", {{"x", cropX}, {"y", 0.0}, {"width", cropWidth}, {"height", cropHeight}}}};
}

Json ComputerAutomation::decorateObservation(Json reply, const std::optional<std::string>& detailRegion) const {
    if (!reply.is_object()) return reply;
    const std::optional<std::string> appIdField = json::readString(reply, "appId");
    // The reply itself has to name the application; without an id nothing is added.
    if (!appIdField || !desktopV2Enabled(*appIdField)) return reply;
    const std::string& appId = *appIdField;

    const bool enabled = desktopV2Enabled(appId);
    const std::optional<std::string> snapshotId = json::readString(reply, "snapshot");
    // True only if the reply carries the id of the snapshot held now and that snapshot is more
    // than a bare screenshot. An older reply, or one without an id, gets false.
    const bool visualInput = snapshot_ && snapshotId && *snapshotId == snapshot_->id &&
                             snapshot_->state != kScreenshotOnlyState;

    const std::filesystem::path home = services_.homeFolder.empty() ? paths::home() : services_.homeFolder;
    const std::string driver = driverVersion(home);

    // Left out when empty, so the presence of the key means there is evidence.
    if (!captureEvidence_.empty()) reply["capture"] = captureEvidence_;

    Json capabilities = Json::object();
    capabilities["visualInput"] = visualInput;
    capabilities["inputKeys"] = Json::array({"enter", "select_all"});
    capabilities["coordinateSpace"] = "window_pixels";
    // Needs the visual frame to carry the same id as well, beyond the snapshot match. The key is
    // absent rather than false otherwise.
    if (visualInput && enabled && appId == kWeChat && visualFrame_ && snapshotId && *snapshotId == visualFrame_->id)
        capabilities["wechatDraftHeaderGuard"] = true;

    const bool backgroundPixel = usesBackgroundPixel(appId);

    // The same order as for the defaults: the services' bundle first, then the platform's. With
    // neither, the build is reported as unknown.
    std::shared_ptr<Bundle> bundle = services_.bundle;
    if (!bundle && Platform::isInstalled()) bundle = Platform::current().bundle;
    std::optional<std::string> clientBuild = bundle ? bundle->infoString(kSourceCommitKey) : std::nullopt;

    Json desktop = Json::object();
    desktop["driverVersion"] = driver;
    desktop["enabled"] = enabled;
    desktop["refinement"] = enabled;
    desktop["backgroundPixel"] = backgroundPixel;
    desktop["foregroundFallback"] = true;
    desktop["revision"] = 3;
    desktop["preferVision"] = isVisualFirstApplication(appId) && desktopV2Enabled(appId);
    desktop["capabilities"] = std::move(capabilities);
    desktop["clientBuild"] = clientBuild.value_or(kUnknown);
    reply["desktop"] = std::move(desktop);

    std::optional<std::string> profile = services_.defaults ? driverProfile(appId, *services_.defaults)
                                                            : driverProfile(appId);
    // Added after the block has been moved into the reply, because the local object no longer
    // holds its contents by then.
    if (profile && reply["desktop"].is_object()) reply["desktop"]["compatibilityLayout"] = *profile;

    // A whole-window detail is open to every application that got this far; the two partial
    // regions also need a visual-first one, since their fractions assume a certain layout.
    if (enabled && detailRegion &&
        (*detailRegion == "window" ||
         ((*detailRegion == "search" || *detailRegion == "composer") && isVisualFirstApplication(appId) &&
          desktopV2Enabled(appId)))) {
        // The crop is made from the reply's own screenshot, so both show the same moment. If it is
        // missing or cannot be decoded, the reply goes out without a detail.
        auto screenshot = reply.find("screenshot");
        if (screenshot != reply.end() && screenshot->is_string())
            if (std::optional<Json> detail = detailImage(screenshot->get_ref<const std::string&>(), *detailRegion))
                reply["detail"] = std::move(*detail);
    }
    return reply;
}

}  // namespace quillstar
