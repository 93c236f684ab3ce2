/*
 * Plays a desktop in memory: elements, attributes, focus and windows are scripted first, then read
 * or changed through the accessibility and screen calls. An AXElement handle carries an id while
 * the state sits in elements_, so several handles can share one record. Reads, writes and actions
 * on an element go through call(), which logs, checks and waits out the latency before it runs a
 * closure that works out the answer; queued one-shot answers come before stored state. Screen
 * reads go through deliver(), which hands its answer to a callback by way of the main loop.
 */
#include "Platform/Sim/SimDesktop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Support/MainLoop.h"
#include "Support/ManualLoop.h"
#include "Support/Text.h"
#include "Support/ThreadCheck.h"

namespace quillstar {

// What a handle points to: the desktop, the element's id and a shared hash. It holds no
// attributes, so a change to the element's record shows through each of its handles.
class SimDesktop::Node final : public AXElement::Node {
public:
    Node(const SimDesktop* desktop, std::uint64_t id, std::int32_t pid, std::shared_ptr<std::size_t> hash)
        : AXElement::Node(pid), desktop_(desktop), id_(id), hash_(std::move(hash)) {}
    bool sameElement(const AXElement::Node& other) const override {
        auto* node = dynamic_cast<const Node*>(&other);
        // Equality goes by desktop and id, not by node address, so an alias equals its original.
        // The hash plays no part, which lets a test give different elements the same hash.
        return node && node->desktop_ == desktop_ && node->id_ == id_;
    }
    std::size_t hash() const override { return *hash_; }
    const SimDesktop* desktop() const { return desktop_; }
    std::uint64_t id() const { return id_; }
    const std::shared_ptr<std::size_t>& sharedHash() const { return hash_; }

private:
    const SimDesktop* desktop_;
    std::uint64_t id_;
    // Shared with the Element record and with aliases, so setHash also changes handles that were
    // given out earlier and equal handles keep equal hashes.
    std::shared_ptr<std::size_t> hash_;
};

namespace {

ManualLoop& manualLoop() {
    // Simulated waiting needs a loop whose block() can be called with a number of seconds. Calls
    // without latency do not come here and work with another main loop.
    auto* loop = dynamic_cast<ManualLoop*>(&MainLoop::main());
    if (!loop) throw std::logic_error("SimDesktop: latency needs a ManualLoop as the main loop");
    return *loop;
}

AXValue textList(const std::vector<std::string>& names) {
    AXValue::List list;
    for (const auto& name : names) list.emplace_back(name);
    return list;
}

}  // namespace

SimDesktop::SimDesktop() = default;
SimDesktop::~SimDesktop() = default;

// ---- Accessibility: scripting ------------------------------------------------------------------

AXElement SimDesktop::makeElement(std::int32_t pid) {
    // Ids go up and are not reused, so a handle to an old element cannot come to mean a new one.
    // The id also serves as the first hash.
    std::uint64_t id = nextId_++;
    auto hash = std::make_shared<std::size_t>(static_cast<std::size_t>(id));
    elements_[id] = Element{pid, hash};
    return AXElement(std::make_shared<Node>(this, id, pid, std::move(hash)));
}

AXElement SimDesktop::alias(const AXElement& element) {
    // Called for its check alone: it throws if the handle is empty or belongs to another desktop,
    // which makes the static_cast below valid.
    scripted(element);
    auto* node = static_cast<const Node*>(element.node().get());
    return AXElement(std::make_shared<Node>(this, node->id(), node->pid(), node->sharedHash()));
}

void SimDesktop::setApplication(std::int32_t pid, const AXElement& application) {
    scripted(application);
    // The pid is the lookup key for applicationElement and moveFocus. It is not compared with the
    // pid inside the element, so the two should be given alike.
    applications_[pid] = application;
}

void SimDesktop::setHash(const AXElement& element, std::size_t hash) { *scripted(element).hash = hash; }

// The record stays in elements_, so the element can still be scripted, but calls on it answer
// invalidUIElement.
void SimDesktop::destroy(const AXElement& element) { scripted(element).destroyed = true; }

void SimDesktop::setAttribute(const AXElement& element, const std::string& attribute, AXValue value) {
    scripted(element).attributes[attribute] = {AXError::success, std::move(value)};
}

void SimDesktop::setAttributeOutcome(const AXElement& element, const std::string& attribute, AXOutcome outcome) {
    // Unlike setAttribute, this can store an error as the lasting answer. The attribute then still
    // exists for copyAttributeNames and isSettable.
    scripted(element).attributes[attribute] = std::move(outcome);
}

void SimDesktop::removeAttribute(const AXElement& element, const std::string& attribute) {
    scripted(element).attributes.erase(attribute);
}

void SimDesktop::setChildren(const AXElement& parent, const std::vector<AXElement>& children) {
    AXValue::List list;
    for (const auto& child : children) {
        // Both directions are written, so a walk up agrees with the walk down. A child left out of
        // a later list keeps its old AXParent until that is changed.
        setAttribute(child, "AXParent", parent);
        list.emplace_back(child);
    }
    setAttribute(parent, "AXChildren", std::move(list));
}

void SimDesktop::queueOutcome(const AXElement& element, const std::string& attribute, AXOutcome outcome,
                              double latency) {
    // Answers are used in order, one for each copyValue that reaches the element, and then the
    // stored attribute answers again. A negative latency means the desktop's general latency. The
    // other queues work the same way for their own calls.
    scripted(element).queued[attribute].push_back({std::move(outcome), latency});
}

void SimDesktop::queueBulk(const AXElement& element, AXOutcome outcome, double latency) {
    scripted(element).bulk.push_back({std::move(outcome), latency});
}

void SimDesktop::queueCount(const AXElement& element, const std::string& attribute, AXResult<std::int64_t> count,
                            double latency) {
    scripted(element).counts[attribute].push_back({count, latency});
}

void SimDesktop::queuePage(const AXElement& element, const std::string& attribute, AXOutcome page, double latency) {
    scripted(element).pages[attribute].push_back({std::move(page), latency});
}

void SimDesktop::queueNames(const AXElement& element, AXOutcome names, double latency) {
    scripted(element).queuedNames.push_back({std::move(names), latency});
}

void SimDesktop::setNames(const AXElement& element, AXOutcome names) { scripted(element).names = std::move(names); }

void SimDesktop::setSettable(const AXElement& element, const std::string& attribute, AXResult<bool> settable) {
    // Writing needs this set to success and true. An attribute that merely has a value counts as
    // read-only.
    scripted(element).settable[attribute] = settable;
}

void SimDesktop::setActionNames(const AXElement& element, AXOutcome actions) {
    scripted(element).actions = std::move(actions);
}

void SimDesktop::setWriteResult(const AXElement& element, const std::string& attribute, AXError error) {
    // Takes the place of the write: setValue returns this error and stores nothing, even when it
    // is success.
    scripted(element).writeResults[attribute] = error;
}

void SimDesktop::setWriteDelay(const AXElement& element, const std::string& attribute, double seconds) {
    // The delay runs from the end of the setValue call, so a write can report success while reads
    // still give the old value. Zero or less stores at once, and infinity means the value does not
    // arrive.
    scripted(element).writeDelays[attribute] = seconds;
}

void SimDesktop::setActionResult(const AXElement& element, const std::string& action, AXError error) {
    scripted(element).actionResults[action] = error;
}

void SimDesktop::setTakesFocus(const AXElement& element, bool takes) { scripted(element).takesFocus = takes; }

std::size_t SimDesktop::callCount(const std::string& method) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.method == method; }));
}

