// libFuzzer target: the attributedBody scan and the text clean-up on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/MessageText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto text = quorvel::messages::attributedBodyText(bytes);
  // The text is a slice of the input, never longer.
  if (text && text->size() > size) std::abort();
  const std::string cleaned = quorvel::messages::cleanText(text ? *text : bytes);
  if (cleaned.size() > size) std::abort();
  (void)quorvel::messages::firstCharacters(cleaned, size % 64);
  return 0;
}
