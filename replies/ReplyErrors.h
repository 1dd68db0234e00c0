// The error types of the reply models. what() is the fixed English text the
// page shows.
#pragma once

#include <exception>
#include <string>

namespace quorvel::replies {

// The page's text for a failure: a standard exception's what(), else otherwise.
inline std::string errorText(const std::exception_ptr& error, const char* otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return otherwise;
  }
}

class LocalModelError : public std::exception {
 public:
  // Picks the text of what(); kind() lets callers tell the two cases apart without comparing text.
  enum class Kind { unavailable, notThatModel };
  static LocalModelError unavailable() { return LocalModelError(Kind::unavailable); }
  static LocalModelError notThatModel() { return LocalModelError(Kind::notThatModel); }
  Kind kind() const { return kind_; }
  // Both texts are literals, so the returned pointer stays valid after the exception is gone.
  const char* what() const noexcept override {
    return kind_ == Kind::unavailable ? "No reply model is ready."
                                      : "That reply model isn’t ready.";
  }

 private:
  explicit LocalModelError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

class GemmaRunnerError : public std::exception {
 public:
  enum class Kind { unavailable };
  static GemmaRunnerError unavailable() { return GemmaRunnerError(); }
  // There is a single kind, so it is returned directly and no field holds it.
  Kind kind() const { return Kind::unavailable; }
  const char* what() const noexcept override { return "Gemma isn’t ready."; }
};

// The system model. unavailable is the one text the page knows; the others
// describe how the local server failed to give a reply.
class AppleModelError : public std::exception {
 public:
  enum class Kind { unavailable, http, invalidResponse, refused, transport };
  static AppleModelError unavailable() { return {Kind::unavailable, 0, {}}; }
  static AppleModelError http(int status) { return {Kind::http, status, {}}; }
  static AppleModelError invalidResponse() { return {Kind::invalidResponse, 0, {}}; }
  static AppleModelError refused() { return {Kind::refused, 0, {}}; }
  // detail: the transport's own short text (libcurl's).
  static AppleModelError transport(std::string detail) {
    return {Kind::transport, 0, std::move(detail)};
  }

  // status() is nonzero only if http() was given a nonzero code, and detail() is filled only by
  // transport().
  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AppleModelError(Kind kind, int status, std::string detail)
      : kind_(kind), status_(status), detail_(std::move(detail)) {
    switch (kind) {
      case Kind::unavailable:
        description_ = "The local model isn’t ready.";
        break;
      case Kind::http:
        description_ = "The local model couldn’t answer (HTTP " + std::to_string(status) + ").";
        break;
      case Kind::invalidResponse:
        description_ = "The local model’s answer couldn’t be read.";
        break;
      case Kind::refused:
        description_ = "The local model declined to answer.";
        break;
      case Kind::transport:
        description_ = "The local model couldn’t be reached: " + detail_ + ".";
        break;
    }
  }
  Kind kind_;
  int status_;
  std::string detail_;
  std::string description_;
};

}  // namespace quorvel::replies