// Gives null for an empty handle or one from another desktop. A destroyed element is still found,
// so callers that care must look at its destroyed flag.
SimDesktop::Element* SimDesktop::state(const AXElement& element) {
    auto* node = dynamic_cast<const Node*>(element.node().get());
    if (!node || node->desktop() != this) return nullptr;
    auto it = elements_.find(node->id());
    return it == elements_.end() ? nullptr : &it->second;
}

SimDesktop::Element& SimDesktop::scripted(const AXElement& element) {
    Element* s = state(element);
    if (!s) throw std::logic_error("SimDesktop: not an element of this desktop");
    return *s;
}

// ---- Accessibility: calls ----------------------------------------------------------------------

template <typename T>
double SimDesktop::takeLatency(std::deque<Scripted<T>>& queue) {
    // Looks at the front answer without removing it, because the wait must be known before the
    // closure in call() takes the answer out. -1 stands for no queued answer.
    return queue.empty() ? -1 : queue.front().latency;
}

// The common path of the element calls. Refusals come in a fixed order: accessibility switched
// off, an empty handle, then an unknown or destroyed element. These return before any wait and
// leave queued answers in place.
template <typename R, typename Answer>
R SimDesktop::call(const char* method, const AXElement& element, std::string attribute, double latency,
                   Answer answer, AXValue written) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    const float timeout = element.messagingTimeout();
    // Logged before the checks, so refused calls show up too, with the start time and the time-out
    // then in force.
    calls_.push_back(Call{method, element, std::move(attribute), timeout, MainLoop::main().uptime(), false,
                          std::move(written)});
    // An index is kept because a reference into calls_ might not survive if more calls were logged
    // during the wait.
    const std::size_t index = calls_.size() - 1;
    if (!enabled_) return R{AXError::apiDisabled, {}};
    if (!element) return R{AXError::illegalArgument, {}};
    Element* s = state(element);
    if (!s || s->destroyed) return R{AXError::invalidUIElement, {}};
    // A queued latency of 0 counts as set and overrides the general one; only a negative value
    // falls back to it.
    double wait = latency >= 0 ? latency : latency_;
    // Compared as the float the time-out is kept in: 0.2 s of latency against a 0.2 s time-out times out.
    if (wait > 0 && static_cast<float>(wait) >= timeout) {
        // Waits no longer than the caller would: 5 s of latency against a 1 s time-out blocks for
        // 1 s, then gives cannotComplete.
        manualLoop().block(timeout);
        calls_[index].timedOut = true;
        answer(*s);  // the late answer is used up and lost
        return R{AXError::cannotComplete, {}};
    }
    // The wait comes before the answer is worked out, so the answer reflects the element's state
    // after it.
    if (wait > 0) manualLoop().block(wait);
    return answer(*s);
}

