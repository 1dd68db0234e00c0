#include "web/WebAgentHost.h"

#include <memory>

#include "web/MacWebView.h"
#include "web/PageScripts.h"

namespace quorvel::web {

bool WebAgentHost::hasPage() { return static_cast<bool>(currentWebView()); }

void WebAgentHost::callPage(const std::string& method, const std::string& params,
                            std::function<void(agent::PageCallResult)> done) {
  callPageCancellable(method, params, std::move(done));
}

std::function<void()> WebAgentHost::callPageCancellable(
    const std::string& method, const std::string& params,
    std::function<void(agent::PageCallResult)> done) {
  WebViewRef web = currentWebView();
  if (!web) {
    done({agent::PageCallResult::Kind::notString, {}});
    return {};
  }
  const std::uint64_t call = ++calls_;
  using Done = std::function<void(agent::PageCallResult)>;
  webkit_web_view_call_async_javascript_function(
      web.get(), kAgentCallScript, -1, agentCallArguments(method, params, call), nullptr, nullptr,
      nullptr,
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
  return [call] {
    if (WebViewRef now = currentWebView()) {
      const std::string script = cancelPageCallScript(call);
      webkit_web_view_evaluate_javascript(now.get(), script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  };
}

void WebAgentHost::present(const core::Alert& alert, std::function<void(int)> done) {
  alerts_.present(alert, std::move(done));
}

}  // namespace quorvel::web
