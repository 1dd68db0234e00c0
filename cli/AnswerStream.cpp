#include "cli/AnswerStream.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/AgentProtocol.h"
#include "core/Base64.h"
#include "core/ReplaceFile.h"

namespace quorvel::cli {
namespace {

constexpr const char* kFallbackError = "Quorvel reported an error.";
constexpr std::size_t kReadChunk = 65536;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes kept for later: in memory while small, then in an unnamed temporary
// file (gone with the process).
class Spool {
 public:
  ~Spool() {
    if (file_) std::fclose(file_);
  }
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!file_ && !fileFailed_ && memory_.size() + bytes.size() > kSpoolMemoryBytes) {
      file_ = std::tmpfile();
      if (file_ && std::fwrite(memory_.data(), 1, memory_.size(), file_) == memory_.size()) {
        memory_.clear();
        memory_.shrink_to_fit();
      } else {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        fileFailed_ = true;  // not tried again
      }
    }
    if (file_ && !fileFailed_) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return;
      fileFailed_ = true;  // from here on memory, after what the file holds
    }
    // No temporary file to be had: memory, then.
    memory_.append(bytes);
  }
  bool inMemory() const { return file_ == nullptr; }
  const std::string& memory() const { return memory_; }
  void writeTo(std::ostream& out) {
    if (file_) {
      std::fflush(file_);
      std::rewind(file_);
      char buffer[kReadChunk];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
        out.write(buffer, static_cast<std::streamsize>(n));
    }
    out.write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
  }

 private:
  std::string memory_;
  std::FILE* file_ = nullptr;
  bool fileFailed_ = false;
};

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

}  // namespace

struct AnswerReader::State {
  State(AnswerOptions o, std::ostream& out_, std::ostream& err_)
      : options(std::move(o)), out(out_), err(err_) {}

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
  int depth = 0;
  bool nestedString = false, nestedEscape = false;
  bool okFalse = false;
  // The raw "error" member's value, when small enough.
  bool capturing = false;
  std::string errorValue;
  bool errorSeen = false, errorTooLong = false;

  // With a file.
  bool fileMode = false;
  Spool rest;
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

  // --- the line before the answer ------------------------------------------

  // Bytes of one line's content (no line feed). Returns the part that
  // belongs to the answer, having held back what could still be a notice.
  std::string_view lineContent(std::string_view bytes, std::string& carry) {
    if (inAnswer) return bytes;
    if (bytes.empty()) return {};
    const std::string_view consent = agent::kConsentNotice;
    const std::string_view progress = agent::kProgressNotice;
    const std::string_view held = noticeHeld;
    // What was held and these bytes together still begin the consent notice.
    const bool consentSoFar = held.size() + bytes.size() <= consent.size() &&
                              consent.starts_with(held) &&
                              consent.substr(held.size()).starts_with(bytes);
    // A progress line: held to its line feed (its text is bounded), then told.
    const bool progressSoFar =
        held.starts_with(progress) ||
        (progress.starts_with(held) &&
         progress.substr(held.size()).starts_with(bytes.substr(0, progress.size() - held.size())));
    if (consentSoFar || progressSoFar) {
      const std::size_t room =
          kProgressBytes > noticeHeld.size() ? kProgressBytes - noticeHeld.size() : 0;
      noticeHeld.append(bytes.substr(0, room));
      return {};
    }
    // Not a notice: what was held is the answer's beginning.
    inAnswer = true;
    carry = std::move(noticeHeld);
    noticeHeld.clear();
    carry.append(bytes);
    return carry;
  }

  // A line feed before the answer began: a notice or an empty answer.
  // True when it was a notice.
  bool lineEnded() {
    if (inAnswer) return false;
    if (noticeHeld == agent::kConsentNotice) {
      if (!toldWaiting && options.onWaiting) options.onWaiting();
      toldWaiting = true;
      noticeHeld.clear();
      return true;
    }
    if (std::string_view(noticeHeld).starts_with(agent::kProgressNotice)) {
      err << std::string_view(noticeHeld).substr(std::string_view(agent::kProgressNotice).size())
          << std::endl;
      noticeHeld.clear();
      return true;
    }
    if (!noticeHeld.empty()) {
      // A short line that began like a notice: it is the answer.
      inAnswer = true;
      std::string bytes = std::move(noticeHeld);
      noticeHeld.clear();
      answerBytes(bytes);
    }
    return false;
  }

  // --- the answer -----------------------------------------------------------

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

