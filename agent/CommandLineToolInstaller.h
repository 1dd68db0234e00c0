// Installs the `quorvel` command by a symbolic link named "quorvel" in the
// first candidate directory that takes it. Nothing is copied: the link points
// into this bundle, so the command always matches the running copy.
#pragma once

#include <string>
#include <vector>

#include "core/Alert.h"

namespace quorvel::agent {

// source: the command inside the bundle (Helpers/quorvel). candidates: the
// directories to try, in order. home: the user's home directory (only
// candidates inside it are created). Returns the one alert to show.
core::Alert installCommandLineTool(const std::string& source,
                                   const std::vector<std::string>& candidates,
                                   const std::string& home);

// The candidates of this machine: /usr/local/bin, then ~/.local/bin.
std::vector<std::string> commandLineToolCandidates(const std::string& home);

}  // namespace quorvel::agent
