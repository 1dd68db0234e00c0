// What the agent server needs from the application. The application implements
// it over the current web view (WebKit) and GTK alerts; tests use a fake.
// Every call is made on the main thread, and every callback must be called on
// the main thread exactly once.
#pragma once

#include <functional>
#include <string>

#include "core/Alert.h"

namespace quorvel::agent {

struct PageCallResult {
  enum class Kind {
    string,     // the script returned a string: `text` is it
    notString,  // the script returned anything else (null, undefined, ...)
    failed,     // the script threw or the page's promise rejected: `text` is the error
  };
  Kind kind = Kind::notString;
  std::string text;
};

class AgentHost : public core::AlertPresenter {
 public:
  // True while there is a page web view (the current web view).
  virtual bool hasPage() = 0;

  // Calls the forwarding script in the current web view's main frame, page
  // world, with the two arguments `method` and `params` (params is the wrapped
  // JSON text {"p": ...}):
  //   if (!window.quorvel) return null;
  //   const r = await window.quorvel.call(method, JSON.parse(params).p);
  //   return JSON.stringify(r);
  virtual void callPage(const std::string& method, const std::string& params,
                        std::function<void(PageCallResult)> done) = 0;

  // The same for a client that takes notice lines: what the page method tells
  // as progress reaches progress(line) until done is called. Returns the
  // call's cancel, as callPageCancellable does. Hosts without a way for the
  // page to tell progress just call the page.
  virtual std::function<void()> callPageWithProgress(const std::string& method,
                                                     const std::string& params,
                                                     std::function<void(std::string line)> progress,
                                                     std::function<void(PageCallResult)> done) {
    (void)progress;
    return callPageCancellable(method, params, std::move(done));
  }
  // callPage for a caller that may go away before the answer: the returned
  // function (empty when the call cannot be cancelled) tells the page the
  // answer is no longer wanted, so long work stops. `done` is still called
  // once, with whatever the page then answers.
  virtual std::function<void()> callPageCancellable(const std::string& method,
                                                    const std::string& params,
                                                    std::function<void(PageCallResult)> done) {
    callPage(method, params, std::move(done));
    return {};
  }
};

}  // namespace quorvel::agent
