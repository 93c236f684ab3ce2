// The web-process side of the page's script-message handlers.
//
// Every frame of a page gets `window.webkit.messageHandlers.<name>.postMessage(body)` for the
// names the application registered (the initialisation data of the view's web context). The
// function is bound to its own frame, so the view learns from the web engine itself, not from
// anything the page could write, whether the sender is the main frame and which document sent
// it. Handlers with reply return a promise that the view's answer settles.
//
// Loaded into the sandboxed web process: plain GLib, WebKit and JavaScriptCore only.

#include <webkit/webkit-web-process-extension.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/Gtk/WebExtension/ScriptMessageProtocol.h"

namespace {

namespace protocol = quillstar::webextension;

struct Handler {
    std::string name;
    bool withReply = false;
};

// Filled once by the entry point below, then read for each new window object.
std::vector<Handler>& handlers() {
    static std::vector<Handler> list;
    return list;
}

// The data behind one frame's postMessage function; freed when the function is collected.
struct Binding {
    // Weak, so a function that scripts still hold does not keep a closed page or frame alive;
    // postMessage() then finds null and returns undefined.
    GWeakRef page;
    GWeakRef frame;
    std::string name;
    bool withReply = false;
};

// GLib keeps track of a GWeakRef by its address, so both must be cleared before the memory goes,
// and a Binding must not be moved or copied once they are set.
void freeBinding(gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    g_weak_ref_clear(&binding->page);
    g_weak_ref_clear(&binding->frame);
    delete binding;
}

// A promise waiting for the view's reply.
struct Pending {
    // A reference of its own, because the reply arrives long after postMessage() returned and
    // still needs a context to build its value or error in.
    JSCContext* context = nullptr;
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;
};

// g_clear_object() accepts null, so this also works when capture() never ran.
void freePending(Pending* pending) {
    g_clear_object(&pending->resolve);
    g_clear_object(&pending->reject);
    g_clear_object(&pending->context);
    delete pending;
}

// The promise's executor. The Promise constructor runs it synchronously, so both functions are
// stored before the message is sent. The arguments are borrowed, hence the added references.
void capture(JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->resolve = JSC_VALUE(g_object_ref(resolve));
    pending->reject = JSC_VALUE(g_object_ref(reject));
}

// Rejects with a real Error object, so the page's catch handler can read the text from its message
// property.
void rejectWith(Pending* pending, const char* text) {
    if (!pending->reject) return;
    JSCValue* errorType = jsc_context_get_value(pending->context, "Error");
    JSCValue* error = jsc_value_constructor_call(errorType, G_TYPE_STRING, text, G_TYPE_NONE);
    JSCValue* ignored = jsc_value_function_call(pending->reject, JSC_TYPE_VALUE, error, G_TYPE_NONE);
    g_clear_object(&ignored);
    g_clear_object(&error);
    g_clear_object(&errorType);
}

// Settles the promise and frees pending, whatever the outcome. A reply (true, "[1,2]") resolves
// with that array and (false, "denied") rejects with an Error saying "denied". A failed send or a
// reply of another type rejects with GLib's error text, or "no reply" if there is none.
void replyArrived(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    // Checked before unpacking, since g_variant_get() needs a matching type to fill ok and text.
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kScriptReplyType))) {
        gboolean ok = FALSE;
        const char* text = nullptr;
        // "&s" borrows text from the reply's variant, so the reply must not be released until the
        // promise is settled.
        g_variant_get(parameters, "(b&s)", &ok, &text);
        if (ok && pending->resolve) {
            JSCValue* value = jsc_value_new_from_json(pending->context, text);
            // When no value can be made from the text, the promise resolves with null instead of
            // staying pending.
            if (!value) value = jsc_value_new_null(pending->context);
            JSCValue* ignored = jsc_value_function_call(pending->resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE);
            g_clear_object(&ignored);
            g_clear_object(&value);
        } else {
            rejectWith(pending, text);
        }
    } else {
        rejectWith(pending, error && error->message ? error->message : "no reply");
    }
    if (error) g_error_free(error);
    g_clear_object(&reply);
    freePending(pending);
}

