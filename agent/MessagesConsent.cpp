/*
 * Queues callers behind one alert and resumes them together with its answer.
 */
#include "agent/MessagesConsent.h"

#include <glib/gi18n.h>

namespace quorvel::agent {

core::Alert MessagesConsent::alert() {
  return core::Alert{
      .message = _(kConsentMessage),
      .informative = _(kConsentInformative),
      .buttons = {_(kConsentAllow), _(kConsentDeny)},
  };
}

void MessagesConsent::allowMessages(std::function<void(bool)> done) {
  if (messagesAllowed_) {
    done(*messagesAllowed_);
    return;
  }
  waiters_.push_back(std::move(done));
  if (waiters_.size() > 1) return;  // the alert is already showing
  // Held weakly, so an answer that arrives after destruction finds nothing to lock and is dropped.
  std::weak_ptr<MessagesConsent*> self = self_;
  // Button 0 is Allow, the first in alert(); any other index, -1 included, refuses.
  presenter_.present(alert(), [self](int button) {
    if (auto alive = self.lock()) (*alive)->answered(button == 0);
  });
}

void MessagesConsent::answered(bool allowed) {
  if (allowed) messagesAllowed_ = true;
  // Emptied before the calls, so a waiter that asks again cannot change the list being walked.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter(allowed);
}

}  // namespace quorvel::agent
