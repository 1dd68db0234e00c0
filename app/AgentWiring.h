// The seams to the agent area: the socket server and the command installer.
// Either may be missing from a build; the application then runs without it.
#pragma once

#include <optional>

#include "agent/AgentHost.h"
#include "core/Alert.h"

namespace quorvel::app {

// Starts the agent socket server over host (at most once per process).
// Returns false when this build has no agent server.
bool startAgentServer(agent::AgentHost& host);

// Installs the command-line tool and returns the alert to show, or none when
// this build has no installer.
std::optional<core::Alert> installCommandLineTool();

}  // namespace quorvel::app
