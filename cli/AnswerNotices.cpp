// The lines before the answer: consent and progress notices, told apart from
// the first bytes of the answer (see cli/AnswerStream.h).
#include <ostream>

#include "agent/AgentProtocol.h"
#include "cli/AnswerReaderState.h"

namespace quorvel::cli {

std::string_view AnswerReader::State::lineContent(std::string_view bytes, std::string& carry) {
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

bool AnswerReader::State::lineEnded() {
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

}  // namespace quorvel::cli
