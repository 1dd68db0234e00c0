/*
 * Runs HTTP exchanges on libcurl easy handles. A request makes its own handle, applies options and
 * headers, sets the URL, body and write callback, then performs the transfer and reads the status
 * only on success. The handle object owns the header and resolve lists, because libcurl keeps just
 * pointers to them and they must live as long as it may use them.
 */
#include "core/Http.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorvel::core {
namespace {

struct Collected {
  std::string* body = nullptr;  // none: dropped
  std::optional<std::uint64_t> limit;
};

// With a limit of 10 and 8 bytes held, a chunk of 2 still fits, while a chunk of 3 returns 0 and
// ends the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* into = static_cast<Collected*>(user);
  const size_t bytes = size * count;
  if (into->body == nullptr) return bytes;
  // Refused rather than grown without end: libcurl then fails the transfer.
  if (into->limit && into->body->size() + bytes > *into->limit) return 0;
  into->body->append(data, bytes);
  return bytes;
}

}  // namespace

void initializeHttp() {
  // Threads making their first handles at the same time wait here until the one set-up has
  // finished, so curl_easy_init() comes after it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpHandle::HttpHandle() {
  initializeHttp();
  curl_ = curl_easy_init();
}

HttpHandle::~HttpHandle() {
  // The handle goes first: it points at the lists.
  if (curl_) curl_easy_cleanup(curl_);
}

// Wipes while the entries still exist, then leaves list_ null, so the destructor can run this
// again and append() starts a new list.
void HttpHandle::List::reset() {
  for (curl_slist* entry = list_; entry != nullptr; entry = entry->next)
    if (entry->data) std::memset(entry->data, 0, std::strlen(entry->data));
  curl_slist_free_all(list_);
  list_ = nullptr;
}

void HttpHandle::List::append(const std::string& line) {
  // On failure libcurl leaves the list as it was.
  if (curl_slist* longer = curl_slist_append(list_, line.c_str())) list_ = longer;
}

// A zero, false or empty option mostly leaves its setting untouched instead of clearing it, so
// values from an earlier apply() on the same handle stay.
void HttpHandle::apply(const HttpOptions& options) {
  if (!curl_) return;
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  if (options.direct) {
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  }
  if (options.connectTimeout.count() > 0)
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  if (options.totalTimeout.count() > 0)
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  if (options.stallTimeout.count() > 0) {
    // The floor is one byte a second, and the time is in seconds, unlike the two limits above in
    // milliseconds.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.stallTimeout.count()));
  }
  // libcurl takes a signed 64-bit number here; the clamp keeps a larger limit from turning
  // negative.
  if (options.largestBody)
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         *options.largestBody, static_cast<std::uint64_t>(INT64_MAX))));
  if (!options.caFile.empty()) {
    curl_easy_setopt(curl_, CURLOPT_CAINFO, options.caFile.c_str());
    // CAINFO alone leaves libcurl's default CA folder in use; null takes it away.
    if (!options.alsoSystemCaFolder) curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
  }
  if (options.freshConnection) curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
  resolve_.reset();
  for (const auto& entry : options.resolve) resolve_.append(entry);
  curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_.get());
}

void HttpHandle::setHeaders(const std::vector<std::string>& lines) {
  if (!curl_) return;
  // Detached first, so the handle does not point at entries that reset() is freeing.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  headers_.reset();
  for (const auto& line : lines) headers_.append(line);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_.get());
}

long HttpHandle::status() const {
  long status = 0;
  if (curl_) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string HttpResponse::failure() const {
  if (!handled) return "no HTTP client";
  return curl_easy_strerror(code);
}

HttpResponse sendHttp(const HttpRequest& request) {
  HttpResponse response;
  HttpHandle handle;
  if (!handle.valid()) {
    response.handled = false;
    response.code = CURLE_FAILED_INIT;
    return response;
  }
  CURL* curl = handle.get();
  handle.apply(request.options);
  handle.setHeaders(request.headers);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Never a null pointer: that would make libcurl read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
    // The explicit size lets the body hold NUL bytes and lack a final one. libcurl does not copy
    // it, so it must last through the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  // A local is enough, as curl_easy_perform() returns only after the last callback.
  Collected into{request.keepBody ? &response.body : nullptr, request.options.largestBody};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &into);
  response.code = curl_easy_perform(curl);
  // After a failure the status stays 0, even if a response had begun to arrive.
  if (response.code == CURLE_OK) response.status = handle.status();
  return response;
}

}  // namespace quorvel::core
