/*
 * Answers accessibility reads, writes and actions on other processes' elements by turning them
 * into AT-SPI calls, and into X11 calls for window position, stacking and activation. A public
 * call makes a Reads with one deadline, passes gate (main thread, accessibility on, connection up,
 * application found) and hands over to a worker of Impl. Facts come from what the call already
 * holds, then from KnownFacts, then from one batched round trip. Writes and presses clear
 * KnownFacts, since earlier answers may no longer hold. Impl's maps of processes, focused objects,
 * window placements and siblings outlive the single call.
 */
#include "Platform/Gtk/AtspiAccessibility.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "Platform/Gtk/AtspiBus.h"
#include "Platform/Gtk/AtspiRoles.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Support/Guarded.h"
#include "Support/ThreadCheck.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

namespace quillstar::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// Both an application's root object and the registry's list of applications live under this path,
// so the bus name decides which of the two a reference means.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// A reference with this path stands for no object: child lists drop it, and a parent chain that
// reaches it has come to its end.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kFocusEvent = "object:state-changed:focused";
// The reads of libatspi's own calls (registering the focus listener) and of IsEnabled.
constexpr int kOwnCallMilliseconds = 1000;
// Bounds the wait in readEnabled, which blocks the main thread; no answer within this time counts
// as switched off.
constexpr int kEnabledReadMilliseconds = 500;
// Deeper than any real tree: a parent chain this long is a loop.
constexpr int kMaxDepth = 256;
// Siblings whose facts a bulk read fetches along with its own, and the most elements whose
// place among their siblings is kept.
constexpr std::size_t kReadAhead = 31;
// recordSiblings compares before it adds, so the map may exceed this by the length of one children
// list before the next call empties it.
constexpr std::size_t kMostSiblings = 50000;

// ---- Elements -------------------------------------------------------------------------------------

// One element on the accessibility bus. An application is known by its process: its node names
// no bus object until the application is found on the bus, and two application nodes of one
// process are the same element whenever either was found.
class AtspiNode final : public AXElement::Node {
public:
    // An empty `toplevel` means the window is not known yet, not that there is none; toplevelOf
    // finds it when a position is asked for.
    AtspiNode(std::int32_t pid, AtspiRef ref, std::optional<AtspiRef> toplevel)
        : AXElement::Node(pid), ref(std::move(ref)), toplevel(std::move(toplevel)) {}

    // True both before resolve (empty bus) and after it (root path), so filling in `ref` does not
    // change what kind of node this is.
    bool isApplication() const { return ref.bus.empty() || ref.path == kRootPath; }
    // Applications compare by process because one node may be resolved while the other is not. An
    // application is not equal to an ordinary element, and `toplevel` plays no part: the same
    // object reached by two ways stays the same element.
    bool sameElement(const AXElement::Node& other) const override {
        auto* o = dynamic_cast<const AtspiNode*>(&other);
        if (!o) return false;
        if (isApplication() || o->isApplication()) return isApplication() && o->isApplication() && pid() == o->pid();
        return ref == o->ref;
    }
    // Must agree with sameElement, and must not change when resolve fills in the bus name, or a
    // node already stored in a hash table would be lost.
    std::size_t hash() const override {
        // Moving the pid down by 2^40 takes the hashed number out of the 32-bit range: pid 1234
        // becomes -1099511626542.
        if (isApplication()) return std::hash<std::int64_t>()(static_cast<std::int64_t>(pid()) - (1ll << 40));
        // The line feed keeps bus name and path apart; neither can contain one, so two different
        // pairs do not join into the same text.
        return std::hash<std::string>()(ref.bus + '\n' + ref.path);
    }

    AtspiRef ref;                       // bus empty: an application not found yet
    std::optional<AtspiRef> toplevel;   // the window that holds the element, once known
};

// Null when the element has no node or one of another implementation. The public calls answer
// illegalArgument then, before anything is sent.
AtspiNode* nodeOf(const AXElement& element) { return dynamic_cast<AtspiNode*>(element.node().get()); }

// ---- Facts: what one D-Bus call tells about one object ----------------------------------------------

enum class Fact {
    // A new fact needs a case in requestFor, and one in propertyName too when it is a property of
    // the Accessible interface; otherwise it is fetched correctly but not merged into a GetAll.
    role,
    states,
    name,
    description,
    accessibleId,
    children,
    childCount,
    extents,
    interfaces,
    parent,
    characterCount,
    actions,
    document,
    currentValue,
    selections,
};

// Reads through the standard Properties.Get, whose arguments are the interface that owns the
// property and the property's name. The last field records whether that owner is the Accessible
// interface, not whether the call itself goes to it.
BusRequest property(const AtspiRef& ref, const char* interface, const char* name) {
    bool accessible = std::string_view(interface) == kAccessible;
    return {ref.bus, ref.path, kProperties, "Get", {std::string(interface), std::string(name)}, accessible};
}

// The last field follows the same rule as in property: true when the interface called is
// Accessible.
BusRequest method(const AtspiRef& ref, const char* interface, const char* name,
                  std::vector<std::variant<std::int32_t, std::uint32_t, std::string>> arguments = {}) {
    return {ref.bus, ref.path, interface, name, std::move(arguments), std::string_view(interface) == kAccessible};
}

// The one place that maps a fact to its bus call. The reply's shape differs by fact, so the typed
// readers of Reads must match what is asked for here.
BusRequest requestFor(const AtspiRef& ref, Fact fact) {
    switch (fact) {
    case Fact::role: return method(ref, kAccessible, "GetRole");
    case Fact::states: return method(ref, kAccessible, "GetState");
    case Fact::name: return property(ref, kAccessible, "Name");
    case Fact::description: return property(ref, kAccessible, "Description");
    case Fact::accessibleId: return property(ref, kAccessible, "AccessibleId");
    case Fact::children: return method(ref, kAccessible, "GetChildren");
    case Fact::childCount: return property(ref, kAccessible, "ChildCount");
    // Relative to the window: GTK 4 answers so whatever is asked; the X11 geometry adds the rest.
    case Fact::extents: return method(ref, "org.a11y.atspi.Component", "GetExtents", {std::uint32_t{ATSPI_COORD_TYPE_WINDOW}});
    case Fact::interfaces: return method(ref, kAccessible, "GetInterfaces");
    case Fact::parent: return property(ref, kAccessible, "Parent");
    case Fact::characterCount: return property(ref, "org.a11y.atspi.Text", "CharacterCount");
    case Fact::actions: return method(ref, "org.a11y.atspi.Action", "GetActions");
    case Fact::document: return method(ref, "org.a11y.atspi.Document", "GetAttributeValue", {std::string("DocURL")});
    case Fact::currentValue: return property(ref, "org.a11y.atspi.Value", "CurrentValue");
    case Fact::selections: return method(ref, "org.a11y.atspi.Text", "GetNSelections");
    }
    // Reached only with a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn about a fact added without a case.
    return {};
}

// A bus answer already checked for its shape. `value` means something only when ok() is true; on
// an error it is a default T.
template <typename T>
struct Got {
    AXError error = AXError::success;
    T value{};
    bool ok() const { return error == AXError::success; }
};

template <typename T>
Got<T> fail(AXError error) {
    return {error, T{}};
}

// A box relative to the element's window, in the order GetExtents answers. A window's own x and y
// need not be zero; place allows for that.
struct Extents {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

using FactKey = std::pair<AtspiRef, Fact>;

// Facts already answered, so the several calls about one element ask the bus once.
// - This turn's: what any call fetched during the current turn of the main loop. Nothing of this
//   process runs between those calls, so an answer kept this long is as current as one fetched
//   in the same batch; the next turn starts afresh.
// - Read ahead: the facts of the siblings that follow an element, fetched in the round trip of
//   its own. Each is handed over once, within kAheadLife of its fetch; after that it is asked
//   for again.
// Only answers without an error are kept, so a failed read is asked again.
class KnownFacts {
public:
    // Long enough for a scan to reach the next siblings, short enough that an answer from an
    // earlier turn of the main loop does not pass for current for long.
    static constexpr auto kAheadLife = std::chrono::milliseconds(250);

