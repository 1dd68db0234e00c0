// The one error type of the llama-server supervisor: which way a local model
// server could not be had, with a fixed English description that names the
// path, the status or the reason, and the server's log tail where it has one.
// Every description ends in a full stop (before the log tail).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo::models {

class LlamaServerError : public std::exception {
 public:
  enum class Kind { missingExecutable, missingModel, exited, startupTimedOut, unavailable };

  // "The local model server is missing: PATH."
  static LlamaServerError missingExecutable(std::string path);
  // "The local model is not installed: PATH."
  static LlamaServerError missingModel(std::string path);
  // "The local model server stopped (status N)." + "\n" + log when not empty.
  // status: the exit status, the number of the signal that ended it, or -1
  // when not available.
  static LlamaServerError exited(std::int32_t status, std::string logText);
  // "The local model server did not become ready in time." + "\n" + log when not empty.
  static LlamaServerError startupTimedOut(std::string logText);
  // "The local model server is unavailable: REASON."
  static LlamaServerError unavailable(std::string reason);

  // The reasons unavailable is used with.
  static constexpr std::string_view noSocket = "no socket";
  static constexpr std::string_view noFreePort = "no free port";
  static constexpr std::string_view noRandomKey = "no random key";
  static constexpr std::string_view cannotWriteLog = "cannot write the server log";
  static constexpr std::string_view cannotRecordClient = "cannot record client";
  static constexpr std::string_view anotherAppStarting = "another app is still starting the server";
  // "/etc/llama.cpp/config.ini would configure the server; remove it to use local models"
  static std::string configFileReason(const std::filesystem::path& configFile);

  Kind kind() const { return kind_; }
  // The path of missingExecutable and missingModel, the reason of unavailable.
  const std::string& payload() const { return payload_; }
  // The status of exited; 0 otherwise.
  std::int32_t status() const { return status_; }
  // The log tail of exited and startupTimedOut; empty otherwise.
  const std::string& logText() const { return logText_; }

  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  LlamaServerError(Kind kind, std::string payload, std::int32_t status, std::string logText);
  Kind kind_;
  std::string payload_;
  std::int32_t status_ = 0;
  std::string logText_;
  std::string description_;
};

}  // namespace ostrevo::models
