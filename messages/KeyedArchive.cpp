#include "messages/KeyedArchive.h"

#include <glib.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

namespace quorvel::messages {

const char* const kNodeValueKeys[9] = {
    "richLinkMetadata", "URL",   "originalURL", "title", "summary",
    "siteName",         "image", "icon",        "video"};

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
      "NSObject", "NSString",       "NSMutableString", "NSURL",
      "NSArray",  "NSMutableArray", "NSNumber",        "NSDate",
      "NSData",   "NSMutableData",  "NSDictionary",    "NSMutableDictionary",
      "NSValue"};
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

namespace {

// Read through the pointer accessor: libplist's copying getter asserts (and
// so aborts) on a string with an embedded NUL, which XML input can carry.
// Its XML reader keeps only the bytes before such a NUL (the rest reads as
// zeros), so the string is cut there in every form.
std::optional<std::string> stringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  const std::string_view whole(text, static_cast<std::size_t>(length));
  return std::string(whole.substr(0, whole.find('\0')));
}

std::optional<std::int64_t> integerOf(plist_t node);

// A UID: the binary form, or the XML form {"CF$UID": integer}, which libplist
// hands out as a plain dictionary.
std::optional<std::uint64_t> uidOf(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UID) {
    uint64_t uid = 0;
    plist_get_uid_val(node, &uid);
    return uid;
  }
  if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1)
    if (auto i = integerOf(plist_dict_get_item(node, "CF$UID")); i && *i >= 0)
      return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// The items of an array. libplist looks an index up by walking the list, so
// every array is walked once with its iterator instead.
std::vector<plist_t> itemsOf(plist_t array) {
  std::vector<plist_t> items;
  items.reserve(plist_array_get_size(array));
  plist_array_iter iter = nullptr;
  plist_array_new_iter(array, &iter);
  if (!iter) return items;
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, iter, &item);
    if (!item) break;
    items.push_back(item);
  }
  std::free(iter);
  return items;
}

// Integers are stored as 64-bit two's complement; libplist hands them out unsigned.
std::optional<std::int64_t> integerOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return static_cast<std::int64_t>(value);
}

// A number read as a double: reals and integers, as decodeDouble accepts both.
std::optional<double> realOf(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_REAL) {
    double value = 0;
    plist_get_real_val(node, &value);
    return value;
  }
  if (auto i = integerOf(node)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> boolOf(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_BOOLEAN) {
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
  }
  if (auto i = integerOf(node)) return *i != 0;
  return std::nullopt;
}

