/*
 * Builds the page's web view and connects WebKit's signals to the navigation policy and to
 * PageLoad, which decides when to load, stop or reload. Web context and network session are
 * created once and shared by later views, while the pointer flag and the PageLoad are kept per
 * view, attached to the GObject. Load and crash signals go to PageLoad, and its actions call back
 * into the view; the end of a load leads to the launch-check probe. Closures that may outlive the
 * view hold it weakly and do nothing once it is gone.
 */
#include "web/MacWebView.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/Log.h"
#include "core/Paths.h"
#include "core/Translations.h"
#include "launch/LaunchCheck.h"
#include "web/BridgeScript.h"
#include "web/BundleScheme.h"
#include "web/MacBridge.h"
#include "web/NavigationPolicy.h"
#include "web/PageLoad.h"
#include "web/PageScripts.h"

namespace quorvel::web {
namespace {

GWeakRef current;  // zero-initialised: a valid empty weak reference

constexpr const char* kPageUri = "quorvel://app/index.html";

// One per view, created by state() on first use and deleted together with the view.
struct ViewState {
  bool overControl = false;
  std::optional<std::pair<double, double>> overControlAt;  // CSS pixels
  std::unique_ptr<PageLoad> load;  // the page's loads, their limit and crash reloads
};

// Gets or creates the state, so callers need no null check. The reference is good for as long as
// the view lives.
ViewState& state(WebKitWebView* web) {
  auto* s = static_cast<ViewState*>(g_object_get_data(G_OBJECT(web), "quorvel-view-state"));
  if (!s) {
    s = new ViewState();
    g_object_set_data_full(G_OBJECT(web), "quorvel-view-state", s,
                           [](gpointer p) { delete static_cast<ViewState*>(p); });
  }
  return *s;
}

// The static is filled by the first call, so that call's root serves the whole process and a root
// passed later has no effect.
WebKitWebContext* sharedContext(const std::string& root) {
  static WebKitWebContext* context = [&] {
    WebKitWebContext* ctx = webkit_web_context_new();
    registerBundleScheme(ctx, root);
    // The page speaks the process's language: navigator.language follows this.
    std::vector<std::string> languages = core::preferredLanguages();
    if (!languages.empty()) {
      std::vector<const char*> names;
      for (const auto& tag : languages) names.push_back(tag.c_str());
      // WebKit expects a null-terminated array. The entries point into the strings of languages,
      // which therefore has to stay unchanged until the call below returns.
      names.push_back(nullptr);
      webkit_web_context_set_preferred_languages(ctx, names.data());
    }
    return ctx;
  }();
  return context;
}

// As with the context, the first call decides: if the first view is a launch check, later views
// share its ephemeral session, and nothing is stored on disk for them either.
WebKitNetworkSession* sharedSession(bool ephemeral) {
  static WebKitNetworkSession* session = [&] {
    if (ephemeral) return webkit_network_session_new_ephemeral();
    namespace fs = std::filesystem;
    std::string data = (fs::path(core::userDataDir()) / "Quorvel" / "WebKit").string();
    std::string cache = (fs::path(core::userCacheDir()) / "Quorvel" / "WebKit").string();
    return webkit_network_session_new(data.c_str(), cache.c_str());
  }();
  return session;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default. Both types
  // let through here carry a navigation action, which the cast below relies on.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A missing or empty URI reaches the policy as no URL at all, not as an empty string.
  std::optional<std::string_view> url;
  if (uri && *uri) url = uri;
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (decideNavigation(url, clicked)) {
    case NavigationDecision::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::openExternally:
      g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationDecision::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void onProcessTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer) {
  core::logShell(core::LogLevel::warning, "web",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed; reloading"
                                                      : "web process ended; reloading");
  // The PageLoad is null until makeWebView has stored one. The reason for the ending changes the
  // log text but not the recovery.
  if (PageLoad* load = state(web).load.get()) load->onProcessTerminated();
}

// GLib records the address of a GWeakRef, so it must not be copied or moved. Placing it on the
// heap behind a shared_ptr lets closures be copied freely, and the deleter clears it before the
// memory goes.
std::shared_ptr<GWeakRef> weakRef(gpointer object) {
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), object);
  return weak;
}

// Gives LaunchCheck a function that counts the page's root content by script. It returns false,
// without calling done, when the view is gone; true means that the count will arrive later through
// done.
void probeRoot(WebKitWebView* web) {
  auto cleared = weakRef(web);
  launch::LaunchCheck::probe([cleared](std::function<void(std::optional<std::int64_t>)> done) {
    g_autoptr(WebKitWebView) view = static_cast<WebKitWebView*>(g_weak_ref_get(cleared.get()));
    if (!view) return false;
    // The C callback can carry just a pointer, so done moves to the heap here and the unique_ptr
    // in the callback takes it back and frees it.
    auto* callback = new std::function<void(std::optional<std::int64_t>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view, kRootCountScript, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::int64_t>)>> cb(
              static_cast<std::function<void(std::optional<std::int64_t>)>*>(data));
          // Stays empty when the script failed or gave something other than a number, which keeps
          // a failure distinct from a count of 0.
          std::optional<std::int64_t> count;
          {
            // This inner scope releases the value and the error before the callback runs.
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value && jsc_value_is_number(value))
              count = static_cast<std::int64_t>(jsc_value_to_double(value));
          }
          (*cb)(count);
        },
        callback);
    return true;
  });
}

void onLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer) {
  PageLoad* load = state(web).load.get();
  // The signals are connected before the PageLoad exists, so an early event is dropped here.
  if (!load) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      return load->onStarted();
    case WEBKIT_LOAD_COMMITTED:
      return load->onCommitted();
    case WEBKIT_LOAD_FINISHED:  // also emitted after load-failed
      return load->onFinished();
    // Redirects land here; they don't count as a new start.
    default:
      return;
  }
}

// The view owns its PageLoad, so the raw pointer in the actions stays valid.
std::unique_ptr<PageLoad> makePageLoad(WebKitWebView* web, std::chrono::milliseconds limit) {
  PageLoad::Actions actions;
  actions.load = [web] { webkit_web_view_load_uri(web, kPageUri); };
  actions.reload = [web] {
    // A process that died before anything committed has nothing to reload.
    const char* uri = webkit_web_view_get_uri(web);
    if (uri && *uri)
      webkit_web_view_reload(web);
    else
      webkit_web_view_load_uri(web, kPageUri);
  };
  actions.stop = [web] { webkit_web_view_stop_loading(web); };
  // Connects the end of a load to the launch check; probeRoot takes a weak reference because the
  // script's answer comes later.
  actions.ended = [web] { probeRoot(web); };
  return std::make_unique<PageLoad>(std::move(actions), limit, LoadTimers::glib());
}

// Logs the failure and nothing more: PageLoad learns of the end through the finished event that
// follows.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
  core::logShell(
      core::LogLevel::warning, "web",
      std::string("page load failed: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  return TRUE;  // no error page of WebKit's own
}

}  // namespace

WebKitWebView* makeWebView(const WebViewOptions& options) {
  const Dispatcher& dispatcher = options.dispatcher ? *options.dispatcher : Dispatcher::shared();
  WebKitWebContext* context = sharedContext(options.distRoot);
  WebKitNetworkSession* session = sharedSession(options.launchCheck);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame alone, so embedded frames don't get it.
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);

  // These three properties can be set only at construction, so the objects must exist by now. The
  // view takes its own references; the local one to content is dropped on return.
  auto* web =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                   session, "user-content-manager", content, nullptr));
  MacBridge::install(content, web, dispatcher);

  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(web, &clear);
  g_signal_connect(web, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(web, "web-process-terminated", G_CALLBACK(onProcessTerminated), nullptr);
  g_signal_connect(web, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(web, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
  state(web);
  // A newer view takes the place of the earlier one, which stays alive but is no longer what
  // currentWebView returns.
  g_weak_ref_set(&current, web);

  if (options.installModelsHook) {
    // The receiver may keep the hook longer than the view lives; a call after that finds null and
    // returns.
    auto weak = weakRef(web);
    options.installModelsHook([weak] {
      g_autoptr(WebKitWebView) view = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
      if (!view) return;
      evaluateIgnoringResult(view, kModelsEventScript);
    });
  }

  // Shared by all views. A launch-check view leaves it false, so an ordinary view made afterwards
  // still starts the server, and a second ordinary view doesn't.
  static bool agentStarted = false;
  if (!options.launchCheck && options.startAgentServer && !agentStarted) {
    agentStarted = true;
    options.startAgentServer();
  }

  ViewState& view = state(web);
  // Stored before start(), so that load events find the PageLoad through state().
  view.load = makePageLoad(web, options.loadTimeout);
  view.load->start();
  return web;
}

WebViewRef currentWebView() {
  // g_weak_ref_get returns a strong reference or null, and the WebViewRef takes it over, so the
  // caller keeps the view alive while holding the result.
  return WebViewRef(static_cast<WebKitWebView*>(g_weak_ref_get(&current)));
}

bool overControl(WebKitWebView* web) { return state(web).overControl; }
void setOverControl(WebKitWebView* web, bool over) {
  state(web).overControl = over;
  // Without this, overControlReportedAt would go on matching the position of an older report.
  state(web).overControlAt.reset();
}

void setOverControlAt(WebKitWebView* web, bool over, double x, double y) {
  state(web).overControl = over;
  state(web).overControlAt = std::make_pair(x, y);
}

bool overControlReportedAt(WebKitWebView* web, double x, double y) {
  const auto& at = state(web).overControlAt;
  if (!at) return false;
  // The page reports CSS pixels, which the zoom scales to view pixels. A report at (100, 20) with
  // zoom 1.5 becomes (150, 30), so x = 152 still matches and x = 153 doesn't.
  const double zoom = webkit_web_view_get_zoom_level(web);
  // A pixel or two of rounding between GTK's and the page's coordinates.
  return std::abs(at->first * zoom - x) <= 2 && std::abs(at->second * zoom - y) <= 2;
}

void evaluateIgnoringResult(WebKitWebView* web, const std::string& script) {
  webkit_web_view_evaluate_javascript(web, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quorvel::web
