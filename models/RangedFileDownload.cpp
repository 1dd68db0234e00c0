#include "models/RangedFileDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/Http.h"
#include "models/FilePrimitives.h"
#include "models/ModelManifest.h"

namespace ostrevo::models {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportInterval = std::chrono::milliseconds(200);
// Writeback is started every this many bytes, so the final fsync of a
// multi-gigabyte file has only the tail left to flush instead of all of it.
constexpr int64_t kWritebackStep = 8 << 20;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Decimal digits only, no sign, no overflow.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "bytes <start>-..." gives start; anything else gives nothing.
std::optional<int64_t> contentRangeStart(std::string_view value) {
  constexpr std::string_view prefix = "bytes ";
  if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
  value.remove_prefix(prefix.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parseCount(value.substr(0, dash));
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state one run shares with libcurl's callbacks. The callbacks run on the
// calling thread inside curl_easy_perform, one at a time, so nothing here
// needs a lock; the stop token is the only thing another thread touches.
struct Transfer {
  int fd = -1;
  std::string fileName;
  int64_t expected = 0;
  int64_t offset = 0;
  int64_t requestedOffset = 0;
  const RangedFileDownload::OnBytes* onBytes = nullptr;
  std::stop_token stop;
  std::exception_ptr failure;
  bool cancelled = false;
  std::optional<Clock::time_point> lastReport;  // none: the distant past
  int64_t writebackFrom = 0;

  // The response being received.
  long status = 0;
  std::optional<std::string> contentRange;
  std::optional<std::string> contentLength;
  bool hasLocation = false;
  bool decided = false;   // headers checked and the body accepted
  bool redirect = false;  // a redirect whose body is dropped

  void startResponse() {
    status = 0;
    contentRange.reset();
    contentLength.reset();
    hasLocation = false;
    decided = false;
    redirect = false;
  }

  void fail(std::exception_ptr error) { failure = std::move(error); }

  // The checks made once a final response's headers are in, before any of
  // its body is written. Returns false to refuse the response.
  bool decide() {
    if (isRedirectStatus(status) && hasLocation) {
      redirect = true;
      decided = true;
      return true;
    }
    int64_t newOffset = offset;
    if (status == 200) {
      newOffset = 0;
    } else if (status == 206 && requestedOffset >= 1) {
      const auto start = contentRange ? contentRangeStart(*contentRange) : std::nullopt;
      if (!start || *start != requestedOffset) {
        fail(std::make_exception_ptr(ModelStoreError::invalidResponse("unexpected Content-Range")));
        return false;
      }
    } else {
      fail(std::make_exception_ptr(ModelStoreError::http(static_cast<int>(status))));
      return false;
    }
    const auto length = contentLength ? parseCount(*contentLength) : std::nullopt;
    const bool restart = status == 200 && requestedOffset > 0;
    if (restart) {
      // Starting over throws away what the file holds, so only an answer that
      // announces exactly the pinned size may do it: a captive portal's page or
      // an empty body must never wipe a multi-gigabyte partial file.
      if (!length) {
        fail(std::make_exception_ptr(
            ModelStoreError::invalidResponse("whole file sent without a length")));
        return false;
      }
      if (*length != expected) {
        fail(std::make_exception_ptr(ModelStoreError::integrity(fileName)));
        return false;
      }
    } else if (length && *length >= 1 && newOffset + *length != expected) {
      fail(std::make_exception_ptr(ModelStoreError::integrity(fileName)));
      return false;
    }
    // The length is checked first, so a refused 200 leaves the partial file alone.
    if (restart) {
      if (::ftruncate(fd, 0) != 0) {
        fail(std::make_exception_ptr(
            std::system_error(errno, std::generic_category(), "cannot truncate " + fileName)));
        return false;
      }
    }
    offset = newOffset;
    if (writebackFrom > offset) writebackFrom = offset;
    decided = true;
    return true;
  }

  size_t onHeader(char* data, size_t length) {
    const std::string_view line(data, length);
    if (startsWithNoCase(line, "HTTP/")) {
      startResponse();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const auto code = parseCount(line.substr(space + 1, 3));
        status = code ? static_cast<long>(*code) : 0;
      }
      return length;
    }
    if (trim(line).empty()) {
      if (status < 200) return length;  // an informational answer; the real one follows
      return decide() ? length : 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const auto name = line.substr(0, colon);
    const auto value = std::string(trim(line.substr(colon + 1)));
    if (startsWithNoCase(name, "content-range") && name.size() == 13)
      contentRange = value;
    else if (startsWithNoCase(name, "content-length") && name.size() == 14)
      contentLength = value;
    else if (startsWithNoCase(name, "location") && name.size() == 8)
      hasLocation = true;
    return length;
  }

  size_t onData(const char* data, size_t length) {
    if (stop.stop_requested()) {
      cancelled = true;
      return 0;
    }
    if (redirect) return length;
    if (failure || !decided || fd < 0) return 0;
    if (offset + static_cast<int64_t>(length) > expected) {
      fail(std::make_exception_ptr(ModelStoreError::integrity(fileName)));
      return 0;
    }
    if (!writeAll(fd, data, length, static_cast<off_t>(offset))) {
      fail(std::make_exception_ptr(
          std::system_error(errno, std::generic_category(), "cannot write " + fileName)));
      return 0;
    }
    offset += static_cast<int64_t>(length);
    if (offset - writebackFrom >= kWritebackStep) {
      // Only a hint to start writing; failures show up at the final fsync.
      ::sync_file_range(fd, writebackFrom, offset - writebackFrom, SYNC_FILE_RANGE_WRITE);
      writebackFrom = offset;
    }
    const auto now = Clock::now();
    if (!lastReport || now - *lastReport >= kReportInterval || offset == expected) {
      lastReport = now;
      if (onBytes && *onBytes) {
        try {
          (*onBytes)(offset);
        } catch (...) {
          fail(std::current_exception());
          return 0;
        }
      }
    }
    return length;
  }

  static size_t headerCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->onHeader(data, size * count);
  }
  static size_t writeCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->onData(data, size * count);
  }
  static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->stop.stop_requested()) {
      transfer->cancelled = true;
      return 1;
    }
    return 0;
  }
};

