/*
 * Carries dropped files from the native view to a page's script and keeps track of who still holds
 * them. The page first opens the gate with a setEnabled message; performDrop then creates a batch,
 * starts staging and sends a handshake. The handshake's answer and the staging outcomes may come
 * in either order, and dispatchIfReady sends the drop event once both are complete. A batch sits
 * in batches_ until that event, while its id stays in ownedBatchIDs_ until cancelBatch ends it
 * along with its staged copies. Late callbacks are filtered by isCurrent, which compares the batch
 * with the present page and recipient.
 */
#include "Quillstar/Transfer/NativeFileDropBridge.h"

#include <algorithm>
#include <utility>

#include "Platform/AppLogger.h"
#include "Quillstar/Staging/NativeFileStage.h"
#include "Quillstar/Transfer/FileDropWebView.h"
#include "Support/Crypto.h"
#include "Support/WebURL.h"

namespace quillstar {

namespace {

constexpr const char* kLocalHost = "127.0.0.1";
constexpr const char* kDefaultEntryScheme = "http";
constexpr std::int64_t kMaxDiagnosticCount = 5;

constexpr std::string_view kDiagnosticEvents[] = {"init",     "receiver",     "begin",      "read",    "deliver",
                                                  "dom_drop", "upload_start", "upload_end", "rejected"};
constexpr std::string_view kDiagnosticReasons[] = {"none",          "no_destination", "starting", "preview",
                                                   "not_signed_in", "no_device",      "offline"};

const char* text(bool value) { return value ? "true" : "false"; }

template <std::size_t N>
bool isOneOf(std::string_view value, const std::string_view (&options)[N]) {
    return std::find(std::begin(options), std::end(options), value) != std::end(options);
}

// The port a security origin stands for: 0 is its scheme's default.
int effectivePort(const SecurityOrigin& origin) {
    if (origin.port != 0) return origin.port;
    if (origin.scheme == "http") return 80;
    if (origin.scheme == "https") return 443;
    return 0;
}

// A log domain is a plain identifier; anything else would make the line ambiguous.
bool isLoggableDomain(std::string_view domain) {
    // The length limit and the character set keep spaces and line breaks out, so the domain stays
    // one field of the log line.
    if (domain.empty() || domain.size() > 80) return false;
    return std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// NSPOSIXErrorDomain with code 2 gives "domain=NSPOSIXErrorDomain code=2"; a domain containing a
// space is logged as "other" with its code kept.
std::string errorSummary(std::string_view domain, long long code) {
    std::string out = "domain=";
    out += isLoggableDomain(domain) ? domain : std::string_view("other");
    out += " code=" + std::to_string(code);
    return out;
}

std::string_view domainName(const NativeFileError& error) {
    return error.domain() == NativeFileError::Domain::posix ? "NSPOSIXErrorDomain" : "NSCocoaErrorDomain";
}

}  // namespace

NativeFileDropBridge::NativeFileDropBridge(std::string entryURL, NativePasteFileStore& store)
    : entryURL_(std::move(entryURL)), store_(store), logger_(makeAppLogger(kLogCategory)) {}

NativeFileDropBridge::~NativeFileDropBridge() {
    // The sheet's completion holds the bridge weakly, so it finds the bridge gone and records nothing.
    if (permissionSheet_) {
        // The panel is moved out and the sheet cleared before cancel(), so the member is already
        // empty if closing the panel runs further code.
        auto panel = std::move(permissionSheet_->panel);
        permissionSheet_.reset();
        if (panel) panel->cancel();
    }
    for (auto& [id, batch] : batches_) batch->timeout.cancel();
    // This walks the owned ids, not batches_, because a batch already delivered to the page has
    // left batches_ but still has staged copies in the store.
    for (const auto& id : ownedBatchIDs_) store_.endDropBatch(id);
    queue_.cancelQueued();
}

void NativeFileDropBridge::install(const std::shared_ptr<FileDropWebView>& view) {
    webView_ = view;
    if (view) {
        view->nativeFileDrop = weak_from_this();
        if (auto platform = view->platformView()) platform->setDropDelegate(view);
    }
    logger_.info("installed native-drop=true");
}

std::shared_ptr<PlatformWebView> NativeFileDropBridge::platformView() const {
    auto view = webView_.lock();
    return view ? view->platformView() : nullptr;
}

// Reads the view's URL afresh on each call, so a page that has moved elsewhere is noticed even
// before pageDidChange arrives.
bool NativeFileDropBridge::viewShowsPage() const {
    auto view = platformView();
    return view && isSameOrigin(view->url(), entryURL_);
}

// ---- origin and messages ----

bool NativeFileDropBridge::isSameOrigin(const std::optional<std::string>& url, const std::string& entryURL) {
    if (!url || url->empty()) return false;
    auto entry = WebURL::parse(entryURL);
    // An entry URL with another scheme or host matches no page at all, which leaves the bridge
    // refusing both messages and drops.
    if (!entry || entry->scheme != kDefaultEntryScheme || entry->host != kLocalHost) return false;
    auto parts = WebURL::parse(*url);
    if (!parts || !parts->sameOrigin(*entry)) return false;
    return parts->path == entry->path || parts->path == "/";
}

// A message must pass four checks before its body is read: main frame, matching security origin,
// matching frame URL, and a view that shows the page at this moment. Failing one drops the message
// without a reply.
void NativeFileDropBridge::didReceiveScriptMessage(const ScriptMessage& message) {
    if (!message.isMainFrame) return;
    auto entry = WebURL::parse(entryURL_);
    if (!entry || !entry->scheme || !entry->host) return;
    // Both sides fall back to the scheme's default port, so an origin reporting port 0 for http
    // equals an entry URL that names no port: 80 on each side.
    if (message.origin.scheme != *entry->scheme || message.origin.host != *entry->host ||
        effectivePort(message.origin) != entry->port.value_or(80))
        return;
    if (!isSameOrigin(message.frameURL, entryURL_) || !viewShowsPage()) return;
    const Json& body = message.body;
    auto action = json::readString(body, "action");
    if (!action) return;

    if (*action == "diagnostic") {
        if (auto line = diagnosticLine(body)) logger_.info("%{public}s", {*line});
    } else if (*action == "setEnabled") {
        auto generation = json::readInt(body, "generation");
        if (!generation || *generation < 0) return;
        // A missing "enabled" counts as false, so a malformed message closes the receiver instead
        // of opening it.
        const bool enabled = json::readBool(body, "enabled").value_or(false);
        // A new number means another recipient on the same page. Going from 3 to 4 cancels the
        // batches made for 3, which isCurrent would refuse from then on anyway; repeating 3 leaves
        // them alone.
        if (recipientGeneration_ != generation) cancelAllOwned(true);
        recipientGeneration_ = generation;
        enabled_ = enabled;
        logger_.info("receiver enabled=%{bool}d recipient=true", {text(enabled)});
        if (!enabled_) {
            setDragOver(false);
            // Disabling also ends batches the page has already received but not released, so their
            // staged copies go too.
            cancelAllOwned(true);
        }
    } else if (*action == "cancel") {
        auto id = json::readString(body, "batchId");
        if (!id) return;
        // The page asked for this itself, so no cancel event is sent back.
        cancelBatch(*id, false, std::nullopt);
    } else if (*action == "release") {
        handleRelease(body);
    }
}

// Releases a batch as a whole or not at all. Every URL is checked before anything ends, so one
// that lacks the prefix or belongs to another batch leaves the batch as it was. The list need not
// be complete: a single valid URL, or an empty array, ends the whole batch.
void NativeFileDropBridge::handleRelease(const Json& body) {
    auto id = json::readString(body, "batchId");
    const Json* urls = json::readArray(body, "urls");
    if (!id || !urls || !ownedBatchIDs_.contains(*id)) return;
    if (!std::all_of(urls->begin(), urls->end(), [](const Json& url) { return url.is_string(); })) return;
    if (urls->size() > kMaxFiles) return;
    for (const auto& url : *urls) {
        const auto& path = url.get_ref<const std::string&>();
        if (!std::string_view(path).starts_with(NativePasteFileStore::kPastePrefix)) return;
        if (!store_.dropBatchHoldsURL(*id, path)) return;
    }
    cancelBatch(*id, false, std::nullopt);
}

// Event and reason must come from the fixed lists, so free text sent by the page never reaches the
// log. An unlisted event drops the line, whereas an unlisted or missing reason becomes "unknown".
std::optional<std::string> NativeFileDropBridge::diagnosticLine(const Json& body) {
    auto event = json::readString(body, "event");
    if (!event || !isOneOf(*event, kDiagnosticEvents)) return std::nullopt;
    auto reason = json::readString(body, "reason");
    if (!reason || !isOneOf(*reason, kDiagnosticReasons)) reason = "unknown";
    // A count of 12 is logged as 5, and a negative or missing one as 0.
    const std::int64_t count = std::clamp<std::int64_t>(json::readInt(body, "count").value_or(0), 0, kMaxDiagnosticCount);
    // A missing flag reads as false.
    auto flag = [&](std::string_view key) { return text(json::readBool(body, key) == true); };
    return "h5 event=" + *event + " enabled=" + flag("enabled") + " mac=" + flag("mac") + " native=" + flag("native") +
           " reason=" + *reason + " count=" + std::to_string(count) + " success=" + flag("success");
}

// ---- acceptance and drag reports ----

bool NativeFileDropBridge::canAccept() const {
    // The limit applies to batches still waiting for their drop event; those already delivered do
    // not take up a slot.
    return enabled_ && batches_.size() < kMaxWaitingBatches && viewShowsPage();
}

// Meaningful only right after canAccept returned false. It rules out the causes in turn: once the
// receiver is enabled and a slot is free, the page is the one condition left.
std::string NativeFileDropBridge::refusalReason() const {
    if (!enabled_) return "receiver_disabled";
    if (batches_.size() < kMaxWaitingBatches) return "page_changed";
    return "busy";
}

void NativeFileDropBridge::reportRejection(const std::string& reason) {
    // One report per drag: repeated refusals stay silent until resetDragReports clears the flag.
    if (rejectionReported_) return;
    rejectionReported_ = true;
    logger_.info("rejected reason=%{public}s", {reason});
    dispatchPageEvent(kRejectedEvent, {{"reason", reason}});
}

void NativeFileDropBridge::setDragOver(bool over) {
    // Only a change is sent, so calling this repeatedly while the pointer moves does not flood the
    // page with events.
    if (over == over_) return;
    over_ = over;
    dispatchPageEvent(kDragEvent, {{"over", over}});
}

void NativeFileDropBridge::resetDragReports() {
    rejectionReported_ = false;
    operationReported_ = false;
}

// Builds the script by quoting the name and embedding the detail as JSON, for example
// window.dispatchEvent(new CustomEvent("fernhill-native-file-drag",{detail:{"over":true}})); with
// the line separators escaped because older JavaScript engines reject them raw inside string
// literals.
std::string NativeFileDropBridge::pageEventScript(const std::string& name, const Json& detail) {
    return "window.dispatchEvent(new CustomEvent(" + json::stringLiteral(name) +
           ",{detail:" + json::escapeLineSeparators(json::compact(detail)) + "}));";
}

std::string NativeFileDropBridge::handshakeScript(const std::string& batchId, std::int64_t recipientGeneration) {
    // The guard makes a page that has not set up its object yield false instead of a script error,
    // and the double negation turns the result into a Boolean, which handshakeFinished requires.
    return "!!(window.__fernhillFileDrop && window.__fernhillFileDrop.begin(" + json::stringLiteral(batchId) + "," +
           std::to_string(recipientGeneration) + "))";
}

void NativeFileDropBridge::dispatchPageEvent(const std::string& name, const Json& detail,
                                             std::function<void(std::optional<std::string> error)> completion) {
    auto view = platformView();
    // When the page is no longer shown the event is dropped and the completion is not called, so
    // callers must not depend on it for cleanup.
    if (!view || !isSameOrigin(view->url(), entryURL_)) return;
    auto script = pageEventScript(name, detail);
    if (!completion) {
        view->evaluateJavaScript(script);
        return;
    }
    view->evaluateJavaScript(script, [completion = std::move(completion)](ScriptResult result) {
        completion(std::move(result.errorText));
    });
}

// ---- batches ----

bool NativeFileDropBridge::performDrop(const std::shared_ptr<const DropPasteboard>& pasteboard) {
    setDragOver(false);
    if (!canAccept()) {
        reportRejection(refusalReason());
        return false;
    }
    auto inputs = NativeFileDropRules::inputs(pasteboard);
    // This is a weight, not the item count: recordOutcome adds up its own counts until they reach
    // this number.
    const std::int64_t expected = inputs.weight;
    logger_.info("inputs count=%ld expected=%ld overflow=%{bool}d",
                 {std::to_string(inputs.items.size()), std::to_string(expected), text(inputs.overflow)});
    if (inputs.items.empty()) {
        reportRejection("empty");
        return false;
    }

    auto batch = std::make_shared<Batch>();
    batch->id = makeUuid();
    batch->generation = generation_;
    // The fallback is not reached here: canAccept requires enabled_, and enabled_ is only set
    // together with a recipient generation and cleared with it in pageDidChange.
    batch->recipientGeneration = recipientGeneration_.value_or(0);
    batch->inputs = std::move(inputs.items);
    batch->expected = expected;
    // Too many files do not refuse the drop. The accepted ones go on, and this text travels with
    // them in the batch's errors.
    if (inputs.overflow) batch->errors.emplace_back(kOverflowText);
    batches_[batch->id] = batch;
    ownedBatchIDs_.insert(batch->id);

    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    // The time-out covers handshake and staging together. It captures the id rather than the
    // batch, since the batch holds the timer and a strong capture could keep both alive.
    batch->timeout = MainLoop::main().schedule(kBatchTimeoutSeconds, [weakSelf, id = batch->id] {
        if (auto self = weakSelf.lock()) self->cancelBatch(id, true, "timeout");
    });

    // Staging does not wait for the page's answer. Outcomes collect in the batch meanwhile, and a
    // refusal ends it through cancelBatch.
    startStaging(batch);

    // The view may answer at once, ending the batch before this returns.
    if (auto view = platformView(); view && isSameOrigin(view->url(), entryURL_)) {
        std::weak_ptr<Batch> weakBatch = batch;
        view->evaluateJavaScript(handshakeScript(batch->id, batch->recipientGeneration),
                                 [weakSelf, weakBatch](ScriptResult result) {
                                     auto self = weakSelf.lock();
                                     auto current = weakBatch.lock();
                                     if (self && current) self->handshakeFinished(current, result);
                                 });
    }
    return true;
}

void NativeFileDropBridge::handshakeFinished(const std::shared_ptr<Batch>& batch, const ScriptResult& result) {
    if (!isCurrent(batch)) return;
    // Only the Boolean true: a page that answers 1 or "true" has not taken the batch.
    const bool accepted = !result.errorText && result.value.is_boolean() && result.value.get<bool>();
    logger_.info("handshake accepted=%{bool}d", {text(accepted)});
    if (result.errorText) {
        logEvaluationFailure(logger_, "handshake");
        reportRejection("handshake");
        cancelBatch(batch->id, false, std::nullopt);
    } else if (accepted) {
        batch->accepted = true;
        presentNextPermissionSheet();
        // If every outcome arrived before the answer, no further recordOutcome will come, so the
        // drop event has to be tried here.
        dispatchIfReady(batch);
    } else {
        reportRejection("handshake");
        cancelBatch(batch->id, false, std::nullopt);
    }
}

// Guards each asynchronous result. The batch must be the very object still held under its id, made
// on the present page (generation_) and for the present recipient, with the receiver enabled and
// the page in view. Delivered and cancelled batches fail at the lookup.
bool NativeFileDropBridge::isCurrent(const std::shared_ptr<Batch>& batch) const {
    if (!batch) return false;
    auto held = batches_.find(batch->id);
    if (held == batches_.end() || held->second != batch) return false;
    return batch->generation == generation_ && recipientGeneration_ == batch->recipientGeneration && enabled_ &&
           viewShowsPage();
}

void NativeFileDropBridge::recordOutcome(const std::shared_ptr<Batch>& batch, const std::optional<Json>& file,
                                         const std::optional<std::string>& error, std::int64_t count) {
    if (!isCurrent(batch)) return;
    // The count is added for failures too, otherwise one bad file would hold the batch until its
    // time-out. With 2 expected, one file and one error make 2, and the page gets both.
    batch->received += count;
    if (file && batch->files.size() < kMaxFiles) batch->files.push_back(*file);
    // Items that fail with the same text give the page one message, not one each.
    if (error && std::find(batch->errors.begin(), batch->errors.end(), *error) == batch->errors.end())
        batch->errors.push_back(*error);
    logger_.info("prepared success=%{bool}d received=%ld expected=%ld",
                 {text(file.has_value()), std::to_string(batch->received), std::to_string(batch->expected)});
    dispatchIfReady(batch);
}

void NativeFileDropBridge::dispatchIfReady(const std::shared_ptr<Batch>& batch) {
    if (!isCurrent(batch) || !batch->accepted || batch->received < batch->expected) return;
    batch->timeout.cancel();
    // Leaving the table before the event is sent frees a waiting slot and prevents a second
    // dispatch. The id stays in ownedBatchIDs_, so the copies last until the page releases them.
    batches_.erase(batch->id);
    logger_.info("dispatch files=%ld errors=%ld",
                 {std::to_string(batch->files.size()), std::to_string(batch->errors.size())});
    Json detail = {{"batchId", batch->id}, {"files", batch->files}, {"errors", batch->errors}};
    std::weak_ptr<NativeFileDropBridge> weakSelf = weak_from_this();
    dispatchPageEvent(kDropEvent, detail, [weakSelf, id = batch->id](std::optional<std::string> error) {
        if (!error) return;
        auto self = weakSelf.lock();
        if (!self) return;
        logEvaluationFailure(self->logger_, "dispatch");
        // The page never got the ids to release, so the copies are ended here. The batch has
        // already left batches_, but its owned id is enough for cancelBatch.
        self->cancelBatch(id, false, std::nullopt);
    });
}

// The single way a live bridge ends a batch, whether waiting or delivered.
void NativeFileDropBridge::cancelBatch(const std::string& id, bool notify, const std::optional<std::string>& reason) {
    // Erasing the id first makes this run once per batch: a repeated call, or one made again while
    // the panel closes, returns here before touching the store.
    if (ownedBatchIDs_.erase(id) == 0) return;
    logger_.info("cancel timeout=%{bool}d notify=%{bool}d", {text(reason == "timeout"), text(notify)});
    if (auto waiting = batches_.find(id); waiting != batches_.end()) {
        waiting->second->timeout.cancel();
        batches_.erase(waiting);
    }
    // The batch's queued picks go before its sheet closes, so none of them is left in the list at
    // that point.
    std::erase_if(pendingPermissions_, [&](const PendingPermission& entry) { return entry.id == id; });
    if (permissionSheet_ && permissionSheet_->id == id) {
        // Its completion clears the sheet and finds the batch gone.
        auto panel = permissionSheet_->panel;
        // The local pointer keeps the panel alive if the completion clears permissionSheet_ during
        // this call.
        if (panel) panel->cancel();
    }
    store_.endDropBatch(id);
    if (notify) {
        Json detail = {{"batchId", id}};
        // The key is left out when there is no reason; a time-out sends the batch id with
        // "timeout".
        if (reason) detail["reason"] = *reason;
        dispatchPageEvent(kCancelEvent, detail);
    }
}

void NativeFileDropBridge::cancelAllOwned(bool notify) {
    // cancelBatch changes the set.
    const std::vector<std::string> ids(ownedBatchIDs_.begin(), ownedBatchIDs_.end());
    for (const auto& id : ids) cancelBatch(id, notify, std::nullopt);
}

void NativeFileDropBridge::pageDidChange() {
    logger_.info("page-changed cancelled=%ld", {std::to_string(ownedBatchIDs_.size())});
    // Raised before the batches are cancelled, so a result arriving from now on already fails
    // isCurrent. The new page has to send setEnabled before it can take a drop.
    ++generation_;
    enabled_ = false;
    recipientGeneration_.reset();
    setDragOver(false);
    cancelAllOwned(false);
}

// ---- failure lines ----

void NativeFileDropBridge::logFailure(const Logger& logger, std::string_view stage, const NativeFileError& error) {
    logger.error("error stage=%{public}s %{public}s", {stage, errorSummary(domainName(error), error.code())});
}

void NativeFileDropBridge::logFailure(const Logger& logger, std::string_view stage, const NativeFileStageError& error) {
    const std::string label = std::string(stage) + "_" + std::string(rawValue(error.stage()));
    logFailure(logger, label, error.underlying());
}

void NativeFileDropBridge::logFailure(const Logger& logger, std::string_view stage,
                                      const NativePasteFileStore::DropFileFailure& failure) {
    // The overload is chosen by the error type held, so each alternative of the variant needs a
    // matching logFailure, or this does not compile.
    std::visit([&](const auto& error) { logFailure(logger, stage, error); }, failure);
}

void NativeFileDropBridge::logEvaluationFailure(const Logger& logger, std::string_view stage) {
    logger.error("error stage=%{public}s %{public}s", {stage, errorSummary("", 0)});
}

}  // namespace quillstar
