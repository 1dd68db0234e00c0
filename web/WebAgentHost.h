// The agent server's view of the application: the current web view for page
// calls, and alerts shown on the window through a GTK presenter.
#pragma once

#include <cstdint>

#include "agent/AgentHost.h"

namespace quorvel::web {

class WebAgentHost : public agent::AgentHost {
 public:
  explicit WebAgentHost(core::AlertPresenter& alerts) : alerts_(alerts) {}

  bool hasPage() override;
  void callPage(const std::string& method, const std::string& params,
                std::function<void(agent::PageCallResult)> done) override;
  std::function<void()> callPageWithProgress(
      const std::string& method, const std::string& params,
      std::function<void(std::string line)> progress,
      std::function<void(agent::PageCallResult)> done) override;
  std::function<void()> callPageCancellable(
      const std::string& method, const std::string& params,
      std::function<void(agent::PageCallResult)> done) override;
  void present(const core::Alert& alert, std::function<void(int)> done) override;

  // A progress line the page posted for the agent call numbered call (the
  // bridge's "agent" message). Lines of calls that ended are dropped.
  static void progress(double call, std::string line);

 private:
  // Calls the page as call number `call`; with progress, through the script
  // that hands the page a progress function. Returns the call's cancel.
  std::function<void()> startCall(const std::string& method, const std::string& params,
                                  std::uint64_t call, bool withProgress,
                                  std::function<void(agent::PageCallResult)> done);

  core::AlertPresenter& alerts_;
  std::uint64_t calls_ = 0;
};

}  // namespace quorvel::web