    // The pending idle source holds a plain pointer to this object, so it has to go before the
    // maps do.
    ~KnownFacts() {
        if (source_) g_source_remove(source_);
    }
    // The kept answer, or nothing. An answer read ahead becomes this turn's.
    std::optional<BusReply> take(const FactKey& key) {
        // This turn's answers come first and stay in place, so they can be taken any number of
        // times until the turn ends.
        if (auto it = turn_.find(key); it != turn_.end()) return it->second;
        auto ahead = ahead_.find(key);
        if (ahead == ahead_.end()) return std::nullopt;
        std::optional<BusReply> reply;
        // An answer older than kAheadLife is erased below without being handed over, and the
        // caller then asks the bus.
        if (Clock::now() - ahead->second.second <= kAheadLife) reply = std::move(ahead->second.first);
        ahead_.erase(ahead);
        // The answer has just left `ahead_`; keeping it here lets another call of the same turn
        // find it again.
        if (reply) keep(key, *reply);
        return reply;
    }
    // Looks without taking, unlike take. An answer close to its end can pass here and expire
    // before take is called; fetch then asks the bus for it.
    bool has(const FactKey& key) const {
        if (turn_.count(key)) return true;
        auto ahead = ahead_.find(key);
        return ahead != ahead_.end() && Clock::now() - ahead->second.second <= kAheadLife;
    }
    void keep(const FactKey& key, const BusReply& reply) {
        if (reply.error != AXError::success) return;
        // Replaces an older answer of the same key, so the latest fetch of the turn counts.
        turn_[key] = reply;
        // Ahead of every other source, so nothing runs between the turn's end and the clearing.
        if (!source_) source_ = g_idle_add_full(G_PRIORITY_HIGH, &KnownFacts::endTurn, this, nullptr);
    }
    // The time runs from the storing, which comes after the round trip, not from the moment the
    // request was sent.
    void keepAhead(const FactKey& key, BusReply reply) {
        if (reply.error != AXError::success) return;
        if (ahead_.size() >= kMostAhead) dropStale();
        ahead_[key] = {std::move(reply), Clock::now()};
    }
    // Called after a write or press, since answers from before it may be wrong. A pending
    // end-of-turn source is left alone: it then clears a map that is empty or holds fresh answers.
    void forget() {
        turn_.clear();
        ahead_.clear();
    }

private:
    static constexpr std::size_t kMostAhead = 4096;
    // Runs once per turn in which something was kept. Setting `source_` to zero lets the next keep
    // add a new source and stops the destructor from removing one that is gone. Answers read ahead
    // survive, as they are meant for later turns.
    static gboolean endTurn(gpointer data) {
        auto* self = static_cast<KnownFacts*>(data);
        self->turn_.clear();
        self->source_ = 0;
        return G_SOURCE_REMOVE;
    }
    // Keeps `ahead_` bounded. Expired entries go first; if 4096 or more are still fresh, all of
    // them go, which costs later round trips but no wrong answer.
    void dropStale() {
        const auto now = Clock::now();
        std::erase_if(ahead_, [&](const auto& entry) { return now - entry.second.second > kAheadLife; });
        if (ahead_.size() >= kMostAhead) ahead_.clear();
    }
    std::map<FactKey, BusReply> turn_;
    std::map<FactKey, std::pair<BusReply, Clock::time_point>> ahead_;
    // The id of the pending end-of-turn source, zero when none is pending; it keeps the source
    // from being added twice.
    guint source_ = 0;
};

// The accessible property a fact reads, if it is one.
const char* propertyName(Fact fact) {
    // A null result means that the fact cannot come out of a GetAll on Accessible. CharacterCount
    // and CurrentValue are properties as well, but of other interfaces, so they stay with their
    // own Get.
    switch (fact) {
    case Fact::name: return "Name";
    case Fact::description: return "Description";
    case Fact::accessibleId: return "AccessibleId";
    case Fact::childCount: return "ChildCount";
    case Fact::parent: return "Parent";
    default: return nullptr;
    }
}

// One property's answer out of a GetAll answer, as its own Get would have given it.
BusReply propertyOf(const BusReply& all, Fact fact) {
    // When the GetAll itself failed, each fact merged into it gets that same error.
    if (all.error != AXError::success) return all;
    // The answer is a list of (name, value) pairs; anything else is a malformed reply and ends in
    // failure rather than in an unsupported attribute.
    const auto* entries = all.values.empty() ? nullptr : all.values[0].items();
    if (!entries) return {AXError::failure, {}, {}};
    for (const auto& entry : *entries) {
        const auto* pair = entry.items();
        if (pair && pair->size() == 2 && (*pair)[0].text() && *(*pair)[0].text() == propertyName(fact))
            return {AXError::success, {}, {(*pair)[1]}};
    }
    // A property the object does not list gets the error its own Get would have given. If Name and
    // AccessibleId were merged and only Name came back, the title reads normally and the
    // identifier is attributeUnsupported.
    return {AXError::attributeUnsupported, "org.freedesktop.DBus.Error.UnknownProperty", {}};
}

// The replies of one accessibility call, fetched under the call's one deadline.
class Reads {
public:
    // `bus` is where the connection will be once the call's checks have brought it up.
    Reads(DBusConnection* const* bus, Clock::time_point deadline, KnownFacts* known = nullptr)
        : bus_(bus), deadline_(deadline), known_(known) {}

    // One round trip for every fact not known yet. `ahead` (facts of other elements, kept for
    // their own calls) rides along only when the trip is made anyway.
    void fetch(const std::vector<FactKey>& wanted, const std::vector<FactKey>& ahead = {}) {
        // The keys and requests run in parallel: index i means the same fact in both. What is
        // answered from `known_` goes straight to `facts_` and enters neither.
        std::vector<BusRequest> requests;
        std::vector<FactKey> keys;
        for (const auto& key : wanted) {
            // Bulk reads name the same fact for several attributes, such as the role for AXRole
            // and AXModal; it is asked for once.
            if (facts_.count(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            if (auto known = known_ ? known_->take(key) : std::nullopt) {
                facts_[key] = std::move(*known);
                continue;
            }
            keys.push_back(key);
            requests.push_back(requestFor(key.first, key.second));
        }
        // Everything was known already. Leaving here means that facts to read ahead do not cause a
        // trip by themselves.
        if (requests.empty()) return;
        // Marks the border in `keys`: indexes below it are this call's own facts, those from it on
        // belong to siblings and are stored differently at the end.
        const std::size_t own = keys.size();
        if (known_)
            for (const auto& key : ahead)
                if (!facts_.count(key) && !known_->has(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) {
                    // Added after the own facts, which is what keeps the border valid.
                    keys.push_back(key);
                    requests.push_back(requestFor(key.first, key.second));
                }
        // Several accessible properties of one object come in one GetAll.
        std::map<AtspiRef, std::vector<std::size_t>> grouped;
        // Collects, per object, the indexes of the facts that are Accessible properties, own ones
        // and read-ahead ones alike.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (propertyName(keys[i].second)) grouped[keys[i].first].push_back(i);
        std::vector<std::pair<AtspiRef, std::vector<std::size_t>>> wholes;
        std::vector<bool> merged(keys.size(), false);
        for (auto& [ref, members] : grouped) {
            // A lone property stays a plain Get, which carries one value instead of the object's
            // whole property set.
            if (members.size() < 2) continue;
            for (std::size_t i : members) merged[i] = true;
            wholes.emplace_back(ref, std::move(members));
        }
        // For the role, name and description of one object, `single` is {0} and `sent` holds
        // GetRole, then GetAll. The first reply goes to fact 0, the second is split between facts
        // 1 and 2.
        std::vector<BusRequest> sent;
        std::vector<std::size_t> single;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!merged[i]) {
                single.push_back(i);
                sent.push_back(std::move(requests[i]));
            }
        for (const auto& whole : wholes)
            sent.push_back({whole.first.bus, whole.first.path, "org.freedesktop.DBus.Properties", "GetAll",
                            {std::string(kAccessible)}, true});
        // The split below relies on one reply for each request, in the order sent: the single ones
        // first, then the GetAll ones.
        auto replies = sendTogether(*bus_, sent, deadline_);
        // Puts the replies back into the order of `keys`, so the loop that stores them need not
        // know how they were fetched.
        std::vector<BusReply> answers(keys.size());
        for (std::size_t n = 0; n < single.size(); ++n) answers[single[n]] = std::move(replies[n]);
        for (std::size_t w = 0; w < wholes.size(); ++w)
            for (std::size_t i : wholes[w].second) answers[i] = propertyOf(replies[single.size() + w], keys[i].second);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Facts of siblings go only to the read-ahead store; in `facts_` they would vanish
            // with this call, unused. There are none without a `known_`, so the pointer is valid
            // here.
            if (i >= own) {
                known_->keepAhead(keys[i], std::move(answers[i]));
                continue;
            }
            // KnownFacts skips errors while `facts_` takes them, so a failed fact is not asked for
            // twice within this call but is tried again by the next one.
            if (known_) known_->keep(keys[i], answers[i]);
            facts_[keys[i]] = std::move(answers[i]);
        }
    }
    // A fact fetched by a call of the caller's own.
    void keep(const FactKey& key, BusReply reply) {
        // `facts_` is overwritten even if the fact was there, so the caller's newer reply counts
        // for the rest of the call.
        if (known_) known_->keep(key, reply);
        facts_[key] = std::move(reply);
    }
    // Whether asking for the fact costs no round trip.
    bool known(const FactKey& key) const { return facts_.count(key) || (known_ && known_->has(key)); }
    // fetch leaves an entry for the key, an error if need be, so the lookup finds one. The
    // reference stays valid while other facts are added, because a std::map does not move its
    // elements.
    const BusReply& fact(const AtspiRef& ref, Fact fact) {
        fetch({{ref, fact}});
        return facts_[{ref, fact}];
    }
    // Goes past both stores: for writes, for requests with arguments of their own, and for reads
    // that must be fresh. It shares the call's deadline with the facts.
    std::vector<BusReply> calls(const std::vector<BusRequest>& requests) {
        return sendTogether(*bus_, requests, deadline_);
    }

    // The typed readers follow one pattern: an error from the bus is passed on unchanged, and a
    // reply without the expected shape becomes failure.
    Got<std::uint32_t> role(const AtspiRef& ref) {
        const auto& r = fact(ref, Fact::role);
        if (r.error != AXError::success) return fail<std::uint32_t>(r.error);
        auto v = r.values.empty() ? std::nullopt : r.values[0].integer();
        if (!v) return fail<std::uint32_t>(AXError::failure);
        return {AXError::success, static_cast<std::uint32_t>(*v)};
    }
    // The state set arrives as two 32-bit words, the lower states first. State number 33 is bit 1
    // of the second word and lands on bit 33 of the result: words {0, 2} give 0x200000000.
    Got<std::uint64_t> states(const AtspiRef& ref) {
        const auto& r = fact(ref, Fact::states);
        if (r.error != AXError::success) return fail<std::uint64_t>(r.error);
        auto* words = r.values.empty() ? nullptr : r.values[0].items();
        if (!words || words->size() != 2 || !(*words)[0].integer() || !(*words)[1].integer())
            return fail<std::uint64_t>(AXError::failure);
        // The mask keeps a word that was read as negative from spreading its sign into the upper
        // half.
        auto low = static_cast<std::uint64_t>(*(*words)[0].integer()) & 0xffffffffu;
        auto high = static_cast<std::uint64_t>(*(*words)[1].integer()) & 0xffffffffu;
        return {AXError::success, low | (high << 32)};
    }
    Got<std::string> text(const AtspiRef& ref, Fact fact) {
        const auto& r = this->fact(ref, fact);
        if (r.error != AXError::success) return fail<std::string>(r.error);
        if (r.values.empty() || !r.values[0].text()) return fail<std::string>(AXError::failure);
        return {AXError::success, *r.values[0].text()};
    }
    Got<std::int64_t> integer(const AtspiRef& ref, Fact fact) {
        const auto& r = this->fact(ref, fact);
        if (r.error != AXError::success) return fail<std::int64_t>(r.error);
        auto v = r.values.empty() ? std::nullopt : r.values[0].integer();
        if (!v) return fail<std::int64_t>(AXError::failure);
        return {AXError::success, *v};
    }
    // One malformed item fails the whole list, so a caller does not take a partial list for the
    // full one. Null references are left out, which can make the list shorter than ChildCount
    // says.
    Got<std::vector<AtspiRef>> children(const AtspiRef& ref) {
        const auto& r = fact(ref, Fact::children);
        if (r.error != AXError::success) return fail<std::vector<AtspiRef>>(r.error);
        auto* items = r.values.empty() ? nullptr : r.values[0].items();
        if (!items) return fail<std::vector<AtspiRef>>(AXError::failure);
        std::vector<AtspiRef> refs;
        for (const auto& item : *items) {
            auto child = item.ref();
            if (!child) return fail<std::vector<AtspiRef>>(AXError::failure);
            if (child->path != kNullPath) refs.push_back(std::move(*child));
        }
        return {AXError::success, std::move(refs)};
    }
    // A null reference is handed on as it is; the callers decide what the end of the chain means
    // for them.
    Got<AtspiRef> parent(const AtspiRef& ref) {
        const auto& r = fact(ref, Fact::parent);
        if (r.error != AXError::success) return fail<AtspiRef>(r.error);
        auto parent = r.values.empty() ? std::nullopt : r.values[0].ref();
        if (!parent) return fail<AtspiRef>(AXError::failure);
        return {AXError::success, *parent};
    }
    Got<Extents> extents(const AtspiRef& ref) {
        const auto& r = fact(ref, Fact::extents);
        if (r.error != AXError::success) return fail<Extents>(r.error);
        auto* box = r.values.empty() ? nullptr : r.values[0].items();
        if (!box || box->size() != 4) return fail<Extents>(AXError::failure);
        Extents e;
        // In the order of the reply: x, y, width, height.
        std::int64_t* out[] = {&e.x, &e.y, &e.width, &e.height};
        for (int i = 0; i < 4; ++i) {
            auto v = (*box)[static_cast<std::size_t>(i)].integer();
            if (!v) return fail<Extents>(AXError::failure);
            *out[i] = *v;
        }
        return {AXError::success, e};
    }
    // Serves interfaces (plain strings) and actions (triples) alike. Positions are kept, which
    // press needs, as it sends an action's index back to the application.
    Got<std::vector<std::string>> strings(const AtspiRef& ref, Fact fact) {
        const auto& r = this->fact(ref, fact);
        if (r.error != AXError::success) return fail<std::vector<std::string>>(r.error);
        auto* items = r.values.empty() ? nullptr : r.values[0].items();
        if (!items) return fail<std::vector<std::string>>(AXError::failure);
        std::vector<std::string> out;
        for (const auto& item : *items) {
            // GetActions answers (name, description, key binding) triples: the name counts.
            const WireValue* first = item.items() && !item.items()->empty() ? &item.items()->front() : &item;
            if (!first->text()) return fail<std::vector<std::string>>(AXError::failure);
            out.push_back(*first->text());
        }
        return {AXError::success, std::move(out)};
    }

    Clock::time_point deadline() const { return deadline_; }

private:
    DBusConnection* const* bus_;
    Clock::time_point deadline_;
    // Null when nothing is to be shared between calls; reading ahead is off then, too.
    KnownFacts* known_;
    // This call's answers, errors included. Once here, a fact does not change during the call
    // unless keep replaces it.
    std::map<FactKey, BusReply> facts_;
};

// Compares whole names, so "Text" becomes org.a11y.atspi.Text and does not match an element that
// offers only EditableText.
bool hasInterface(const std::vector<std::string>& interfaces, std::string_view shortName) {
    std::string full = "org.a11y.atspi." + std::string(shortName);
    return std::find(interfaces.begin(), interfaces.end(), full) != interfaces.end();
}

AXValue textList(const std::vector<std::string>& names) {
    AXValue::List list;
    for (const auto& n : names) list.emplace_back(n);
    return list;
}

// A text attribute: an empty text is no value.
AXOutcome textOutcome(const Got<std::string>& got) {
    if (!got.ok()) return {got.error, {}};
    if (got.value.empty()) return {AXError::noValue, {}};
    return {AXError::success, got.value};
}

// The call failed as a whole when the application did not answer, the element is gone or the
// bus is off; other failures belong to single attributes.
std::optional<AXError> wholeCallError(const std::vector<AXError>& errors) {
    // The order of this list is the priority, not the order of the errors: with {cannotComplete,
    // apiDisabled} the answer is apiDisabled. Errors such as noValue or attributeUnsupported do
    // not fail the call.
    for (AXError e : {AXError::apiDisabled, AXError::cannotComplete, AXError::invalidUIElement})
        if (std::find(errors.begin(), errors.end(), e) != errors.end()) return e;
    return std::nullopt;
}

// Fixed, so names answers for an application without reading any facts. isSettable checks against
// the same list.
const std::vector<std::string>& applicationNames() {
    static const std::vector<std::string> names = {"AXRole", "AXTitle", "AXChildren", "AXWindows", "AXFocusedWindow",
                                                   "AXMainWindow", "AXFocusedUIElement"};
    return names;
}

// The application's Boolean answer to a write or an action: false, or an answer of another
// shape, is a failure.
AXError confirmed(const BusReply& reply) {
    if (reply.error != AXError::success) return reply.error;
    const bool* done = reply.values.empty() ? nullptr : std::get_if<bool>(&reply.values[0].v);
    return done && *done ? AXError::success : AXError::failure;
}

// Offsets count characters and travel as 32-bit integers, hence the narrowing.
BusRequest caretAt(const AtspiRef& r, std::int64_t offset) {
    return method(r, "org.a11y.atspi.Text", "SetCaretOffset", {static_cast<std::int32_t>(offset)});
}

// UTF-16 units before the character at `characters` of a UTF-8 text; nothing past its end.
std::optional<std::int64_t> unitsBefore(const std::string& text, std::int64_t characters) {
    if (characters < 0) return std::nullopt;
    std::int64_t units = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::int64_t i = 0; i < characters; ++i) {
        if (p >= end) return std::nullopt;
        units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
        p = g_utf8_next_char(p);
    }
    return units;
}

// The characters of a UTF-8 text that make its first `units` UTF-16 units; nothing past its end
// or between the halves of a surrogate pair.
std::optional<std::int64_t> charactersBefore(const std::string& text, std::int64_t units) {
    std::int64_t characters = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::int64_t seen = 0; seen < units; ++characters) {
        if (p >= end) return std::nullopt;
        seen += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
        // The last character took two units where one was left, so the offset lies between its
        // halves.
        if (seen > units) return std::nullopt;
        p = g_utf8_next_char(p);
    }
    return characters;
}

}  // namespace

