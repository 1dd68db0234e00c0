/*
 * Decides whether a build may use the update feed, reads the feed into items, picks the newest one
 * and checks a release's bytes against its signature. parseAppcast keeps the items that readItem
 * accepts, and newestUpdate ranks them with compareVersions. verifyRelease then takes plain
 * values: the data, its expected length, the signature and the public key. A feed that is not RSS
 * throws, while a single unusable item is dropped quietly.
 */
#include "launch/UpdateFeed.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/Base64.h"

namespace quorvel::launch {
namespace {

// The pointer refers into info, so it holds only while that JSON lives unchanged. Null info, a
// missing key and a value of another type all give null.
const std::string* stringMember(const core::Json* info, const char* key) {
  if (info == nullptr || !info->is_object()) return nullptr;
  auto it = info->find(key);
  return it != info->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A relative or empty address fails to parse as an absolute URI and is refused like a malformed
// one.
bool isHttpsWithHost(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const bool ok = std::strcmp(g_uri_get_scheme(uri), "https") == 0 &&
                  g_uri_get_host(uri) != nullptr && *g_uri_get_host(uri) != '\0';
  g_uri_unref(uri);
  return ok;
}

std::string text(xmlNode* node) {
  // libxml2 hands back an allocated copy, null on failure, that must go to xmlFree.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  const auto first = out.find_first_not_of(" \t\r\n");
  const auto last = out.find_last_not_of(" \t\r\n");
  // Trims the indentation around element text; a value of nothing but whitespace becomes empty.
  return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

bool named(xmlNode* node, const char* name, const char* ns) {
  if (node->type != XML_ELEMENT_NODE ||
      std::strcmp(reinterpret_cast<const char*>(node->name), name))
    return false;
  // A null ns demands an element in no namespace, so a prefixed title from some extension is not
  // taken for the item's own.
  if (ns == nullptr) return node->ns == nullptr;
  return node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

// A missing attribute reads as empty, and unlike element text the value is not trimmed.
std::string attribute(xmlNode* node, const char* name, const char* ns) {
  xmlChar* value = ns ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                                     reinterpret_cast<const xmlChar*>(ns))
                      : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return out;
}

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
      // Set before the attributes are checked: the first enclosure counts even when it proves
      // unusable, and later ones are ignored.
      haveEnclosure = true;
      out.url = attribute(child, "url", nullptr);
      const std::string length = attribute(child, "length", nullptr);
      char* end = nullptr;
      const long long bytes = length.empty() ? 0 : std::strtoll(length.c_str(), &end, 10);
      // The whole text must be a number: "123abc" stops at "a" and is not stored. An empty length
      // leaves end null and is skipped too.
      if (end != nullptr && *end == '\0' && bytes > 0) out.length = bytes;
      if (auto signature = core::decodeBase64(attribute(child, "edSignature", kUpdateNamespace)))
        out.signature = *signature;
    }
  }
  // Version, https address, positive length and a 64-byte Ed25519 signature are all required;
  // lacking one, the item is dropped.
  if (out.version.empty() || !isHttpsWithHost(out.url) || out.length <= 0 ||
      out.signature.size() != 64)
    return std::nullopt;
  // The notes link is optional, so a bad one is cleared and the item kept.
  if (!out.releaseNotesLink.empty() && !isHttpsWithHost(out.releaseNotesLink))
    out.releaseNotesLink.clear();
  return out;
}

}  // namespace

std::string releaseFeed() {
  return std::string("https://") + QUORVEL_SERVICE_HOST + "/appcast.xml";
}

// The channel and the feed must agree: a release build names exactly releaseFeedURL, a trial build
// some other https address. Any other channel, or a key that does not decode to the 32 bytes of an
// Ed25519 public key, means not configured.
bool isConfigured(const core::Json* info, const std::optional<std::string>& bundleIdentifier,
                  const std::string& releaseFeedURL) {
  if (bundleIdentifier != kBundleIdentifier) return false;
  if (info == nullptr || !info->is_object() || info->empty()) return false;
  const std::string* channel = stringMember(info, "QuorvelBuildChannel");
  const std::string* feed = stringMember(info, kFeedKey);
  if (channel == nullptr || feed == nullptr) return false;
  if (*channel == "release") {
    if (*feed != releaseFeedURL) return false;
  } else if (*channel == "trial") {
    if (*feed == releaseFeedURL || !isHttpsWithHost(*feed)) return false;
  } else {
    return false;
  }
  const std::string* key = stringMember(info, kPublicKeyKey);
  if (key == nullptr) return false;
  const auto decoded = core::decodeBase64(*key);
  return decoded && decoded->size() == 32;
}

// Compares part by part as numbers, so 1.10 is above 1.9. A string that has run out yields zeros,
// which makes 1.2 equal to 1.2.0.
int compareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> unsigned long long {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Advance before reading the digits: the early return below must still have consumed the part,
    // or the outer loop would not end.
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    unsigned long long value = 0;
    for (char c : part) {
      // A part holding any other character counts as 0, so 1.2b compares as 1.0.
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
  if (root == nullptr || !named(root, "rss", nullptr))
    throw std::runtime_error("The update feed is not an RSS document.");
  // Items from every channel are gathered in document order; a valid feed without usable items
  // gives an empty list, not an error.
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
  // Points into items until the final copy. Both comparisons are strict, so the current version is
  // not offered, and of two equal versions the earlier in the list wins.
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
  // The sizes are checked first, since the key call below reads 32 bytes whatever the view holds.
  if (static_cast<std::int64_t>(data.size()) != length || signature.size() != 64 ||
      publicKey.size() != 32)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes internally; it also needs the whole message in one
  // call, hence no update steps.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only 1 means a valid signature; OpenSSL reports a mismatch as 0 and may use other values for
  // errors, so a plain truth test would not do.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace quorvel::launch