// An NSURL's absolute form: `relative` resolved against `base`, or `relative`
// itself when it already is absolute. Without a scheme there is nothing to
// hand the page as a link, so such a URL does not decode.
std::optional<std::string> resolveURL(const std::optional<std::string>& base,
                                      const std::string& relative) {
  // A relative part that is itself absolute stands alone, kept as written
  // (resolving would normalise its escapes).
  if (base && !g_uri_is_valid(relative.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    g_autofree char* resolved =
        g_uri_resolve_relative(base->c_str(), relative.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!resolved) return std::nullopt;
    return std::string(resolved);
  }
  if (!g_uri_is_valid(relative.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
  return relative;
}

// libplist's binary reader recurses once per nesting level, so a payload of
// a few hundred kilobytes nested deeply enough overflows the stack; and it
// copies a container each time it is referenced, so a few hundred bytes of
// arrays that each hold the next one twice unfold into billions of nodes.
// Before handing binary bytes to it, walk the object table here, without
// recursion, and refuse cycles, nesting deeper than kMaxPlistNesting, more
// than kMaxPlistNodes nodes once unfolded, and anything that does not hold
// together (offsets or references out of range). Archivers never share
// containers (sharing goes through UIDs), so real payloads unfold to about
// as many nodes as they hold references.
constexpr std::size_t kMaxPlistNesting = 256;
constexpr std::uint64_t kMaxPlistNodes = 1u << 20;

class BinaryPlistShape {
 public:
  explicit BinaryPlistShape(std::string_view bytes) : b_(bytes) {}

  bool acceptable() {
    if (b_.size() < 8 + 32) return false;
    const std::size_t t = b_.size() - 32;
    offsetSize_ = byte(t + 6);
    refSize_ = byte(t + 7);
    const std::uint64_t count = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    const std::uint64_t table = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count == 0 || top >= count || table < 8 || table >= t) return false;
    if (count > (t - table) / offsetSize_) return false;
    count_ = static_cast<std::size_t>(count);
    table_ = static_cast<std::size_t>(table);
    end_ = table_;  // objects lie between the header and the offset table

    // Iterative depth-first walk; depth_[i] = 0 unvisited, kOnPath while on
    // the current path, else 1 + deepest child.
    depth_.assign(count_, 0);
    nodes_.assign(count_, 0);
    struct Frame {
      std::size_t object;
      std::size_t next;  // index of the next child reference to follow
      std::size_t children;
      std::size_t refsAt;
      std::size_t deepest;
      std::uint64_t nodes;  // this object and everything it unfolds into
    };
    std::vector<Frame> path;
    auto enter = [&](std::size_t object) -> bool {
      std::size_t children = 0, refsAt = 0;
      if (!container(object, children, refsAt)) return false;
      depth_[object] = kOnPath;
      path.push_back({object, 0, children, refsAt, 0, 1});
      return path.size() <= kMaxPlistNesting;
    };
    if (!enter(static_cast<std::size_t>(top))) return false;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next == f.children) {
        depth_[f.object] = f.deepest + 1;
        nodes_[f.object] = f.nodes;
        const std::size_t done = depth_[f.object];
        const std::uint64_t unfolded = f.nodes;
        path.pop_back();
        if (!path.empty()) {
          path.back().deepest = std::max(path.back().deepest, done);
          if ((path.back().nodes += unfolded) > kMaxPlistNodes) return false;
        }
        continue;
      }
      const std::uint64_t child = be(f.refsAt + f.next * refSize_, refSize_);
      ++f.next;
      if (child >= count_) return false;
      const std::size_t c = static_cast<std::size_t>(child);
      if (depth_[c] == kOnPath) return false;  // a cycle
      if (depth_[c] != 0) {
        f.deepest = std::max(f.deepest, depth_[c]);
        if (path.size() + depth_[c] > kMaxPlistNesting) return false;
        if ((f.nodes += nodes_[c]) > kMaxPlistNodes) return false;
        continue;
      }
      if (!enter(c)) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kOnPath = std::numeric_limits<std::size_t>::max();

  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }
  std::uint64_t be(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
    return v;
  }

  // Whether `object` is readable; for arrays, sets and dictionaries also the
  // number of references it holds and where they start. Scalars have none.
  bool container(std::size_t object, std::size_t& children, std::size_t& refsAt) const {
    const std::uint64_t offset = be(table_ + object * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= end_) return false;
    std::size_t at = static_cast<std::size_t>(offset);
    const unsigned marker = byte(at++);
    const unsigned kind = marker >> 4;
    children = 0;
    if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) return true;
    std::uint64_t n = marker & 0x0F;
    if (n == 0x0F) {  // the count follows as an integer object
      if (at >= end_) return false;
      const unsigned intMarker = byte(at++);
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
      const std::size_t width = std::size_t{1} << (intMarker & 0x0F);
      if (width > end_ - at) return false;
      n = be(at, width);
      at += width;
    }
    const std::uint64_t refs = kind == 0xD ? 2 * n : n;
    if (n > end_ || refs > (end_ - at) / refSize_) return false;
    children = static_cast<std::size_t>(refs);
    refsAt = at;
    return true;
  }

  std::string_view b_;
  std::size_t offsetSize_ = 0, refSize_ = 0, count_ = 0, table_ = 0, end_ = 0;
  std::vector<std::size_t> depth_;
  std::vector<std::uint64_t> nodes_;
};

class Decoder {
 public:
  explicit Decoder(plist_t objects) : objects_(itemsOf(objects)) {}

  enum class Outcome { value, nil, failed };
  struct Result {
    Outcome outcome = Outcome::failed;
    ArchiveValue value;
  };

