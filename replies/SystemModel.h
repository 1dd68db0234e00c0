// The system model as the router sees it: an availability word and one reply.
// AppleModel is the application's; tests stand in their own.
#pragma once

#include <string>

#include "replies/Turns.h"

namespace quorvel::replies {

class SystemModel {
 public:
  virtual ~SystemModel() = default;
  // "available", "off", "downloading" or "unavailable". Never fails.
  virtual std::string availability() = 0;
  // The reply text, or AppleModelError and the like. done runs on the main
  // thread, possibly before generate returns.
  virtual void generate(const std::string& instructions, const Turns& turns, int maxResponseTokens,
                        TextDone done) = 0;
};

}  // namespace quorvel::replies
