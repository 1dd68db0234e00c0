/*
 * Forwards to the agent area when QUORVEL_HAVE_COMMAND_INSTALLER is defined; otherwise false or an
 * empty optional tells the caller the feature is absent, so callers need no conditional code of
 * their own. One macro governs both functions.
 */
#include "app/AgentWiring.h"

#include "core/Paths.h"
#ifdef QUORVEL_HAVE_COMMAND_INSTALLER
#include "agent/AgentServer.h"
#include "agent/CommandLineToolInstaller.h"
#endif

namespace quorvel::app {

bool startAgentServer([[maybe_unused]] agent::AgentHost& host) {
#ifdef QUORVEL_HAVE_COMMAND_INSTALLER
  agent::startAgentServer(host);
  return true;
#else
  return false;
#endif
}

std::optional<core::Alert> installCommandLineTool() {
#ifdef QUORVEL_HAVE_COMMAND_INSTALLER
  return agent::installCommandLineTool(core::bundleDir() + "/Helpers/quorvel",
                                       agent::commandLineToolCandidates(core::homeDir()),
                                       core::homeDir());
#else
  return std::nullopt;
#endif
}

}  // namespace quorvel::app
