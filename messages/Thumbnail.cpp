#include "messages/Thumbnail.h"

namespace quorvel::messages {

std::vector<int> thumbnailSizes(int largestSize) {
  std::vector<int> sizes;
  for (int s = largestSize; s > 0;) {
    sizes.push_back(s);
    if (3 * s > 127) s = 3 * s / 4; else break;
  }
  return sizes;
}

// Placeholder until the gdk-pixbuf implementation lands.
std::optional<std::string> thumbnailDataURI(const std::string&, int, bool) { return std::nullopt; }

}  // namespace quorvel::messages