// ---- The implementation -----------------------------------------------------------------------------

struct AtspiAccessibility::Impl {
    explicit Impl(std::shared_ptr<X11Desktop> w) : windows(std::move(w)) {}
    ~Impl();

    std::shared_ptr<X11Desktop> windows;

    // libatspi's connection to the accessibility bus, once it came up.
    DBusConnection* bus = nullptr;
    // Set once atspi_init has succeeded, so a later try after a missing bus does not initialise
    // again.
    bool atspiStarted = false;
    // Null when registering failed. The focused element is then known only after grabFocus has
    // recorded one.
    AtspiEventListener* focusListener = nullptr;

    // org.a11y.Status IsEnabled, kept current by its change signal.
    GDBusConnection* session = nullptr;
    guint enabledSignal = 0;
    // Empty until the first read that reached the session bus; gate reads it then and afterwards
    // relies on the signal. isEnabled reads it anew at each call.
    std::optional<bool> enabled;

    // Bus name → the path that the last focus event of that application named.
    std::map<std::string, std::string> lastFocused;
    // Bus name → process.
    std::map<std::string, std::int32_t> pids;
    // What X11Desktop::locate needs to find the window's content corner again without asking the
    // application. Only ids and margins are kept, not a position, so a moved window is followed.
    struct Placement {
        std::uint32_t windowId = 0;
        double marginLeft = 0, marginTop = 0;
    };
    // Accessible window → its X window and content margin.
    std::map<AtspiRef, Placement> placements;
    KnownFacts known;
    // An element → the children list it was found in and its place there, for reading ahead.
    std::map<AtspiRef, std::pair<std::shared_ptr<const std::vector<AtspiRef>>, std::size_t>> siblings;
    // Called when a children list is read. The elements share one copy of the list, so a list of
    // 1000 children costs one vector and 1000 small entries.
    void recordSiblings(const std::vector<AtspiRef>& children) {
        // Empties the map rather than picking entries to drop; the price is some read-ahead until
        // lists are read again.
        if (siblings.size() > kMostSiblings) siblings.clear();
        auto list = std::make_shared<const std::vector<AtspiRef>>(children);
        for (std::size_t i = 0; i < children.size(); ++i) siblings[children[i]] = {list, i};
    }
    // The siblings that follow the element, as far as a read ahead takes them.
    std::vector<AtspiRef> nextSiblings(const AtspiRef& ref) const {
        // An element whose children list was not read here has no entry, and nothing is read ahead
        // for it.
        auto it = siblings.find(ref);
        if (it == siblings.end()) return {};
        const auto& [list, index] = it->second;
        auto first = list->begin() + static_cast<std::ptrdiff_t>(index) + 1;
        // With 100 siblings and the element at index 10, the range is 11 up to but not including
        // 42, which is 31 siblings. For the last element, first and last are both the end and the
        // result is empty.
        auto last = list->begin() + static_cast<std::ptrdiff_t>(std::min(list->size(), index + 1 + kReadAhead));
        return {first, last};
    }

