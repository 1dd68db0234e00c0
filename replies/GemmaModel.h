// GemmaModel: the state of the local Gemma model and its pinned file.
#pragma once

#include <string>
#include <string_view>

#include "models/ModelManifest.h"

namespace quorvel::replies::GemmaModel {

class State {
 public:
  enum class Kind { paused, waiting, downloading, failed, unsupported, absent, installing, ready };

  static State paused(double progress) { return State(Kind::paused, progress, {}); }
  static State waiting(double progress) { return State(Kind::waiting, progress, {}); }
  static State downloading(double progress) { return State(Kind::downloading, progress, {}); }
  static State failed(std::string message) { return State(Kind::failed, 0, std::move(message)); }
  static State unsupported() { return State(Kind::unsupported, 0, {}); }
  static State absent() { return State(Kind::absent, 0, {}); }
  static State installing() { return State(Kind::installing, 0, {}); }
  static State ready() { return State(Kind::ready, 0, {}); }

  Kind kind() const { return kind_; }
  // The word the page is shown: "paused", "waiting", …, "ready".
  std::string_view word() const;
  // paused, waiting and downloading carry a progress; installing reports 1.
  bool hasProgress() const;
  double progress() const { return kind_ == Kind::installing ? 1.0 : progress_; }
  const std::string& message() const { return message_; }  // failed only

  friend bool operator==(const State& a, const State& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::paused:
      case Kind::waiting:
      case Kind::downloading:
        return a.progress_ == b.progress_;
      case Kind::failed:
        return a.message_ == b.message_;
      default:
        return true;
    }
  }

 private:
  State(Kind kind, double progress, std::string message)
      : kind_(kind), progress_(progress), message_(std::move(message)) {}
  Kind kind_;
  double progress_;
  std::string message_;
};

// The pinned model file "gemma-4-E4B-it.litertlm" (3659530240 bytes), built
// and validated once.
const ostrevo::models::ModelManifest& manifest();

}  // namespace quorvel::replies::GemmaModel
