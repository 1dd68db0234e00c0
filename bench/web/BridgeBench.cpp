// Bridge figures, ours against a bare handler, in the same run:
//  - round trips per second of a no-op message posted by the page, with the
//    median latency: our web view (bridge script, JSCValue walk, dispatcher,
//    Reply) against a bare WebKit handler that answers at once;
//  - a 40 MiB base64 string message from the page's post to the handler
//    holding its tree: walking the JSCValue (ours) against the JSON text
//    route (jsc_value_to_json, then parsing).
// Needs a display (run under xvfb-run).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/web/PageCall.h"
#include "web/Dispatcher.h"
#include "web/JscJson.h"
#include "web/MacWebView.h"

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

// Sent in batches of 50, so the median latency is taken over 60 batch averages.
constexpr int kRoundTrips = 3000;
constexpr int kLargeRuns = 5;
// 41943040 characters. The page builds them by repeating the four-character 'QUJD' bytes / 4
// times, so a size that is a multiple of 4 is met exactly.
constexpr size_t kLargeBytes = 40u << 20;

// The page: both views run the same functions over the same handler name.
const char* kPage = R"HTML(<!doctype html><html><body><div id="root"><p>bench</p></div><script>
const post = (m) => window.webkit.messageHandlers.quorvel.postMessage(m);
// The page's clock is coarse (about 1 ms), so latency is the median over
// batches of 50 sequential round trips.
window.noop = async (n) => {
  const batch = 50, times = [];
  const start = performance.now();
  for (let i = 0; i < n; i += batch) {
    const t = performance.now();
    for (let j = 0; j < batch; j++) await post({ type: 'titlebar', over: false });
    times.push((performance.now() - t) / batch);
  }
  const total = performance.now() - start;
  times.sort((a, b) => a - b);
  return JSON.stringify({ perSecond: n / (total / 1000), medianMs: times[times.length >> 1] });
};
let big = null;
window.large = async (bytes) => {
  if (!big) big = 'QUJD'.repeat(bytes / 4);
  const postedAt = performance.timeOrigin + performance.now();
  const answer = await post({ type: 'saveVideo', mp4: big, name: 'bench' });
  if (typeof answer === 'number') return JSON.stringify({ ms: answer - postedAt });
  return JSON.stringify({ ms: answer.entry - postedAt + answer.textMs,
                          deliveryMs: answer.entry - postedAt, walkMs: answer.walkMs });
};
</script></body></html>)HTML";

// Wall-clock milliseconds since the Unix epoch. It has to be this clock, not a monotonic one,
// because the page subtracts its own performance.timeOrigin + performance.now() from these values.
double nowMs() { return g_get_real_time() / 1000.0; }

using quorvel::bench::callPage;

// Runs the main loop until the view reports a finished load. Call it before that load can finish:
// the signal is not repeated for a load already done, and the loop would then wait without end.
void waitForLoad(WebKitWebView* web) {
  bool loaded = false;
  gulong id = g_signal_connect(web, "load-changed",
                               G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                               }),
                               &loaded);
  while (!loaded) g_main_context_iteration(nullptr, TRUE);
  // The handler holds the address of the local flag, so it must be gone before this function
  // returns, or a later load would write to a dead stack slot.
  g_signal_handler_disconnect(web, id);
}

// The bare handler: answers no-ops at once; for the large message it builds
// the tree through JSON text and answers with the time it had it.
gboolean bareHandler(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
  // The reply values below are created in the context the message came from.
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* type = jsc_value_object_get_property(value, "type");
  char* name = jsc_value_to_string(type);
  bool large = std::string(name) == "saveVideo";
  g_free(name);
  g_object_unref(type);
  if (!large) {
    JSCValue* undefined = jsc_value_new_undefined(context);
    webkit_script_message_reply_return_value(reply, undefined);
    g_object_unref(undefined);
    return TRUE;
  }
  // The same delivered value both ways: walked (as our bridge does) and
  // through JSON text.
  double entry = nowMs();
  // Timed first and reported on its own. The page computes ms as delivery plus textMs, which
  // leaves this walk out: posted at 1000, entry at 1100, walk 30 and text 90 give 190, not 220.
  Json walked = quorvel::web::jsonFromJsc(value);
  double walkMs = nowMs() - entry;
  double textStart = nowMs();
  char* text = jsc_value_to_json(value, 0);
  Json tree = Json::parse(text);
  g_free(text);
  double textMs = nowMs() - textStart;
  // Compared after both clocks have stopped, so the check adds to neither route's figure.
  if (walked != tree) std::fprintf(stderr, "the two routes disagree\n");
  // An object rather than a bare number: the page tells the two handlers apart by the answer's
  // type, and only this form yields deliveryMs and walkMs.
  Json answer = {{"entry", entry}, {"walkMs", walkMs}, {"textMs", textMs}};
  JSCValue* out = quorvel::web::jscFromJson(context, answer);
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

// Registers the same handler name as the page posts to, so one page source serves both views. The
// content manager is handed over at construction, and the view keeps its own reference, which is
// why the local one is dropped.
WebKitWebView* bareView() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(bareHandler),
                   nullptr);
  auto* web =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  return web;
}