    bool readEnabled();
    bool connect();
    static void onFocusEvent(AtspiEvent* event, void* data);
    static void onEnabledChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data);

    // The checks before a call reaches an application; success or the call's answer.
    AXError gate(AtspiNode& node, Reads& reads);
    AXError resolve(AtspiNode& node, Reads& reads);
    // The clock starts here, before gate, so finding the application uses up the same time limit
    // as the reads after it. The address of `bus` is passed because gate's connect may fill it in
    // only later.
    Reads readsFor(const AXElement& element) {
        auto seconds = std::chrono::duration<double>(element.messagingTimeout());
        return Reads(&bus, Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds), &known);
    }

    AXElement element(std::int32_t pid, AtspiRef ref, std::optional<AtspiRef> toplevel) {
        return AXElement(std::make_shared<AtspiNode>(pid, std::move(ref), std::move(toplevel)));
    }
    // The root path is what makes the node count as an application.
    AXElement applicationOf(std::int32_t pid, const std::string& bus) {
        return element(pid, AtspiRef{bus, kRootPath}, std::nullopt);
    }
    // An application's child is taken as a window and so as its own toplevel; further down,
    // children inherit the parent's window, which may still be unknown.
    AXElement child(const AtspiNode& parent, AtspiRef ref) {
        // The copy of `ref` has to be made here, before the next line moves it away.
        std::optional<AtspiRef> toplevel = parent.isApplication() ? std::optional<AtspiRef>(ref) : parent.toplevel;
        return element(parent.pid(), std::move(ref), std::move(toplevel));
    }

    Got<AtspiRef> toplevelOf(Reads& reads, AtspiNode& node);
    Got<X11WindowPlacement> place(Reads& reads, std::int32_t pid, const AtspiRef& window);
    std::vector<std::pair<AtspiRef, Fact>> firstRound(const AtspiNode& node, std::string_view attribute);
    AXOutcome read(Reads& reads, AtspiNode& node, std::string_view attribute);
    AXOutcome readApplication(Reads& reads, AtspiNode& node, std::string_view attribute);
    Got<std::vector<AtspiRef>> windowChildren(Reads& reads, const AtspiNode& app, bool withStates);
    Got<std::vector<std::string>> names(Reads& reads, AtspiNode& node);
    AXError press(Reads& reads, const AtspiNode& node);
    AXError grabFocus(Reads& reads, const AtspiNode& node);
    // The element's whole text (Text interface).
    Got<std::string> wholeText(Reads& reads, const AtspiRef& r);
    // The first selection's start and end in characters, else the caret twice.
    Got<std::pair<std::int64_t, std::int64_t>> selection(Reads& reads, const AtspiRef& r);
    // "AXValue", "AXSelectedTextRange" and "AXSelectedText" writes through EditableText and Text.
    AXError writeText(Reads& reads, const AtspiNode& node, std::string_view attribute, const AXValue& value);
    // Selects characters `start` to `end` (start < end) and reads the selection back.
    AXError selectRange(Reads& reads, const AtspiRef& r, std::int64_t start, std::int64_t end);
};

// Both callbacks hold a plain pointer to this object, so the focus listener and the signal
// subscription end here before the members go.
AtspiAccessibility::Impl::~Impl() {
    if (focusListener) {
        atspi_set_timeout(kOwnCallMilliseconds, 0);
        atspi_event_listener_deregister(focusListener, kFocusEvent, nullptr);
        g_object_unref(focusListener);
    }
    if (session) {
        if (enabledSignal) g_dbus_connection_signal_unsubscribe(session, enabledSignal);
        g_object_unref(session);
    }
}

// Asks the session bus for the setting at every call and stores the answer; the connection and the
// subscription are made once.
bool AtspiAccessibility::Impl::readEnabled() {
    if (!session) {
        session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // `enabled` keeps what it had, so on a first failure it stays empty and the next gate
        // tries again.
        if (!session) return false;
        // Subscribed before the first read, so a change that happens between the two is still
        // reported.
        enabledSignal = g_dbus_connection_signal_subscribe(session, "org.a11y.Bus", kProperties, "PropertiesChanged",
                                                           "/org/a11y/bus", "org.a11y.Status", G_DBUS_SIGNAL_FLAGS_NONE,
                                                           onEnabledChanged, this, nullptr);
    }
    // The call does not start the accessibility service; where none runs there is no reply, which
    // reads as off.
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kEnabledReadMilliseconds, nullptr, nullptr);
    bool on = false;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    // A failed or late reply is stored as off as well. gate then answers apiDisabled until the
    // change signal arrives or isEnabled reads it again.
    enabled = on;
    return on;
}

void AtspiAccessibility::Impl::onEnabledChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                const gchar*, GVariant* parameters, gpointer data) {
    runGuarded("AtspiAccessibility.enabledChanged", [&] {
        auto* impl = static_cast<Impl*>(data);
        GVariant* changed = nullptr;
        const gchar* interface = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        // The string is borrowed from `parameters`, while `changed` is a reference of our own and
        // is released below. The list of invalidated names is not wanted.
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
        gboolean on = FALSE;
        // The signal also reports other properties of the interface; without IsEnabled among the
        // changes the stored value stays.
        if (g_variant_lookup(changed, "IsEnabled", "b", &on)) impl->enabled = on != FALSE;
        g_variant_unref(changed);
    });
}

