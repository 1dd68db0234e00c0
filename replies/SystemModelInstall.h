// SystemModelInstall: fetching the system model's file on this platform.
//
// start() installs the built-in model recommended for this machine into the
// shared store with the models package's installer, on a worker thread, and
// records its use; status() describes that install for the page:
// {"model": id, "state": word, "progress": 0...1, "error"?: text} where the
// word is "absent", "installing", "installed" or "failed".
// onChange runs on the main thread as the install moves on, at most five times
// a second (the last change is always reported).
//
// Main thread only, except the worker, which only posts back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Reply.h"
#include "replies/AppleModel.h"

namespace quorvel::replies {

class SystemModelInstall {
 public:
  static constexpr std::chrono::milliseconds kNotifyInterval{200};

  explicit SystemModelInstall(SystemModelEnvironment environment);
  ~SystemModelInstall();
  static SystemModelInstall& shared();

  // Does nothing while an install runs except keep finished, which runs on the
  // main thread when the install ends: with the failure's text, or none. With
  // the model installed already, finished runs at once and nothing is fetched.
  using Finished = std::function<void(std::optional<std::string> error)>;
  void start(Finished finished = {});
  core::Json status() const;
  bool running() const { return running_; }

  std::function<void()> onChange;

 private:
  struct Shared;
  void changed();

  SystemModelEnvironment environment_;
  bool running_ = false;
  std::vector<Finished> finished_;
  std::optional<std::string> error_;
  double progress_ = 0;
  std::string model_;
  std::chrono::steady_clock::time_point lastNotice_{};
  bool noticePending_ = false;
  std::shared_ptr<SystemModelInstall*> self_;
};

}  // namespace quorvel::replies
