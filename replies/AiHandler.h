// AiHandler: the "ai" bridge actions.
//
// "availability", "models", "download", "pause", "remove", "choose" and
// "generate" answer through LocalModel; on this platform more set the system
// model up (the install's "installSystem" and "system", and the setup's own,
// see SystemModelSetup).
//
// Guarantees: one answer per message, on the main thread; never throws.
// "generate" checks its fields at once ("No reply this time.") and otherwise
// answers later from its own main-thread task; several generations may be in
// flight, each answered when it finishes. GTK-free.
#pragma once

#include <functional>
#include <optional>

#include "core/Reply.h"
#include "replies/LocalModel.h"

namespace quorvel::replies {

inline constexpr const char* kNoReplyThisTime = "No reply this time.";

class AiHandler {
 public:
  // The system model's install, as the two added actions see it.
  struct Install {
    std::function<void()> start;
    std::function<core::Json()> status;
    // The setup's own actions (SystemModelSetup::handle): false for any other.
    std::function<bool(const std::string& action, const core::Json& message, core::Reply& reply)>
        more;
  };

  // Without an install the two added actions answer "Unknown message".
  AiHandler(LocalModel::Sources sources, std::optional<Install> install)
      : sources_(sources), install_(std::move(install)) {}

  // The application's sources and install.
  static AiHandler application();

  void operator()(const core::Json& message, core::Reply reply) const;

 private:
  void generate(const core::Json& message, core::Reply reply) const;

  LocalModel::Sources sources_;
  std::optional<Install> install_;
};

}  // namespace quorvel::replies