void AtspiAccessibility::Impl::onFocusEvent(AtspiEvent* event, void* data) {
    runGuarded("AtspiAccessibility.focus", [&] {
        auto* impl = static_cast<Impl*>(data);
        // A detail of zero means the element lost the focus. The entry is left as it was, since
        // the read of AXFocusedUIElement checks the state anyway.
        if (!event->source || event->detail1 == 0) return;
        AtspiObject* object = ATSPI_OBJECT(event->source);
        if (object->app && object->app->bus_name && object->path)
            impl->lastFocused[object->app->bus_name] = object->path;
    });
    // The callback owns the event. Freeing it outside the guarded block also covers the early
    // return inside it.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

bool AtspiAccessibility::Impl::connect() {
    // Once a connection was made it is only checked, not made again, so a lost bus shows as false
    // from then on.
    if (bus) return dbus_connection_get_is_connected(bus);
    if (!atspiStarted) {
        // Reads are fresh on every call: libatspi's cached values would go stale.
        g_setenv("ATSPI_NO_CACHE", "1", FALSE);
        int status = atspi_init();
        // Zero is success, and 1 means that libatspi was initialised already.
        if (status != 0 && status != 1) {
            // No bus: let a later call try again.
            atspi_exit();
            return false;
        }
        atspiStarted = true;
    }
    bus = atspi_get_a11y_bus();
    // `bus` stays null and `atspiStarted` true, so the next call asks for the bus again without a
    // second initialisation.
    if (!bus) return false;
    focusListener = atspi_event_listener_new(onFocusEvent, this, nullptr);
    atspi_set_timeout(kOwnCallMilliseconds, 0);
    // A failed registration does not fail the connection: everything but the tracking of focus
    // works without the listener.
    if (!atspi_event_listener_register(focusListener, kFocusEvent, nullptr)) {
        g_object_unref(focusListener);
        focusListener = nullptr;
    }
    return dbus_connection_get_is_connected(bus);
}

// Runs before any request to the application, in this order: the setting first, then the
// connection, then the lookup that costs round trips. An element whose bus name is known is not
// checked further; if it is gone, the read itself says so.
AXError AtspiAccessibility::Impl::gate(AtspiNode& node, Reads& reads) {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    // A read that succeeds leaves `enabled` set, so it can be dereferenced on the next line.
    if (!enabled && !readEnabled()) return AXError::apiDisabled;
    if (!*enabled || !connect()) return AXError::apiDisabled;
    // Our own tree answers on this thread, which would be waiting for it.
    if (node.pid() == static_cast<std::int32_t>(getpid())) return AXError::invalidUIElement;
    if (node.ref.bus.empty()) return resolve(node, reads);
    return AXError::success;
}

// Finds the application of a process: the registry lists the applications by bus name, and the
// D-Bus daemon tells which process owns a name. Up to two round trips; learned names stay in
// `pids` and shorten later lookups.
AXError AtspiAccessibility::Impl::resolve(AtspiNode& node, Reads& reads) {
    auto listed = reads.calls({method(AtspiRef{kRegistry, kRootPath}, kAccessible, "GetChildren")});
    // A timeout is passed on, so the caller can tell a slow registry from one that cannot be used;
    // other errors count as accessibility being off.
    if (listed[0].error != AXError::success)
        return listed[0].error == AXError::cannotComplete ? AXError::cannotComplete : AXError::apiDisabled;
    auto* items = listed[0].values.empty() ? nullptr : listed[0].values[0].items();
    if (!items) return AXError::failure;
    std::vector<std::string> unknown;
    for (const auto& item : *items)
        if (auto ref = item.ref(); ref && !pids.count(ref->bus)) unknown.push_back(ref->bus);
    // One lookup for each unknown name, all in one round trip, so the number of applications
    // hardly matters to the time.
    std::vector<BusRequest> lookups;
    for (const auto& name : unknown)
        lookups.push_back({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", {name}, false});
    auto replies = reads.calls(lookups);
    // A name without an answer, for example because its owner has just left the bus, is not stored
    // and is asked for again next time.
    for (std::size_t i = 0; i < unknown.size(); ++i)
        if (auto pid = replies[i].values.empty() ? std::nullopt : replies[i].values[0].integer())
            pids[unknown[i]] = static_cast<std::int32_t>(*pid);
    // The first listed name of the process wins. The root path is written whatever path was
    // listed, as isApplication depends on it.
    for (const auto& item : *items)
        if (auto ref = item.ref(); ref && pids.count(ref->bus) && pids[ref->bus] == node.pid()) {
            node.ref = AtspiRef{ref->bus, kRootPath};
            return AXError::success;
        }
    // The process runs without being on the accessibility bus, or does not run at all; the two are
    // not told apart.
    return AXError::invalidUIElement;
}

// Climbs by parent until the next step would be the application's root; the element reached is the
// window. For a button in a box in a window that takes three parent reads, each its own round trip
// unless known. The result is stored in the node.
Got<AtspiRef> AtspiAccessibility::Impl::toplevelOf(Reads& reads, AtspiNode& node) {
    if (node.toplevel) return {AXError::success, *node.toplevel};
    AtspiRef current = node.ref;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        auto parent = reads.parent(current);
        if (!parent.ok()) return fail<AtspiRef>(parent.error);
        // The bus must match as well, since the root path is the same in every application.
        if (parent.value.path == kRootPath && parent.value.bus == current.bus) {
            node.toplevel = current;
            return {AXError::success, current};
        }
        // The chain ended in nothing or led into another application, so there is no window of
        // this application to place.
        if (parent.value.path == kNullPath || parent.value.bus != current.bus) break;
        current = parent.value;
    }
    return fail<AtspiRef>(AXError::failure);
}

// Connects an accessible window with its X window and gives the screen position that
// window-relative extents are added to. The match is by process, title and size and is remembered,
// so later calls need no answer from the application.
Got<X11WindowPlacement> AtspiAccessibility::Impl::place(Reads& reads, std::int32_t pid, const AtspiRef& window) {
    if (auto it = placements.find(window); it != placements.end()) {
        // The position is looked up on each call. When the X window can no longer be located, the
        // entry is dropped and the match is made afresh below.
        if (auto p = windows->locate(it->second.windowId, it->second.marginLeft, it->second.marginTop))
            return {AXError::success, *p};
        placements.erase(it);
    }
    reads.fetch({{window, Fact::name}, {window, Fact::extents}});
    auto name = reads.text(window, Fact::name);
    if (!name.ok()) return fail<X11WindowPlacement>(name.error);
    auto extents = reads.extents(window);
    if (!extents.ok()) return fail<X11WindowPlacement>(extents.error);
    auto p = windows->matchToplevel(pid, name.value, static_cast<double>(extents.value.width),
                                    static_cast<double>(extents.value.height));
    if (!p) return fail<X11WindowPlacement>(AXError::failure);
    // The window's own extents may start inside its content; the placement is the content's corner.
    p->x -= static_cast<double>(extents.value.x);
    p->y -= static_cast<double>(extents.value.y);
    // The margins get the same shift, so locate later answers the same corner. With the content at
    // x = 100 and window extents starting at x = 5, the corner becomes 95; adding the window's own
    // 5 gives 100 again, and an element at 25 lies at 120.
    placements[window] = {p->windowId, p->marginLeft - static_cast<double>(extents.value.x),
                          p->marginTop - static_cast<double>(extents.value.y)};
    return {AXError::success, *p};
}

// What a read of `attribute` asks first, so a bulk read asks everything in one round trip.
std::vector<std::pair<AtspiRef, Fact>> AtspiAccessibility::Impl::firstRound(const AtspiNode& node,
                                                                             std::string_view attribute) {
    // A hint for fetch, to be kept in step with read and readApplication: a fact left out here
    // costs another round trip later, not a wrong answer.
    const AtspiRef& r = node.ref;
    std::vector<std::pair<AtspiRef, Fact>> facts;
    auto add = [&](std::initializer_list<Fact> list) {
        for (Fact f : list) facts.emplace_back(r, f);
    };
    // AXRole, AXParent and AXFocusedUIElement add nothing: the first two need no bus call, the
    // last depends on the recorded focus.
    if (node.isApplication()) {
        if (attribute == "AXTitle") add({Fact::name});
        else if (attribute == "AXDescription") add({Fact::description});
        else if (attribute == "AXChildren" || attribute == "AXWindows" || attribute == "AXFocusedWindow" ||
                 attribute == "AXMainWindow")
            add({Fact::children});
        return facts;
    }
    // The interfaces ride along: the attribute names and the value read of the same element need them.
    if (attribute == "AXRole") add({Fact::role, Fact::states, Fact::interfaces});
    else if (attribute == "AXSubrole" || attribute == "AXModal") add({Fact::role, Fact::states});
    else if (attribute == "AXTitle") add({Fact::name});
    else if (attribute == "AXDescription") add({Fact::description});
    else if (attribute == "AXIdentifier") add({Fact::accessibleId});
    else if (attribute == "AXChildren") add({Fact::children});
    else if (attribute == "AXParent") add({Fact::parent});
    else if (attribute == "AXSelected" || attribute == "AXFocused") add({Fact::states});
    else if (attribute == "AXValue") add({Fact::interfaces, Fact::characterCount});
    else if (attribute == "AXSelectedText") add({Fact::interfaces, Fact::selections});
    else if (attribute == "AXSelectedTextRange") add({Fact::interfaces});
    else if (attribute == "AXDocument") add({Fact::document});
    else if (attribute == "AXMinimized") add({Fact::role});
    else if (attribute == "AXPosition" || attribute == "AXSize") {
        add({Fact::extents});
        // The window's own name and size, unless its X window is known already.
        if (node.toplevel && !placements.count(*node.toplevel)) {
            // place asks for the same two facts; fetched here, they save it a trip of its own.
            facts.emplace_back(*node.toplevel, Fact::name);
            facts.emplace_back(*node.toplevel, Fact::extents);
        }
    }
    return facts;
}

// Answers one attribute of one element from facts, fetching those not yet known. It also fills in
// the node's `toplevel` where it learns it on the way.
AXOutcome AtspiAccessibility::Impl::read(Reads& reads, AtspiNode& node, std::string_view attribute) {
    if (node.isApplication()) return readApplication(reads, node, attribute);
    const AtspiRef& r = node.ref;
    if (attribute == "AXRole" || attribute == "AXSubrole") {
        auto role = reads.role(r);
        if (!role.ok()) return {role.error, {}};
        auto states = reads.states(r);
        if (!states.ok()) return {states.error, {}};
        // The roles depend on the states too, so both facts are needed even for AXRole alone.
        AXRoles roles = axRolesFor(role.value, states.value);
        if (attribute == "AXRole") return {AXError::success, std::string(roles.role)};
        if (roles.subrole.empty()) return {AXError::attributeUnsupported, {}};
        return {AXError::success, std::string(roles.subrole)};
    }
    if (attribute == "AXTitle") return textOutcome(reads.text(r, Fact::name));
    if (attribute == "AXDescription") return textOutcome(reads.text(r, Fact::description));
    if (attribute == "AXIdentifier") return textOutcome(reads.text(r, Fact::accessibleId));
    if (attribute == "AXChildren") {
        auto kids = reads.children(r);
        if (!kids.ok()) return {kids.error, {}};
        // Has to come before the loop, which moves the references out of the list.
        recordSiblings(kids.value);
        AXValue::List list;
        for (auto& k : kids.value) list.emplace_back(child(node, std::move(k)));
        return {AXError::success, std::move(list)};
    }
    if (attribute == "AXParent") {
        auto parent = reads.parent(r);
        if (!parent.ok()) return {parent.error, {}};
        // A parent on another connection is treated like no parent, so a walk upwards stays within
        // one application.
        if (parent.value.path == kNullPath || parent.value.bus != r.bus) return {AXError::noValue, {}};
        if (parent.value.path == kRootPath) {
            // A direct child of the root is its own window; noting it saves toplevelOf the climb.
            node.toplevel = r;
            return {AXError::success, applicationOf(node.pid(), r.bus)};
        }
        // Below the window: the parent shares this element's window.
        std::optional<AtspiRef> top = node.toplevel && *node.toplevel != r ? node.toplevel : std::nullopt;
        return {AXError::success, element(node.pid(), parent.value, top)};
    }
    if (attribute == "AXPosition" || attribute == "AXSize") {
        // Brings the window's name and extents along when it has no placement yet, so a single
        // position read is as short as a bulk one.
        reads.fetch(firstRound(node, attribute));
        auto extents = reads.extents(r);
        if (!extents.ok()) return {extents.error, {}};
        // A size needs no window, so it can be read even when the X window cannot be found.
        if (attribute == "AXSize")
            return {AXError::success,
                    AXSize{static_cast<double>(extents.value.width), static_cast<double>(extents.value.height)}};
        // From here on, the window-relative corner becomes a screen position. With the window's
        // corner at (300, 200) and extents starting at (12, 40), the answer is (312, 240).
        auto top = toplevelOf(reads, node);
        if (!top.ok()) return {top.error, {}};
        auto placement = place(reads, node.pid(), top.value);
        if (!placement.ok()) return {placement.error, {}};
        return {AXError::success, AXPoint{placement.value.x + static_cast<double>(extents.value.x),
                                          placement.value.y + static_cast<double>(extents.value.y)}};
    }
    if (attribute == "AXSelected" || attribute == "AXFocused") {
        auto states = reads.states(r);
        if (!states.ok()) return {states.error, {}};
        return {AXError::success,
                hasState(states.value, attribute == "AXSelected" ? AtspiState::selected : AtspiState::focused)};
    }
    if (attribute == "AXModal" || attribute == "AXMinimized") {
        auto role = reads.role(r);
        if (!role.ok()) return {role.error, {}};
        // The same condition as in names, so the two attributes are offered and answered for the
        // same elements.
        if (!isWindowRole(role.value)) return {AXError::attributeUnsupported, {}};
        if (attribute == "AXModal") {
            auto states = reads.states(r);
            if (!states.ok()) return {states.error, {}};
            return {AXError::success, hasState(states.value, AtspiState::modal)};
        }
        // A window is its own toplevel, whether or not it was reached from its application.
        node.toplevel = r;
        auto placement = place(reads, node.pid(), r);
        if (!placement.ok()) return {placement.error, {}};
        auto minimized = windows->isMinimized(placement.value.windowId);
        if (!minimized) return {AXError::failure, {}};
        return {AXError::success, *minimized};
    }
    if (attribute == "AXValue") {
        // With the interfaces known this turn, only a text asks for its length.
        if (!reads.known({r, Fact::interfaces})) reads.fetch(firstRound(node, attribute));
        auto interfaces = reads.strings(r, Fact::interfaces);
        if (!interfaces.ok()) return {interfaces.error, {}};
        // Text is tested before Value, so an element with both answers its text and not its
        // number.
        if (hasInterface(interfaces.value, "Text")) {
            auto text = wholeText(reads, r);
            if (!text.ok()) return {text.error, {}};
            return {AXError::success, std::move(text.value)};
        }
        if (hasInterface(interfaces.value, "Value")) {
            const auto& v = reads.fact(r, Fact::currentValue);
            if (v.error != AXError::success) return {v.error, {}};
            if (v.values.empty() || !v.values[0].real()) return {AXError::failure, {}};
            return {AXError::success, *v.values[0].real()};
        }
        return {AXError::attributeUnsupported, {}};
    }
    if (attribute == "AXSelectedText" || attribute == "AXSelectedTextRange") {
        reads.fetch(firstRound(node, attribute));
        auto interfaces = reads.strings(r, Fact::interfaces);
        if (!interfaces.ok()) return {interfaces.error, {}};
        // Only a text can have a selection; for other elements the attribute does not exist rather
        // than being empty.
        if (!hasInterface(interfaces.value, "Text")) return {AXError::attributeUnsupported, {}};
        if (attribute == "AXSelectedTextRange") {
            // The bus counts characters and AXRange counts UTF-16 units, so the text is needed to
            // convert. Characters 2 to 3 of "a", a character above U+FFFF and "b" become location
            // 3, length 1.
            auto text = wholeText(reads, r);
            if (!text.ok()) return {text.error, {}};
            auto selected = selection(reads, r);
            if (!selected.ok()) return {selected.error, {}};
            auto location = unitsBefore(text.value, selected.value.first);
            auto end = unitsBefore(text.value, selected.value.second);
            // The text changed between the calls.
            if (!location || !end) return {AXError::failure, {}};
            return {AXError::success, AXRange{*location, *end - *location}};
        }
        auto count = reads.integer(r, Fact::selections);
        if (!count.ok()) return {count.error, {}};
        // Nothing selected is a valid empty text here, unlike the noValue that textOutcome gives
        // for an empty title.
        if (count.value <= 0) return {AXError::success, std::string()};
        // Further selections, where an application allows them, are not looked at.
        auto range = reads.calls({method(r, "org.a11y.atspi.Text", "GetSelection", {std::int32_t{0}})});
        if (range[0].error != AXError::success) return {range[0].error, {}};
        auto start = range[0].values.size() == 2 ? range[0].values[0].integer() : std::nullopt;
        auto end = range[0].values.size() == 2 ? range[0].values[1].integer() : std::nullopt;
        if (!start || !end) return {AXError::failure, {}};
        // Asks for the selected span alone, so the length of the whole text does not matter.
        auto got = reads.calls({method(r, "org.a11y.atspi.Text", "GetText",
                                       {static_cast<std::int32_t>(*start), static_cast<std::int32_t>(*end)})});
        if (got[0].error != AXError::success) return {got[0].error, {}};
        if (got[0].values.empty() || !got[0].values[0].text()) return {AXError::failure, {}};
        return {AXError::success, *got[0].values[0].text()};
    }
    if (attribute == "AXDocument") return textOutcome(reads.text(r, Fact::document));
    return {AXError::attributeUnsupported, {}};
}

// Takes two round trips: the children, then the roles of all of them together. `withStates` only
// fetches the states along for a caller that reads them next; it does not change the result.
Got<std::vector<AtspiRef>> AtspiAccessibility::Impl::windowChildren(Reads& reads, const AtspiNode& app,
                                                                     bool withStates) {
    auto kids = reads.children(app.ref);
    if (!kids.ok()) return kids;
    std::vector<std::pair<AtspiRef, Fact>> wanted;
    for (const auto& k : kids.value) {
        wanted.emplace_back(k, Fact::role);
        if (withStates) wanted.emplace_back(k, Fact::states);
    }
    reads.fetch(wanted);
    std::vector<AtspiRef> windowsOnly;
    for (const auto& k : kids.value) {
        auto role = reads.role(k);
        // A window that went away meanwhile is simply no longer one of them.
        if (role.error == AXError::cannotComplete) return fail<std::vector<AtspiRef>>(role.error);
        // Children that are no windows, and those whose role could not be read, are left out.
        if (role.ok() && isWindowRole(role.value)) windowsOnly.push_back(k);
    }
    return {AXError::success, std::move(windowsOnly)};
}

// Answers for the application itself. Its children are not recorded as siblings, so nothing is
// read ahead from one window to the next.
AXOutcome AtspiAccessibility::Impl::readApplication(Reads& reads, AtspiNode& node, std::string_view attribute) {
    const AtspiRef& r = node.ref;
    if (attribute == "AXRole") return {AXError::success, "AXApplication"};
    if (attribute == "AXTitle") return textOutcome(reads.text(r, Fact::name));
    if (attribute == "AXDescription") return textOutcome(reads.text(r, Fact::description));
    if (attribute == "AXParent") return {AXError::noValue, {}};
    if (attribute == "AXChildren") {
        auto kids = reads.children(r);
        if (!kids.ok()) return {kids.error, {}};
        AXValue::List list;
        // child makes each of these its own toplevel.
        for (auto& k : kids.value) list.emplace_back(child(node, std::move(k)));
        return {AXError::success, std::move(list)};
    }
    if (attribute == "AXWindows") {
        auto found = windowChildren(reads, node, false);
        if (!found.ok()) return {found.error, {}};
        AXValue::List list;
        for (auto& w : found.value) list.emplace_back(child(node, std::move(w)));
        return {AXError::success, std::move(list)};
    }
    // Tries the accessible state first and falls back on the window system. The focused window may
    // have any window role; the main window should be a frame, and another kind is taken only in
    // the fallback.
    if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") {
        auto found = windowChildren(reads, node, true);
        if (!found.ok()) return {found.error, {}};
        bool focused = attribute == "AXFocusedWindow";
        for (const auto& w : found.value) {
            auto states = reads.states(w);
            if (!states.ok() || !hasState(states.value, AtspiState::active)) continue;
            // A dialog that is active answers for the focus but is passed over for the main
            // window, and the search goes on.
            if (focused || isFrameRole(reads.role(w).value)) return {AXError::success, child(node, w)};
        }
        // GTK 4.8 marks only frames active: otherwise the window system tells which window has
        // the focus, and which lies in front.
        std::vector<std::uint32_t> order;
        if (focused) {
            // With one entry in the list, only the active X window can match; if it belongs to
            // another process, the answer is noValue.
            if (auto active = windows->activeWindow()) order.push_back(*active);
        } else {
            order = windows->stacking();
        }
        // The smallest tuple wins, and false sorts before true: a frame at stacking index 3,
        // (false, 3), beats a dialog at index 0, (true, 0). Among frames the lower index wins.
        std::optional<std::tuple<bool, std::size_t, AtspiRef>> best;  // (not a frame, stacking index, window)
        for (const auto& w : found.value) {
            auto placement = place(reads, node.pid(), w);
            // A window that cannot be matched to an X window is passed over and does not fail the
            // read.
            if (!placement.ok()) continue;
            auto at = std::find(order.begin(), order.end(), placement.value.windowId);
            // The window is not among the candidates: not the active one, or not in the stacking
            // order.
            if (at == order.end()) continue;
            std::tuple<bool, std::size_t, AtspiRef> candidate{!isFrameRole(reads.role(w).value),
                                                               static_cast<std::size_t>(at - order.begin()), w};
            if (!best || candidate < *best) best = candidate;
        }
        if (!best) return {AXError::noValue, {}};
        return {AXError::success, child(node, std::get<2>(*best))};
    }
    if (attribute == "AXFocusedUIElement") {
        // Only focus changes seen since the listener started, or made by grabFocus, are known;
        // before the first one there is no value.
        auto it = lastFocused.find(r.bus);
        if (it == lastFocused.end()) return {AXError::noValue, {}};
        AtspiRef focused{r.bus, it->second};
        // The recorded element may have lost the focus or be gone, so its state is checked before
        // it is named.
        auto states = reads.states(focused);
        if (states.error == AXError::cannotComplete) return {states.error, {}};
        if (!states.ok() || !hasState(states.value, AtspiState::focused)) return {AXError::noValue, {}};
        return {AXError::success, element(node.pid(), focused, std::nullopt)};
    }
    return {AXError::attributeUnsupported, {}};
}

// Builds the list from the role, states and interfaces, fetched together. isSettable accepts only
// what is listed here, so a new attribute has to be added here as well as in read.
Got<std::vector<std::string>> AtspiAccessibility::Impl::names(Reads& reads, AtspiNode& node) {
    if (node.isApplication()) return {AXError::success, applicationNames()};
    const AtspiRef& r = node.ref;
    reads.fetch({{r, Fact::role}, {r, Fact::states}, {r, Fact::interfaces}});
    auto role = reads.role(r);
    if (!role.ok()) return fail<std::vector<std::string>>(role.error);
    auto states = reads.states(r);
    if (!states.ok()) return fail<std::vector<std::string>>(states.error);
    auto interfaces = reads.strings(r, Fact::interfaces);
    if (!interfaces.ok()) return fail<std::vector<std::string>>(interfaces.error);
    std::vector<std::string> out = {"AXRole"};
    if (!axRolesFor(role.value, states.value).subrole.empty()) out.push_back("AXSubrole");
    // Listed for all elements; reading one can still give noValue, for instance for an empty
    // title.
    for (const char* n : {"AXTitle", "AXDescription", "AXIdentifier", "AXParent", "AXChildren", "AXFocused"})
        out.push_back(n);
    // An element that cannot be selected does not offer the attribute, though read would answer
    // false for it.
    if (hasState(states.value, AtspiState::selectable)) out.push_back("AXSelected");
    if (hasInterface(interfaces.value, "Component")) {
        out.push_back("AXPosition");
        out.push_back("AXSize");
    }
    bool text = hasInterface(interfaces.value, "Text");
    if (text || hasInterface(interfaces.value, "Value")) out.push_back("AXValue");
    if (text) {
        out.push_back("AXSelectedText");
        out.push_back("AXSelectedTextRange");
    }
    if (hasInterface(interfaces.value, "Document")) out.push_back("AXDocument");
    if (isWindowRole(role.value)) {
        out.push_back("AXMinimized");
        out.push_back("AXModal");
    }
    return {AXError::success, std::move(out)};
}

// Performs the first action whose name maps to AXPress. AT-SPI performs actions by index, so the
// names are read first.
AXError AtspiAccessibility::Impl::press(Reads& reads, const AtspiNode& node) {
    auto actions = reads.strings(node.ref, Fact::actions);
    // An element without the Action interface is told apart from one that failed to answer.
    if (actions.error == AXError::attributeUnsupported) return AXError::actionUnsupported;
    if (!actions.ok()) return actions.error;
    // The first of the actions that the action names show as "AXPress", by its index.
    auto it = std::find_if(actions.value.begin(), actions.value.end(),
                           [](const std::string& a) { return axActionName(a) == "AXPress"; });
    if (it == actions.value.end()) return AXError::actionUnsupported;
    // The index counts the application's full list, not the reduced one of copyActionNames: if the
    // second action is the match, 1 is sent.
    auto index = static_cast<std::int32_t>(it - actions.value.begin());
    auto reply = reads.calls({method(node.ref, "org.a11y.atspi.Action", "DoAction", {index})});
    // The press changes the application: nothing read before it holds.
    known.forget();
    return confirmed(reply[0]);
}

AXError AtspiAccessibility::Impl::grabFocus(Reads& reads, const AtspiNode& node) {
    auto reply = reads.calls({method(node.ref, "org.a11y.atspi.Component", "GrabFocus")});
    // Dropped whatever the answer was, because a request that timed out may still have taken
    // effect.
    known.forget();
    AXError answer = confirmed(reply[0]);
    // The focus event comes only once the main loop runs again; until then the application's
    // focused element is the one that took the focus (its FOCUSED state is still read afresh).
    if (answer == AXError::success) lastFocused[node.ref.bus] = node.ref.path;
    return answer;
}

Got<std::string> AtspiAccessibility::Impl::wholeText(Reads& reads, const AtspiRef& r) {
    // The text up to the largest offset, asked together with the length: GTK clamps the
    // offsets (and answers "" for "to the end", -1), and a text whose length is not the count
    // is asked for again by the counted characters.
    std::vector<BusRequest> first{
        method(r, "org.a11y.atspi.Text", "GetText", {std::int32_t{0}, std::numeric_limits<std::int32_t>::max()})};
    if (!reads.known({r, Fact::characterCount})) first.push_back(requestFor(r, Fact::characterCount));
    auto got = reads.calls(first);
    // A second reply means that the count was asked for here. Storing it lets the next line find
    // it without another round trip.
    if (got.size() > 1) reads.keep({r, Fact::characterCount}, std::move(got[1]));
    auto count = reads.integer(r, Fact::characterCount);
    if (!count.ok()) return fail<std::string>(count.error);
    // A failed first read is not reported: the text is null then, and the second read below gives
    // the result or the error.
    const std::string* text =
        got[0].error == AXError::success && !got[0].values.empty() ? got[0].values[0].text() : nullptr;
    // Both sides count characters; a text of "é" has two bytes but length 1.
    if (text &&
        static_cast<std::int64_t>(g_utf8_strlen(text->data(), static_cast<gssize>(text->size()))) == count.value)
        return {AXError::success, *text};
    got = reads.calls(
        {method(r, "org.a11y.atspi.Text", "GetText", {std::int32_t{0}, static_cast<std::int32_t>(count.value)})});
    if (got[0].error != AXError::success) return fail<std::string>(got[0].error);
    if (got[0].values.empty() || !got[0].values[0].text()) return fail<std::string>(AXError::failure);
    return {AXError::success, *got[0].values[0].text()};
}

Got<std::pair<std::int64_t, std::int64_t>> AtspiAccessibility::Impl::selection(Reads& reads, const AtspiRef& r) {
    using Span = std::pair<std::int64_t, std::int64_t>;
    auto count = reads.integer(r, Fact::selections);
    if (!count.ok()) return fail<Span>(count.error);
    if (count.value > 0) {
        auto range = reads.calls({method(r, "org.a11y.atspi.Text", "GetSelection", {std::int32_t{0}})});
        if (range[0].error != AXError::success) return fail<Span>(range[0].error);
        auto start = range[0].values.size() == 2 ? range[0].values[0].integer() : std::nullopt;
        auto end = range[0].values.size() == 2 ? range[0].values[1].integer() : std::nullopt;
        if (!start || !end) return fail<Span>(AXError::failure);
        // Some order is needed for deleting and converting, so a selection reported as 7 to 3
        // becomes 3 to 7.
        return {AXError::success, {std::min(*start, *end), std::max(*start, *end)}};
    }
    // Without a selection the caret is an empty one: at offset 4 the result is {4, 4}. It is read
    // from the application at each call and not kept.
    auto caret = reads.calls({property(r, "org.a11y.atspi.Text", "CaretOffset")});
    if (caret[0].error != AXError::success) return fail<Span>(caret[0].error);
    auto offset = caret[0].values.empty() ? std::nullopt : caret[0].values[0].integer();
    if (!offset) return fail<Span>(AXError::failure);
    return {AXError::success, {*offset, *offset}};
}

// Checks the value, then the interfaces, then turns the write into one or two bus calls that are
// sent at the end. A non-empty range takes its own way through selectRange.
AXError AtspiAccessibility::Impl::writeText(Reads& reads, const AtspiNode& node, std::string_view attribute,
                                            const AXValue& value) {
    const AtspiRef& r = node.ref;
    const auto* written = value.get<std::string>();
    const auto* range = value.get<AXRange>();
    // The range attribute needs an AXRange, the other two a text. Checked first, so a wrong type
    // costs no round trip.
    if (attribute == "AXSelectedTextRange" ? !range : !written) return AXError::illegalArgument;
    // D-Bus carries only whole UTF-8 texts without NUL.
    if (written && !g_utf8_validate(written->data(), static_cast<gssize>(written->size()), nullptr))
        return AXError::illegalArgument;
    auto interfaces = reads.strings(r, Fact::interfaces);
    if (!interfaces.ok()) return interfaces.error;
    if (!hasInterface(interfaces.value, "Text") || !hasInterface(interfaces.value, "EditableText"))
        return AXError::attributeUnsupported;

    std::vector<BusRequest> steps;
    if (attribute == "AXValue") {
        // Replaces the whole text, so neither the old text nor the selection has to be read.
        steps.push_back(method(r, "org.a11y.atspi.EditableText", "SetTextContents", {*written}));
    } else {
        // The bus counts characters: the units are taken against the text as it is now.
        auto text = wholeText(reads, r);
        if (!text.ok()) return text.error;
        if (range) {
            if (range->location < 0 || range->length < 0) return AXError::illegalArgument;
            auto start = charactersBefore(text.value, range->location);
            auto end = charactersBefore(text.value, range->location + range->length);
            // The range reaches past the text or starts or ends inside a surrogate pair. It is
            // refused and not moved to a nearby place.
            if (!start || !end) return AXError::illegalArgument;
            if (*start != *end) return selectRange(reads, r, *start, *end);
            // An empty range selects nothing, so it is carried out by moving the caret.
            steps.push_back(caretAt(r, *start));
        } else {
            auto selected = selection(reads, r);
            if (!selected.ok()) return selected.error;
            const auto [start, end] = selected.value;
            // Writing the selected text replaces it. With characters 1 to 3 of "Hello" selected
            // and "EY" written, DeleteText(1, 3) leaves "Hlo" and InsertText at 1 makes "HEYlo".
            // Without a selection the text goes in at the caret.
            if (end > start)
                steps.push_back(method(r, "org.a11y.atspi.EditableText", "DeleteText",
                                       {static_cast<std::int32_t>(start), static_cast<std::int32_t>(end)}));
            // The length in bytes, as GTK's text view reads it.
            steps.push_back(method(r, "org.a11y.atspi.EditableText", "InsertText",
                                   {static_cast<std::int32_t>(start), *written,
                                    static_cast<std::int32_t>(written->size())}));
        }
    }
    // One after the other: an insertion after a refused deletion would add to the text.
    AXError answer = AXError::success;
    // Each step waits for the answer of the one before it. When the insertion fails after a
    // deletion that succeeded, the error is returned and the deletion stays.
    for (auto& step : steps) {
        answer = confirmed(reads.calls({std::move(step)})[0]);
        if (answer != AXError::success) break;
    }
    // The text changed, or may have: nothing read before the write holds.
    known.forget();
    return answer;
}

AXError AtspiAccessibility::Impl::selectRange(Reads& reads, const AtspiRef& r, std::int64_t start, std::int64_t end) {
    const std::pair<std::int64_t, std::int64_t> asked{start, end};
    // Asked afresh, past everything kept: only what the application holds now counts.
    const auto selectedNow = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        // Both questions go in one round trip. When nothing is selected the second may fail, which
        // does no harm because the count is tested first.
        auto got = reads.calls({method(r, "org.a11y.atspi.Text", "GetNSelections"),
                                method(r, "org.a11y.atspi.Text", "GetSelection", {std::int32_t{0}})});
        auto count = got[0].error == AXError::success && !got[0].values.empty() ? got[0].values[0].integer()
                                                                                 : std::nullopt;
        if (!count || *count <= 0 || got[1].error != AXError::success || got[1].values.size() != 2) return std::nullopt;
        auto from = got[1].values[0].integer();
        auto to = got[1].values[1].integer();
        if (!from || !to) return std::nullopt;
        // Put in order so that the comparison with `asked`, whose start is below its end, does not
        // depend on the direction of the selection.
        return std::pair{std::min(*from, *to), std::max(*from, *to)};
    };
    auto count = reads.integer(r, Fact::selections);
    if (!count.ok()) return count.error;
    // An existing first selection is changed and otherwise one is added, since SetSelection needs
    // a selection with that number. The choice rests on the count known to this call.
    BusRequest select = count.value > 0 ? method(r, "org.a11y.atspi.Text", "SetSelection",
                                                 {std::int32_t{0}, static_cast<std::int32_t>(start),
                                                  static_cast<std::int32_t>(end)})
                                        : method(r, "org.a11y.atspi.Text", "AddSelection",
                                                 {static_cast<std::int32_t>(start), static_cast<std::int32_t>(end)});
    AXError answer = confirmed(reads.calls({std::move(select)})[0]);
    // Before the error check, as a refused or late request may still have changed something.
    known.forget();
    if (answer != AXError::success) return answer;
    // A true answer is not enough: GTK 4.8's text view answers true to SetSelection and only
    // moves the caret.
    return selectedNow() == asked ? AXError::success : AXError::failure;
}

