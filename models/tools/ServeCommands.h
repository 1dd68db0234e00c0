// `ostrevo-models serve` and `ostrevo-models stop`: the llama-server
// supervisor from a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrevo::models::tool {

struct ServeOptions {
  std::filesystem::path model;
  std::optional<std::string> idle;  // seconds, as given
  std::optional<std::filesystem::path> server;
  bool showKey = false;
};

// serve MODEL_FILE [--idle SECONDS] [--show-key] [--server PATH]: starts or
// reuses a server, prints its endpoint as one JSON line, then stays as a
// client until interrupted or idle. Throws std::invalid_argument for a bad
// --idle, LlamaServerError when no server can be had.
int commandServe(const ServeOptions& options);

// stop: stops the server the state directory records, when it is verified to
// be that server; never its owner. Exit 0 when stopped or when nothing runs
// ("no llama-server is running"), 1 when the recorded pid runs as another user
// or the server outlived SIGKILL.
int commandStop();

}  // namespace ostrevo::models::tool
