// The application's own instances of everything the handler reads.
#include "replies/AiHandler.h"
#include "replies/AppleModel.h"
#include "replies/LocalModel.h"
#include "replies/SystemModelInstall.h"

namespace quorvel::replies {

// Hands out plain pointers to shared instances, so nothing is copied here.
LocalModel::Sources LocalModel::applicationSources() {
  return {&Gemma::shared(), &AppleModel::shared(), &core::Settings::shared()};
}

// Both callbacks hold the shared installer by reference, so it has to outlive the handler; status
// is asked for anew at each call.
AiHandler AiHandler::application() {
  SystemModelInstall& install = SystemModelInstall::shared();
  return AiHandler(
      LocalModel::applicationSources(),
      Install{[&install] { install.start(); }, [&install] { return install.status(); }});
}

}  // namespace quorvel::replies
