// Arbitrary answers through the answer reader, whole and cut into reads of
// the input's choosing: the outcome and every byte written must not depend
// on how the answer arrived, and a successful answer without a file must come
// out exactly as it went in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/AnswerStream.h"

namespace {

using namespace quorvel::cli;

struct Run {
  AnswerOutcome outcome;
  std::string out, err;
};

Run feed(std::string_view bytes, std::size_t step, const AnswerOptions& options) {
  std::ostringstream out, err;
  AnswerReader reader(options, out, err);
  for (std::size_t at = 0; at < bytes.size(); at += step)
    if (!reader.add(bytes.substr(at, step))) break;
  const AnswerOutcome outcome = reader.finish();
  return {outcome, out.str(), err.str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the read size and the mode.
  const std::size_t step = 1 + data[0] % 61;
  AnswerOptions options;
  options.indent = data[0] & 0x40;
  // A folder that is not there: the file is decoded but never created.
  if (data[0] & 0x80) options.file = "/nonexistent-quorvel-fuzz/out.png";
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Run whole = feed(bytes, bytes.size(), options);
  const Run cut = feed(bytes, step, options);
  if (whole.outcome != cut.outcome || whole.out != cut.out || whole.err != cut.err)
    __builtin_trap();
  if (!options.file && !options.indent && whole.outcome == AnswerOutcome::answered) {
    // Notice and progress lines before the answer are not printed; the answer is.
    std::string_view rest = bytes, line;
    do {
      line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    } while ((line == "#waiting-for-consent" || line.starts_with("#progress ")) && !rest.empty());
    if (whole.out != std::string(line) + "\n") __builtin_trap();
  }
  if (options.file && whole.outcome == AnswerOutcome::answered) __builtin_trap();
  return 0;
}