// Takes a copy, so the caller's list keeps its order. The list must not be empty; five values give
// index 2.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double perSecond = 0, medianMs = 0, largeMs = 0, deliveryMs = 0, walkMs = 0;
};

// Takes the no-op figures first, then the large ones, each call waiting for the page's answer. An
// absent answer is read as an empty object, so the defaults show through: 0 for the no-op figures
// and -1 for the large ones.
Figures measure(WebKitWebView* web) {
  Figures f;
  callPage(web, "return await noop(200);");  // warm-up
  Json noop = Json::parse(
      callPage(web, "return await noop(" + std::to_string(kRoundTrips) + ");").value_or("{}"));
  f.perSecond = noop.value("perSecond", 0.0);
  f.medianMs = noop.value("medianMs", 0.0);
  std::vector<double> large, delivery, walk;
  for (int i = 0; i < kLargeRuns; ++i) {
    // The first call also builds the big string, but the page reads its clock after that, so
    // building it is not in the figure. Later calls reuse the string.
    Json r = Json::parse(
        callPage(web, "return await large(" + std::to_string(kLargeBytes) + ");").value_or("{}"));
    large.push_back(r.value("ms", -1.0));
    // Our handler answers with a plain number, so for our view this and the walk time stay at -1;
    // main prints them from the bare view only.
    delivery.push_back(r.value("deliveryMs", -1.0));
    walk.push_back(r.value("walkMs", -1.0));
  }
  f.largeMs = medianOf(large);
  f.deliveryMs = medianOf(delivery);
  f.walkMs = medianOf(walk);
  return f;
}

}  // namespace

int main() {
  gtk_init();
  char pattern[] = "/tmp/quorvel-bridge-bench-XXXXXX";
  std::string dist = mkdtemp(pattern);
  // The temporary stream closes at the end of this statement, so the page is fully written before
  // the view is made.
  std::ofstream(dist + "/index.html") << kPage;

  quorvel::web::Dispatcher dispatcher;
  // Resolves with the arrival time as a number, from which the page subtracts its posting time.
  // That spans delivery and the walk, the counterpart of delivery plus JSON text on the bare side.
  dispatcher.registerHandler("saveVideo", [](const Json& message, quorvel::core::Reply reply,
                                             quorvel::web::BridgeContext&) {
    // The tree is complete when the handler runs.
    double arrived = nowMs();
    reply.resolve(message.contains("mp4") ? arrived : 0.0);
  });

  quorvel::web::WebViewOptions options;
  options.distRoot = dist;
  options.launchCheck = true;
  options.dispatcher = &dispatcher;
  WebKitWebView* ours = quorvel::web::makeWebView(options);
  WebKitWebView* bare = bareView();

  GtkWidget* window = gtk_window_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(GTK_WIDGET(ours), 400, 300);
  gtk_widget_set_size_request(GTK_WIDGET(bare), 400, 300);
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(ours));
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(bare));
  gtk_window_set_child(GTK_WINDOW(window), box);
  gtk_window_present(GTK_WINDOW(window));

  waitForLoad(ours);
  // Loading only starts here, and waitForLoad connects its signal before the main loop runs again,
  // so the finish is not missed.
  webkit_web_view_load_html(bare, kPage, "about:blank");
  waitForLoad(bare);

  Figures a = measure(ours);
  Figures b = measure(bare);
  // Both views are done with the page by now, so its directory can go.
  fs::remove_all(dist);

  std::printf("bridge no-op round trips (%d sequential posts from the page)\n", kRoundTrips);
  std::printf("  ours:  %9.0f /s   median %6.3f ms\n", a.perSecond, a.medianMs);
  std::printf("  bare:  %9.0f /s   median %6.3f ms\n", b.perSecond, b.medianMs);
  // The two ratios read in opposite directions: a slower bridge of ours pushes the rate ratio
  // below 1 and the latency ratio above 1.
  std::printf("  ratio ours/bare: rate %.2f, median latency %.2f\n", a.perSecond / b.perSecond,
              a.medianMs / b.medianMs);
  std::printf("40 MiB base64 string, post to handler holding the tree (median of %d)\n",
              kLargeRuns);
  std::printf("  ours (walk JSCValue): %7.1f ms   (goal <= 250 ms)\n", a.largeMs);
  std::printf("  JSON text route:      %7.1f ms\n", b.largeMs);
  std::printf("  ratio ours/text:      %7.2f\n", a.largeMs / b.largeMs);
  // Only the bare handler times delivery and walk apart, so the split comes from its view, though
  // it uses the same jsonFromJsc walk.
  std::printf(
      "  of which WebKit's delivery (post to handler entry) %.1f ms, the walk alone %.1f ms\n",
      b.deliveryMs, b.walkMs);
  return 0;
}
