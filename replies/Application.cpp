// The application's own instances of everything the handler reads.
#include "replies/AiHandler.h"
#include "replies/AppleModel.h"
#include "replies/LocalModel.h"
#include "replies/SystemModelInstall.h"
#include "replies/SystemModelSetup.h"

namespace quorvel::replies {

// Hands out pointers to the process-wide instances, so callers share one Gemma controller, one
// system model and one settings object.
LocalModel::Sources LocalModel::applicationSources() {
  return {&Gemma::shared(), &AppleModel::shared(), &core::Settings::shared()};
}

AiHandler AiHandler::application() {
  SystemModelInstall& install = SystemModelInstall::shared();
  SystemModelSetup& setup = SystemModelSetup::shared();
  // The lambdas capture the shared objects themselves, not this function's locals, so they stay
  // usable after the return for as long as those objects live.
  return AiHandler(
      LocalModel::applicationSources(),
      Install{[&install] { install.start(); }, [&install] { return install.status(); },
              [&setup](const std::string& action, const core::Json& message, core::Reply& reply) {
                return setup.handle(action, message, reply);
              }});
}

}  // namespace quorvel::replies