AXElement SimDesktop::applicationElement(std::int32_t pid) {
    auto it = applications_.find(pid);
    // Each call gives a new handle to the same element, so callers must compare by element and not
    // by node address.
    if (it != applications_.end()) return alias(it->second);
    // Nothing answers for this process.
    AXElement nobody = makeElement(pid);
    // A destroyed element lets the caller hold a valid handle whose calls then fail with
    // invalidUIElement, as for a process that has gone.
    destroy(nobody);
    return nobody;
}

AXOutcome SimDesktop::copyValue(const AXElement& element, std::string_view attribute) {
    // May be null here. It is used just to find the latency; call() looks the element up again and
    // reports the error.
    Element* s = state(element);
    double latency = -1;
    if (s)
        if (auto q = s->queued.find(attribute); q != s->queued.end()) latency = takeLatency(q->second);
    return call<AXOutcome>("copyValue", element, std::string(attribute), latency, [&](Element& e) -> AXOutcome {
        // The queue is checked for being empty as well, since its map entry stays after the last
        // answer has been taken.
        if (auto q = e.queued.find(attribute); q != e.queued.end() && !q->second.empty()) {
            AXOutcome outcome = std::move(q->second.front().answer);
            q->second.pop_front();
            return outcome;
        }
        if (auto a = e.attributes.find(attribute); a != e.attributes.end()) return a->second;
        return {AXError::attributeUnsupported, {}};
    });
}

AXOutcome SimDesktop::copyMultipleValues(const AXElement& element, const std::vector<std::string>& attributes) {
    Element* s = state(element);
    std::string joined;
    // The names become one log entry, such as AXRole,AXTitle for two attributes.
    for (const auto& name : attributes) joined += (joined.empty() ? "" : ",") + name;
    return call<AXOutcome>("copyMultipleValues", element, joined, s ? takeLatency(s->bulk) : -1,
                           [&](Element& e) -> AXOutcome {
                               // A queued bulk answer replaces the whole reply. Answers queued for
                               // single attributes with queueOutcome are neither read nor used up
                               // here.
                               if (!e.bulk.empty()) {
                                   AXOutcome outcome = std::move(e.bulk.front().answer);
                                   e.bulk.pop_front();
                                   return outcome;
                               }
                               // One entry is made for each name, in the order asked, so the
                               // caller can match them by position. A failed attribute puts its
                               // error in the list while the call as a whole succeeds, and an
                               // empty value becomes AXNull.
                               AXValue::List entries;
                               for (const auto& name : attributes) {
                                   auto a = e.attributes.find(name);
                                   if (a == e.attributes.end()) entries.emplace_back(AXError::attributeUnsupported);
                                   else if (a->second.error != AXError::success) entries.emplace_back(a->second.error);
                                   else if (a->second.value.isNone()) entries.emplace_back(AXNull{});
                                   else entries.push_back(a->second.value);
                               }
                               return {AXError::success, std::move(entries)};
                           });
}

