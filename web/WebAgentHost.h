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
  std::function<void()> callPageCancellable(
      const std::string& method, const std::string& params,
      std::function<void(agent::PageCallResult)> done) override;
  void present(const core::Alert& alert, std::function<void(int)> done) override;

 private:
  core::AlertPresenter& alerts_;
  std::uint64_t calls_ = 0;
};

}  // namespace quorvel::web
