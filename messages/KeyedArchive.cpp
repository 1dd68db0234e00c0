#include "messages/KeyedArchive.h"

#include <cmath>
#include <cstdio>

namespace quorvel::messages {

const char* const kNodeValueKeys[9] = {"richLinkMetadata", "URL",  "originalURL", "title", "summary",
                                       "siteName",         "image", "icon",       "video"};

const ArchiveArray* ArchiveValue::array() const {
  const auto* p = std::get_if<std::shared_ptr<const ArchiveArray>>(&value);
  return p ? p->get() : nullptr;
}
const ArchiveDictionary* ArchiveValue::dictionary() const {
  const auto* p = std::get_if<std::shared_ptr<const ArchiveDictionary>>(&value);
  return p ? p->get() : nullptr;
}
const Node* ArchiveValue::node() const {
  const auto* p = std::get_if<std::shared_ptr<const Node>>(&value);
  return p ? p->get() : nullptr;
}

const ArchiveValue* Node::value(const std::string& key) const {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

bool isKnownClassName(std::string_view name) {
  static constexpr std::string_view known[] = {
      "NSObject", "NSString",     "NSMutableString", "NSURL",        "NSArray",
      "NSMutableArray", "NSNumber", "NSDate",       "NSData",        "NSMutableData",
      "NSDictionary",   "NSMutableDictionary",      "NSValue"};
  for (std::string_view k : known)
    if (k == name) return true;
  return false;
}

std::string tintFromComponents(double red, double green, double blue) {
  auto level = [](double c) -> int {
    if (!(c > 0)) return 0;  // also NaN
    return static_cast<int>(std::round(std::min(c, 1.0) * 255.0));
  };
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", level(red), level(green), level(blue));
  return text;
}

// Placeholder until the decoder lands: decodes nothing.
std::optional<Node> decodeArchive(std::string_view) { return std::nullopt; }

}  // namespace quorvel::messages
