// The pages' side of the window's bridge, loaded by the engine's web
// process from the folder the window names. In the main frame's main world
// it gives the page, before any page script runs:
//   window.__quonHandlers.quon.postMessage(message): the message goes to the
//     host (as text when it is a string, else as its JSON); the promise
//     resolves with the host's answer (text for text, else the value of the
//     answer's JSON) or rejects with the host's sentence;
//   window.__quonHandlers.quonDrag.postMessage(): a press in a drag region.
// The host's calls of a page function arrive as messages and are made here,
// the arguments as text values. Everything crosses the process boundary as
// user messages of plain strings, so the host never holds a script value.

#include <webkit2/webkit-web-extension.h>

#include "platform/web_view/web_process/page_faces.h"

namespace platform::web::web_process {
namespace {

// The names and parameter types both sides agree on.
constexpr const char* kMessage = "quon";     // "s", answered "(bs)"
constexpr const char* kDrag = "quonDrag";    // no parameters, no answer
constexpr const char* kCall = "quonCall";    // "(sas)": function, arguments
constexpr const char* kAnswerType = "(bs)";  // true and the answer, or false and the sentence
constexpr const char* kCallType = "(sas)";

WebKitWebExtension* extension = nullptr;
// The page-call function of a page's main frame in the main world (see
// kInstall), kept on the page each time its window object is new.
constexpr const char* kPageCall = "kestrove-page-call";

// Builds the page's handlers from the two native functions and answers the
// function the host's page calls go through. Answers and page calls reach
// the page as tasks of its own, in the order they came: each runs with the
// page's pending promise work done after it, as any event's would, so an
// answer's continuation runs before an event sent after it. Promise, Error,
// setTimeout and the rest are taken before any page script could replace
// them.
constexpr const char* kInstall = R"((post, drag) => {
  const P = Promise, E = Error, freeze = Object.freeze, later = setTimeout;
  const apply = Reflect.apply, then = P.prototype.then, ignore = () => {};
  const task = (work) => later(work, 0);
  const handlers = freeze({
    quon: freeze({
      postMessage: (message) =>
        new P((resolve, reject) =>
          post(message, (value) => task(() => resolve(value)),
               (text) => task(() => reject(new E(text))))),
    }),
    quonDrag: freeze({ postMessage: () => { drag(); } }),
  });
  Object.defineProperty(window, "__quonHandlers", { value: handlers });
  return (name, args) => task(() => {
    try {
      const f = window[name];
      if (typeof f !== "function") return;
      const result = apply(f, window, args);
      if (result instanceof P) apply(then, result, [null, ignore]);
    } catch {}
  });
})";
WebKitWebPage* page_of(gpointer data) {
  if (!extension) return nullptr;
  return webkit_web_extension_get_page(extension, GPOINTER_TO_SIZE(data));
}

// One message waiting for the host's answer.
struct Pending {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  bool as_text = true;
  ~Pending() {
    g_clear_object(&resolve);
    g_clear_object(&reject);
  }
};

JSCValue* call_with_text(JSCValue* function, const char* text) {
  return jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE);
}

void settle(Pending& pending, bool ok, const char* text) {
  JSCContext* context = jsc_value_get_context(pending.resolve);
  JSCValue* result = nullptr;
  if (!ok) {
    result = call_with_text(pending.reject, text);
  } else if (pending.as_text) {
    result = call_with_text(pending.resolve, text);
  } else {
    JSCValue* value = jsc_value_new_from_json(context, text);
    if (value && !jsc_context_get_exception(context)) {
      result = jsc_value_function_call(pending.resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    } else {
      jsc_context_clear_exception(context);
      result = call_with_text(pending.reject, "invalid reply");
    }
    g_clear_object(&value);
  }
  g_clear_object(&result);
  jsc_context_clear_exception(context);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  Pending* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* answer =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* parameters = answer ? webkit_user_message_get_parameters(answer) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kAnswerType))) {
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &text);
    settle(*pending, ok, text);
  } else {
    settle(*pending, false, error && error->message ? error->message : "invalid reply");
  }
  g_clear_error(&error);
  g_clear_object(&answer);
  delete pending;
}

// post(message, resolve, reject), from the page's handlers above.
void post(JSCValue* message, JSCValue* resolve, JSCValue* reject, gpointer data) {
  WebKitWebPage* page = page_of(data);
  if (!page || !jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  auto* pending = new Pending;
  pending->resolve = JSC_VALUE(g_object_ref(resolve));
  pending->reject = JSC_VALUE(g_object_ref(reject));
  pending->as_text = jsc_value_is_string(message);
  char* text = pending->as_text ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
  jsc_context_clear_exception(jsc_value_get_context(message));
  WebKitUserMessage* out =
      webkit_user_message_new(kMessage, g_variant_new_string(text ? text : "null"));
  g_free(text);
  webkit_web_page_send_message_to_view(page, out, nullptr, on_answer, pending);
}

void drag(gpointer data) {
  if (WebKitWebPage* page = page_of(data))
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kDrag, nullptr), nullptr,
                                         nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  gpointer id = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  JSCValue* post_function =
      jsc_value_new_function(context, nullptr, G_CALLBACK(post), id, nullptr, G_TYPE_NONE, 3,
                             JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* drag_function =
      jsc_value_new_function(context, nullptr, G_CALLBACK(drag), id, nullptr, G_TYPE_NONE, 0);
  JSCValue* install = jsc_context_evaluate(context, kInstall, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* call = jsc_value_function_call(install, JSC_TYPE_VALUE, post_function, JSC_TYPE_VALUE,
                                             drag_function, G_TYPE_NONE);
    if (call && jsc_value_is_function(call))
      g_object_set_data_full(G_OBJECT(page), kPageCall, g_object_ref(call), g_object_unref);
    g_clear_object(&call);
  }
  jsc_context_clear_exception(context);
  g_clear_object(&install);
  g_object_unref(drag_function);
  g_object_unref(post_function);
  g_object_unref(context);
}

// The host's call of window[function](...arguments) in the main frame's
// main world; anything else sent to the page is refused.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kCall) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kCallType))) return FALSE;
  auto* call = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kPageCall));
  if (!call) return TRUE;
  JSCContext* context = jsc_value_get_context(call);
  const char* function = nullptr;
  GVariantIter* arguments = nullptr;
  g_variant_get(parameters, "(&sas)", &function, &arguments);
  GPtrArray* values = g_ptr_array_new_with_free_func(g_object_unref);
  const char* argument = nullptr;
  while (g_variant_iter_next(arguments, "&s", &argument))
    g_ptr_array_add(values, jsc_value_new_string(context, argument));
  g_variant_iter_free(arguments);
  JSCValue* list = jsc_value_new_array_from_garray(context, values);
  g_ptr_array_unref(values);
  JSCValue* result =
      jsc_value_function_call(call, G_TYPE_STRING, function, JSC_TYPE_VALUE, list, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(list);
  jsc_context_clear_exception(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace
}  // namespace platform::web::web_process

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  namespace here = platform::web::web_process;
  here::add_page_faces();
  here::extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(here::on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(here::on_window_object_cleared), nullptr);
}
