// Consent for agents to read the person's Messages conversations.
//
// One alert at a time: every request that asks while the alert is showing
// waits for the same answer, and all of them are resumed in the order they
// asked. "Allow" is remembered for the life of this object (the agent server
// lives until the process quits); "Don’t Allow" is never remembered, so the
// next request asks again. Main thread only.
#pragma once

#include <glib/gi18n.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/Alert.h"

namespace quorvel::agent {

inline constexpr const char* kConsentMessage = N_("Let agents read Messages?");
inline constexpr const char* kConsentInformative =
    N_("A program using the quorvel command wants to list or import your Messages "
       "conversations. Allow it until you quit Quorvel?");
inline constexpr const char* kConsentAllow = N_("Allow");
inline constexpr const char* kConsentDeny = N_("Don’t Allow");

class MessagesConsent {
 public:
  explicit MessagesConsent(core::AlertPresenter& presenter) : presenter_(presenter) {}
  MessagesConsent(const MessagesConsent&) = delete;
  MessagesConsent& operator=(const MessagesConsent&) = delete;

  // Calls done(allowed) once: at once when "Allow" was given before,
  // otherwise when the person answers the (possibly already showing) alert.
  void allowMessages(std::function<void(bool)> done);

  // Forgets every waiter without answering it (the server is going away); an
  // answer still to come from the alert then resumes nobody.
  void dropWaiters() { waiters_.clear(); }

  // The alert shown, with the localised texts.
  static core::Alert alert();

 private:
  void answered(bool allowed);

  core::AlertPresenter& presenter_;
  std::optional<bool> messagesAllowed_;  // only true is ever stored
  std::vector<std::function<void(bool)>> waiters_;
  // The alert may answer after this object is gone (a test tearing down).
  std::shared_ptr<MessagesConsent*> self_ = std::make_shared<MessagesConsent*>(this);
};

}  // namespace quorvel::agent