bool isHttpsUrl(const char* url) {
  if (!url) return false;
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool https = false;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      https = std::string_view(scheme) == "https";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(parsed);
  return https;
}

void configure(quorvel::core::HttpHandle& handle, const DownloadConfiguration& configuration,
               Transfer& transfer, char* errorBuffer) {
  quorvel::core::HttpOptions options;
  // Redirects are followed by hand (the handle never follows them), to check
  // the scheme and keep the Range header.
  options.protocols = "https";
  options.direct = true;
  options.connectTimeout = configuration.connectTimeout;
  // An idle limit rather than a whole-transfer limit: fail when fewer than one
  // byte per second arrives for the request timeout.
  options.stallTimeout = configuration.requestTimeout;
  options.caFile = configuration.caBundlePath;  // that bundle only
  handle.apply(options);
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

}  // namespace

RangedFileDownload::RangedFileDownload(std::filesystem::path target, int64_t expected,
                                       OnBytes onBytes, std::filesystem::path base)
    : target_(std::move(target)),
      expected_(expected),
      onBytes_(std::move(onBytes)),
      base_(std::move(base)) {}

void RangedFileDownload::run(const std::string& url, const DownloadConfiguration& configuration,
                             std::stop_token stop) {
  const std::string fileName = target_.filename().string();

  const FileDescriptor file = openBelow(base_, target_, O_WRONLY | O_CREAT, 0600);
  if (!file.valid()) throw ModelStoreError::unavailable("cannot write " + fileName);
  const off_t length = ::lseek(file.get(), 0, SEEK_END);
  if (length < 0)
    throw std::system_error(errno, std::generic_category(), "cannot seek " + fileName);

  Transfer transfer;
  transfer.fd = file.get();
  transfer.fileName = fileName;
  transfer.expected = expected_;
  transfer.offset = length;
  transfer.requestedOffset = length;
  transfer.writebackFrom = length;
  transfer.onBytes = &onBytes_;
  transfer.stop = stop;

  if (stop.stop_requested()) throw CancellationError();

  quorvel::core::HttpHandle curl;
  if (!curl.valid()) throw TransferError(CURLE_FAILED_INIT, "cannot start a transfer");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(curl, configuration, transfer, errorBuffer);

  if (transfer.requestedOffset >= 1)
    curl.setHeaders({"Range: bytes=" + std::to_string(transfer.requestedOffset) + "-"});

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
    transfer.startResponse();
    errorBuffer[0] = '\0';
    const CURLcode rc = curl_easy_perform(curl.get());

    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()))
      throw CancellationError();
    // A connection closed before the announced length counts as an early end,
    // not as a network failure: the bytes that did arrive are kept.
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
      throw TransferError(rc, errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
    }
    if (transfer.redirect && rc == CURLE_OK) {
      char* location = nullptr;
      curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
      if (!isHttpsUrl(location)) throw ModelStoreError::invalidResponse("redirect left HTTPS");
      if (redirects + 1 > configuration.maxRedirects)
        throw TransferError(CURLE_TOO_MANY_REDIRECTS, "too many redirects");
      current = location;
      continue;
    }
    if (transfer.offset != expected_)
      throw ModelStoreError::invalidResponse("download ended early");
    break;
  }

  // Bytes the disk refused would still verify from the page cache and be
  // published, then be gone after a crash: a failed flush fails the download.
  if (syncFile(file.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot flush " + fileName);
}

}  // namespace ostrevo::models
