/*
 * Turns the percent-encoded path of a request into the bytes and MIME type of one file below a
 * root folder. loadBundleResource drives the rest: resolveBundlePath decodes the path and checks
 * it twice, first as text and then with links resolved, and only the path it returns is opened and
 * typed. Refusals go through fail, so a caller tells them apart by the two error kinds. No state
 * is kept between calls.
 */
#include "web/BundleResource.h"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::web {
namespace fs = std::filesystem;

namespace {

const char* describe(BundleSchemeError::Kind kind) {
  switch (kind) {
    case BundleSchemeError::Kind::badURL:
      return "The address isn’t a valid page address.";
    case BundleSchemeError::Kind::fileDoesNotExist:
      return "The page file doesn’t exist.";
  }
  // Reached only by a value outside the enum; std::runtime_error needs a non-null string even
  // then.
  return "";
}

[[noreturn]] void fail(BundleSchemeError::Kind kind) { throw BundleSchemeError(kind); }

// The separator test keeps out siblings that share the prefix: with root "/a/dist", the path
// "/a/dist2/x" matches seven characters but has '2' where '/' must be. The length test comes
// first, so that index is in range, and it also refuses the root itself. root must carry no
// trailing slash.
bool isInside(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

BundleSchemeError::BundleSchemeError(Kind k) : std::runtime_error(describe(k)), kind(k) {}

std::string distRoot(const std::string& resourcesDir) {
  return (fs::path(resourcesDir) / "dist").lexically_normal().string();
}

std::string resolveBundlePath(const std::string& root, std::string_view encodedPath) {
  std::string encoded(encodedPath);
  g_autofree char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  // Fails on bad escapes and on an encoded NUL, which would cut the path short.
  if (!decoded) fail(BundleSchemeError::Kind::badURL);
  std::string path = decoded;
  // Drops the leading slash, so "/js/a.js" becomes "js/a.js". "//etc/x" leaves the absolute
  // "/etc/x", which replaces the root in the join below and is then refused by isInside.
  std::string relative = (path.empty() || path == "/") ? "index.html" : path.substr(1);

  std::string lexicalRoot = fs::path(root).lexically_normal().string();
  while (lexicalRoot.size() > 1 && lexicalRoot.back() == '/') lexicalRoot.pop_back();
  // Folds ".." before the disk is touched: below "/a/dist", "js/../index.html" becomes
  // "/a/dist/index.html" and passes, while "../x" becomes "/a/x" and is refused.
  std::string candidate = (fs::path(lexicalRoot) / relative).lexically_normal().string();
  if (!isInside(candidate, lexicalRoot)) fail(BundleSchemeError::Kind::fileDoesNotExist);

  // Links are resolved before the containment check, so a link inside dist
  // that points elsewhere serves nothing.
  std::error_code ec;
  // The root is resolved as well, because it may itself be reached through a link; a resolved file
  // compared with an unresolved root would then never match.
  std::string realRoot = fs::canonical(lexicalRoot, ec).string();
  if (ec) fail(BundleSchemeError::Kind::fileDoesNotExist);
  std::string real = fs::canonical(candidate, ec).string();
  if (ec || !isInside(real, realRoot)) fail(BundleSchemeError::Kind::fileDoesNotExist);
  if (!fs::is_regular_file(real, ec)) fail(BundleSchemeError::Kind::fileDoesNotExist);
  return real;
}

// Guesses from the name alone; no file content is passed in.
std::string mimeTypeForFile(const std::string& fileName) {
  std::string fallback = "application/octet-stream";
  gboolean uncertain = FALSE;
  g_autofree char* type = g_content_type_guess(fileName.c_str(), nullptr, 0, &uncertain);
  if (!type || g_content_type_is_unknown(type)) return fallback;
  g_autofree char* mime = g_content_type_get_mime_type(type);
  if (!mime || !*mime) return fallback;
  return mime;
}

BundleResource loadBundleResource(const std::string& root,
                                  std::optional<std::string_view> encodedPath) {
  // No path at all is an error, unlike an empty one, which means index.html.
  if (!encodedPath) fail(BundleSchemeError::Kind::badURL);
  BundleResource resource;
  resource.path = resolveBundlePath(root, *encodedPath);
  std::ifstream in(resource.path, std::ios::binary);
  if (!in) fail(BundleSchemeError::Kind::fileDoesNotExist);
  std::ostringstream bytes;
  // An empty file inserts nothing, which sets the fail bit on bytes and not on in, so it is still
  // returned, with an empty body.
  bytes << in.rdbuf();
  if (in.bad()) fail(BundleSchemeError::Kind::fileDoesNotExist);
  resource.bytes = std::move(bytes).str();
  // Typed by the resolved file: a link a.js that points to b.css gets the type of b.css.
  resource.mimeType = mimeTypeForFile(fs::path(resource.path).filename().string());
  return resource;
}

}  // namespace quorvel::web
