/*
 * Turns the facts about one running llama-server into JSON text and back, and keeps that text as a
 * file in the state directory. Reading goes from file to text to typed fields to a check of their
 * values, and a failure at any step yields no record. Writing runs the other way and replaces the
 * file in one step. Removal rereads the file under the start lock and unlinks it only if it still
 * names the given process.
 */
#include "models/LlamaServerRecord.h"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "models/FilePrimitives.h"
#include "models/LlamaServerEndpoint.h"
#include "models/LlamaServerEvents.h"
#include "models/ModelManifest.h"

namespace ostrevo::models {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kRecordName = "llama-server.json";
constexpr std::int64_t kRecordLimit = 65536;

}  // namespace

// --- ISO-8601 ------------------------------------------------------------------

std::string formatIso8601(std::chrono::system_clock::time_point when) {
  // The part below a second is lost here, so a record read back can differ from the one in memory
  // by its startedAt.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Years outside 1900...2200 are refused: the record comes from any process of
// the user, and the clock's range is finite.
std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text) {
  size_t at = 0;
  // Reads exactly the given count of digits and moves on only when all are there, so "7:" fails as
  // a two-digit hour. No sign is accepted, so a result is never negative.
  auto number = [&](size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    out = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += digits;
    return true;
  };
  auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second))
    return std::nullopt;
  // Second 60 lets a leap second through; the sum below makes 23:59:60 the same instant as
  // 00:00:00 of the next day.
  if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::int64_t nanos = 0;
  if (literal('.')) {
    size_t digits = 0;
    std::int64_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" gives 200000000 + 50000000 nanoseconds.
      // Digits after the ninth are consumed but add nothing.
      if (digits < 9) nanos += (text[at] - '0') * scale, scale /= 10;
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (literal('Z')) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int hours, minutes;
    if (!number(2, hours) || !literal(':') || !number(2, minutes) || hours > 23 || minutes > 59)
      return std::nullopt;
    // Local time is ahead of UTC by this much, so it is subtracted below: 12:00:00+02:00 has
    // offset 7200 and becomes 10:00:00 UTC.
    offset = sign * (hours * 3600 + minutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), then seconds.
  const int y = year - (month <= 2);
  // The year is taken to start in March, which puts the leap day at its end. For 2000-03-01, era
  // is 5, yoe, doy and doe are 0, and days is 5 * 146097 - 719468 = 11017, counted from
  // 1970-01-01.
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// --- Record --------------------------------------------------------------------------

bool LlamaServerRecord::isValid() const {
  // The lower port bound also refuses port 0, the value before a listening port is known. Pids
  // below 2 are refused because kill gives 0 and negative numbers a wider meaning than one
  // process.
  return version == 1 && host == kHost && port >= 1024 && port <= 65535 && pid >= 2 &&
         ownerPID >= 2 && isLlamaServerKey(apiKey) && !model.empty() && model[0] == '/';
}

std::string LlamaServerRecord::encode() const {
  // nlohmann's object keeps its keys sorted.
  nlohmann::json json = {
      {"version", version},   {"host", host},
      {"port", port},         {"apiKey", apiKey},
      {"model", model},       {"pid", pid},
      {"ownerPID", ownerPID}, {"startedAt", formatIso8601(startedAt)},
  };
  if (executable) json["executable"] = *executable;
  if (processStartTime) json["processStartTime"] = *processStartTime;
  // A path need not be UTF-8; such a record then names no file and is never reused.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<LlamaServerRecord> LlamaServerRecord::decode(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends at
  // the next check.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = json.find(key);
    // A number written as 1.0 is not an integer here. One above the signed 64-bit range comes out
    // negative, which isValid refuses.
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto string = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = integer("version"), port = integer("port"), pid = integer("pid"),
             owner = integer("ownerPID");
  const auto host = string("host"), apiKey = string("apiKey"), model = string("model"),
             started = string("startedAt");
  if (!version || !port || !pid || !owner || !host || !apiKey || !model || !started)
    return std::nullopt;
  // Checked before narrowing: 4294967298 would otherwise turn into pid 2.
  if (*pid < INT32_MIN || *pid > INT32_MAX || *owner < INT32_MIN || *owner > INT32_MAX)
    return std::nullopt;
  const auto startedAt = parseIso8601(*started);
  if (!startedAt) return std::nullopt;
  LlamaServerRecord record;
  record.version = *version;
  record.host = *host;
  record.port = *port;
  record.apiKey = *apiKey;
  record.model = *model;
  record.pid = static_cast<std::int32_t>(*pid);
  record.ownerPID = static_cast<std::int32_t>(*owner);
  record.startedAt = *startedAt;
  record.executable = string("executable");
  // Read as unsigned to keep the full 64-bit range; a negative number counts as absent.
  if (const auto it = json.find("processStartTime"); it != json.end() && it->is_number_unsigned())
    record.processStartTime = it->get<std::uint64_t>();
  return record;
}

std::optional<ProcessIdentity> LlamaServerRecord::serverIdentity() const {
  if (!executable || executable->empty() || !processStartTime) return std::nullopt;
  return ProcessIdentity{pid, *executable, *processStartTime};
}

std::optional<LlamaServerRecord> LlamaServerRecord::read(const fs::path& stateDirectory) {
  std::optional<std::string> data;
  try {
    data = readSmallFile(standardized(stateDirectory) / kRecordName, kRecordLimit);
  } catch (const ModelStoreError&) {
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  auto record = decode(*data);
  // decode settles only that the keys and types are right; the values are judged here.
  if (!record || !record->isValid()) return std::nullopt;
  return record;
}

void LlamaServerRecord::write(const fs::path& stateDirectory) const {
  atomicWrite(encode(), standardized(stateDirectory) / kRecordName, 0600);
}

void removeLlamaServerRecordNaming(const fs::path& state, pid_t pid,
                                   std::optional<std::uint64_t> startTime) {
  // Ten tries with nine pauses of 50 ms between them, 450 ms of sleep at most.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(50));
    std::optional<ModelFileLock> lock;
    try {
      lock = ModelFileLock::tryAcquire(state / "llama-server.lock");
    } catch (const ModelStoreError& error) {
      logServerEvent(ServerEventLevel::warning, "cannot remove the record: " + error.payload());
      return;
    }
    if (!lock) continue;
    // Read while the lock is held, so a client that starts a server under the same lock cannot
    // replace the record between this check and the unlink.
    const auto record = LlamaServerRecord::read(state);
    // Start times count only when both are known; otherwise the pid alone decides. With startTime
    // 900 and a recorded 1000, the same pid is a later run and its record stays.
    if (record && record->pid == pid &&
        !(startTime && record->processStartTime && *record->processStartTime != *startTime))
      ::unlink((state / kRecordName).c_str());
    return;
  }
  logServerEvent(ServerEventLevel::warning, "cannot remove the record: the start lock stays busy");
}

}  // namespace ostrevo::models
