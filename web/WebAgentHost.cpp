/*
 * Runs numbered calls into the current web view's page and hands back their results. The public
 * call methods funnel into startCall, which starts the script asynchronously and returns a
 * function that cancels the call by its number. Progress lines arrive separately through the
 * static progress() and find their callback in a map shared by all hosts in the process. An entry
 * lives from just before its call starts until its result arrives.
 */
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
  // Allocated once and never deleted, so no static destructor runs on it at exit.
  static auto* calls = new std::map<double, std::function<void(std::string)>>();
  return *calls;
}

}  // namespace

void WebAgentHost::progress(double call, std::string line) {
  // A line whose number has no entry is dropped, as happens once the call's result has come in.
  auto found = progressCalls().find(call);
  if (found != progressCalls().end()) found->second(std::move(line));
}

std::function<void()> WebAgentHost::callPageWithProgress(
    const std::string& method, const std::string& params,
    std::function<void(std::string line)> progress,
    std::function<void(agent::PageCallResult)> done) {
  const std::uint64_t call = ++calls_;
  // Registered before startCall because without a web view done runs inside startCall; the wrapper
  // then still finds the entry to erase.
  progressCalls()[static_cast<double>(call)] = std::move(progress);
  return startCall(method, params, call, true,
            [call, done = std::move(done)](agent::PageCallResult result) {
              progressCalls().erase(static_cast<double>(call));
              done(std::move(result));
            });
}

void WebAgentHost::callPage(const std::string& method, const std::string& params,
                            std::function<void(agent::PageCallResult)> done) {
  callPageCancellable(method, params, std::move(done));
}

std::function<void()> WebAgentHost::callPageCancellable(
    const std::string& method, const std::string& params,
    std::function<void(agent::PageCallResult)> done) {
  return startCall(method, params, ++calls_, false, std::move(done));
}

std::function<void()> WebAgentHost::startCall(const std::string& method,
                                              const std::string& params, std::uint64_t call,
                                              bool withProgress,
                                              std::function<void(agent::PageCallResult)> done) {
  WebViewRef web = currentWebView();
  if (!web) {
    // Here done runs before startCall returns, and the returned function is empty, so a caller
    // must test it before invoking it.
    done({agent::PageCallResult::Kind::notString, {}});
    return {};
  }
  using Done = std::function<void(agent::PageCallResult)>;
  webkit_web_view_call_async_javascript_function(
      web.get(), withProgress ? kAgentCallWithProgressScript : kAgentCallScript, -1,
      agentCallArguments(method, params, call), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap copy made for this call, freeing it after done has run.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        agent::PageCallResult answer;
        {
          // This scope releases the error and value before done runs. A result that is neither an
          // error nor a string leaves answer as constructed.
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            answer.kind = agent::PageCallResult::Kind::failed;
            answer.text = error->message;
          } else if (value && jsc_value_is_string(value)) {
            g_autofree char* text = jsc_value_to_string(value);
            answer.kind = agent::PageCallResult::Kind::string;
            answer.text = text ? text : "";
          }
        }
        (*done)(std::move(answer));
      },
      new Done(std::move(done)));
  // Captures only the number and looks the view up again, so cancelling after the view has gone
  // does nothing. Cancelling does not itself call done.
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
