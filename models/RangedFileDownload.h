// RangedFileDownload: fetch one pinned file over HTTPS into a local file,
// resuming from whatever the file already holds.
//
// Guarantees:
// - The file is only ever appended to: a request asks for "bytes=<length>-"
//   when the file is not empty, and an answer is checked against the pinned
//   size before a single byte of it is written (status, Content-Range start,
//   announced length). Only a 200 answer to a resumed request starts the file
//   over from zero.
// - More bytes than pinned are never written: the transfer stops with
//   `integrity` first.
// - Redirects are followed only to https URLs, and the re-issued request
//   carries the same Range header, whatever the host.
// - Progress is reported at most five times a second, the first chunk and the
//   final count always, from the calling thread and never with a lock held.
// - Whatever was written before a failure stays in the file, so the next run
//   resumes there. Nothing here hashes; the installer verifies.
// - A run succeeds only once the file was flushed to stable storage; a failed
//   fsync fails it.
//
// `run` blocks the calling (worker) thread on one libcurl easy handle and
// returns once the file holds exactly the pinned size. It throws
// `ModelStoreError` for what the checks refuse, `TransferError` for network
// failures, `std::system_error` for file-write and truncation failures, and
// `CancellationError` once the stop token is triggered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "models/DownloadConfiguration.h"

namespace ostrevo::models {

// A failure of the transfer itself (connection, TLS, timeout, too many
// redirects): libcurl's error code and its own message, passed on unchanged.
class TransferError : public std::runtime_error {
 public:
  enum class Kind { transfer };
  TransferError(int curlCode, const std::string& message)
      : std::runtime_error(message), kind(Kind::transfer), curlCode(curlCode) {}
  Kind kind;
  int curlCode;
};

class RangedFileDownload {
 public:
  using OnBytes = std::function<void(int64_t bytesInFile)>;

  // Nothing is opened until run. The target is reached from base without
  // following a link below it (no base: from the target's own directory).
  RangedFileDownload(std::filesystem::path target, int64_t expected, OnBytes onBytes,
                     std::filesystem::path base = {});

  RangedFileDownload(const RangedFileDownload&) = delete;
  RangedFileDownload& operator=(const RangedFileDownload&) = delete;

  // Downloads `url` (https only) into the target. One download serves one run.
  void run(const std::string& url, const DownloadConfiguration& configuration,
           std::stop_token stop = {});

 private:
  std::filesystem::path target_;
  int64_t expected_;
  OnBytes onBytes_;
  std::filesystem::path base_;
};

}  // namespace ostrevo::models