  void answerBytes(std::string_view bytes) {
    if (bytes.empty()) return;
    inAnswer = true;
    if (fileMode) {
      scanBytes(bytes);
      return;
    }
    if (streaming) {
      offset += bytes.size();
      write(bytes);
      return;
    }
    if (verdict != Verdict::error) held.append(bytes);
    if (needScan())
      scanBytes(bytes);
    else
      offset += bytes.size();
    if (verdict == Verdict::undecided && offset >= kDecisionBytes) decide(Verdict::success);
    if (verdict == Verdict::error) {
      held.clear();
      held.shrink_to_fit();
    } else if (verdict == Verdict::success) {
      // Held on only while it may still be indented.
      if (!options.indent || held.size() > kIndentBytes) {
        write(held);
        held.clear();
        held.shrink_to_fit();
        streaming = true;
      }
    }
  }

  void keep(std::string_view bytes) {
    if (spooling) rest.append(bytes);
    if (capturing) {
      if (errorValue.size() + bytes.size() > kDecisionBytes) {
        capturing = false;
        errorTooLong = true;
        errorValue.clear();
      } else {
        errorValue.append(bytes);
      }
    }
  }

  void toFile(std::string_view text) {
    decoded.clear();
    if (!decoder.add(text, decoded)) return;
    if (replacement && replacement->ok()) replacement->write(decoded);
  }

  bool keyIs(const char* name) const { return !keyLong && key == name; }

  // With a file: the member being read is kept in the rest, from its key on.
  void keepMember() {
    if (spooling) return;
    if (anyMemberKept) rest.append(",");
    rest.append(memberHead);
    memberHead.clear();
    anyMemberKept = true;
    spooling = true;
  }

  void head(char c) {
    if (fileMode && !spooling) memberHead.push_back(c);
  }

  // A member's value begins with c (not yet consumed). True when it is the
  // file's.
  bool valueBegins(char c) {
    const bool fileValue =
        fileMode && fileMember.empty() && c == '"' && (keyIs("png") || keyIs("mp4"));
    if (fileMode && !fileValue) keepMember();
    memberHead.clear();
    if (keyIs("error") && !errorSeen) {
      errorSeen = true;
      errorTooLong = false;
      capturing = true;
    }
    if (fileValue) {
      fileMember = key;
      replacement = std::make_unique<core::FileReplacement>(*options.file);
    }
    return fileValue;
  }

  void valueEnded() {
    spooling = false;
    capturing = false;
  }

  void malformed() {
    scan = Scan::malformed;
    spooling = capturing = false;
    // Not JSON: without a file it is shown as it came.
    decide(Verdict::success);
  }

  void scalarEnded() {
    if (keyIs("ok") && scalar == "false" && offset <= kDecisionBytes) {
      okFalse = true;
      decide(Verdict::error);
    }
    valueEnded();
    scan = Scan::afterValue;
  }

