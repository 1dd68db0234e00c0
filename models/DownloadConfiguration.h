// DownloadConfiguration: how the model downloads talk to the network.
//
// A small value handed to every download. Nothing is ever persisted (no cookie
// jar, no HTTP cache), no proxy is used whatever the environment says, and
// certificates are checked against the system's CA store unless a CA bundle
// file is named (the tests trust their own CA that way, and only that way).
#pragma once

#include <chrono>
#include <string>

namespace ostrevo::models {

struct DownloadConfiguration {
  // Longest time without any byte arriving before a request fails; the
  // transfer as a whole has no limit, since model files take long to fetch.
  std::chrono::seconds requestTimeout{60};
  // Longest time to set up the connection (TCP and TLS).
  std::chrono::seconds connectTimeout{60};
  // PEM file of trusted CA certificates; empty means the system's store.
  std::string caBundlePath;
  // Redirects followed before the request fails.
  int maxRedirects = 16;

  // The configuration used when a caller gives none.
  static DownloadConfiguration defaultConfiguration() { return {}; }

  friend bool operator==(const DownloadConfiguration&, const DownloadConfiguration&) = default;
};

}  // namespace ostrevo::models
