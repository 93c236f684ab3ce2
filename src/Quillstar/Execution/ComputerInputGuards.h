#pragma once
// Two guards around typing into the WeChat chat window.
//
// The draft-header guard keeps the pixels of the conversation's header as the observation saw
// them, and before every typing step captures the window again and requires that header to look
// the same, so text never lands in a conversation the user did not approve:
//
//   auto made = chatDraftHeaderReference(header, snapshot, "type", visualFrame, desktopV2);
//   if (!made) throw made.error();
//   co_await verifyChatDraftHeader(engine, *made, snapshot, isBound, deadline);
//
// The approved-input guard requires, before every typed chunk, that keyboard focus is still on
// the approved input or inside it. Main thread only; failures are `ComputerControlError`s,
// thrown by the asynchronous verification and returned by the synchronous checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/DesktopAccessibility.h"
#include "Platform/DesktopWindows.h"
#include "Quillstar/Computer/ComputerControlError.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/Error.h"
#include "Support/Image/Bitmap.h"
#include "Support/Json.h"
#include "Support/Task.h"

namespace quillstar {

namespace WechatDraftHeaderGuard {

inline constexpr std::string_view kAppId = "com.tencent.xinWeChat";
inline constexpr double kMinSide = 6;                  // pixels, both sides of the given bounds
inline constexpr std::int64_t kMaxArea = 262144;       // pixels of the integral region
inline constexpr int kEdgeContrast = 32;               // R, G or B step between neighbours
inline constexpr int kMinEdges = 6;                    // in each direction
inline constexpr int kByteTolerance = 8;               // per byte, alpha included

// The header as the observation saw it.
struct Reference {
    DesktopRect region;  // whole-pixel edges, image pixels
    std::int64_t width = 0;   // of the whole image
    std::int64_t height = 0;
    std::vector<std::uint8_t> rgba;  // the region's R, G, B, A bytes (premultiplied), rows from the top
    bool operator==(const Reference&) const = default;
};

// A number of `dictionary` under `key` that is finite and no Boolean.
std::optional<double> boundsNumber(std::string_view key, const Json& dictionary);
// The region's bytes, or nothing when it is not integral, not finite or not wholly inside the
// image.
std::optional<std::vector<std::uint8_t>> rgbaPixels(const Bitmap& image, const DesktopRect& region);
// A reference only for a "type" action on WeChat whose header names this snapshot and a region
// inside the image that is large enough, small enough and shows enough colour edges.
std::optional<Reference> reference(std::string_view appId, std::string_view kind, const Json& target,
                                   std::string_view snapshotId, const Bitmap& image);
// Same image size, and every byte of the header within 8 of the reference.
bool matches(const Reference& reference, const Bitmap& image);

}  // namespace WechatDraftHeaderGuard

// The action's header reference at its entry: nothing when the request carried no header
// (`header` null); refused with "TARGET_IDENTITY_UNRESOLVED" when it carried one and no
// reference comes of it with this snapshot's frame.
Expected<std::optional<WechatDraftHeaderGuard::Reference>, ComputerControlError> chatDraftHeaderReference(
    const Json* header, const ComputerAutomation::Snapshot& snapshot, std::string_view kind,
    const std::optional<ComputerAutomation::VisualFrame>& visualFrame, bool desktopV2Enabled);

// Without a reference nothing happens. Otherwise captures the snapshot's window afresh, runs the
// step check and throws "TARGET_STATE_CHANGED" unless the same window shows the same header.
// Capture and step-check errors pass unchanged.
Task<void> verifyChatDraftHeader(ComputerAutomation& engine, std::optional<WechatDraftHeaderGuard::Reference> reference,
                                 ComputerAutomation::Snapshot snapshot, std::function<bool()> isBound,
                                 double deadline);

// Whether the focused element of `application`, or one of its first 7 ancestors, is `approved`,
// all within process `pid`; an unreadable element or another process ends the walk with false.
// A step check before each element; its errors are returned.
Expected<bool, ComputerControlError> focusIsWithinApprovedElement(const ComputerAutomation& engine, std::int32_t pid,
                                                                  const AXElement& application,
                                                                  const AXElement& approved,
                                                                  const ComputerAutomation::Binding& binding,
                                                                  double deadline);

// For WeChat with an approved input (an empty handle: none): the focused element of
// `application`, or one of its first 7 ancestors, must be the approved input, within the
// snapshot's process; else "FOCUS_UNAVAILABLE". Step-check errors pass unchanged. Reads
// through the engine's accessibility service.
Expected<void, ComputerControlError> approvedChatInputIsFocused(const ComputerAutomation& engine,
                                                                const ComputerAutomation::Snapshot& snapshot,
                                                                const AXElement& approved,
                                                                const AXElement& application,
                                                                const ComputerAutomation::Binding& binding,
                                                                double deadline);

}  // namespace quillstar
