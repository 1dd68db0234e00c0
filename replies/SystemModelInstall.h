// SystemModelInstall: fetching the system model's file on this platform.
//
// start() installs the built-in model recommended for this machine into the
// shared store with the models package's installer, on a worker thread, and
// records its use; status() describes that install for the page:
// {"model": id, "name": display name, "bytes": the manifest's size,
//  "state": word, "progress": 0...1, "have"?: bytes already in a partial
//  download, "rate"?: bytes/s, "remaining"?: seconds, "error"?: text}
// where the word is "absent", "installing", "paused", "installed" or "failed".
//
// Nothing is fetched when the store's disk has less free space than the bytes
// still to come (plan() says so before; start() refuses with a sentence).
// pause() and cancel() stop the download and keep what arrived, so a later
// start() resumes there; discard() throws the partial download away. A
// failure is told in a sentence a person understands, and a download that
// failed before its first byte leaves no empty file behind. A finished
// install becomes the way replies are written (a chosen file or server
// setting is cleared).
//
// onChange runs on the main thread as the install moves on, at most five times
// a second (the last change is always reported).
//
// Main thread only, except the worker, which only posts back.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Reply.h"
#include "replies/AppleModel.h"

namespace quorvel::replies {

// A failed download as a person would say it.
std::string installFailureText(const std::exception_ptr& error);
// Free bytes for an unprivileged writer on the file system that holds path
// (or its nearest existing parent); nothing when that cannot be found.
std::optional<std::uint64_t> freeBytesAt(const std::filesystem::path& path);

class SystemModelInstall {
 public:
  static constexpr std::chrono::milliseconds kNotifyInterval{200};

  explicit SystemModelInstall(SystemModelEnvironment environment);
  ~SystemModelInstall();
  static SystemModelInstall& shared();

  // Does nothing while an install runs except keep finished, which runs on the
  // main thread when the install ends: with the failure's text, or none. With
  // the model installed already, finished runs at once, nothing is fetched and
// the model becomes the way replies are written.
  // Too little space, or a pause or cancel, ends it with a text as well.
  // model: a built-in model's id (the recommended one when none); an unknown
  // id throws std::invalid_argument with a sentence.
  using Finished = std::function<void(std::optional<std::string> error)>;
  void start(Finished finished = {}, const std::optional<std::string>& model = std::nullopt);
  void pause();
  void cancel();
  // False when there was no partial download. Throws the store's error.
  bool discard();
  core::Json status() const;
  // {"model", "name", "bytes", "have", "needed", "free"?, "enough"}: what
  // start() would fetch and whether it fits.
  core::Json plan(const std::optional<std::string>& model = std::nullopt) const;
  bool running() const { return running_; }

  std::function<void()> onChange;

 private:
  void useInstalled();
  // The model of that id, else the one last started, else the recommended one.
  ostrevo::models::LanguageModel modelFor(const std::optional<std::string>& id) const;
  void changed();
  void stop(bool pausing);

  SystemModelEnvironment environment_;
  bool running_ = false;
  bool paused_ = false;
  std::vector<Finished> finished_;
  std::optional<std::string> error_;
  double progress_ = 0;
  double rate_ = 0;
  std::string model_;
  std::stop_source stop_;
  std::chrono::steady_clock::time_point lastNotice_{};
  bool noticePending_ = false;
  std::shared_ptr<SystemModelInstall*> self_;
};

}  // namespace quorvel::replies