// ---- AtspiAccessibility -------------------------------------------------------------------------------

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<X11Desktop> windows)
    : impl_(std::make_unique<Impl>(std::move(windows))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
AtspiAccessibility::~AtspiAccessibility() = default;

// Reads the setting afresh, so a setting stored as off after a late reply can turn on again here.
// The connection is tried only when the setting is on.
bool AtspiAccessibility::isEnabled() {
    QUILLSTAR_ASSERT_MAIN_THREAD();
    return impl_->readEnabled() && impl_->connect();
}

// Makes no bus call. A process found earlier gets its bus name at once; any other gets an empty
// reference, which gate resolves on first use, so an element is returned even for a process that
// does not exist.
AXElement AtspiAccessibility::applicationElement(std::int32_t pid) {
    for (const auto& [bus, known] : impl_->pids)
        if (known == pid) return impl_->applicationOf(pid, bus);
    return impl_->element(pid, AtspiRef{}, std::nullopt);
}

AXOutcome AtspiAccessibility::copyValue(const AXElement& element, std::string_view attribute) {
    AtspiNode* node = nodeOf(element);
    if (!node) return {AXError::illegalArgument, {}};
    // The same opening as in the other calls: the deadline starts first, then gate checks and, for
    // a new application element, writes the bus name into the node itself, where later calls find
    // it.
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, {}};
    return impl_->read(reads, *node, attribute);
}

