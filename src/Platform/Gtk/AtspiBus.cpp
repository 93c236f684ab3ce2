/*
 * Turns requests into D-Bus method calls and their answers into plain values or accessibility
 * errors. sendTogether first queues the calls, flushes them, then collects the answers in request
 * order, so replies[i] belongs to requests[i] even when some were not sent. Every collected
 * message passes through replyOf, which unpacks its arguments with read and, for an error message,
 * has axErrorFor choose the code from the error's name and text.
 */
#include "Platform/Gtk/AtspiBus.h"

#include <cmath>
#include <limits>

#include <dbus/dbus.h>

namespace quillstar::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// Converts the argument under the iterator without advancing it; the caller steps on. A type with
// no case here leaves the monostate, so it still takes up its place in the list and later
// arguments keep their positions.
WireValue read(DBusMessageIter* it) {
    WireValue out;
    switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_BYTE: {
        unsigned char v = 0;
        dbus_message_iter_get_basic(it, &v);
        // Unsigned widths widen to uint64 and signed ones to int64, so the variant keeps the
        // signedness while callers need not know the width on the wire.
        out.v = static_cast<std::uint64_t>(v);
        break;
    }
    case DBUS_TYPE_BOOLEAN: {
        dbus_bool_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        // dbus_bool_t is an integer type; the comparison makes the variant hold its bool
        // alternative.
        out.v = v != 0;
        break;
    }
    case DBUS_TYPE_INT16: {
        dbus_int16_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = static_cast<std::int64_t>(v);
        break;
    }
    case DBUS_TYPE_UINT16: {
        dbus_uint16_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = static_cast<std::uint64_t>(v);
        break;
    }
    case DBUS_TYPE_INT32: {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = static_cast<std::int64_t>(v);
        break;
    }
    case DBUS_TYPE_UINT32: {
        dbus_uint32_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = static_cast<std::uint64_t>(v);
        break;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = static_cast<std::int64_t>(v);
        break;
    }
    case DBUS_TYPE_UINT64: {
        dbus_uint64_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = static_cast<std::uint64_t>(v);
        break;
    }
    case DBUS_TYPE_DOUBLE: {
        double v = 0;
        dbus_message_iter_get_basic(it, &v);
        out.v = v;
        break;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
        const char* v = nullptr;
        dbus_message_iter_get_basic(it, &v);
        // The text belongs to the message, which sendTogether releases after unpacking, so it is
        // copied here.
        out.v = std::string(v ? v : "");
        break;
    }
    case DBUS_TYPE_VARIANT: {
        DBusMessageIter inner;
        dbus_message_iter_recurse(it, &inner);
        // Nested variants unwrap too: a variant in a variant around the int32 5 comes back as the
        // int64 5.
        return read(&inner);
    }
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY: {
        std::vector<WireValue> items;
        DBusMessageIter inner;
        dbus_message_iter_recurse(it, &inner);
        // An empty container gives an empty vector, not the monostate. A dictionary entry becomes
        // a list of two items, key then value.
        while (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INVALID) {
            items.push_back(read(&inner));
            dbus_message_iter_next(&inner);
        }
        out.v = std::move(items);
        break;
    }
    default:
        break;
    }
    return out;
}

BusReply replyOf(DBusMessage* message, const BusRequest& request) {
    BusReply reply;
    DBusMessageIter it;
    std::vector<WireValue> values;
    // False for a message without arguments, which leaves the list empty; the do-while relies on
    // there being at least one.
    if (dbus_message_iter_init(message, &it)) {
        do {
            values.push_back(read(&it));
        } while (dbus_message_iter_next(&it));
    }
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR) {
        const char* name = dbus_message_get_error_name(message);
        reply.errorName = name ? name : "";
        // By D-Bus convention the first argument of an error is its readable text. When it is
        // missing or not a string, the mapping has only the name to go by.
        std::string text = !values.empty() && values[0].text() ? *values[0].text() : "";
        reply.error = axErrorFor(reply.errorName, text, request.onAccessible);
        return reply;
    }
    reply.values = std::move(values);
    return reply;
}

}  // namespace

