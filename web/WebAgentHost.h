// The agent server's view of the application: the current web view for page
// calls, and alerts shown on the window through a GTK presenter.
#pragma once

#include "agent/AgentHost.h"

namespace quorvel::web {

class WebAgentHost : public agent::AgentHost {
 public:
  explicit WebAgentHost(core::AlertPresenter& alerts) : alerts_(alerts) {}

  bool hasPage() override;
  void callPage(const std::string& method, const std::string& params,
                std::function<void(agent::PageCallResult)> done) override;
  void callPageWithProgress(const std::string& method, const std::string& params,
                            std::function<void(std::string line)> progress,
                            std::function<void(agent::PageCallResult)> done) override;
  void present(const core::Alert& alert, std::function<void(int)> done) override;

  // A progress line the page posted for the agent call numbered call (the
  // bridge's "agent" message). Lines of calls that ended are dropped.
  static void progress(double call, std::string line);

 private:
  void callPage(const std::string& method, const std::string& params,
                std::function<void(agent::PageCallResult)> done, double call);

  core::AlertPresenter& alerts_;
};

}  // namespace quorvel::web
