// The update feed: whether this build may update itself, the appcast it
// reads, and the checks a downloaded release must pass.
//
// The feed is an RSS 2.0 appcast. Each <item> is one release:
//
//   <item>
//     <title>Quorvel 1.2.0</title>
//     <qv:version>1.2.0</qv:version>
//     <qv:releaseNotesLink>https://…/notes/1.2.0</qv:releaseNotesLink>
//     <description>What changed, as plain text.</description>
//     <enclosure url="https://…/Quorvel-1.2.0.tar.zst" length="48213112"
//                type="application/zstd" qv:edSignature="BASE64"/>
//   </item>
//
// with xmlns:qv="https://ostrevo.com/xmlns/quorvel-update". The signature is
// Ed25519 over the enclosure's exact bytes, checked against the public key
// in the bundle's info.json. Pure functions and libxml2; no GTK.
//
// Ed25519 signs the message whole, and OpenSSL verifies it only from one
// buffer; a release is checked as it is read instead, with the same equation
// (libsodium's curve operations on a SHA-512 fed piece by piece).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Paths.h"
#include "core/Reply.h"

namespace quorvel::launch {

inline constexpr const char* kBundleIdentifier = core::kApplicationId;
inline constexpr const char* kUpdateNamespace = "https://ostrevo.com/xmlns/quorvel-update";
// info.json keys of the update feed and its signing key.
inline constexpr const char* kFeedKey = "updateFeedURL";
inline constexpr const char* kPublicKeyKey = "updatePublicKey";

// The service's appcast, "https://" + the service host + "/appcast.xml".
std::string releaseFeed();

// Whether a build may update itself: the bundle identifier, a non-empty
// information dictionary, a feed that fits the build channel ("release":
// exactly the release feed; "trial": any other https URL with a host), and
// a public key of exactly 32 bytes in standard base64.
bool isConfigured(const core::Json* info, const std::optional<std::string>& bundleIdentifier,
                  const std::string& releaseFeedURL = releaseFeed());

// Dotted numbers compared part by part, missing parts as 0 ("1.2" == "1.2.0");
// a part that is not a number compares as 0. Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

struct UpdateItem {
  std::string version;
  std::string title;
  std::string releaseNotesLink;
  std::string notes;
  std::string url;          // https only
  std::int64_t length = 0;  // bytes, > 0
  std::string signature;    // the decoded 64-byte Ed25519 signature
};

// The items of an appcast that carry everything above; malformed items are
// skipped. Throws std::runtime_error when the text is not an RSS document.
std::vector<UpdateItem> parseAppcast(std::string_view xml);

// The newest item whose version is above `current`, if any.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       std::string_view current);

// True when `data` is exactly `length` bytes and its Ed25519 signature checks
// against the 32-byte public key.
bool verifyRelease(std::string_view data, std::int64_t length, std::string_view signature,
                   std::string_view publicKey);

// The same check over a file, read in pieces: a release never has to fit in
// memory to be checked. False when the file cannot be read.
bool verifyReleaseFile(const std::string& path, std::int64_t length, std::string_view signature,
                       std::string_view publicKey);

}  // namespace quorvel::launch