// Collects the first facts of all attributes, fetches them in one round trip and then reads the
// attributes one by one, mostly from what is there. The answer has one entry per attribute, in the
// order asked.
AXOutcome AtspiAccessibility::copyMultipleValues(const AXElement& element, const std::vector<std::string>& attributes) {
    AtspiNode* node = nodeOf(element);
    if (!node) return {AXError::illegalArgument, {}};
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, {}};
    std::vector<std::pair<AtspiRef, Fact>> wanted;
    for (const auto& a : attributes)
        for (auto& f : impl_->firstRound(*node, a)) wanted.push_back(std::move(f));
    // A scan asks the same of the next siblings soon: their facts ride along in this round trip.
    std::vector<std::pair<AtspiRef, Fact>> ahead;
    // An application has no recorded siblings.
    if (!node->isApplication())
        for (auto& sibling : impl_->nextSiblings(node->ref)) {
            // A temporary node, used just to ask firstRound the same questions. Siblings are
            // recorded below windows only, so they share this element's window.
            AtspiNode next(node->pid(), std::move(sibling), node->toplevel);
            for (const auto& a : attributes)
                for (auto& f : impl_->firstRound(next, a)) ahead.push_back(std::move(f));
        }
    reads.fetch(wanted, ahead);
    AXValue::List entries;
    std::vector<AXError> errors;
    for (const auto& a : attributes) {
        AXOutcome one = impl_->read(reads, *node, a);
        errors.push_back(one.error);
        // An attribute that fails leaves its error as its entry, so the others keep their places:
        // an element with an empty title and no subrole gives {noValue, attributeUnsupported} for
        // the two, and the call succeeds.
        if (one.error != AXError::success) entries.emplace_back(one.error);
        else if (one.value.isNone()) entries.emplace_back(AXNull{});
        else entries.push_back(std::move(one.value));
    }
    // If the application did not answer or the element is gone, the whole call fails, even when
    // some entries could be read.
    if (auto whole = wholeCallError(errors)) return {*whole, {}};
    return {AXError::success, std::move(entries)};
}