  Result decode(plist_t reference, int depth) {
    const auto uid = uidOf(reference);
    if (!uid) return {};
    return decodeUid(*uid, depth);
  }

  // A non-nil value or nothing.
  std::optional<ArchiveValue> decodeRequired(plist_t reference, int depth) {
    Result r = decode(reference, depth);
    if (r.outcome != Outcome::value) return std::nullopt;
    return std::move(r.value);
  }

 private:
  enum class State { inProgress, done };
  struct Entry {
    State state = State::inProgress;
    Result result;
  };

  // References followed in one archive, cache hits included. The archive
  // itself bounds the work already; this keeps a pathological one cheap too.
  static constexpr std::size_t kReferenceBudget = 1u << 22;

  Result decodeUid(std::uint64_t uid, int depth) {
    if (uid == 0) return {Outcome::nil, {}};
    if (uid >= objects_.size() || depth > maxDepth || ++references_ > kReferenceBudget) return {};
    auto [it, fresh] = entries_.try_emplace(uid);
    if (!fresh) {
      if (it->second.state == State::inProgress) return {};  // a cycle
      return it->second.result;
    }
    Result result = decodeObject(objects_[uid], depth);
    Entry& entry = entries_[uid];  // the map may have rehashed meanwhile
    entry.state = State::done;
    entry.result = result;
    return result;
  }

  static Result ok(ArchiveValue v) { return {Outcome::value, std::move(v)}; }

  Result decodeObject(plist_t object, int depth) {
    if (!object) return {};
    switch (plist_get_node_type(object)) {
      case PLIST_STRING:
        if (auto s = stringOf(object)) return ok({*s});
        return {};
      case PLIST_UINT:
        return ok({ArchiveNumber{*integerOf(object)}});
      case PLIST_REAL:
      case PLIST_BOOLEAN: {
        if (plist_get_node_type(object) == PLIST_BOOLEAN)
          return ok({ArchiveNumber{*boolOf(object)}});
        return ok({ArchiveNumber{*realOf(object)}});
      }
      case PLIST_DATA:
        return ok({ArchiveData{dataOf(object)}});
      case PLIST_DICT:
        return decodeInstance(object, depth);
      default:
        return {};
    }
  }

  static std::string dataOf(plist_t node) {
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
  }

  std::optional<std::string> className(plist_t object) {
    const auto cls = uidOf(plist_dict_get_item(object, "$class"));
    if (!cls || *cls == 0 || *cls >= objects_.size()) return std::nullopt;
    plist_t record = objects_[*cls];
    if (!record || plist_get_node_type(record) != PLIST_DICT) return std::nullopt;
    return stringOf(plist_dict_get_item(record, "$classname"));
  }

  // A string field stored inline or as a reference to a string.
  std::optional<std::string> stringField(plist_t object, const char* key, int depth) {
    plist_t item = plist_dict_get_item(object, key);
    if (auto s = stringOf(item)) return s;
    if (auto v = decodeRequired(item, depth + 1))
      if (const std::string* s = v->string()) return *s;
    return std::nullopt;
  }

  std::optional<std::vector<ArchiveValue>> referenceList(plist_t list, int depth) {
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return std::nullopt;
    const std::vector<plist_t> references = itemsOf(list);
    std::vector<ArchiveValue> items;
    items.reserve(references.size());
    for (plist_t reference : references) {
      auto v = decodeRequired(reference, depth + 1);
      if (!v) return std::nullopt;  // a collection cannot hold nil or a bad value
      items.push_back(std::move(*v));
    }
    return items;
  }

