#include "web/WebAgentHost.h"

#include <map>
#include <memory>

#include "web/MacWebView.h"
#include "web/PageScripts.h"

namespace quorvel::web {

bool WebAgentHost::hasPage() { return static_cast<bool>(currentWebView()); }

namespace {

// The calls that take progress lines, by number. Main thread only.
std::map<double, std::function<void(std::string)>>& progressCalls() {
  static auto* calls = new std::map<double, std::function<void(std::string)>>();
  return *calls;
}

}  // namespace

void WebAgentHost::progress(double call, std::string line) {
  auto found = progressCalls().find(call);
  if (found != progressCalls().end()) found->second(std::move(line));
}

void WebAgentHost::callPageWithProgress(const std::string& method, const std::string& params,
                                        std::function<void(std::string line)> progress,
                                        std::function<void(agent::PageCallResult)> done) {
  static double next = 0;
  const double call = ++next;
  progressCalls()[call] = std::move(progress);
  callPage(
      method, params,
      [call, done = std::move(done)](agent::PageCallResult result) {
        progressCalls().erase(call);
        done(std::move(result));
      },
      call);
}

void WebAgentHost::callPage(const std::string& method, const std::string& params,
                            std::function<void(agent::PageCallResult)> done) {
  callPage(method, params, std::move(done), 0);
}

void WebAgentHost::callPage(const std::string& method, const std::string& params,
                            std::function<void(agent::PageCallResult)> done, double call) {
  WebViewRef web = currentWebView();
  if (!web) return done({agent::PageCallResult::Kind::notString, {}});
  using Done = std::function<void(agent::PageCallResult)>;
  webkit_web_view_call_async_javascript_function(
      web.get(), call != 0 ? kAgentCallWithProgressScript : kAgentCallScript, -1,
      agentCallArguments(method, params, call), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        agent::PageCallResult answer;
        if (error) {
          answer.kind = agent::PageCallResult::Kind::failed;
          answer.text = error->message;
          g_error_free(error);
        } else if (value && jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          answer.kind = agent::PageCallResult::Kind::string;
          answer.text = text ? text : "";
          g_free(text);
        }
        if (value) g_object_unref(value);
        (*done)(std::move(answer));
      },
      new Done(std::move(done)));
}

void WebAgentHost::present(const core::Alert& alert, std::function<void(int)> done) {
  alerts_.present(alert, std::move(done));
}

}  // namespace quorvel::web