AXResult<std::int64_t> SimDesktop::valueCount(const AXElement& element, std::string_view attribute) {
    Element* s = state(element);
    double latency = -1;
    if (s)
        if (auto q = s->counts.find(attribute); q != s->counts.end()) latency = takeLatency(q->second);
    return call<AXResult<std::int64_t>>(
        "valueCount", element, std::string(attribute), latency, [&](Element& e) -> AXResult<std::int64_t> {
            // A queued count need not agree with the stored list, so a test can make the list seem
            // to change between counting and paging.
            if (auto q = e.counts.find(attribute); q != e.counts.end() && !q->second.empty()) {
                auto count = q->second.front().answer;
                q->second.pop_front();
                return count;
            }
            auto a = e.attributes.find(attribute);
            if (a == e.attributes.end()) return {AXError::attributeUnsupported, 0};
            if (a->second.error != AXError::success) return {a->second.error, 0};
            auto* list = a->second.value.get<AXValue::List>();
            // A stored value that is not a list has no count.
            if (!list) return {AXError::illegalArgument, 0};
            return {AXError::success, static_cast<std::int64_t>(list->size())};
        });
}

AXOutcome SimDesktop::copyValues(const AXElement& element, std::string_view attribute, std::int64_t start,
                                 std::int64_t count) {
    Element* s = state(element);
    double latency = -1;
    if (s)
        if (auto q = s->pages.find(attribute); q != s->pages.end()) latency = takeLatency(q->second);
    // The log keeps the range with the name: AXChildren[10+5] asks for five values from index 10.
    std::string logged = std::string(attribute) + "[" + std::to_string(start) + "+" + std::to_string(count) + "]";
    return call<AXOutcome>("copyValues", element, logged, latency, [&](Element& e) -> AXOutcome {
        if (auto q = e.pages.find(attribute); q != e.pages.end() && !q->second.empty()) {
            AXOutcome page = std::move(q->second.front().answer);
            q->second.pop_front();
            return page;
        }
        auto a = e.attributes.find(attribute);
        if (a == e.attributes.end()) return {AXError::attributeUnsupported, {}};
        if (a->second.error != AXError::success) return {a->second.error, {}};
        auto* list = a->second.value.get<AXValue::List>();
        if (!list || start < 0 || count < 0) return {AXError::illegalArgument, {}};
        auto size = static_cast<std::int64_t>(list->size());
        AXValue::List page;
        // Clips the page to the list: with 12 values, start 10 and count 5 give the values at 10
        // and 11, and a start past the end gives an empty list with success. Comparing i - start
        // with count avoids the sum start + count, which could overflow.
        for (std::int64_t i = start; i < size && i - start < count; ++i) page.push_back((*list)[static_cast<std::size_t>(i)]);
        return {AXError::success, std::move(page)};
    });
}

AXOutcome SimDesktop::copyAttributeNames(const AXElement& element) {
    Element* s = state(element);
    return call<AXOutcome>("copyAttributeNames", element, "", s ? takeLatency(s->queuedNames) : -1,
                           [&](Element& e) -> AXOutcome {
                               if (!e.queuedNames.empty()) {
                                   AXOutcome names = std::move(e.queuedNames.front().answer);
                                   e.queuedNames.pop_front();
                                   return names;
                               }
                               // Names set with setNames win over the real ones, so they may
                               // differ from what the element holds. Otherwise each stored
                               // attribute is listed, including those whose stored outcome is an
                               // error.
                               if (e.names) return *e.names;
                               std::vector<std::string> names;
                               for (const auto& [name, outcome] : e.attributes) names.push_back(name);
                               return {AXError::success, textList(names)};
                           });
}

AXResult<bool> SimDesktop::isSettable(const AXElement& element, std::string_view attribute) {
    return call<AXResult<bool>>("isSettable", element, std::string(attribute), -1, [&](Element& e) -> AXResult<bool> {
        if (auto it = e.settable.find(attribute); it != e.settable.end()) return it->second;
        // An attribute without a scripted answer is known but not settable; one that is not stored
        // at all is unsupported.
        if (e.attributes.count(attribute)) return {AXError::success, false};
        return {AXError::attributeUnsupported, false};
    });
}

