// AccountClient: the "account" bridge actions.
//
// "request" makes an authenticated JSON call to the service's API for the
// page; "open" shows one of the service's or the payment processor's pages in
// the person's browser.
//
// Guarantees:
// - One answer per message, on the main thread. Once the path is accepted a
//   request always succeeds with {"status", "body"}: transport failures are
//   status 0 with code "offline", a refused path is status 400.
// - The page never sees the token: a "token" member of any answer is taken
//   out of the body and, when it has the token's shape, kept in the
//   TokenStore; every request carries the stored one. It is never logged.
// - The network runs on a worker thread per request (libcurl, 20 s limit,
//   the system's certificate store, no redirects), so several requests run
//   at once and answer independently; the main loop never waits on it.
// - GTK-free: GLib/GIO only, so it runs in tests on a plain GLib main loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/AccountSettings.h"
#include "account/TokenStore.h"
#include "core/Reply.h"

namespace quorvel::account {

inline constexpr const char* kUnknownRequest = "Unknown request";
inline constexpr const char* kPageCantOpen = "That page can’t open.";

class AccountClient {
 public:
  struct Options {
    AccountEndpoints endpoints = AccountEndpoints::fromBuild();
    std::shared_ptr<TokenStore> tokens;  // default: the Secret Service
    std::string caFile;                  // tests: trust this CA instead of the system's
    std::function<void(const std::string& url)> openUri;  // default: the desktop's handler
  };

  AccountClient();
  explicit AccountClient(Options options);

  void operator()(const core::Json& message, core::Reply reply) const;

 private:
  void request(const core::Json& message, core::Reply reply) const;
  void open(const core::Json& message, core::Reply reply) const;

  std::shared_ptr<const Options> options_;
};

}  // namespace quorvel::account
