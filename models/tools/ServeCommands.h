// `ostrevo-models serve` and `ostrevo-models stop`: the llama-server
// supervisor from a shell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrevo::models::tool {

// serve MODEL_FILE [--idle SECONDS] [--show-key] [--server PATH]: starts or
// reuses a server, prints its endpoint as one JSON line, then stays as a
// client until interrupted or idle. args[i] is the first argument after the
// command. Throws std::invalid_argument for bad usage.
int commandServe(const std::vector<std::string>& args, size_t i);

// stop: stops the server the state directory records.
int commandStop(const std::vector<std::string>& args, size_t i);

}  // namespace ostrevo::models::tool