  // Scans answer bytes; what is kept goes on with keep() as ranges.
  void scanBytes(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t keepFrom = 0;  // start of the pending range for keep()
    auto flushKeep = [&](std::size_t to) {
      if ((spooling || capturing) && to > keepFrom)
        keep(std::string_view(p + keepFrom, to - keepFrom));
      keepFrom = to;
    };
    while (i < n) {
      if (!needScan()) {
        offset += n - i;
        return;
      }
      const char c = p[i];
      switch (scan) {
        case Scan::begin:
          if (isSpace(c)) break;
          if (c == '{') {
            scan = Scan::open;
            break;
          }
          scan = Scan::notObject;
          decide(Verdict::success);
          if (fileMode) {
            spooling = true;
            keepFrom = i;
          }
          continue;
        case Scan::notObject:
          // All of it is kept (with a file) as it is.
          offset += n - i;
          i = n;
          continue;
        case Scan::open:
        case Scan::next:
          if (isSpace(c)) break;
          if (c == '"') {
            key.clear();
            keyLong = false;
            memberHead.clear();
            head(c);
            scan = Scan::key;
            break;
          }
          if (c == '}' && scan == Scan::open) {
            scan = Scan::closed;
            decide(okFalse ? Verdict::error : Verdict::success);
            break;
          }
          malformed();
          break;
        case Scan::key:
          head(c);
          if (c == '"') {
            scan = Scan::afterKey;
          } else if (c == '\\') {
            scan = Scan::keyEscape;
            keyLong = true;  // escaped keys are none of the ones looked for
          } else if (key.size() < 8) {
            key.push_back(c);
          } else {
            keyLong = true;
          }
          // A long key names no file: kept from here, not held.
          if (keyLong && fileMode && !spooling) {
            keepMember();
            keepFrom = i + 1;
          }
          break;
        case Scan::keyEscape:
          head(c);
          scan = Scan::key;
          break;
        case Scan::afterKey:
          head(c);
          if (isSpace(c)) break;
          if (c == ':') {
            scan = Scan::beforeValue;
            break;
          }
          malformed();
          break;
        case Scan::beforeValue:
          if (isSpace(c)) {
            head(c);
            break;
          }
          {
            const bool keptAlready = spooling;
            const bool fileValue = valueBegins(c);
            if (!keptAlready) keepFrom = i;
            if (c == '"') {
              scan = fileValue ? Scan::file : Scan::string;
              break;
            }
          }
          if (c == '{' || c == '[') {
            scan = Scan::nested;
            depth = 1;
            nestedString = nestedEscape = false;
            break;
          }
          if (c == '}' || c == ']' || c == ',' || c == ':') {
            malformed();
            break;
          }
          scan = Scan::scalar;
          scalar.clear();
          continue;
        case Scan::string: {
          // Straight to the next quote or backslash.
          const char* end = p + n;
          const char* q = static_cast<const char*>(std::memchr(p + i, '"', n - i));
          const char* b =
              static_cast<const char*>(std::memchr(p + i, '\\', (q ? q : end) - (p + i)));
          if (b) {
            offset += (b - p) - i;
            i = b - p + 1;
            ++offset;
            scan = Scan::stringEscape;
            continue;
          }
          if (!q) {
            offset += n - i;
            i = n;
            continue;
          }
          offset += (q - p) - i + 1;
          i = q - p + 1;
          flushKeep(i);
          valueEnded();
          scan = Scan::afterValue;
          continue;
        }
        case Scan::stringEscape:
          scan = Scan::string;
          break;
        case Scan::file: {
          const char* end = p + n;
          const char* q = static_cast<const char*>(std::memchr(p + i, '"', n - i));
          const char* b =
              static_cast<const char*>(std::memchr(p + i, '\\', (q ? q : end) - (p + i)));
          const char* stop = b ? b : (q ? q : end);
          toFile(std::string_view(p + i, stop - (p + i)));
          offset += stop - (p + i);
          i = stop - p;
          if (stop == end) continue;
          ++offset;
          ++i;
          if (b) {
            scan = Scan::fileEscape;
            continue;
          }
          keepFrom = i;
          scan = Scan::afterValue;
          continue;
        }
        case Scan::fileEscape:
          if (c == 'u') {
            scan = Scan::fileUnicode;
            unicodeDigits = 0;
            unicode = 0;
            break;
          }
          // "\/" is a slash; any other escape is no base64 digit.
          toFile(c == '/' ? "/" : "\x80");
          scan = Scan::file;
          break;
        case Scan::fileUnicode: {
          const int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
          if (digit < 0) {
            malformed();
            break;
          }
          unicode = unicode * 16 + static_cast<unsigned>(digit);
          if (++unicodeDigits == 4) {
            const char ascii = unicode < 0x80 ? static_cast<char>(unicode) : '\x80';
            toFile(std::string_view(&ascii, 1));
            scan = Scan::file;
          }
          break;
        }
        case Scan::nested:
          if (nestedString) {
            if (nestedEscape)
              nestedEscape = false;
            else if (c == '\\')
              nestedEscape = true;
            else if (c == '"')
              nestedString = false;
          } else if (c == '"') {
            nestedString = true;
          } else if (c == '{' || c == '[') {
            ++depth;
          } else if ((c == '}' || c == ']') && --depth == 0) {
            ++i;
            ++offset;
            flushKeep(i);
            valueEnded();
            scan = Scan::afterValue;
            continue;
          }
          break;
        case Scan::scalar:
          if (isSpace(c) || c == ',' || c == '}' || c == ']') {
            flushKeep(i);
            scalarEnded();
            continue;
          }
          if (scalar.size() < 8) scalar.push_back(c);
          break;
        case Scan::afterValue:
          if (isSpace(c)) break;
          if (c == ',') {
            scan = Scan::next;
            break;
          }
          if (c == '}') {
            scan = Scan::closed;
            decide(okFalse ? Verdict::error : Verdict::success);
            break;
          }
          malformed();
          break;
        case Scan::closed:
          if (!isSpace(c)) malformed();
          break;
        case Scan::malformed:
          offset += n - i;
          i = n;
          continue;
      }
      ++i;
      ++offset;
    }
    flushKeep(n);
  }