AXOutcome SimDesktop::copyActionNames(const AXElement& element) {
    return call<AXOutcome>("copyActionNames", element, "", -1, [&](Element& e) -> AXOutcome {
        if (e.actions) return *e.actions;
        // With no actions scripted the answer is an empty list, not an error.
        return {AXError::success, AXValue::List{}};
    });
}

// The closure checks the write and notes what should happen, and the changes are made after call()
// returns. They are kept in locals because call() drops the closure's result on a time-out.
AXError SimDesktop::setValue(const AXElement& element, std::string_view attribute, const AXValue& value) {
    bool focus = false;
    bool accepted = false;
    Stores stores;
    double delay = 0;
    auto written = call<AXResult<bool>>(
        "setValue", element, std::string(attribute), -1,
        [&](Element& e) -> AXResult<bool> {
            if (attribute == "AXFocused") {
                auto* on = value.get<bool>();
                // Focus can be asked for but not taken away: false, or a value that is not a bool,
                // is refused before scripted results are looked at.
                if (!on || !*on) return {AXError::illegalArgument, false};
            }
            // Comes before the settable check, so a scripted error shows even on an attribute that
            // is not settable.
            if (auto it = e.writeResults.find(attribute); it != e.writeResults.end()) return {it->second, false};
            auto settable = e.settable.find(attribute);
            if (settable == e.settable.end() || settable->second.error != AXError::success || !settable->second.value)
                return {AXError::attributeUnsupported, false};
            // Where the focus goes is the application's affair, not the written value's.
            if (attribute == "AXFocused") {
                // The write succeeds either way. With takesFocus off, the caller is told success
                // while the focus stays put.
                focus = e.takesFocus;
                return {AXError::success, true};
            }
            auto changes = textWrite(e, attribute, value);
            if (changes.error != AXError::success) return {changes.error, false};
            stores = std::move(changes.value);
            if (auto d = e.writeDelays.find(attribute); d != e.writeDelays.end()) delay = d->second;
            accepted = true;
            return {AXError::success, true};
        },
        value);
    // The closure also runs on a time-out and may have set focus, so the error is checked here: a
    // focus write that timed out moves nothing.
    if (written.error == AXError::success && focus) moveFocus(element);
    // Also after a time-out: the application may have made the write all the same.
    if (accepted) applyLater(element, std::move(stores), delay);
    return written.error;
}

// Turns one write into the attribute values to store, without changing the element. Text selection
// attributes depend on each other and are checked against the current AXValue; other attributes
// are stored as given.
AXResult<SimDesktop::Stores> SimDesktop::textWrite(const Element& e, std::string_view attribute,
                                                   const AXValue& value) {
    if (attribute != "AXSelectedTextRange" && attribute != "AXSelectedText")
        return {AXError::success, {{std::string(attribute), value}}};
    const std::string* stored = nullptr;
    if (auto a = e.attributes.find("AXValue"); a != e.attributes.end() && a->second.error == AXError::success)
        stored = a->second.value.get<std::string>();
    // Selection writes need a string in AXValue; without one there is nothing to measure the range
    // against.
    if (!stored) return {AXError::illegalArgument, {}};
    // Ranges count UTF-16 units, not bytes, so the text is converted first. A character outside
    // the basic plane takes two units: one such character between a and b makes a length of 4.
    const std::u16string text = toUtf16(*stored);
    const auto inside = [&](const AXRange& r) {
        // The end may equal the length, so a caret after the last character is valid.
        return r.location >= 0 && r.length >= 0 && r.location + r.length <= static_cast<std::int64_t>(text.size());
    };
    if (attribute == "AXSelectedTextRange") {
        const auto* range = value.get<AXRange>();
        if (!range || !inside(*range)) return {AXError::illegalArgument, {}};
        // Stores the range alone; AXSelectedText is not worked out from it.
        return {AXError::success, {{"AXSelectedTextRange", *range}}};
    }
    const auto* inserted = value.get<std::string>();
    const AXRange* range = nullptr;
    if (auto a = e.attributes.find("AXSelectedTextRange");
        a != e.attributes.end() && a->second.error == AXError::success)
        range = a->second.value.get<AXRange>();
    // The replacement goes where the stored selection is, so a missing range, or one that no
    // longer fits the text, is refused.
    if (!inserted || !range || !inside(*range)) return {AXError::illegalArgument, {}};
    const std::u16string units = toUtf16(*inserted);
    const auto at = static_cast<std::size_t>(range->location);
    // Cuts out the selected units and puts the new ones there. In "hello world" with location 6
    // and length 5, writing "you" gives "hello you" and a caret at 9 with length 0.
    std::u16string result = text.substr(0, at) + units + text.substr(at + static_cast<std::size_t>(range->length));
    const AXRange caret{range->location + static_cast<std::int64_t>(units.size()), 0};
    // All three are stored together, so text, caret and the now empty selection agree after the
    // write.
    return {AXError::success, {{"AXValue", toUtf8(result)}, {"AXSelectedTextRange", caret}, {"AXSelectedText", ""}}};
}

