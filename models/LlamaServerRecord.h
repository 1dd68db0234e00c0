// llama-server.json, the record through which the maker's applications share
// one running llama-server: who started it, where it listens, its key, and
// which run of which program it is. Any process of the user may have written
// it, so everything read is checked before use, and a record is only ever
// replaced whole (atomicWrite) or removed under the start lock
// (llama-server.lock), which every starting client holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/ServerProcessCheck.h"

namespace ostrevo::models {

// llama-server.json. All keys required.
struct LlamaServerRecord {
  std::int64_t version = 1;
  std::string host = "127.0.0.1";
  std::int64_t port = 0;
  std::string apiKey;
  std::string model;  // the model file's path
  std::int32_t pid = 0;
  std::int32_t ownerPID = 0;
  std::chrono::system_clock::time_point startedAt;  // ISO-8601 text, whole seconds, UTC
  // Which run of which program the server is (see ServerProcessCheck.h). Other
  // writers may leave them out: such a record decodes, but its server is never
  // reused, since its pid and port alone could name anyone's process.
  std::optional<std::string> executable;          // "executable": /proc/PID/exe
  std::optional<std::uint64_t> processStartTime;  // "processStartTime": /proc/PID/stat field 22

  // The server's identity when both of those are present.
  std::optional<ProcessIdentity> serverIdentity() const;

  // version 1, host 127.0.0.1, port 1024...65535, pid and ownerPID >= 2, apiKey
  // ^[0-9a-f]{64}$, model absolute.
  bool isValid() const;
  // Sorted keys, pretty printed; the optional keys only when present.
  std::string encode() const;
  // Nothing when the text is not such a record (missing key, wrong type, bad
  // date). An optional key of the wrong type counts as absent.
  static std::optional<LlamaServerRecord> decode(std::string_view text);
  // The record in stateDirectory (read with a 65536-byte limit), or nothing
  // when it is missing, unreadable, does not decode or is not valid.
  static std::optional<LlamaServerRecord> read(const std::filesystem::path& stateDirectory);
  // Replaces the record in stateDirectory with this one, atomically and
  // owner-only (atomicWrite, mode 0600); its errors pass through.
  void write(const std::filesystem::path& stateDirectory) const;

  friend bool operator==(const LlamaServerRecord&, const LlamaServerRecord&) = default;
};

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds, UTC.
std::string formatIso8601(std::chrono::system_clock::time_point when);
// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
// Nothing for any other text, and for years outside 1900...2200.
std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text);

// Removes the record in stateDirectory when it still names pid (and, when
// startTime is given and the record has one, that run of it: a pid may be
// reused by a server started since). Takes the start lock, which a starting
// client may hold for a moment: retried for about half a second, then left
// with a warning in the log.
void removeLlamaServerRecordNaming(const std::filesystem::path& stateDirectory, pid_t pid,
                                   std::optional<std::uint64_t> startTime = std::nullopt);

}  // namespace ostrevo::models
