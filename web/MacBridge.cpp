/*
 * Carries page messages from WebKit's signal to the dispatcher and the answers back. onMessage
 * hands the value to receive, which turns it into a JSON tree and wraps the platform reply so that
 * a handler can answer after the signal has returned. install ties the bridge's lifetime to the
 * signal connection. The bridge holds the view weakly, because a strong reference would close a
 * cycle from view to content manager to bridge and keep the three alive.
 */
#include "web/MacBridge.h"

#include "core/GObjectRef.h"
#include "web/JscJson.h"
#include "web/MacWebView.h"

namespace quorvel::web {
namespace {

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  static_cast<MacBridge*>(data)->receive(value, reply);
  // TRUE tells WebKit that the reply is taken care of, even if the answer comes later; receive has
  // taken its own reference by then.
  return TRUE;
}

// The platform reply and the JS context the answer is built in, kept until
// the handler answers.
struct PendingReply {
  WebKitScriptMessageReply* reply;  // a reference of its own, dropped with it
  core::GObjectRef<JSCContext> context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)),
        context(static_cast<JSCContext*>(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
};

}  // namespace

MacBridge::MacBridge(WebKitWebView* web, const Dispatcher& dispatcher) : dispatcher_(dispatcher) {
  g_weak_ref_init(&web_, web);
}

MacBridge::~MacBridge() { g_weak_ref_clear(&web_); }

void MacBridge::install(WebKitUserContentManager* manager, WebKitWebView* web,
                        const Dispatcher& dispatcher) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quorvel",
                                                                         nullptr);
  // The closure owns the new bridge and deletes it when the handler is disconnected or the manager
  // is finalised. The dispatcher is kept by reference, so it has to outlive the manager.
  g_signal_connect_data(
      manager, "script-message-with-reply-received::quorvel", G_CALLBACK(onMessage),
      new MacBridge(web, dispatcher),
      [](gpointer p, GClosure*) { delete static_cast<MacBridge*>(p); }, GConnectFlags(0));
}

void MacBridge::setOverControl(bool over) {
  g_autoptr(WebKitWebView) web = static_cast<WebKitWebView*>(g_weak_ref_get(&web_));
  if (!web) return;
  // The qualifier selects the free function; the bare name would find this member, whose
  // parameters don't fit.
  web::setOverControl(web, over);
}

void MacBridge::setOverControlAt(bool over, double x, double y) {
  g_autoptr(WebKitWebView) web = static_cast<WebKitWebView*>(g_weak_ref_get(&web_));
  if (!web) return;
  web::setOverControlAt(web, over, x, y);
}

void* MacBridge::nativeWebView() {
  // The view stays alive while its content manager delivers messages; the
  // pointer is for synchronous use by the handler.
  g_autoptr(WebKitWebView) web = static_cast<WebKitWebView*>(g_weak_ref_get(&web_));
  return web;
}

void MacBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // PendingReply can't be copied, so the closure shares it; the reply and context references go
  // when the last holder does.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  core::Reply answer([pending](std::optional<core::Json> result, std::optional<std::string> error) {
    if (error) {
      webkit_script_message_reply_return_error_message(pending->reply, error->c_str());
      return;
    }
    // A missing result becomes undefined, while a result holding JSON null reaches the page as
    // null.
    JSCContext* context = pending->context.get();
    g_autoptr(JSCValue) out =
        result ? jscFromJson(context, *result) : jsc_value_new_undefined(context);
    webkit_script_message_reply_return_value(pending->reply, out);
  });
  dispatcher_.dispatch(jsonFromJsc(value), std::move(answer), *this);
}

}  // namespace quorvel::web
