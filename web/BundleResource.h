// The files the quorvel:// scheme serves: resolution of a request path inside
// the bundle's dist folder and the MIME type of the file found.
//
// Guarantees: only regular files whose real path (symbolic links resolved)
// lies inside the real dist folder are ever served; "" and "/" mean
// index.html; host, query and fragment play no part. Failures are
// BundleSchemeError values, never partial answers. No GTK here.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::web {

class BundleSchemeError : public std::runtime_error {
 public:
  enum class Kind { badURL, fileDoesNotExist };
  explicit BundleSchemeError(Kind kind);
  Kind kind;
};

struct BundleResource {
  std::string path;      // the real path of the file served
  std::string mimeType;  // from the system's type database
  std::string bytes;     // the whole file
};

// The dist folder inside a bundle's resource folder, lexically normalised.
std::string distRoot(const std::string& resourcesDir);

// Resolves the percent-encoded path of a quorvel:// URL against root and
// returns the real path of the regular file it names. Throws
// BundleSchemeError: badURL when the path does not decode, fileDoesNotExist
// when the file is missing, not a regular file, or lies outside root.
std::string resolveBundlePath(const std::string& root, std::string_view encodedPath);

// The MIME type for a file name, from its extension through shared-mime-info;
// "application/octet-stream" when the database has none.
std::string mimeTypeForFile(const std::string& fileName);

// Resolves, reads and types the file (a missing request path is badURL).
BundleResource loadBundleResource(const std::string& root,
                                  std::optional<std::string_view> encodedPath);

}  // namespace quorvel::web