void SimDesktop::applyLater(const AXElement& element, Stores stores, double seconds) {
    // Takes its own copies of the handle and the values, because it may run long after setValue
    // has returned.
    auto apply = [this, element, stores = std::move(stores)] {
        if (Element* e = state(element))
            for (const auto& [attribute, value] : stores) e->attributes[attribute] = {AXError::success, value};
    };
    if (seconds <= 0) return apply();
    // An endless delay means the accepted write is lost, so nothing is scheduled.
    if (std::isinf(seconds)) return;
    // The task may outlive the desktop. It holds a weak pointer to alive_, and once that is gone
    // it does nothing instead of using a dead this.
    MainLoop::main().schedule(seconds, [alive = std::weak_ptr<bool>(alive_), apply = std::move(apply)] {
        if (alive.lock()) apply();
    });
}

// Keeps the two views of focus in step: the application's AXFocusedUIElement and the AXFocused
// flags of the old and new elements. Without an application registered for the element's pid,
// nothing changes.
void SimDesktop::moveFocus(const AXElement& element) {
    auto app = applications_.find(element.pid());
    if (app == applications_.end()) return;
    Element& application = scripted(app->second);
    // The old flag is cleared before the new one is set, so focusing the element that already has
    // the focus still ends with true. An old element without an AXFocused attribute does not gain
    // one.
    if (auto before = application.attributes.find("AXFocusedUIElement"); before != application.attributes.end())
        if (auto* old = before->second.value.get<AXElement>())
            if (Element* was = state(*old); was && was->attributes.count("AXFocused"))
                was->attributes["AXFocused"] = {AXError::success, false};
    application.attributes["AXFocusedUIElement"] = {AXError::success, alias(element)};
    scripted(element).attributes["AXFocused"] = {AXError::success, true};
}

AXError SimDesktop::performAction(const AXElement& element, std::string_view action) {
    auto performed = call<AXResult<bool>>("performAction", element, std::string(action), -1,
                                          [&](Element& e) -> AXResult<bool> {
                                              // A scripted result decides first, even for an
                                              // action the element does not list.
                                              if (auto it = e.actionResults.find(action); it != e.actionResults.end())
                                                  return {it->second, false};
                                              // Raising succeeds without being listed among the
                                              // actions. Neither this nor a listed action changes
                                              // any state here; the log entry is the trace it
                                              // leaves.
                                              if (action == "AXRaise") return {AXError::success, true};
                                              if (e.actions)
                                                  if (auto* names = e.actions->value.get<AXValue::List>())
                                                      for (const AXValue& name : *names)
                                                          if (auto* text = name.get<std::string>();
                                                              text && *text == action)
                                                              return {AXError::success, true};
                                              return {AXError::actionUnsupported, false};
                                          });
    return performed.error;
}

// ---- Windows -------------------------------------------------------------------------------------

void SimDesktop::setWindowImage(std::uint32_t windowId, Bitmap image) { images_[windowId] = std::move(image); }

// Each kind of read has its own queue, so a script for one kind is not used up by another.
void SimDesktop::queueScreenAnswer(ScreenRead read, ScreenScript script) { screenScripts_[read].push_back(script); }

std::optional<std::vector<DesktopWindowRow>> SimDesktop::windowList(bool onScreenOnly) {
    // An unreadable list gives no value, which a caller can tell apart from a desktop with no
    // windows.
    if (!windowListReadable_) return std::nullopt;
    if (!onScreenOnly) return windows_;
    std::vector<DesktopWindowRow> rows;
    for (const auto& r : windows_)
        if (r.onScreen.value_or(false)) rows.push_back(r);
    return rows;
}

