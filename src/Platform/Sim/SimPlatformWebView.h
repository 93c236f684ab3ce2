#pragma once
// A web view that records what the application asks of it (loads, scripts, handler removals,
// the overlay button) and lets a test play the engine: deliver script messages from chosen
// frames, navigation actions and responses, load events, content-process terminations,
// authentication challenges, media-capture requests, file inputs and downloads.

#include <map>
#include <optional>
#include <vector>

#include "Platform/PlatformWebView.h"
#include "Platform/Sim/SimDropPasteboard.h"

namespace quillstar {

class SimPlatformWebView final : public PlatformWebView, public std::enable_shared_from_this<SimPlatformWebView> {
public:
    explicit SimPlatformWebView(WebViewConfiguration configuration);

    // ---- PlatformWebView ----
    void setDelegate(WebViewDelegate* delegate) override { delegate_ = delegate; }
    void load(const std::string& url, double timeoutSeconds) override;
    void reload() override { ++reloads_; }
    void stopLoading() override { ++stops_; }
    std::string url() const override { return url_; }
    std::vector<std::string> backList() const override { return backList_; }
    void goBack(std::size_t index) override;
    void evaluateJavaScript(const std::string& script) override { scripts_.push_back(script); }
    void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void useWindowBackgroundUnderPage() override { windowBackgroundUnderPage_ = true; }
    void installOverlayButton(const OverlayButtonSpec& spec, std::function<void()> action) override;
    void setOverlayButtonHidden(bool hidden) override { overlayHidden_ = hidden; }
    // The scripted flag, or an open panel of the installed SimPanels shown as this view's sheet.
    bool windowHasAttachedSheet() const override;
    void paste() override { ++pastes_; }
    void cancelDownload(DownloadId id) override;

    // ---- What the application did ----
    struct Load {
        std::string url;
        double timeoutSeconds;
    };
    const WebViewConfiguration& configuration() const { return configuration_; }
    WebViewDelegate* delegate() const { return delegate_; }
    const std::vector<Load>& loads() const { return loads_; }
    const std::vector<std::string>& scripts() const { return scripts_; }
    const std::vector<std::string>& removedHandlers() const { return removed_; }
    bool hasHandler(const std::string& name) const;
    int reloadCount() const { return reloads_; }
    int stopCount() const { return stops_; }
    int pasteCount() const { return pastes_; }
    const std::vector<DownloadId>& cancelledDownloads() const { return cancelledDownloads_; }
    const std::vector<std::size_t>& backNavigations() const { return backNavigations_; }
    bool windowBackgroundUnderPage() const { return windowBackgroundUnderPage_; }
    bool hasOverlayButton() const { return overlayAction_ != nullptr; }
    const OverlayButtonSpec& overlayButton() const { return overlaySpec_; }
    bool overlayButtonHidden() const { return overlayHidden_; }

    // ---- Playing the engine ----
    void setURL(std::string url) { url_ = std::move(url); }
    void setBackList(std::vector<std::string> newestFirst) { backList_ = std::move(newestFirst); }
    void setSheetAttached(bool attached) { sheetAttached_ = attached; }
    bool hasWindow() const override { return inWindow_; }
    void setDropDelegate(std::weak_ptr<WebViewDropDelegate> delegate) override { dropDelegate_ = std::move(delegate); }
    void setInWindow(bool inWindow) { inWindow_ = inWindow; }
    // Scripts evaluated with a completion answer with this (default: success, null), at once.
    void setEvaluationResult(ScriptResult result) { evaluationResult_ = std::move(result); }
    // Or with what `answer` gives for each script, so that one page value can change between
    // two reads; wins over the result above while set (null: the result again).
    void setEvaluationAnswer(std::function<ScriptResult(const std::string& script)> answer) {
        evaluationAnswer_ = std::move(answer);
    }
    // Held: scripts evaluated with a completion are recorded in `scripts()` and their completions
    // wait, oldest first, until the test answers them (turning holding off answers none of them).
    void holdEvaluations(bool hold) { holdEvaluations_ = hold; }
    std::size_t heldEvaluationCount() const { return held_.size(); }
    const std::string& heldEvaluationScript(std::size_t index) const { return held_.at(index).script; }
    // Runs that completion with `result` and removes it. False when there is no such evaluation.
    bool answerHeldEvaluation(std::size_t index, ScriptResult result);
    void pressOverlayButton();

    // A message to a registered handler from the frame `message` describes. Returns whether
    // the handler was called (false: no such handler, or its sender policy refused the sender).
    bool postMessage(const std::string& name, const ScriptMessage& message);
    // The same for a handler with reply; the reply, if it came synchronously, lands in `reply`.
    bool postMessageWithReply(const std::string& name, const ScriptMessage& message,
                              std::optional<ScriptResult>* reply = nullptr);

    void startProvisionalNavigation();
    void commitNavigation(std::string url);
    void finishNavigation();
    void failNavigation(NavigationError error, bool provisional);
    // What the view reports when the `load` time-out runs out.
    void timeOutLoad() { failNavigation({NavigationError::Kind::TimedOut, kLoadTimedOutDescription}, true); }
    void terminateContentProcess();

