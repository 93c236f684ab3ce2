#pragma once
// The accessibility trees of other applications, in the shape that computer control's rules are
// written in: elements with attributes named "AXRole", "AXChildren", "AXPosition"..., values of a
// few kinds, and numeric error codes that reach the box unchanged.
//
//   DesktopAccessibility& ax = *Platform::current().accessibility;
//   AXElement app = ax.applicationElement(pid);
//   app.setMessagingTimeout(0.75);
//   AXOutcome windows = ax.copyValue(app, "AXWindows");
//   if (windows.error == AXError::success)
//       if (auto* list = windows.value.get<AXValue::List>()) ...
//
// Every call is synchronous, on the main thread, and lasts at most about the element's messaging
// time-out; a call that runs out of it answers AXError::cannotComplete. The desktop never reads
// this process's own tree (the calls would wait on the thread that has to answer them).
// docs/ARCHITECTURE.md lists how the Linux desktop maps roles, attributes and errors.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillstar {

// The accessibility error codes. Their numbers travel to the box and are compared by the rules,
// so every value keeps its number; a code outside this list may still arrive.
enum class AXError : std::int32_t {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    invalidUIElementObserver = -25203,
    cannotComplete = -25204,
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    notificationUnsupported = -25207,
    notImplemented = -25208,
    notificationAlreadyRegistered = -25209,
    notificationNotRegistered = -25210,
    apiDisabled = -25211,
    noValue = -25212,
    parameterizedAttributeUnsupported = -25213,
    notEnoughPrecision = -25214,
};

constexpr std::int32_t axCode(AXError error) { return static_cast<std::int32_t>(error); }

// One element of another application's tree. A handle: copies share the element and its
// messaging time-out; two handles from different reads may still name the same element, which
// `==` tells (and then their hashes agree; distinct elements may share a hash). A default handle
// names nothing. Main thread only.
class AXElement {
public:
    // The messaging time-out of an element that never had one set.
    static constexpr float kDefaultMessagingTimeout = 6.0f;

    // What a desktop keeps for one element.
    class Node {
    public:
        explicit Node(std::int32_t pid) : pid_(pid) {}
        virtual ~Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        virtual bool sameElement(const Node& other) const = 0;
        virtual std::size_t hash() const = 0;
        std::int32_t pid() const { return pid_; }
        float messagingTimeout = 0;  // 0: the default

    private:
        std::int32_t pid_;
    };

    AXElement() = default;
    explicit AXElement(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    explicit operator bool() const { return static_cast<bool>(node_); }
    bool operator==(const AXElement& other) const {
        if (node_ == other.node_) return true;
        return node_ && other.node_ && node_->sameElement(*other.node_);
    }
    std::size_t hash() const { return node_ ? node_->hash() : 0; }
    // The process that owns the element (0 for a default handle).
    std::int32_t pid() const { return node_ ? node_->pid() : 0; }

    // Seconds each later call on this element may wait for the application; 0 restores the
    // default. Stays set until changed, for every copy of the handle. A negative or non-finite
    // value is ignored.
    void setMessagingTimeout(float seconds) const;
    float messagingTimeout() const;

    const std::shared_ptr<Node>& node() const { return node_; }

private:
    std::shared_ptr<Node> node_;
};

inline void AXElement::setMessagingTimeout(float seconds) const {
    if (node_ && seconds >= 0 && std::isfinite(seconds)) node_->messagingTimeout = seconds;
}

inline float AXElement::messagingTimeout() const {
    return node_ && node_->messagingTimeout > 0 ? node_->messagingTimeout : kDefaultMessagingTimeout;
}

// The null object: an attribute that exists and holds nothing (an entry of a bulk read).
struct AXNull {
    bool operator==(const AXNull&) const = default;
};
// Screen points, top-left origin, y downwards.
struct AXPoint {
    double x = 0, y = 0;
    bool operator==(const AXPoint&) const = default;
};
struct AXSize {
    double width = 0, height = 0;
    bool operator==(const AXSize&) const = default;
};
// A stretch of an element's text ("AXSelectedTextRange"), in UTF-16 units.
struct AXRange {
    std::int64_t location = 0, length = 0;
    bool operator==(const AXRange&) const = default;
};
// A value of a kind that the rules never look into (a text range, say), named by `kind`.
struct AXOther {
    std::string kind;
    bool operator==(const AXOther&) const = default;
};

// What an attribute holds. "None" is no value at all (a call that gave nothing); an AXError value
// is a failed entry of a bulk read.
class AXValue {
public:
    using List = std::vector<AXValue>;
    enum class Kind { none, null, boolean, number, text, point, size, error, element, list, other, range };

