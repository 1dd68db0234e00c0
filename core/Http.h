// Http: the one way the programs talk HTTP, through libcurl.
//
// libcurl's global set-up runs once per process, the first time a Handle is
// made or initializeHttp() is called. A Handle owns one easy handle and the
// lists it points at (headers, resolve entries), so nothing outlives or leaks
// past a transfer; list entries are wiped before they are freed, since a
// header may carry a key. Options hold what every caller chooses: schemes,
// proxy or not, time limits, the largest body, a CA file. sendHttp() is the whole
// exchange for the callers that want the body in memory; the others make a
// Handle, apply their Options and set their own callbacks.
//
// The standard library and libcurl only, so the models package can use it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// libcurl's global set-up; later calls do nothing. Safe from any thread, but
// call it early on the main thread where libraries other than ours might set
// libcurl up too.
void initializeHttp();

struct HttpOptions {
  // The schemes the request may use, in libcurl's list form ("http,https").
  std::string protocols = "https";
  // Straight to the host, whatever proxy the environment names.
  bool direct = false;
  // Zero: libcurl's own connect limit; no limit on the whole exchange.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds totalTimeout{0};
  // Fail when less than a byte a second has arrived for this long; zero: never.
  std::chrono::seconds stallTimeout{0};
  // The most bytes a body may have. An announced length above it fails before
  // any byte; sendHttp() also refuses a body that grows past it.
  std::optional<std::uint64_t> largestBody;
  // A PEM file of trusted CAs; empty: the system's store.
  std::string caFile;
  // With caFile: whether the system's CA folder is trusted as well.
  bool alsoSystemCaFolder = false;
  // A connection of its own, closed after the request.
  bool freshConnection = false;
  // "host:port:address" entries that take the place of name lookups.
  std::vector<std::string> resolve;
};

class HttpHandle {
 public:
  HttpHandle();  // valid() is false when libcurl could not make a handle
  ~HttpHandle();
  HttpHandle(const HttpHandle&) = delete;
  HttpHandle& operator=(const HttpHandle&) = delete;

  bool valid() const { return curl_ != nullptr; }
  CURL* get() const { return curl_; }

  // Sets the options (and no signals, no redirects followed by libcurl).
  void apply(const HttpOptions& options);
  // Replaces the request's extra header lines ("Name: value").
  void setHeaders(const std::vector<std::string>& lines);
  // The status of the last response, 0 when none came.
  long status() const;

 private:
  class List {
   public:
    List() = default;
    ~List() { reset(); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    void reset();
    void append(const std::string& line);
    curl_slist* get() const { return list_; }

   private:
    curl_slist* list_ = nullptr;
  };

  CURL* curl_ = nullptr;
  List headers_;
  List resolve_;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string_view> body;  // a POST when present; must outlive sendHttp()
  HttpOptions options;
  bool keepBody = true;  // false: the response body is read and dropped
};

struct HttpResponse {
  bool handled = true;  // false: libcurl had no handle to give
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;

  bool ok() const { return handled && code == CURLE_OK; }
  // Why the exchange failed, in libcurl's words.
  std::string failure() const;
};

// The whole exchange, blocking the calling thread.
HttpResponse sendHttp(const HttpRequest& request);

}  // namespace quorvel::core
