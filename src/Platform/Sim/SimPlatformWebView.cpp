/*
 * Stands in for a web view without an engine. Calls from the application are mostly just recorded,
 * while calls from a test are passed on to the navigation delegate, the script message handlers or
 * the drop delegate, and their answers are handed back. The engine steps are not chained: load()
 * reports no event, and an allowed navigation does not commit by itself, so the test calls each
 * step in the order it wants. Answers that may come late land in shared slots, in held_ or in
 * downloads_. The drag calls share dragTaken_, which an entry sets and a leave or drop clears.
 */
#include "Platform/Sim/SimPlatformWebView.h"

#include <algorithm>
#include <utility>

#include "Platform/Platform.h"
#include "Platform/Sim/SimPanels.h"

namespace quillstar {

namespace {
// The counter is shared by all views in the process, so ids from two views do not collide; the
// first id is 1.
DownloadId nextDownloadId() {
    static DownloadId next = 0;
    return ++next;
}
}  // namespace

// The result starts as a null success, so an evaluation with a completion has an answer even if
// the test set none.
SimPlatformWebView::SimPlatformWebView(WebViewConfiguration configuration)
    : configuration_(std::move(configuration)), evaluationResult_(ScriptResult::success(nullptr)) {}

// The scripted flag is looked at first, so it works with no Platform installed. If the installed
// panels are of another class, the cast gives null and the answer is false.
bool SimPlatformWebView::windowHasAttachedSheet() const {
    if (sheetAttached_) return true;
    if (!Platform::isInstalled()) return false;
    auto* panels = dynamic_cast<const SimPanels*>(Platform::current().panels.get());
    return panels && panels->hasSheetFor(this);
}

void SimPlatformWebView::load(const std::string& url, double timeoutSeconds) {
    loads_.push_back({url, timeoutSeconds});
    url_ = url;
}

// Index 0 is the newest entry. With the list [c, b, a], goBack(1) makes b the URL and leaves [a],
// because the chosen entry and the newer ones go. An index past the end is ignored and not
// recorded.
void SimPlatformWebView::goBack(std::size_t index) {
    if (index >= backList_.size()) return;
    backNavigations_.push_back(index);
    // Copied before the erase below, which removes this entry.
    url_ = backList_[index];
    backList_.erase(backList_.begin(), backList_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

// The script is recorded in every case. After that holding comes first, then the answer function,
// then the fixed result.
void SimPlatformWebView::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
    scripts_.push_back(script);
    if (holdEvaluations_) {
        // A null completion is held too, so heldEvaluationCount() includes it.
        held_.push_back({script, std::move(completion)});
        return;
    }
    if (!completion) return;
    if (evaluationAnswer_) {
        // A copy: the answer may replace itself while it runs.
        auto answer = evaluationAnswer_;
        completion(answer(script));
        return;
    }
    completion(evaluationResult_);
}

// Later entries move down by one: once index 0 is answered, the former index 1 is the new 0. True
// means the evaluation existed, even if it had no completion to run.
bool SimPlatformWebView::answerHeldEvaluation(std::size_t index, ScriptResult result) {
    if (index >= held_.size()) return false;
    // Out of the list before it runs: the completion may evaluate again or answer others.
    auto completion = std::move(held_[index].completion);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    if (completion) completion(std::move(result));
    return true;
}

// dragTaken_ has three states: empty when no drag is over the view, true when the delegate has it,
// false when the view's own handling has it. It is set before dragEntered runs, so a delegate that
// looks at the view from there finds the drag in progress. Entering again without a leave counts
// as a new entry.
DragOperation SimPlatformWebView::dragEnter(const SimDrag& drag) {
    auto delegate = dropDelegate_.lock();
    bool supported = delegate && delegate->supportsDrag(drag.info.types);
    dragTaken_ = supported;
    DragOperation answer = DragOperation::none;
    // Every entry is the delegate's to hear; only a supported one's answer counts.
    if (delegate) answer = delegate->dragEntered(drag.info);
    if (!supported) {
        ++ownDragHandling_;
        answer = DragOperation::none;
    }
    dragEvents_.push_back({DragStep::enter, !supported, answer, std::nullopt});
    return answer;
}

bool SimPlatformWebView::ensureEntered(const SimDrag& drag) {
    // Tests whether a value is present, not what it is: a drag in the view's own handling holds
    // false and must not be entered a second time.
    if (!dragTaken_) dragEnter(drag);
    // The fallback covers a delegate that ended the drag from within dragEntered.
    return dragTaken_.value_or(false);
}

// If the delegate has gone since the entry, the answer is none, but the event still counts as the
// delegate's.
DragOperation SimPlatformWebView::dragMove(const SimDrag& drag) {
    bool taken = ensureEntered(drag);
    DragOperation answer = DragOperation::none;
    if (taken)
        if (auto delegate = dropDelegate_.lock()) answer = delegate->dragUpdated(drag.info);
    dragEvents_.push_back({DragStep::move, !taken, answer, std::nullopt});
    return answer;
}

void SimPlatformWebView::dragLeave(const SimDrag& drag) {
    // A leave with no drag over the view calls nobody and records no event.
    if (!dragTaken_) return;
    // Cleared before the delegate is called, so dragInProgress() is already false during
    // dragExited and dragEnded.
    bool taken = *std::exchange(dragTaken_, std::nullopt);
    if (taken) {
        if (auto delegate = dropDelegate_.lock()) delegate->dragExited(drag.info);
        // Locked anew, since dragExited may have released or replaced the delegate.
        if (auto delegate = dropDelegate_.lock()) delegate->dragEnded(drag.info);
    }
    dragEvents_.push_back({DragStep::leave, !taken, std::nullopt, std::nullopt});
}

// The recorded events tell the outcomes apart: own handling gives one perform event without an
// accepted value, a refused prepare gives one prepare event with false, and an accepted one gives
// prepare and then perform.
bool SimPlatformWebView::drop(const SimDrag& drag) {
    bool taken = ensureEntered(drag);
    dragTaken_.reset();
    if (!taken) {
        dragEvents_.push_back({DragStep::perform, true, std::nullopt, std::nullopt});
        return false;
    }
    bool prepared = false;
    if (auto delegate = dropDelegate_.lock()) prepared = delegate->prepareForDrop(drag.info);
    dragEvents_.push_back({DragStep::prepare, false, std::nullopt, prepared});
    bool performed = false;
    if (prepared) {
        // A drag without a pasteboard gets a default one, so performDrop does not receive a null
        // pointer.
        auto pasteboard = drag.pasteboard ? drag.pasteboard : std::make_shared<const DropPasteboard>();
        if (auto delegate = dropDelegate_.lock()) performed = delegate->performDrop(drag.info, std::move(pasteboard));
        dragEvents_.push_back({DragStep::perform, false, std::nullopt, performed});
    }
    // Runs after a refused prepare as well, so the delegate can end what it began on entry.
    if (auto delegate = dropDelegate_.lock()) delegate->dragEnded(drag.info);
    return performed;
}

// The handler stays in configuration_; hasHandler() checks this list first, so a removed name
// stays removed for the life of the view.
void SimPlatformWebView::removeScriptMessageHandler(const std::string& name) { removed_.push_back(name); }

bool SimPlatformWebView::hasHandler(const std::string& name) const {
    if (std::find(removed_.begin(), removed_.end(), name) != removed_.end()) return false;
    return std::any_of(configuration_.handlers.begin(), configuration_.handlers.end(),
                       [&](const auto& r) { return r.name == name; });
}

void SimPlatformWebView::installOverlayButton(const OverlayButtonSpec& spec, std::function<void()> action) {
    overlaySpec_ = spec;
    overlayAction_ = std::move(action);
    // A new button starts hidden even if the one before was shown; pressing it does nothing until
    // setOverlayButtonHidden(false).
    overlayHidden_ = true;
}

void SimPlatformWebView::pressOverlayButton() {
    if (overlayAction_ && !overlayHidden_) overlayAction_();
}

bool SimPlatformWebView::postMessage(const std::string& name, const ScriptMessage& message) {
    if (!hasHandler(name)) return false;
    for (const auto& r : configuration_.handlers) {
        // Passes over a registration of the same name that has only a reply handler. The first one
        // with a plain handler decides, and its refusal ends the search.
        if (r.name != name || !r.handler) continue;
        if (!r.senders.accepts(message)) return false;
        r.handler->didReceiveScriptMessage(message);
        return true;
    }
    return false;
}

// True means the handler was called, not that it has replied. The raw `reply` pointer is kept in
// the closure given to the handler, so it must stay valid until the handler replies. An unknown
// name leaves `reply` untouched, while a refused sender writes a failure there.
bool SimPlatformWebView::postMessageWithReply(const std::string& name, const ScriptMessage& message,
                                              std::optional<ScriptResult>* reply) {
    if (!hasHandler(name)) return false;
    for (const auto& r : configuration_.handlers) {
        if (r.name != name || !r.replyHandler) continue;
        if (!r.senders.accepts(message)) {
            if (reply) *reply = ScriptResult::failure(r.senders.refusalText.value_or("sender refused"));
            return false;
        }
        r.replyHandler->didReceiveScriptMessage(message, [reply](ScriptResult result) {
            if (reply) *reply = std::move(result);
        });
        return true;
    }
    return false;
}

void SimPlatformWebView::startProvisionalNavigation() {
    if (delegate_) delegate_->didStartProvisionalNavigation();
}

void SimPlatformWebView::commitNavigation(std::string url) {
    // Set before the delegate hears of the commit, so url() gives the new address inside
    // didCommitNavigation.
    url_ = std::move(url);
    if (delegate_) delegate_->didCommitNavigation();
}

void SimPlatformWebView::finishNavigation() {
    if (delegate_) delegate_->didFinishNavigation();
}

void SimPlatformWebView::failNavigation(NavigationError error, bool provisional) {
    if (delegate_) delegate_->didFailNavigation(error, provisional);
}

void SimPlatformWebView::terminateContentProcess() {
    if (delegate_) delegate_->webContentProcessDidTerminate();
}

NavigationPolicy SimPlatformWebView::navigate(const NavigationAction& action) {
    if (!delegate_) return NavigationPolicy::Allow;
    return delegate_->decidePolicyForNavigationAction(action);
}

// Without `mainFrameURL`, an allowed action for U in the main frame is asked as (U, Unknown) and
// then as (U, Main, Other). The second question does not carry the original navigation type.
NavigationPolicy SimPlatformWebView::navigateUnnamedFrame(NavigationAction action, bool mainFrame,
                                                          std::optional<std::string> mainFrameURL) {
    action.target = TargetFrame::Unknown;
    NavigationPolicy policy = navigate(action);
    if (policy != NavigationPolicy::Allow || !mainFrame) return policy;
    return navigate({mainFrameURL.value_or(action.url), TargetFrame::Main, NavigationType::Other});
}

NavigationPolicy SimPlatformWebView::respond(const NavigationResponse& response) {
    // With no delegate, the response is allowed only if its MIME type can be shown.
    if (!delegate_) return response.canShowMIMEType ? NavigationPolicy::Allow : NavigationPolicy::Cancel;
    return delegate_->decidePolicyForNavigationResponse(response);
}

NavigationPolicy SimPlatformWebView::requestNewWindow(const NavigationAction& action) {
    NavigationPolicy policy = navigate(action);
    // navigate() also answers Allow when there is no delegate, hence the second check.
    if (policy == NavigationPolicy::Allow && delegate_) delegate_->didRequestNewWindow(action);
    return policy;
}

AuthenticationAnswer SimPlatformWebView::challenge(const AuthenticationChallenge& c) {
    if (!delegate_) return AuthenticationAnswer::performDefault();
    return delegate_->didReceiveAuthenticationChallenge(c);
}

// The slot is empty while the decision is pending, then true or false. The closure shares
// ownership, so a decision that comes after the caller let go of the slot still has a place to
// land.
std::shared_ptr<std::optional<bool>> SimPlatformWebView::requestMediaCapture(const MediaCaptureRequest& request) {
    auto slot = std::make_shared<std::optional<bool>>();
    if (!delegate_) {
        *slot = false;
        return slot;
    }
    delegate_->decideMediaCapturePermission(request, [slot](bool grant) { *slot = grant; });
    return slot;
}

// The outer optional says whether an answer came, the inner one whether it carries paths. With no
// delegate the slot gets an empty inner value at once; a plain std::nullopt would empty the outer
// one and look like a pending answer.
std::shared_ptr<std::optional<std::optional<std::vector<std::filesystem::path>>>> SimPlatformWebView::requestOpenPanel(
    const OpenPanelParameters& parameters) {
    auto slot = std::make_shared<std::optional<std::optional<std::vector<std::filesystem::path>>>>();
    if (!delegate_) {
        *slot = std::optional<std::vector<std::filesystem::path>>();
        return slot;
    }
    delegate_->runOpenPanel(parameters, [slot](std::optional<std::vector<std::filesystem::path>> paths) {
        *slot = std::move(paths);
    });
    return slot;
}

DownloadId SimPlatformWebView::startDownload(const std::string& suggestedFilename) {
    DownloadId id = nextDownloadId();
    // Creates the undecided entry before the delegate is asked, as it may decide during the call.
    downloads_[id];
    if (!delegate_) {
        downloads_[id].decided = true;
        return id;
    }
    // The weak pointer keeps a pending decision from prolonging the view's life, and a decision
    // after its end is dropped. This needs a view owned by a shared_ptr, as the factory makes it.
    // A refusal given at once reports the failure before startDownload() has returned the id.
    delegate_->decideDownloadDestination(id, suggestedFilename, [weak = weak_from_this(), id](std::optional<std::filesystem::path> path) {
        auto self = weak.lock();
        if (!self) return;
        auto& state = self->downloads_[id];
        state.decided = true;
        state.destination = path;
        // The engine cancels a download without a destination, which ends it as a failure.
        if (!path && self->delegate_) self->delegate_->downloadDidFail(id, "已取消");
    });
    return id;
}

bool SimPlatformWebView::destinationDecided(DownloadId id) const {
    auto it = downloads_.find(id);
    return it != downloads_.end() && it->second.decided;
}

// Unknown, undecided and refused downloads all give nullopt; destinationDecided() separates a
// refusal from the other two.
std::optional<std::filesystem::path> SimPlatformWebView::destination(DownloadId id) const {
    auto it = downloads_.find(id);
    return it == downloads_.end() ? std::nullopt : it->second.destination;
}

// The entry in downloads_ stays, so the destination can still be read after the end.
void SimPlatformWebView::finishDownload(DownloadId id) {
    if (delegate_) delegate_->downloadDidFinish(id);
}

void SimPlatformWebView::cancelDownload(DownloadId id) {
    cancelledDownloads_.push_back(id);
    // The engine reports a cancelled download as failed.
    if (delegate_) delegate_->downloadDidFail(id, "已取消");
}

void SimPlatformWebView::failDownload(DownloadId id, const std::string& description) {
    if (delegate_) delegate_->downloadDidFail(id, description);
}

}  // namespace quillstar