bool SimDesktop::activateWindow(std::uint32_t windowId) {
    // The attempt is recorded even when it is scripted to fail. The effect runs before the return,
    // so the caller sees its changes as soon as it has the result.
    activations_.push_back(windowId);
    if (activationSent_ && activationEffect_) activationEffect_(windowId);
    return activationSent_;
}

std::optional<DesktopWindowRow> SimDesktop::row(std::uint32_t windowId) const {
    for (const auto& r : windows_)
        if (r.windowId == windowId) return r;
    return std::nullopt;
}

Bitmap SimDesktop::imageOf(std::uint32_t windowId) const {
    if (auto it = images_.find(windowId); it != images_.end()) return it->second;
    auto r = row(windowId);
    // Without a set image, a white one of the window's size is made, or 1 by 1 if the bounds are
    // unknown. Each side is at least 1, so a window of zero width still gives a bitmap.
    DesktopRect bounds = r && r->bounds ? *r->bounds : DesktopRect{0, 0, 1, 1};
    Bitmap image(std::max(1, static_cast<int>(bounds.width)), std::max(1, static_cast<int>(bounds.height)), false);
    image.fill({255, 255, 255, 255});
    return image;
}

// An image alone is enough, so a window missing from the list can still be captured.
bool SimDesktop::known(std::uint32_t windowId) const { return row(windowId) || images_.count(windowId); }

// Answers one screen read. It takes the next script for that kind of read, works out the answer
// now and hands it to the callback later. The calling method logs the read beforehand.
template <typename T>
void SimDesktop::deliver(ScreenRead read, std::function<void(ScreenAnswer<T>)> done, bool windowKnown,
                         std::function<T()> value) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    ScreenScript script;
    if (auto& queue = screenScripts_[read]; !queue.empty()) {
        script = queue.front();
        queue.pop_front();
    }
    if (script.never) {
        // The callback is kept without being called, so whatever it captured stays alive as it
        // would during an endless wait.
        never_.push_back(std::make_shared<std::function<void(ScreenAnswer<T>)>>(std::move(done)));
        return;
    }
    // A window that is not there cannot be captured, however the read was scripted.
    if (script.withValue && !windowKnown) {
        // Replaces a scripted error as well. A script that gives no value keeps its own error,
        // even for an unknown window.
        script.withValue = false;
        script.error = DesktopScreenError{DesktopScreenError::kNoSuchWindow, "no such window"};
    }
    // The system's answer is what it saw when asked.
    ScreenAnswer<T> answer;
    answer.error = script.error;
    // Error and value are set apart from each other, so a script can deliver both.
    if (script.withValue) answer.value = value();
    auto fire = [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); };
    // Even without a delay the callback goes through the loop, so callers can finish their own
    // setup before the answer arrives.
    if (script.delay > 0) MainLoop::main().schedule(script.delay, std::move(fire));
    else MainLoop::main().post(std::move(fire));
}

void SimDesktop::shareableWindows(std::function<void(ScreenAnswer<std::vector<DesktopWindowRow>>)> done) {
    screenCalls_.push_back({ScreenRead::shareableWindows, 0, 0, 0, MainLoop::main().uptime()});
    // Listing depends on no single window, so the window counts as known. The rows are copied at
    // the call, and later changes to windows_ do not reach this answer.
    deliver<std::vector<DesktopWindowRow>>(ScreenRead::shareableWindows, std::move(done), true,
                                           [rows = windows_] { return rows; });
}

void SimDesktop::captureWindow(std::uint32_t windowId, int width, int height,
                               std::function<void(ScreenAnswer<Bitmap>)> done) {
    screenCalls_.push_back({ScreenRead::captureWindow, windowId, width, height, MainLoop::main().uptime()});
    // The full image is scaled to the size asked for, whatever the window's proportions.
    deliver<Bitmap>(ScreenRead::captureWindow, std::move(done), known(windowId),
                    [image = imageOf(windowId), width, height] { return image.scaled(width, height); });
}

void SimDesktop::captureWindowServerImage(std::uint32_t windowId, std::function<void(ScreenAnswer<Bitmap>)> done) {
    screenCalls_.push_back({ScreenRead::windowServerImage, windowId, 0, 0, MainLoop::main().uptime()});
    // Unlike captureWindow, this gives the image at its own size, so the log holds 0 for width and
    // height.
    deliver<Bitmap>(ScreenRead::windowServerImage, std::move(done), known(windowId),
                    [image = imageOf(windowId)] { return image; });
}

}  // namespace quillstar