std::optional<std::int64_t> WireValue::integer() const {
    if (auto* s = std::get_if<std::int64_t>(&v)) return *s;
    // Up to 9223372036854775807 an unsigned value converts; one more gives nullopt instead of
    // turning negative. Doubles and Booleans give nullopt as well.
    if (auto* u = std::get_if<std::uint64_t>(&v); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

std::optional<AtspiRef> WireValue::ref() const {
    auto* pair = items();
    // Structs and arrays look alike once read, so an array of exactly two strings passes as a pair
    // too. The size is tested before either item is touched.
    if (!pair || pair->size() != 2 || !(*pair)[0].text() || !(*pair)[1].text()) return std::nullopt;
    return AtspiRef{*(*pair)[0].text(), *(*pair)[1].text()};
}

// Cases are tried in order, so the narrower ones come first: NoReply with the disconnect text has
// to precede plain NoReply, or an application that quit would read as one that is slow. A name
// that matches no case gives failure.
AXError axErrorFor(std::string_view errorName, std::string_view message, bool onAccessible) {
    auto is = [&](std::string_view suffix) { return errorName == "org.freedesktop.DBus.Error." + std::string(suffix); };
    auto says = [&](std::string_view words) { return message.find(words) != std::string_view::npos; };
    // The bus daemon answers for an application that quit before it replied.
    if (is("NoReply") && says("recipient disconnected")) return AXError::invalidUIElement;
    if (is("NoReply") || is("Timeout") || is("TimedOut")) return AXError::cannotComplete;
    if (is("ServiceUnknown") || is("NameHasNoOwner") || is("UnknownObject")) return AXError::invalidUIElement;
    // Our own connection to the bus is closed: the bus cannot be reached.
    if (is("Disconnected")) return AXError::apiDisabled;
    if (is("UnknownInterface") || is("UnknownProperty")) return AXError::attributeUnsupported;
    if (is("NotSupported")) return AXError::notImplemented;
    // The text decides first. Without a known phrase the request does: with onAccessible set the
    // object is taken to be gone, otherwise only the method is missing.
    if (is("UnknownMethod")) {
        if (says("Object does not exist")) return AXError::invalidUIElement;
        if (says("No such interface")) return AXError::attributeUnsupported;
        if (says("No such method")) return AXError::notImplemented;
        return onAccessible ? AXError::invalidUIElement : AXError::notImplemented;
    }
    // With any other text InvalidArgs falls through to failure.
    if (is("InvalidArgs") && (says("No such interface") || says("No such property")))
        return AXError::attributeUnsupported;
    return AXError::failure;
}

std::vector<BusReply> sendTogether(DBusConnection* bus, const std::vector<BusRequest>& requests,
                                   Clock::time_point deadline) {
    std::vector<BusReply> replies(requests.size());
    if (!bus) {
        for (auto& r : replies) r.error = AXError::apiDisabled;
        return replies;
    }
    // A slot left null marks a request whose error the sending loop has already set; the waiting
    // loop skips it.
    std::vector<DBusPendingCall*> pending(requests.size(), nullptr);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const BusRequest& r = requests[i];
        // Measured anew for each request, since sending the earlier ones takes time. With 120.3 ms
        // left the call gets 121, and a very distant deadline is capped at 2147483647 so that the
        // cast to int cannot overflow.
        auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
        if (left <= 0) {
            replies[i].error = AXError::cannotComplete;
            continue;
        }
        DBusMessage* message = dbus_message_new_method_call(r.destination.c_str(), r.path.c_str(), r.interface.c_str(),
                                                            r.method.c_str());
        if (!message) {
            replies[i].error = AXError::failure;
            continue;
        }
        DBusMessageIter it;
        dbus_message_iter_init_append(message, &it);
        for (const auto& argument : r.arguments) {
            if (auto* s = std::get_if<std::int32_t>(&argument)) {
                dbus_int32_t v = *s;
                dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
            } else if (auto* u = std::get_if<std::uint32_t>(&argument)) {
                dbus_uint32_t v = *u;
                dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
            } else {
                // libdbus takes the address of the value, for a string the address of the pointer,
                // and copies the text into the message.
                const char* v = std::get<std::string>(argument).c_str();
                dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &v);
            }
        }
        // The time left, rounded up, never less than 1 ms.
        int milliseconds = static_cast<int>(std::min(std::ceil(left), 2147483647.0));
        if (milliseconds < 1) milliseconds = 1;
        // On a closed connection libdbus can report success and still leave the pending call null,
        // so both are tested.
        if (!dbus_connection_send_with_reply(bus, message, &pending[i], milliseconds) || !pending[i]) {
            // The connection is gone: the bus cannot be reached.
            replies[i].error = AXError::apiDisabled;
            pending[i] = nullptr;
        }
        // A queued message is kept alive by the connection's own reference; ours is dropped
        // whether or not sending worked.
        dbus_message_unref(message);
    }
    // Writes out the batch before the first wait, so the receivers can work on all the calls while
    // the first answer is awaited.
    dbus_connection_flush(bus);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!pending[i]) continue;
        // Waits without dispatching: other messages stay queued for the main loop.
        dbus_pending_call_block(pending[i]);
        // Stealing hands the reply's reference to this loop. A call that timed out yields an error
        // message made by libdbus, which goes through replyOf like any other.
        DBusMessage* message = dbus_pending_call_steal_reply(pending[i]);
        dbus_pending_call_unref(pending[i]);
        if (!message) {
            replies[i].error = AXError::cannotComplete;
            continue;
        }
        replies[i] = replyOf(message, requests[i]);
        dbus_message_unref(message);
    }
    return replies;
}

}  // namespace quillstar::gtk
