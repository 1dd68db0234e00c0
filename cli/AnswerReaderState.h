// The state of one AnswerReader, shared by the files that each do one of its
// jobs (private to cli/; the contract is in cli/AnswerStream.h):
// - cli/AnswerNotices.cpp: the lines before the answer (consent and progress
//   notices), told apart from the answer's first bytes;
// - cli/AnswerScan.cpp: the scan of the answer's top-level members, which
//   decides success or error, captures "error", decodes the file's member
//   and keeps the other members;
// - cli/AnswerOutcome.cpp: what finish() writes and returns;
// - cli/AnswerStream.cpp: feeding bytes in, and reading them from a socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/AgentProtocol.h"
#include "cli/AnswerStream.h"
#include "cli/Spool.h"
#include "core/Base64.h"
#include "core/ReplaceFile.h"

namespace quorvel::cli {

struct AnswerReader::State {
  // Where the scan of the answer's top level is.
  enum class Scan {
    begin,        // before the first byte that is not white space
    notObject,    // the answer is some other JSON value (or not JSON)
    open,         // after "{": a key or "}"
    next,         // after ",": a key
    key,          // in a member's key
    keyEscape,    // after a backslash in a key
    afterKey,     // before ":"
    beforeValue,  // after ":"
    string,       // in a string value
    stringEscape,
    file,  // in the string value that goes to the file
    fileEscape,
    fileUnicode,  // in the four digits of \u in it
    nested,       // in an array or object value
    scalar,       // in a number, true, false or null
    afterValue,   // before "," or "}"
    closed,       // after the final "}"
    malformed,
  };

  enum class Verdict { undecided, success, error };

  State(AnswerOptions o, std::ostream& out_, std::ostream& err_)
      : options(std::move(o)), out(out_), err(err_), fileMode(options.file.has_value()) {}

  AnswerOptions options;
  std::ostream& out;
  std::ostream& err;

  // The line being read before the answer, while it could be a notice.
  std::string noticeHeld;
  bool toldWaiting = false;

  bool inAnswer = false;  // some byte of the answer line was read
  bool ended = false;     // its line feed was read
  bool finished = false;
  std::size_t offset = 0;  // answer bytes scanned

  Verdict verdict = Verdict::undecided;
  // Without a file: the answer so far, until it may be written (and while
  // it may still be indented).
  std::string held;
  bool streaming = false;  // held was written out; the rest goes straight out

  // The scan.
  Scan scan = Scan::begin;
  std::string key;
  bool keyLong = false;
  std::string scalar;
  agent::JsonNesting nesting;  // of a nested value
  bool okFalse = false;
  // The raw "error" member's value, when small enough.
  bool capturing = false;
  std::string errorValue;
  bool errorSeen = false, errorTooLong = false;

  // With a file.
  bool fileMode = false;
  Spool rest{kSpoolMemoryBytes};
  std::string memberHead;  // a member's key and colon until its value shows what it is
  bool anyMemberKept = false;
  bool spooling = false;  // the current value goes to rest
  std::string fileMember;
  std::unique_ptr<core::FileReplacement> replacement;
  core::Base64Decoder decoder;
  std::string decoded;
  int unicodeDigits = 0;
  unsigned unicode = 0;

  void write(std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void fail(const std::string& text) { err << "quorvel: " << text << "\n"; }

  // --- the line before the answer (AnswerNotices.cpp) ----------------------

  // Bytes of one line's content (no line feed). Returns the part that
  // belongs to the answer, having held back what could still be a notice.
  std::string_view lineContent(std::string_view bytes, std::string& carry);
  // A line feed before the answer began: a notice or an empty answer.
  // True when it was a notice.
  bool lineEnded();

  // --- the answer (AnswerStream.cpp, AnswerScan.cpp) -----------------------

  void decide(Verdict v) {
    if (verdict != Verdict::undecided) return;
    verdict = v;
  }

  bool needScan() const {
    if (fileMode) return true;
    if (verdict == Verdict::undecided) return true;
    // An error's text may still be to come.
    return verdict == Verdict::error && (!errorSeen || capturing) && scan != Scan::malformed &&
           scan != Scan::notObject && scan != Scan::closed;
  }

  void answerBytes(std::string_view bytes);
  // Scans answer bytes; what is kept goes on with keep() as ranges.
  void scanBytes(std::string_view bytes);
  // The line feed of the answer: an open scalar ends with it.
  void answerEnded();

  void keep(std::string_view bytes);
  void toFile(std::string_view text);
  bool keyIs(const char* name) const { return !keyLong && key == name; }
  // With a file: the member being read is kept in the rest, from its key on.
  void keepMember();
  void head(char c) {
    if (fileMode && !spooling) memberHead.push_back(c);
  }
  // A member's value begins with c (not yet consumed). True when it is the
  // file's.
  bool valueBegins(char c);
  void valueEnded() {
    spooling = false;
    capturing = false;
  }
  void malformed();
  void scalarEnded();
  // The object's final "}".
  void objectClosed();

  // --- outcome (AnswerOutcome.cpp) -----------------------------------------

  std::string errorText() const;
  // Writes an answer held whole, indented where wanted and possible.
  void emit(const std::string& text);
  AnswerOutcome finishPlain();
  AnswerOutcome finishWithFile();
  void printRest();
};

}  // namespace quorvel::cli