AXResult<std::int64_t> AtspiAccessibility::valueCount(const AXElement& element, std::string_view attribute) {
    AtspiNode* node = nodeOf(element);
    if (!node) return {AXError::illegalArgument, 0};
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, 0};
    // The application keeps this count, so a long list need not be fetched. It may exceed the
    // length of AXChildren, which leaves null references out.
    if (attribute == "AXChildren") {
        auto count = reads.integer(node->ref, Fact::childCount);
        if (!count.ok()) return {count.error, 0};
        return {AXError::success, count.value};
    }
    AXOutcome whole = impl_->read(reads, *node, attribute);
    if (whole.error != AXError::success) return {whole.error, 0};
    auto* list = whole.value.get<AXValue::List>();
    // An attribute that can be read but is no list has no count.
    if (!list) return {AXError::illegalArgument, 0};
    return {AXError::success, static_cast<std::int64_t>(list->size())};
}

// A page of a list attribute. For children only the wanted ones are asked for; other lists are
// read whole and cut. A start past the end gives an empty page, not an error.
AXOutcome AtspiAccessibility::copyValues(const AXElement& element, std::string_view attribute, std::int64_t start,
                                         std::int64_t count) {
    AtspiNode* node = nodeOf(element);
    if (!node || start < 0 || count < 0) return {AXError::illegalArgument, {}};
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, {}};
    if (attribute == "AXChildren") {
        auto total = reads.integer(node->ref, Fact::childCount);
        if (!total.ok()) return {total.error, {}};
        std::vector<BusRequest> requests;
        // Stops at the end of the list or after `count` entries: with 12 children, start 10 and
        // count 5, indexes 10 and 11 are asked for, in one round trip.
        for (std::int64_t i = start; i < total.value && i - start < count; ++i)
            requests.push_back(method(node->ref, kAccessible, "GetChildAtIndex", {static_cast<std::int32_t>(i)}));
        AXValue::List page;
        for (auto& reply : reads.calls(requests)) {
            // One child that cannot be read fails the page, so a caller does not miss an element
            // without knowing.
            if (reply.error != AXError::success) return {reply.error, {}};
            auto ref = reply.values.empty() ? std::nullopt : reply.values[0].ref();
            if (!ref) return {AXError::failure, {}};
            // Null references are dropped without a replacement, so a page can hold fewer entries
            // than were asked for.
            if (ref->path != kNullPath) page.emplace_back(impl_->child(*node, std::move(*ref)));
        }
        return {AXError::success, std::move(page)};
    }
    AXOutcome whole = impl_->read(reads, *node, attribute);
    if (whole.error != AXError::success) return whole;
    auto* list = whole.value.get<AXValue::List>();
    if (!list) return {AXError::illegalArgument, {}};
    AXValue::List page;
    for (auto i = static_cast<std::size_t>(start); i < list->size() && static_cast<std::int64_t>(page.size()) < count; ++i)
        page.push_back((*list)[i]);
    return {AXError::success, std::move(page)};
}

AXOutcome AtspiAccessibility::copyAttributeNames(const AXElement& element) {
    AtspiNode* node = nodeOf(element);
    if (!node) return {AXError::illegalArgument, {}};
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, {}};
    auto names = impl_->names(reads, *node);
    if (!names.ok()) return {names.error, {}};
    return {AXError::success, textList(names.value)};
}

AXResult<bool> AtspiAccessibility::isSettable(const AXElement& element, std::string_view attribute) {
    AtspiNode* node = nodeOf(element);
    if (!node) return {AXError::illegalArgument, false};
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, false};
    auto names = impl_->names(reads, *node);
    if (!names.ok()) return {names.error, false};
    // An attribute the element does not offer is an error, not a plain false.
    if (std::find(names.value.begin(), names.value.end(), attribute) == names.value.end())
        return {AXError::attributeUnsupported, false};
    if (node->isApplication()) return {AXError::success, false};
    // names has just read both facts without an error for this element, so they are at hand and
    // need no check.
    auto states = reads.states(node->ref);
    auto interfaces = reads.strings(node->ref, Fact::interfaces);
    if (attribute == "AXValue" || attribute == "AXSelectedText" || attribute == "AXSelectedTextRange")
        return {AXError::success,
                hasInterface(interfaces.value, "EditableText") && hasState(states.value, AtspiState::editable)};
    if (attribute == "AXFocused") return {AXError::success, hasState(states.value, AtspiState::focusable)};
    // Reached for windows only, as names lists the attribute for no others.
    if (attribute == "AXMinimized") return {AXError::success, true};
    return {AXError::success, false};
}

AXOutcome AtspiAccessibility::copyActionNames(const AXElement& element) {
    AtspiNode* node = nodeOf(element);
    if (!node) return {AXError::illegalArgument, {}};
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return {e, {}};
    if (node->isApplication()) return {AXError::success, AXValue::List{}};
    auto actions = reads.strings(node->ref, Fact::actions);
    // No Action interface: no actions.
    if (actions.error == AXError::attributeUnsupported) return {AXError::success, AXValue::List{}};
    if (!actions.ok()) return {actions.error, {}};
    std::vector<std::string> names;
    for (const auto& a : actions.value) {
        std::string name(axActionName(a));
        // Several actions may map to one name, which is listed once; for AXPress, press then takes
        // the first of them.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return {AXError::success, textList(names)};
}

// Writes the focus, the text attributes or the minimized state; other attributes are unsupported.
// An application element accepts no writes.
AXError AtspiAccessibility::setValue(const AXElement& element, std::string_view attribute, const AXValue& value) {
    AtspiNode* node = nodeOf(element);
    if (!node) return AXError::illegalArgument;
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return e;
    if (node->isApplication()) return AXError::attributeUnsupported;
    if (attribute == "AXFocused") {
        // Taking the focus is the one write: giving it up names no element to take it.
        auto* focused = value.get<bool>();
        // A value that is no Boolean is refused in the same way as false.
        if (!focused || !*focused) return AXError::illegalArgument;
        return impl_->grabFocus(reads, *node);
    }
    if (attribute == "AXValue" || attribute == "AXSelectedTextRange" || attribute == "AXSelectedText")
        return impl_->writeText(reads, *node, attribute, value);
    if (attribute != "AXMinimized") return AXError::attributeUnsupported;
    auto* minimized = value.get<bool>();
    // Showing a minimized window is the one write: minimizing is not asked of this desktop.
    if (!minimized || *minimized) return AXError::illegalArgument;
    // Checked before place, which would otherwise try to match an ordinary element with an X
    // window.
    auto role = reads.role(node->ref);
    if (!role.ok()) return role.error;
    if (!isWindowRole(role.value)) return AXError::attributeUnsupported;
    auto placement = impl_->place(reads, node->pid(), node->ref);
    if (!placement.ok()) return placement.error;
    const bool sent = impl_->windows->activateWindow(placement.value.windowId);
    // What this turn read may no longer hold once the window is shown again.
    impl_->known.forget();
    return sent ? AXError::success : AXError::failure;
}

// AXPress goes to the application over the bus, AXRaise to the window system, and only for
// elements with a window role.
AXError AtspiAccessibility::performAction(const AXElement& element, std::string_view action) {
    AtspiNode* node = nodeOf(element);
    if (!node) return AXError::illegalArgument;
    Reads reads = impl_->readsFor(element);
    if (AXError e = impl_->gate(*node, reads); e != AXError::success) return e;
    if (node->isApplication()) return AXError::actionUnsupported;
    if (action == "AXPress") return impl_->press(reads, *node);
    if (action != "AXRaise") return AXError::actionUnsupported;
    auto role = reads.role(node->ref);
    if (!role.ok()) return role.error;
    if (!isWindowRole(role.value)) return AXError::actionUnsupported;
    auto placement = impl_->place(reads, node->pid(), node->ref);
    if (!placement.ok()) return placement.error;
    // Success means that the raise request was accepted by X11Desktop; whether the window has come
    // to the front is not checked.
    return impl_->windows->raiseWindow(placement.value.windowId) ? AXError::success : AXError::failure;
}

}  // namespace quillstar::gtk
