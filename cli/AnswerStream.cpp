// AnswerReader's way in: bytes cut into the answer's line and the lines
// before it, the answer written out or held as it arrives, and the reads
// from a socket (see cli/AnswerStream.h; the jobs' files are listed in
// cli/AnswerReaderState.h).
#include "cli/AnswerStream.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "cli/AnswerReaderState.h"

namespace quorvel::cli {
namespace {

constexpr std::size_t kReadChunk = 65536;

}  // namespace

void AnswerReader::State::answerBytes(std::string_view bytes) {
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

AnswerReader::AnswerReader(AnswerOptions options, std::ostream& out, std::ostream& err)
    : state_(std::make_unique<State>(std::move(options), out, err)) {}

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
