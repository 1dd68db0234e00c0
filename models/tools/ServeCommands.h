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

// stop: stops the server the state directory records, when it is verified to
// be that server; never its owner. Exit 0 when stopped or when nothing runs
// ("no llama-server is running"), 1 when the recorded pid runs as another user
// or the server outlived SIGKILL.
int commandStop(const std::vector<std::string>& args, size_t i);

}  // namespace ostrevo::models::tool
