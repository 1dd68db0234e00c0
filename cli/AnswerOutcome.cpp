// What finish() writes and returns once the answer has ended: the error's
// text, the answer as it came or indented, or (with a file) the answer
// without its file member once the file is in place (see cli/AnswerStream.h).
#include <nlohmann/json.hpp>

#include "agent/AgentProtocol.h"
#include "cli/AnswerReaderState.h"

namespace quorvel::cli {
namespace {

constexpr const char* kFallbackError = "Quorvel reported an error.";

}  // namespace

std::string AnswerReader::State::errorText() const {
  // A missing, oversized or too deeply nested value is turned away before it is parsed. With
  // exceptions off, bad JSON parses to a discarded value, which is neither string nor object and
  // so ends at the fallback too.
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

void AnswerReader::State::emit(const std::string& text) {
  // Size is tested first, so a large answer is neither measured for depth nor parsed. Text that
  // fails a test or does not parse goes out unchanged with a line feed added.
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

AnswerOutcome AnswerReader::State::finishPlain() {
  if (okFalse) {
    fail(errorText());
    return AnswerOutcome::error;
  }
  // Once streaming, the answer is already out and only its line feed is missing; otherwise all of
  // it is still in held.
  if (streaming)
    write("\n");
  else
    emit(held);
  return AnswerOutcome::answered;
}

AnswerOutcome AnswerReader::State::finishWithFile() {
  const std::string& file = *options.file;
  // The answer's own error comes first and commit() last, so the target is replaced only after the
  // scan and the decoder have both accepted the answer.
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
    fail("the answer’s \"" + fileMember + "\" member isn’t base64; nothing was written to " + file +
         ".");
    return AnswerOutcome::notBase64;
  }
  // valueBegins() sets fileMember and replacement together, so the pointer is set here. ok()
  // brings up a write that failed earlier, in toFile().
  if (!replacement->ok() || !replacement->commit()) {
    fail("can’t write " + file + " (" + replacement->error() + ").");
    return AnswerOutcome::cantWrite;
  }
  printRest();
  return AnswerOutcome::answered;
}

void AnswerReader::State::printRest() {
  if (scan == Scan::notObject) {
    if (rest.inMemory()) return emit(rest.memory());
    rest.writeTo(out);
    write("\n");
    return;
  }
  // The rest has members and commas but no braces: {"ok":true,"mp4":"..."} leaves "ok":true here
  // and prints as {"ok":true}.
  if (rest.inMemory()) return emit("{" + rest.memory() + "}");
  write("{");
  rest.writeTo(out);
  write("}\n");
}

AnswerOutcome AnswerReader::finish() {
  State& s = *state_;
  // A second call writes nothing and returns cutOff, whatever the first one returned.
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

}  // namespace quorvel::cli