  // The line feed of the answer: an open scalar ends with it.
  void answerEnded() {
    ended = true;
    if (scan == Scan::scalar) {
      scalarEnded();
      malformed();  // the object is not closed
    }
    if (scan != Scan::closed && scan != Scan::notObject) malformed();
  }

  // --- outcome --------------------------------------------------------------

  std::string errorText() const {
    if (!errorSeen || errorTooLong || errorValue.empty() ||
        agent::jsonNestingDepth(errorValue) > agent::kMaxJsonDepth)
      return kFallbackError;
    const auto error = nlohmann::json::parse(errorValue, nullptr, false);
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
      auto message = error.find("message");
      if (message != error.end() && message->is_string()) return message->get<std::string>();
    }
    return kFallbackError;
  }

  // Writes an answer held whole, indented where wanted and possible.
  void emit(const std::string& text) {
    if (options.indent && text.size() <= kIndentBytes &&
        agent::jsonNestingDepth(text) <= agent::kMaxJsonDepth) {
      const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
      if (!answer.is_discarded()) {
        out << answer.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        return;
      }
    }
    write(text);
    write("\n");
  }

  AnswerOutcome finishPlain() {
    if (okFalse) {
      fail(errorText());
      return AnswerOutcome::error;
    }
    if (streaming)
      write("\n");
    else
      emit(held);
    return AnswerOutcome::answered;
  }

  AnswerOutcome finishWithFile() {
    const std::string& file = *options.file;
    if (okFalse) {
      fail(errorText());
      return AnswerOutcome::error;
    }
    if (scan == Scan::malformed) {
      fail("the answer isn’t JSON; nothing was written to " + file + ".");
      return AnswerOutcome::notJson;
    }
    if (fileMember.empty()) {
      printRest();
      fail("the answer has no \"png\" or \"mp4\" member; nothing was written to " + file + ".");
      return AnswerOutcome::noFile;
    }
    if (!decoder.complete()) {
      fail("the answer’s \"" + fileMember + "\" member isn’t base64; nothing was written to " +
           file + ".");
      return AnswerOutcome::notBase64;
    }
    if (!replacement->ok() || !replacement->commit()) {
      fail("can’t write " + file + " (" + replacement->error() + ").");
      return AnswerOutcome::cantWrite;
    }
    printRest();
    return AnswerOutcome::answered;
  }

  void printRest() {
    if (scan == Scan::notObject) {
      if (rest.inMemory()) return emit(rest.memory());
      rest.writeTo(out);
      write("\n");
      return;
    }
    if (rest.inMemory()) return emit("{" + rest.memory() + "}");
    write("{");
    rest.writeTo(out);
    write("}\n");
  }
};

AnswerReader::AnswerReader(AnswerOptions options, std::ostream& out, std::ostream& err)
    : state_(std::make_unique<State>(std::move(options), out, err)) {
  state_->fileMode = state_->options.file.has_value();
}

AnswerReader::~AnswerReader() = default;

bool AnswerReader::add(std::string_view bytes) {
  State& s = *state_;
  if (s.ended) return false;
  while (!bytes.empty()) {
    const void* feed = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t length = feed ? static_cast<const char*>(feed) - bytes.data() : bytes.size();
    std::string carry;
    s.answerBytes(s.lineContent(bytes.substr(0, length), carry));
    if (!feed) return true;
    bytes.remove_prefix(length + 1);
    if (s.lineEnded()) continue;
    s.inAnswer = true;
    s.answerEnded();
    return false;
  }
  return true;
}

AnswerOutcome AnswerReader::finish() {
  State& s = *state_;
  if (s.finished) return AnswerOutcome::cutOff;
  s.finished = true;
  if (!s.ended) {
    s.replacement.reset();
    s.fail(s.inAnswer || !s.noticeHeld.empty()
               ? "Quorvel closed the connection before the answer ended."
               : "Quorvel closed the connection without answering.");
    s.out.flush();
    return AnswerOutcome::cutOff;
  }
  if (s.offset == 0) {
    s.fail("Quorvel sent an empty answer.");
    return AnswerOutcome::error;
  }
  const AnswerOutcome outcome = s.fileMode ? s.finishWithFile() : s.finishPlain();
  s.out.flush();
  return outcome;
}

AnswerOutcome readAnswer(int fd, AnswerOptions options, std::ostream& out, std::ostream& err) {
  AnswerReader reader(std::move(options), out, err);
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!reader.add(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  return reader.finish();
}

}  // namespace quorvel::cli
