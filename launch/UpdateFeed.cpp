/*
 * Decides whether a build may update, reads the update feed, picks the newest item and checks a
 * downloaded release against its signature. parseAppcast keeps only items that readItem finds
 * complete, and newestUpdate compares those with the running version. The item's length and
 * signature then go, with the public key, to verifyRelease or verifyReleaseFile. Both feed the
 * bytes through SignatureCheck, which works in pieces, so a file need not fit in memory.
 */
#include "launch/UpdateFeed.h"

#include <fcntl.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/Base64.h"

namespace quorvel::launch {
namespace {

// Null when info is not an object, the key is absent or its value is not a string. The pointer
// leads into info, so it holds only while info lives unchanged.
const std::string* stringMember(const core::Json* info, const char* key) {
  if (info == nullptr || !info->is_object()) return nullptr;
  auto it = info->find(key);
  return it != info->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool isHttpsWithHost(const std::string& url) {
  // GUri reports the scheme lower-cased: "HTTPS://" would pass a comparison
  // of what it reports. The scheme counts as written.
  if (url.rfind("https:", 0) != 0) return false;
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  // An address can parse and still have no host or an empty one, so both are tested.
  return std::strcmp(g_uri_get_scheme(uri), "https") == 0 && g_uri_get_host(uri) != nullptr &&
         *g_uri_get_host(uri) != '\0';
}

std::string text(xmlNode* node) {
  // libxml2 returns a copy that the caller must free, so it is copied into out and released before
  // trimming. Content of nothing but white space becomes an empty string.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  const auto first = out.find_first_not_of(" \t\r\n");
  const auto last = out.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

bool named(xmlNode* node, const char* name, const char* ns) {
  if (node->type != XML_ELEMENT_NODE ||
      std::strcmp(reinterpret_cast<const char*>(node->name), name))
    return false;
  // Without a namespace asked for, the element must be in none: a title from some feed extension
  // is not taken for the item's own title.
  if (ns == nullptr) return node->ns == nullptr;
  return node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

// A missing attribute and an empty one both read as an empty string.
std::string attribute(xmlNode* node, const char* name, const char* ns) {
  xmlChar* value = ns ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                                     reinterpret_cast<const xmlChar*>(ns))
                      : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return out;
}

// Collects one item's fields in any order. A repeated text element overwrites the earlier one, but
// only the first enclosure counts, even when it turns out unusable.
std::optional<UpdateItem> readItem(xmlNode* item) {
  UpdateItem out;
  bool haveEnclosure = false;
  for (xmlNode* child = item->children; child; child = child->next) {
    if (named(child, "title", nullptr))
      out.title = text(child);
    else if (named(child, "description", nullptr))
      out.notes = text(child);
    else if (named(child, "version", kUpdateNamespace))
      out.version = text(child);
    else if (named(child, "releaseNotesLink", kUpdateNamespace))
      out.releaseNotesLink = text(child);
    else if (named(child, "enclosure", nullptr) && !haveEnclosure) {
      haveEnclosure = true;
      out.url = attribute(child, "url", nullptr);
      const std::string length = attribute(child, "length", nullptr);
      char* end = nullptr;
      const long long bytes = length.empty() ? 0 : std::strtoll(length.c_str(), &end, 10);
      // The whole attribute must be a positive number: 1024 is taken, while 1024kb stops at the k
      // and is refused. An empty attribute leaves end null, so the length is not set.
      if (end != nullptr && *end == '\0' && bytes > 0) out.length = bytes;
      if (auto signature = core::decodeBase64(attribute(child, "edSignature", kUpdateNamespace)))
        out.signature = *signature;
    }
  }
  // An item that could not be downloaded or verified is dropped here; 64 bytes is the size of an
  // Ed25519 signature. Title and notes may be empty.
  if (out.version.empty() || !isHttpsWithHost(out.url) || out.length <= 0 ||
      out.signature.size() != 64)
    return std::nullopt;
  // A bad notes link costs only the link, as the update itself does not depend on it.
  if (!out.releaseNotesLink.empty() && !isHttpsWithHost(out.releaseNotesLink))
    out.releaseNotesLink.clear();
  return out;
}

// Ed25519 verification (RFC 8032, 5.1.7) fed piece by piece: with
// k = SHA-512(R || A || message) reduced mod L, the signature (R, S) holds
// when [S]B - [k]A encodes to exactly R. S must be below L, and A a valid
// point of the prime-order group.
class SignatureCheck {
 public:
  SignatureCheck(std::string_view signature, std::string_view publicKey) {
    usable_ = sodium_init() >= 0 && signature.size() == 64 && publicKey.size() == 32;
    if (!usable_) return;
    std::memcpy(r_, signature.data(), 32);
    std::memcpy(s_, signature.data() + 32, 32);
    std::memcpy(a_, publicKey.data(), 32);
    // S is widened with zeros because the reduction takes 64 bytes. A value below L comes back
    // unchanged; L itself comes back as 0 and is refused. Without this, S + L would pass as a
    // second signature for the same message.
    unsigned char wide[64] = {};
    std::memcpy(wide, s_, 32);
    unsigned char reduced[32];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    usable_ = sodium_memcmp(reduced, s_, 32) == 0 && crypto_core_ed25519_is_valid_point(a_) == 1;
    crypto_hash_sha512_init(&hash_);
    // R and A must be hashed before the first piece of the message, so this happens in the
    // constructor.
    crypto_hash_sha512_update(&hash_, r_, 32);
    crypto_hash_sha512_update(&hash_, a_, 32);
  }

  void add(std::string_view data) {
    if (usable_)
      crypto_hash_sha512_update(&hash_, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  }

  // Call once, after the last add: finishing the hash uses up its state.
  bool passes() {
    if (!usable_) return false;
    unsigned char digest[64], k[32], sB[32], kA[32], expected[32];
    crypto_hash_sha512_final(&hash_, digest);
    crypto_core_ed25519_scalar_reduce(k, digest);
    // The _noclamp forms use the scalars as they are; both fail on the identity.
    return crypto_scalarmult_ed25519_base_noclamp(sB, s_) == 0 &&
           crypto_scalarmult_ed25519_noclamp(kA, k, a_) == 0 &&
           crypto_core_ed25519_sub(expected, sB, kA) == 0 && crypto_verify_32(expected, r_) == 0;
  }

 private:
  // Once false, add does nothing and passes answers false, so callers need not test their inputs
  // first.
  bool usable_ = false;
  unsigned char r_[32] = {}, s_[32] = {}, a_[32] = {};
  crypto_hash_sha512_state hash_{};
};

}  // namespace

std::string releaseFeed() {
  return std::string("https://") + QUORVEL_SERVICE_HOST + "/appcast.xml";
}

bool isConfigured(const core::Json* info, const std::optional<std::string>& bundleIdentifier,
                  const std::string& releaseFeedURL) {
  // An absent identifier never equals the expected one, so it is refused too.
  if (bundleIdentifier != kBundleIdentifier) return false;
  if (info == nullptr || !info->is_object() || info->empty()) return false;
  const std::string* channel = stringMember(info, "QuorvelBuildChannel");
  const std::string* feed = stringMember(info, kFeedKey);
  if (channel == nullptr || feed == nullptr) return false;
  if (*channel == "release") {
    if (*feed != releaseFeedURL) return false;
  } else if (*channel == "trial") {
    // A trial build must name an https feed of its own; the release feed is refused so that the
    // two channels stay apart.
    if (*feed == releaseFeedURL || !isHttpsWithHost(*feed)) return false;
  } else {
    return false;
  }
  const std::string* key = stringMember(info, kPublicKeyKey);
  if (key == nullptr) return false;
  const auto decoded = core::decodeBase64(*key);
  // An Ed25519 public key is 32 bytes; only its size is checked here, and the point itself in
  // SignatureCheck.
  return decoded && decoded->size() == 32;
}

// Compares part by part as numbers, so 1.10 is above 1.9. A version that runs out of parts gives
// 0, which makes 1.2 equal to 1.2.0. A part with any other character counts as 0 as a whole.
int compareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> unsigned long long {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Cuts the part just read off the caller's view, which is what ends the loop below.
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    unsigned long long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const auto x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::vector<UpdateItem> parseAppcast(std::string_view xml) {
  // No network, no entity expansion, no DTD loading: the feed is data.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "appcast.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // Text that does not parse gives no root and throws as well. An RSS feed without usable items
  // gives an empty list instead, so callers can tell the two apart.
  if (root == nullptr || !named(root, "rss", nullptr))
    throw std::runtime_error("The update feed is not an RSS document.");
  std::vector<UpdateItem> items;
  for (xmlNode* channel = root->children; channel; channel = channel->next) {
    if (!named(channel, "channel", nullptr)) continue;
    for (xmlNode* item = channel->children; item; item = item->next)
      if (named(item, "item", nullptr))
        if (auto parsed = readItem(item)) items.push_back(std::move(*parsed));
  }
  return items;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       std::string_view current) {
  const UpdateItem* best = nullptr;
  for (const UpdateItem& item : items)
    if (compareVersions(item.version, current) > 0 &&
        (best == nullptr || compareVersions(item.version, best->version) > 0))
      best = &item;
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool verifyRelease(std::string_view data, std::int64_t length, std::string_view signature,
                   std::string_view publicKey) {
  // A wrong size is refused before any hashing.
  if (static_cast<std::int64_t>(data.size()) != length) return false;
  SignatureCheck check(signature, publicKey);
  check.add(data);
  return check.passes();
}

bool verifyReleaseFile(const std::string& path, std::int64_t length, std::string_view signature,
                       std::string_view publicKey) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer is about the very file that is read
  // below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == length;
  SignatureCheck check(signature, publicKey);
  std::vector<char> buffer(1 << 20);
  std::int64_t total = 0;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Ends the loop both at the end of the file and after an error; ok tells them apart.
    if (n <= 0) break;
    check.add(std::string_view(buffer.data(), static_cast<size_t>(n)));
    total += n;
  }
  ::close(fd);
  // The total is compared again because the file may have grown or shrunk since fstat.
  return ok && total == length && check.passes();
}

}  // namespace quorvel::launch