    NavigationPolicy navigate(const NavigationAction& action);
    // An action whose frame the engine does not name, as the GTK view plays it: the action
    // policy hears it with target Unknown; if it allowed it and the main frame loads it, the
    // policy is asked once more with target Main and the URL the main frame would show
    // (`mainFrameURL`, else the action's), whose answer then counts.
    NavigationPolicy navigateUnnamedFrame(NavigationAction action, bool mainFrame,
                                          std::optional<std::string> mainFrameURL = std::nullopt);
    NavigationPolicy respond(const NavigationResponse& response);
    // A new-window request: asks the action policy first, then the delegate if it allowed it.
    NavigationPolicy requestNewWindow(const NavigationAction& action);
    AuthenticationAnswer challenge(const AuthenticationChallenge& challenge);
    // The decision, once given, lands in the returned slot.
    std::shared_ptr<std::optional<bool>> requestMediaCapture(const MediaCaptureRequest& request);
    std::shared_ptr<std::optional<std::optional<std::vector<std::filesystem::path>>>> requestOpenPanel(
        const OpenPanelParameters& parameters);

    // ---- Drags over the view ----
    // A drag is played as the GTK view plays the platform's: every entering drag goes to the
    // drop delegate's dragEntered (for its log line), then the delegate's supportsDrag decides
    // who handles the drag until it leaves or drops. A drag it does not support, or any drag
    // while there is no delegate, goes to the view's own handling (counted once a drag; the
    // delegate's answer is ignored and the calls below answer none/false). A supported drag:
    // dragEnter answers with dragEntered, dragMove with dragUpdated; dragLeave calls dragExited
    // then dragEnded; drop calls prepareForDrop, performDrop(pasteboard) if that said yes, then
    // dragEnded, and answers what performDrop answered (false when prepare refused).
    //
    //   auto drag = SimDrag::of(SimDropPasteboardBuilder().file(path).build());
    //   EXPECT_EQ(view->dragEnter(drag), DragOperation::copy);
    //   view->dragMove(drag);
    //   EXPECT_TRUE(view->drop(drag));
    //
    // A move or drop without an entry first is taken as entering there (entry, then the call).
    DragOperation dragEnter(const SimDrag& drag);
    DragOperation dragMove(const SimDrag& drag);
    void dragLeave(const SimDrag& drag);
    bool drop(const SimDrag& drag);

    enum class DragStep { enter, move, leave, prepare, perform };
    struct DragEvent {
        DragStep step;
        bool ownHandling;                      // the view's own handling had the drag
        std::optional<DragOperation> operation;  // enter and move
        std::optional<bool> accepted;          // prepare and perform
    };
    // Every call above, with the answer it gave.
    const std::vector<DragEvent>& dragEvents() const { return dragEvents_; }
    // Drags that went to the view's own handling (one for each entry).
    int ownDragHandlingCount() const { return ownDragHandling_; }
    bool dragInProgress() const { return dragTaken_.has_value(); }

    // Starts a download and asks for its destination; `destination(id)` holds the answer once given.
    DownloadId startDownload(const std::string& suggestedFilename);
    bool destinationDecided(DownloadId id) const;
    std::optional<std::filesystem::path> destination(DownloadId id) const;
    // Ends a download the way the engine does. A download whose destination was refused fails
    // by itself (as the engine's cancellation) when its decision comes in.
    void finishDownload(DownloadId id);
    void failDownload(DownloadId id, const std::string& description);

private:
    WebViewConfiguration configuration_;
    WebViewDelegate* delegate_ = nullptr;
    std::string url_;
    std::vector<Load> loads_;
    std::vector<std::string> scripts_;
    std::vector<std::string> removed_;
    std::vector<std::string> backList_;
    std::vector<std::size_t> backNavigations_;
    int reloads_ = 0;
    int stops_ = 0;
    int pastes_ = 0;
    std::vector<DownloadId> cancelledDownloads_;
    bool windowBackgroundUnderPage_ = false;
    OverlayButtonSpec overlaySpec_;
    std::function<void()> overlayAction_;
    bool overlayHidden_ = true;
    bool sheetAttached_ = false;
    bool inWindow_ = true;
    std::weak_ptr<WebViewDropDelegate> dropDelegate_;
    ScriptResult evaluationResult_;
    std::function<ScriptResult(const std::string&)> evaluationAnswer_;
    struct HeldEvaluation {
        std::string script;
        std::function<void(ScriptResult)> completion;
    };
    bool holdEvaluations_ = false;
    std::vector<HeldEvaluation> held_;
    // Whether the drag over the view is the delegate's; none between drags.
    std::optional<bool> dragTaken_;
    int ownDragHandling_ = 0;
    std::vector<DragEvent> dragEvents_;
    // Enters `drag` unless a drag is already over the view; whether it is the delegate's.
    bool ensureEntered(const SimDrag& drag);
    struct DownloadState {
        bool decided = false;
        std::optional<std::filesystem::path> destination;
    };
    std::map<DownloadId, DownloadState> downloads_;
};

class SimPlatformWebViewFactory final : public PlatformWebViewFactory {
public:
    std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) override {
        auto w = std::make_shared<SimPlatformWebView>(configuration);
        created_.push_back(w);
        return w;
    }
    const std::vector<std::shared_ptr<SimPlatformWebView>>& created() const { return created_; }

private:
    std::vector<std::shared_ptr<SimPlatformWebView>> created_;
};

}  // namespace quillstar
