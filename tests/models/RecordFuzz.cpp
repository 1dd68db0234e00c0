// libFuzzer target: arbitrary bytes as llama-server.json, which any process
// of the user can write. Whatever decodes must encode to a record that
// decodes to the same text again, and validity must not change on the way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/LlamaServerSupervisor.h"

using ostrevo::models::LlamaServerRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = LlamaServerRecord::decode(text);
  if (!record) return 0;
  const std::string encoded = record->encode();
  const auto again = LlamaServerRecord::decode(encoded);
  if (!again || again->encode() != encoded || again->isValid() != record->isValid()) std::abort();
  return 0;
}