// `postMessage(body)`: nothing for handlers without reply, a promise for those with one.
JSCValue* postMessage(JSCValue* body, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    JSCContext* context = jsc_context_get_current();
    // g_weak_ref_get() returns strong references, so every way out from here has to release both.
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
    if (!page || !frame) {
        g_clear_object(&page);
        g_clear_object(&frame);
        return jsc_value_new_undefined(context);
    }
    // Like a structured clone, minus what JSON cannot carry: functions, cycles and such throw.
    char* json = jsc_value_is_undefined(body) ? g_strdup("null") : jsc_value_to_json(body, 0);
    if (!json) {
        g_object_unref(page);
        g_object_unref(frame);
        // Clears whatever the conversion may have left on the context, so the page catches the
        // DataCloneError.
        jsc_context_clear_exception(context);
        jsc_context_throw_with_name(context, "DataCloneError", "The object can not be cloned.");
        return jsc_value_new_undefined(context);
    }
    const char* uri = webkit_frame_get_uri(frame);
    // For example, {a: 1} posted from the main frame to a handler "save" with reply travels as
    // ("save", "{\"a\":1}", true, URL, true). The strings are copied, so json can be freed at
    // once.
    GVariant* parameters = g_variant_new(protocol::kScriptMessageType, binding->name.c_str(), json,
                                         webkit_frame_is_main_frame(frame), uri ? uri : "", binding->withReply);
    g_free(json);
    WebKitUserMessage* message = webkit_user_message_new(protocol::kScriptMessageName, parameters);

    JSCValue* returned = nullptr;
    if (binding->withReply) {
        // jsc_context_get_current() lends its context, so the pending reply takes a reference.
        auto* pending = new Pending{JSC_CONTEXT(g_object_ref(context))};
        JSCValue* promiseType = jsc_context_get_value(context, "Promise");
        // No destroy function is given for pending: it belongs to replyArrived(), and collecting
        // the executor must not free it.
        JSCValue* executor = jsc_value_new_function(context, nullptr, G_CALLBACK(capture), pending, nullptr,
                                                    G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
        returned = jsc_value_constructor_call(promiseType, JSC_TYPE_VALUE, executor, G_TYPE_NONE);
        g_object_unref(executor);
        g_object_unref(promiseType);
        // The callback also runs when sending fails, so pending is freed and the promise rejected
        // in that case too.
        webkit_web_page_send_message_to_view(page, message, nullptr, replyArrived, pending);
    } else {
        webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
        returned = jsc_value_new_undefined(context);
    }
    g_object_unref(page);
    g_object_unref(frame);
    return returned;
}

// Returns the named object of owner, defining an empty one if there is none. Reusing an existing
// window.webkit keeps its other properties. The caller owns the returned reference.
JSCValue* objectProperty(JSCContext* context, JSCValue* owner, const char* name) {
    JSCValue* value = jsc_value_object_get_property(owner, name);
    if (value && jsc_value_is_object(value)) return value;
    g_clear_object(&value);
    value = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_define_property_data(owner, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
    return value;
}

// Runs whenever a frame gets a fresh window object, as after a navigation, because whatever was
// defined on the previous one is gone.
void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    // With no names registered, the page gets no window.webkit from here.
    if (handlers().empty()) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* webkitNamespace = objectProperty(context, global, "webkit");
    JSCValue* messageHandlers = objectProperty(context, webkitNamespace, "messageHandlers");
    for (const Handler& handler : handlers()) {
        auto* binding = new Binding{};
        g_weak_ref_init(&binding->page, page);
        g_weak_ref_init(&binding->frame, frame);
        binding->name = handler.name;
        binding->withReply = handler.withReply;
        // The function owns binding from here on and releases it through freeBinding.
        JSCValue* post = jsc_value_new_function(context, "postMessage", G_CALLBACK(postMessage), binding, freeBinding,
                                                JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
        JSCValue* handlerObject = jsc_value_new_object(context, nullptr, nullptr);
        jsc_value_object_define_property_data(handlerObject, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE, post);
        jsc_value_object_define_property_data(messageHandlers, handler.name.c_str(), JSC_VALUE_PROPERTY_ENUMERABLE,
                                              handlerObject);
        // The properties keep both objects alive, so the local references can be dropped.
        g_object_unref(handlerObject);
        g_object_unref(post);
    }
    g_object_unref(messageHandlers);
    g_object_unref(webkitNamespace);
    g_object_unref(global);
    g_object_unref(context);
}

}  // namespace

// WebKit finds this entry point by its exact name, which is why it has C linkage and is exported.
extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension*, const GVariant* userData) {
    auto* data = const_cast<GVariant*>(userData);
    // Data that is absent or of another type leaves the handler list empty, and
    // windowObjectCleared() then does nothing.
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::kInitializationType))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        // Borrowed from data through "&s"; the std::string in Handler makes the lasting copy.
        const char* name = nullptr;
        gboolean withReply = FALSE;
        while (g_variant_iter_next(&iter, "(&sb)", &name, &withReply)) handlers().push_back({name, withReply != FALSE});
    }
    // The default script world is the one the page's own scripts run in, so they can see the
    // handlers.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
}
