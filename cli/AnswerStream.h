// Reading the answer line of one agent request as it arrives, so that the
// command's memory stays the same whatever the answer's size (a rendered
// video comes back as tens of megabytes of base64 on one line).
//
// Contract:
// - Lines before the answer that are exactly agent::kConsentNotice are
//   notices: the first one calls onWaiting, none is printed. Lines before it
//   that begin with agent::kProgressNotice are a page method's progress: the
//   rest of each (its first kProgressBytes) is written to err as a line.
// - The answer is an error report when it is a JSON object with a top-level
//   member "ok" whose value false ends within the line's first kDecisionBytes
//   (the application writes "ok" first, and error reports are small; a
//   member further on is not looked at). Its text is the "error" member when
//   that is a string, else that object's string "message", else
//   "Quorvel reported an error.". An empty line is an error too. Errors go to
//   err; nothing goes to out.
// - Without a file, any other answer is written to out as it arrives,
//   unchanged, then a line feed; no more than kDecisionBytes are held before
//   the first byte goes out. With indent (out is a terminal) an answer of up
//   to kIndentBytes that is JSON is written indented by two spaces instead.
// - With a file, the first top-level member "png" or "mp4" whose value is a
//   string is strict base64 decoded straight into a temporary file beside the
//   file, which replaces the file (atomically, see core/ReplaceFile.h) only
//   once the whole line is in, is no error report and decoded cleanly. Then
//   the answer without that member is written to out (members otherwise as
//   they came). The other members are held meanwhile, in memory up to
//   kSpoolMemoryBytes and beyond that in an unnamed temporary file. The file
//   is left as it was on any failure.
// - A connection that ends before the answer's line feed is cutOff; without
//   a file what was already written to out stays, with no final line feed.
//   Bytes after the answer's line feed are not read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::cli {

inline constexpr std::size_t kDecisionBytes = 64 * 1024;
// The most of one progress line that is kept.
inline constexpr std::size_t kProgressBytes = 4096;
inline constexpr std::size_t kIndentBytes = 256 * 1024;
inline constexpr std::size_t kSpoolMemoryBytes = 1024 * 1024;

struct AnswerOptions {
  std::optional<std::string> file;  // -o FILE
  bool indent = false;
  std::function<void()> onWaiting;
};

enum class AnswerOutcome {
  answered,   // written to out (and to the file with one)
  error,      // an error report or an empty line: its text is on err
  noFile,     // with a file: the answer has no "png"/"mp4" string; it was written to out
  notBase64,  // with a file: that member is not strict base64
  notJson,    // with a file: the answer is not a JSON object
  cantWrite,  // with a file: the file could not be written
  cutOff,     // the connection ended (or failed) before the answer did
};

// The reader itself, fed with whatever each read returned, so that tests can
// cut an answer anywhere. Messages go to err, each "quorvel: ..." and a line
// feed.
class AnswerReader {
 public:
  AnswerReader(AnswerOptions options, std::ostream& out, std::ostream& err);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // False once the answer line has ended: nothing more is needed.
  bool add(std::string_view bytes);
  // Once, after the last add (or at the end of the connection): the outcome,
  // its messages written.
  AnswerOutcome finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads the answer from a connected socket (the request already sent) with
// an AnswerReader. Does not close fd.
AnswerOutcome readAnswer(int fd, AnswerOptions options, std::ostream& out, std::ostream& err);

}  // namespace quorvel::cli