    AXValue() = default;
    AXValue(AXNull v) : v_(v) {}
    AXValue(bool v) : v_(v) {}
    AXValue(double v) : v_(v) {}
    AXValue(std::string v) : v_(std::move(v)) {}
    AXValue(const char* v) : v_(std::string(v)) {}  // not a Boolean
    AXValue(AXPoint v) : v_(v) {}
    AXValue(AXSize v) : v_(v) {}
    AXValue(AXError v) : v_(v) {}
    AXValue(AXElement v) : v_(std::move(v)) {}
    AXValue(List v) : v_(std::move(v)) {}
    AXValue(AXOther v) : v_(std::move(v)) {}
    AXValue(AXRange v) : v_(v) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNone() const { return kind() == Kind::none; }
    // One of the platform's value objects (a point, size, error, range or other kind), as against
    // texts, numbers, Booleans, elements and lists.
    bool isValueObject() const {
        const Kind k = kind();
        return k == Kind::point || k == Kind::size || k == Kind::error || k == Kind::other || k == Kind::range;
    }
    // The value when it is of kind T (bool, double, std::string, AXPoint, AXSize, AXError,
    // AXElement, List, AXNull, AXOther, AXRange), else null.
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&v_);
    }

    // The entries of a list whose every entry is an element (an empty list gives an empty one);
    // none for anything else.
    std::optional<std::vector<AXElement>> elements() const {
        const auto* list = get<List>();
        if (!list) return std::nullopt;
        std::vector<AXElement> elements;
        elements.reserve(list->size());
        for (const AXValue& entry : *list) {
            const auto* element = entry.get<AXElement>();
            if (!element) return std::nullopt;
            elements.push_back(*element);
        }
        return elements;
    }

    bool operator==(const AXValue& other) const { return v_ == other.v_; }

private:
    std::variant<std::monostate, AXNull, bool, double, std::string, AXPoint, AXSize, AXError, AXElement, List,
                 AXOther, AXRange>
        v_;
};

// A call's error code and, when it gave one, its answer.
template <typename T>
struct AXResult {
    AXError error = AXError::success;
    T value{};
};
using AXOutcome = AXResult<AXValue>;

class DesktopAccessibility {
public:
    virtual ~DesktopAccessibility() = default;

    // Whether the desktop lets this process read other applications (the accessibility bus is
    // on). A bounded read, fresh every time.
    virtual bool isEnabled() = 0;
    // The element of the application running as `pid`. Never fails; calls on it do when no such
    // application can be reached.
    virtual AXElement applicationElement(std::int32_t pid) = 0;

    // One attribute's value.
    virtual AXOutcome copyValue(const AXElement& element, std::string_view attribute) = 0;
    // Several attributes in one call. Success answers a list with one entry per name, in order:
    // the value, AXNull for an attribute that holds nothing, or the AXError of that attribute.
    virtual AXOutcome copyMultipleValues(const AXElement& element, const std::vector<std::string>& attributes) = 0;
    // The number of entries of a list attribute ("AXChildren").
    virtual AXResult<std::int64_t> valueCount(const AXElement& element, std::string_view attribute) = 0;
    // Up to `count` entries of a list attribute from index `start`, as a list.
    virtual AXOutcome copyValues(const AXElement& element, std::string_view attribute, std::int64_t start,
                                 std::int64_t count) = 0;
    // The attribute names of the element, as a list of texts.
    virtual AXOutcome copyAttributeNames(const AXElement& element) = 0;
    virtual AXResult<bool> isSettable(const AXElement& element, std::string_view attribute) = 0;
    // The action names of the element, as a list of texts ("AXPress").
    virtual AXOutcome copyActionNames(const AXElement& element) = 0;
    // Writes an attribute:
    // - "AXMinimized" false: a minimized window shown again;
    // - "AXFocused" true: the element asks for the keyboard focus; an application that will
    //   not give it answers an error, and success does not promise the focus moved: read
    //   "AXFocusedUIElement" to know;
    // - "AXValue", a text: the element's whole text;
    // - "AXSelectedTextRange", an AXRange (UTF-16 units) inside the element's text: the
    //   selection, or the caret for an empty range;
    // - "AXSelectedText", a text: put in place of the selection (at the caret when it is
    //   empty).
    // Success of a text write says the application accepted it, not what the element now
    // holds: read it back to know. Another value of these answers illegalArgument, other
    // attributes attributeUnsupported.
    virtual AXError setValue(const AXElement& element, std::string_view attribute, const AXValue& value) = 0;
    // Performs one of the element's actions. So far "AXRaise" on a window (restacked above its
    // siblings) and "AXPress" on an element whose action names hold it (the application's own
    // activation, as a click would do it; an error may come after the press took place). Other
    // names, and these where the element lacks them, answer actionUnsupported.
    virtual AXError performAction(const AXElement& element, std::string_view action) = 0;
};

}  // namespace quillstar

template <>
struct std::hash<quillstar::AXElement> {
    std::size_t operator()(const quillstar::AXElement& element) const { return element.hash(); }
};
