// The scan of the answer's top-level members, byte by byte and without
// holding the answer: it decides success or error, captures the "error"
// member, decodes the file's member and keeps the others (see
// cli/AnswerStream.h).
#include <cstring>

#include "cli/AnswerReaderState.h"

namespace quorvel::cli {
namespace {

// JSON's own white space only; std::isspace would also take form feed and vertical tab, and
// depends on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// With a file, an "error" value goes both to the rest and to errorValue. A value that outgrows
// kDecisionBytes is dropped whole, not cut, so errorText() never parses half of one.
void AnswerReader::State::keep(std::string_view bytes) {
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

// Text the decoder refuses is not written; finishWithFile() learns of it from complete(). After a
// failed write the decoding goes on without writing.
void AnswerReader::State::toFile(std::string_view text) {
  decoded.clear();
  if (!decoder.add(text, decoded)) return;
  if (replacement && replacement->ok()) replacement->write(decoded);
}

void AnswerReader::State::keepMember() {
  if (spooling) return;
  // The comma goes before every kept member but the first, so leaving out the file's member leaves
  // no stray one: {"a":1,"png":"...","b":2} gives "a":1,"b":2.
  if (anyMemberKept) rest.append(",");
  rest.append(memberHead);
  memberHead.clear();
  anyMemberKept = true;
  spooling = true;
}

bool AnswerReader::State::valueBegins(char c) {
  // Only the first "png" or "mp4" with a string value is the file's; a null one, or a second one,
  // is kept like other members.
  const bool fileValue =
      fileMode && fileMember.empty() && c == '"' && (keyIs("png") || keyIs("mp4"));
  // This must come before memberHead is cleared, since keepMember() writes the held key and colon
  // to the rest.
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

void AnswerReader::State::malformed() {
  scan = Scan::malformed;
  // An error verdict reached earlier stands, because decide() ignores later calls.
  spooling = capturing = false;
  // Not JSON: without a file it is shown as it came.
  decide(Verdict::success);
}

void AnswerReader::State::scalarEnded() {
  // Only a bare false counts, not the string "false", and only near the answer's start. Once set,
  // okFalse stays set even if a second "ok" says true.
  if (keyIs("ok") && scalar == "false" && offset <= kDecisionBytes) {
    okFalse = true;
    decide(Verdict::error);
  }
  valueEnded();
  scan = Scan::afterValue;
}

void AnswerReader::State::objectClosed() {
  scan = Scan::closed;
  decide(okFalse ? Verdict::error : Verdict::success);
}

// All state lives in the members, so a chunk may end anywhere, even inside an escape. A case that
// ends in break consumes one byte through the increments at the bottom; one that ends in continue
// has moved i and offset itself, or wants the same byte read again in the new state.
void AnswerReader::State::scanBytes(std::string_view bytes) {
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
    // With a file needScan() is always true, so this early return never loses a pending range
    // meant for the rest.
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
        // A "}" is accepted only right after "{", so {"a":1,} is malformed.
        if (c == '}' && scan == Scan::open) {
          objectClosed();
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
          // head() has already put this byte in memberHead, which keepMember() just wrote out, so
          // the range starts after it.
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
          // Read before valueBegins(), which may turn spooling on. For a long key the range
          // already runs from inside the key, and moving keepFrom would lose the colon.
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
          nesting = {};
          // The opening bracket is counted here, so the nested case starts with the byte after it.
          nesting.step(c);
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
        // The search for a backslash stops at the quote, so one found always comes before it and
        // may be escaping it.
        const char* b = static_cast<const char*>(std::memchr(p + i, '\\', (q ? q : end) - (p + i)));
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
        // The closing quote belongs to the range, and the flush must precede valueEnded(), which
        // turns keeping off.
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
        const char* b = static_cast<const char*>(std::memchr(p + i, '\\', (q ? q : end) - (p + i)));
        // Decode up to the nearest of backslash, quote and chunk end; at the chunk end the state
        // stays and the next call goes on.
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
      case Scan::nested: {
        // Through the value in one go, on a local copy the compiler can keep
        // in registers: nothing else changes while it lasts.
        agent::JsonNesting value = nesting;
        std::size_t j = i;
        while (j < n && value.step(p[j]) > 0) ++j;
        nesting = value;
        if (j == n) {
          offset += n - i;
          i = n;
          continue;
        }
        offset += j + 1 - i;
        i = j + 1;
        flushKeep(i);
        valueEnded();
        scan = Scan::afterValue;
        continue;
      }
      case Scan::scalar:
        // The byte that ends a scalar is not part of it; afterValue reads it again, and there a
        // "]" is malformed.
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
          objectClosed();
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
  // What is pending must be handed on before the caller's bytes go away; the next call starts its
  // range at 0.
  flushKeep(n);
}

void AnswerReader::State::answerEnded() {
  ended = true;
  // For {"ok":false with no brace, scalarEnded() records the error first, so finish() reports that
  // rather than bad JSON.
  if (scan == Scan::scalar) {
    scalarEnded();
    malformed();  // the object is not closed
  }
  // Without a file the scan may have stopped early in some other state. That does no harm: the
  // verdict is already decided and finishPlain() doesn't look at scan.
  if (scan != Scan::closed && scan != Scan::notObject) malformed();
}

}  // namespace quorvel::cli