  Result decodeInstance(plist_t object, int depth) {
    const auto name = className(object);
    if (!name) return {};
    if (!isKnownClassName(*name)) return decodeNode(object, depth);

    if (*name == "NSString" || *name == "NSMutableString") {
      if (auto s = stringField(object, "NS.string", depth)) return ok({*s});
      return {};
    }
    if (*name == "NSURL") {
      std::optional<std::string> base;
      Result b = decode(plist_dict_get_item(object, "NS.base"), depth + 1);
      if (b.outcome == Outcome::failed) return {};
      if (b.outcome == Outcome::value) {
        const ArchiveURL* u = b.value.url();
        if (!u) return {};
        base = u->absolute;
      }
      const auto relative = stringField(object, "NS.relative", depth);
      if (!relative) return {};
      if (auto absolute = resolveURL(base, *relative)) return ok({ArchiveURL{*absolute}});
      return {};
    }
    if (*name == "NSArray" || *name == "NSMutableArray") {
      auto items = referenceList(plist_dict_get_item(object, "NS.objects"), depth);
      if (!items) return {};
      auto array = std::make_shared<ArchiveArray>();
      array->items = std::move(*items);
      return ok({std::shared_ptr<const ArchiveArray>(std::move(array))});
    }
    if (*name == "NSDictionary" || *name == "NSMutableDictionary") {
      auto keys = referenceList(plist_dict_get_item(object, "NS.keys"), depth);
      if (!keys) return {};
      auto values = referenceList(plist_dict_get_item(object, "NS.objects"), depth);
      if (!values || values->size() != keys->size()) return {};
      auto dictionary = std::make_shared<ArchiveDictionary>();
      dictionary->entries.reserve(keys->size());
      for (std::size_t i = 0; i < keys->size(); ++i)
        dictionary->entries.emplace_back(std::move((*keys)[i]), std::move((*values)[i]));
      return ok({std::shared_ptr<const ArchiveDictionary>(std::move(dictionary))});
    }
    if (*name == "NSData" || *name == "NSMutableData") {
      plist_t item = plist_dict_get_item(object, "NS.data");
      if (item && plist_get_node_type(item) == PLIST_DATA) return ok({ArchiveData{dataOf(item)}});
      if (auto v = decodeRequired(item, depth + 1))
        if (v->data()) return ok(std::move(*v));
      return {};
    }
    if (*name == "NSDate") {
      if (auto t = realOf(plist_dict_get_item(object, "NS.time"))) return ok({ArchiveDate{*t}});
      return {};
    }
    // NSNumber is archived as a plain value; NSObject and NSValue are not allowed.
    return {};
  }

  Result decodeNode(plist_t object, int depth) {
    auto node = std::make_shared<Node>();
    for (const char* key : kNodeValueKeys) {
      plist_t item = plist_dict_get_item(object, key);
      if (!item) continue;
      if (auto v = decodeRequired(item, depth + 1)) node->values.emplace(key, std::move(*v));
    }
    if (plist_t item = plist_dict_get_item(object, "richLinkImageAttachmentSubstituteIndex"))
      node->index = integerOf(item);
    if (boolOf(plist_dict_get_item(object, "dominantColor")).value_or(false) &&
        plist_dict_get_item(object, "dominantColor.red")) {
      auto component = [&](const char* key) -> std::optional<double> {
        plist_t item = plist_dict_get_item(object, key);
        if (!item) return 0.0;  // an absent key reads as 0
        return realOf(item);
      };
      const auto r = component("dominantColor.red");
      const auto g = component("dominantColor.green");
      const auto b = component("dominantColor.blue");
      if (r && g && b) node->tint = tintFromComponents(*r, *g, *b);
    }
    return ok({std::shared_ptr<const Node>(std::move(node))});
  }

  std::vector<plist_t> objects_;
  std::size_t references_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace

std::optional<Node> decodeArchive(std::string_view bytes) try {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (bytes.substr(0, 8) == "bplist00" && !BinaryPlistShape(bytes).acceptable())
    return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)> root(parsed, plist_free);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  if (stringOf(plist_dict_get_item(root.get(), "$archiver")) != "NSKeyedArchiver")
    return std::nullopt;
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY) return std::nullopt;
  plist_t top = plist_dict_get_item(root.get(), "$top");
  if (!top || plist_get_node_type(top) != PLIST_DICT) return std::nullopt;

  Decoder decoder(objects);
  auto value = decoder.decodeRequired(plist_dict_get_item(top, "root"), 0);
  if (!value) return std::nullopt;
  const Node* node = value->node();
  if (!node) return std::nullopt;
  return *node;
} catch (...) {
  // Only allocation can fail here; an archive that large has no usable root.
  return std::nullopt;
}

}  // namespace quorvel::messages
