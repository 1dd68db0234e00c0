#include "app/AgentWiring.h"

#include "core/Paths.h"
#ifdef QUORVEL_HAVE_COMMAND_INSTALLER
#include "agent/CommandLineToolInstaller.h"
#endif

namespace quorvel::app {

bool startAgentServer(agent::AgentHost&) {
  return false;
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
