// libFuzzer target: the keyed-archive decoder behind linkMetadata on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/RichLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto meta = quorvel::messages::linkMetadata(bytes);
  // Input that yields no metadata is a normal outcome; the checks hold for returned metadata only.
  if (meta) {
    if (meta->url.empty()) std::abort();
    if ((meta->image && meta->image->index < 0) || (meta->icon && meta->icon->index < 0))
      std::abort();
    // An absent text is fine, a present but empty one is not. Pointers let one loop cover the
    // three fields without copying them.
    for (const auto* text : {&meta->title, &meta->summary, &meta->site})
      if (*text && (*text)->empty()) std::abort();
  }
  return 0;
}
