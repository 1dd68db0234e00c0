// Decoder for keyed archives (binary or XML property lists written by a keyed
// archiver): "$archiver", "$objects", "$top"/"root", UID references and class
// records {"$classname", "$classes"}.
//
// Only the allowed classes come out: strings, URLs, arrays, numbers, dates,
// data, dictionaries and `Node`, the stand-in for every class name this
// decoder does not know. A value of any other class (NSValue, NSObject, ...)
// fails to decode and is left out of the object holding it, as does an NSURL
// that resolves to no absolute URL (a relative one without a base).
//
// Guarantees: never throws, never crashes, never recurses without bound and
// does bounded work on hostile bytes. Every access is type-checked; a cycle of
// UID references fails the values on it; nesting deeper than `maxDepth` fails;
// objects shared by several references are decoded once. Binary plists are
// checked before libplist reads them (it recurses per nesting level and
// copies shared containers): cyclic, deeper than 256 levels or unfolding into
// more than 2^20 nodes gives nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::messages {

struct Node;
struct ArchiveValue;

struct ArchiveURL {
  std::string absolute;  // the URL resolved against its base; always has a scheme
};
struct ArchiveDate {
  double secondsSince2001 = 0;
};
struct ArchiveData {
  std::string bytes;
};
struct ArchiveNumber {
  std::variant<bool, std::int64_t, double> value;
};
struct ArchiveArray {
  std::vector<ArchiveValue> items;
};
struct ArchiveDictionary {
  std::vector<std::pair<ArchiveValue, ArchiveValue>> entries;  // in archive order
};

// One decoded object. Containers and nodes are shared, so copies are cheap and
// an object referenced many times is held once.
struct ArchiveValue {
  std::variant<std::string, ArchiveURL, ArchiveNumber, ArchiveDate, ArchiveData,
               std::shared_ptr<const ArchiveArray>, std::shared_ptr<const ArchiveDictionary>,
               std::shared_ptr<const Node>>
      value;

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const ArchiveURL* url() const { return std::get_if<ArchiveURL>(&value); }
  const ArchiveNumber* number() const { return std::get_if<ArchiveNumber>(&value); }
  const ArchiveDate* date() const { return std::get_if<ArchiveDate>(&value); }
  const ArchiveData* data() const { return std::get_if<ArchiveData>(&value); }
  const ArchiveArray* array() const;
  const ArchiveDictionary* dictionary() const;
  const Node* node() const;
};

// Stands in for every archived class that is not one of the known class names.
// Only the keys below are decoded; everything else in the object is ignored.
struct Node {
  // Values of "richLinkMetadata", "URL", "originalURL", "title", "summary",
  // "siteName", "image", "icon", "video" that were present and decoded.
  std::map<std::string, ArchiveValue> values;
  // "richLinkImageAttachmentSubstituteIndex".
  std::optional<std::int64_t> index;
  // Dominant colour as "#rrggbb" (lower-case hex).
  std::optional<std::string> tint;

  const ArchiveValue* value(const std::string& key) const;
};

// The keys a Node decodes into `values`, in decoding order.
extern const char* const kNodeValueKeys[9];

// The class names that keep their own class; every other name decodes as Node.
bool isKnownClassName(std::string_view name);

// "#%02x%02x%02x" of the three components: 0 for 0 or less (and NaN), else
// round(min(c, 1) * 255) with halves away from zero.
std::string tintFromComponents(double red, double green, double blue);

// Nesting limit of decoded objects.
inline constexpr int maxDepth = 64;

// The root Node of a keyed archive, or nothing when the bytes are not a
// property list, the archiver is not "NSKeyedArchiver", "$objects" is not an
// array, or the root does not decode to a Node.
std::optional<Node> decodeArchive(std::string_view bytes);

}  // namespace quorvel::messages
