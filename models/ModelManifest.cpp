/*
 * Turns manifest JSON into checked values, and defines the errors, text comparisons and name rules
 * used along the way. Decoding pulls each member through the requireJson helpers, which report
 * malformed input as JsonDecodingError, and then runs validate(), which reports bad content as
 * ModelStoreError. canonicalKey() underlies the equality operators, the duplicate check and the
 * file-versus-directory check, so all of them agree on when two spellings are the same text.
 * entryName() and totalBytes() check nothing themselves and rely on validate() having passed. The
 * fields are public, so a manifest edited afterwards has to be validated again.
 */
#include "models/ModelManifest.h"

#include <curl/curl.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "models/EnumTexts.h"

namespace ostrevo::models {

namespace {

// What each kind says before its payload (http: its status), which ends the
// description with a full stop.
constexpr EnumText<ModelStoreError::Kind> kDescriptionLeads[] = {
    {ModelStoreError::Kind::invalidManifest, "The model manifest is invalid: "},
    {ModelStoreError::Kind::unsafePath, "The model store refused an unsafe path: "},
    {ModelStoreError::Kind::integrity,
     "A downloaded model file did not match its pinned size or SHA-256: "},
    {ModelStoreError::Kind::http, "The model server answered HTTP "},
    {ModelStoreError::Kind::invalidResponse, "The model server returned an unexpected response: "},
    {ModelStoreError::Kind::unavailable, "The model store is unavailable: "},
    {ModelStoreError::Kind::invalidRecord, "A model store record is unreadable: "},
};

// Builds the text once, in the constructor, so that what() can be noexcept and merely return a
// pointer into the error. For http with status 404 the payload is ignored and the result is "The
// model server answered HTTP 404.".
std::string describe(ModelStoreError::Kind kind, const std::string& payload, int status) {
  const std::string_view lead = textOf(kDescriptionLeads, kind);
  if (lead.empty()) return payload;
  const bool isHttp = kind == ModelStoreError::Kind::http;
  return std::string(lead) + (isHttp ? std::to_string(status) : payload) + ".";
}

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values, which non-ASCII bytes can be.
bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isNameChar(char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// [A-Za-z0-9][A-Za-z0-9._-]*
bool isNamePart(std::string_view s) {
  // The stricter first character keeps a part from starting with "." or "-", and the empty test
  // must come first because s[0] is read right after it.
  if (s.empty() || !isAsciiAlnum(s[0])) return false;
  for (char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

// Uppercase digits fail, so a revision or digest has a single accepted spelling and never needs
// case folding.
bool isLowerHexOfLength(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!isLowerHex(c)) return false;
  return true;
}

// Decodes each sequence instead of only checking its bit pattern, because the overlong and
// surrogate tests need the code point itself. An empty string is valid.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here, before the loop below could read
    // past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length must be the shortest one for its code point. The bytes C0 AF decode to 0x2F, a
    // "/" in two bytes, and are refused because 0x2F is below 0x80. ED A0 80 decodes to 0xD800, a
    // surrogate, and is refused too. Four bytes can carry values up to 0x1FFFFF, hence the
    // separate upper limit.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Scheme exactly "https" as written (no case folding) and a non-empty host.
bool isHttpsUrl(const std::string& url) {
  if (url.rfind("https://", 0) != 0 || !isValidUtf8(url)) return false;
  // curl forgives "https:///x" by taking "x" as the host; a URL parser would
  // see no host there, so the authority is read from the text itself.
  const std::string_view rest = std::string_view(url).substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view hostText = authority;
  if (!authority.empty() && authority[0] == '[') {
    // A bracketed IPv6 host contains colons, so it ends at "]" instead. Without a closing bracket
    // find() returns npos, npos + 1 wraps to 0, and the empty host is refused below.
    hostText = authority.substr(0, authority.find(']') + 1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    hostText = authority.substr(0, colon);
  }
  if (hostText.empty()) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return false;
  // The text check above only proves that some host is written; curl's parser then has to accept
  // the URL as a whole and report a host of its own.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
    return false;
  const bool present = host[0] != '\0';
  // curl allocated this string and the caller must free it, so whether it is empty is noted first.
  curl_free(host);
  return present;
}

// Accepts integers only: 5.0 or "5" is refused, not converted. The sign is not checked here;
// validate() refuses sizes of zero or less.
std::int64_t requireInt64(const nlohmann::json& json, const char* key) {
  const auto& value = requireJsonKey(json, key);
  // nlohmann::json stores parsed non-negative integers as unsigned and also counts them as
  // integers, so this branch must come first. Otherwise a value above INT64_MAX would reach
  // get<std::int64_t>() and turn into a different number without an error.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw JsonDecodingError(std::string("\"") + key + "\" is out of range");
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer())
    throw JsonDecodingError(std::string("\"") + key + "\" must be an integer");
  return value.get<std::int64_t>();
}

}  // namespace

// --- JSON members ------------------------------------------------------------

const nlohmann::json& requireJsonKey(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) throw JsonDecodingError("expected an object");
  // Looks the member up with find() because operator[] on a const object requires the key to
  // exist. The returned reference points into json, so it is valid only as long as json is. A
  // member that is present but null is returned as such and left to the caller's type check.
  auto it = json.find(key);
  if (it == json.end()) throw JsonDecodingError(std::string("missing key \"") + key + "\"");
  return *it;
}

std::string requireJsonString(const nlohmann::json& json, const char* key) {
  const auto& value = requireJsonKey(json, key);
  if (!value.is_string()) throw JsonDecodingError(std::string("\"") + key + "\" must be a string");
  return value.get<std::string>();
}

// --- ModelStoreError ---------------------------------------------------------

ModelStoreError::ModelStoreError(Kind kind, std::string payload, int status)
    : kind_(kind),
      payload_(std::move(payload)),
      status_(status),
      description_(describe(kind_, payload_, status_)) {}

// One factory a kind; only http carries a status instead of a text.
using E = ModelStoreError;
// Texts handed to these factories carry no closing full stop, since describe() appends it.
E E::invalidManifest(std::string text) { return {Kind::invalidManifest, std::move(text), 0}; }
E E::unsafePath(std::string path) { return {Kind::unsafePath, std::move(path), 0}; }
E E::integrity(std::string name) { return {Kind::integrity, std::move(name), 0}; }
E E::http(int status) { return {Kind::http, {}, status}; }
E E::invalidResponse(std::string text) { return {Kind::invalidResponse, std::move(text), 0}; }
E E::unavailable(std::string text) { return {Kind::unavailable, std::move(text), 0}; }
E E::invalidRecord(std::string name) { return {Kind::invalidRecord, std::move(name), 0}; }

// There is no default label, so a compiler that checks switches over enums can point out a newly
// added kind that has not been classified here.
bool ModelStoreError::isRetryable() const {
  switch (kind_) {
    case Kind::integrity:
    case Kind::invalidResponse:
    case Kind::unavailable:
      return true;
    case Kind::http:
      return status_ == 408 || status_ == 429 || status_ >= 500;
    case Kind::invalidManifest:
    case Kind::unsafePath:
    case Kind::invalidRecord:
      return false;
  }
  return false;
}

// The description is left out because it is derived from the three members compared. Status can be
// compared for every kind, as the factories set it to 0 for all but http.
bool operator==(const ModelStoreError& a, const ModelStoreError& b) {
  return a.kind_ == b.kind_ && a.status_ == b.status_ && canonicallyEqual(a.payload_, b.payload_);
}

// --- Unicode -----------------------------------------------------------------

std::string canonicalKey(std::string_view s) {
  // Besides saving the normalisation, this lets plain ASCII names work without ICU's data.
  if (isAscii(s)) return std::string(s);  // ASCII is its own decomposition
  if (!isValidUtf8(s)) {
    // 0xFF never occurs in UTF-8, so these keys cannot meet a valid string's key.
    std::string key = "\xFF";
    key.append(s);
    return key;
  }
  // NFD splits composed characters: "é" as C3 A9 and as "e" followed by CC 81 both give the key 65
  // CC 81. If ICU fails, the raw bytes serve as the key, so such strings compare bytewise.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) return std::string(s);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString normal = nfd->normalize(text, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string key;
  normal.toUTF8String(key);
  return key;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both sides must be ASCII for this shortcut. A non-ASCII string can still equal an ASCII one:
  // the Kelvin sign U+212A decomposes to "K".
  if (isAscii(a) && isAscii(b)) return false;
  return canonicalKey(a) == canonicalKey(b);
}

// --- names and paths ---------------------------------------------------------

bool isEntryName(std::string_view name) {
  // Searching from the right leaves any earlier "@" in head, where isNamePart() refuses it, so an
  // accepted name has just one.
  const size_t at = name.rfind('@');
  if (at == std::string_view::npos) return false;
  if (!isLowerHexOfLength(name.substr(at + 1), 40)) return false;
  const std::string_view head = name.substr(0, at);
  if (!isNamePart(head)) return false;
  // Some "--" must split head into two name parts; since '-' is itself a name
  // character, that only needs an alphanumeric right after it and a non-empty
  // left side.
  for (size_t i = 1; i + 2 < head.size(); ++i) {
    if (head[i] == '-' && head[i + 1] == '-' && isAsciiAlnum(head[i + 2])) return true;
  }
  return false;
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 1024) return false;
  // A name that is not text cannot be written into a record or compared.
  if (!isValidUtf8(path)) return false;
  if (path[0] == '/') return false;
  // An embedded NUL would end the name early wherever it is passed on as a C string, so the
  // checked path and the opened one would differ.
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The leading-dot rule covers "." and ".." along with hidden names. Empty components catch
    // "a//b" and also "a/": after its slash, start equals the path's length and the last component
    // is empty.
    if (component.empty() || component[0] == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// --- ModelFile ---------------------------------------------------------------

ModelFile::ModelFile(std::string path_, std::int64_t bytes_, std::string sha256_, std::string url_)
    : path(std::move(path_)), bytes(bytes_), sha256(std::move(sha256_)), url(std::move(url_)) {}

nlohmann::json ModelFile::toJson() const {
  return nlohmann::json{{"path", path}, {"bytes", bytes}, {"sha256", sha256}, {"url", url}};
}

// Checks presence and types only, so a negative size or an unsafe path decodes without complaint.
// ModelManifest::fromJson() covers that by validating the whole manifest.
ModelFile ModelFile::fromJson(const nlohmann::json& json) {
  ModelFile file;
  file.path = requireJsonString(json, "path");
  file.bytes = requireInt64(json, "bytes");
  file.sha256 = requireJsonString(json, "sha256");
  file.url = requireJsonString(json, "url");
  return file;
}

bool operator==(const ModelFile& a, const ModelFile& b) {
  return a.bytes == b.bytes && canonicallyEqual(a.path, b.path) &&
         canonicallyEqual(a.sha256, b.sha256) && canonicallyEqual(a.url, b.url);
}

// --- ModelManifest -----------------------------------------------------------

ModelManifest::ModelManifest(std::string repository_, std::string revision_,
                             std::vector<ModelFile> files_)
    : repository(std::move(repository_)), revision(std::move(revision_)), files(std::move(files_)) {
  // Throwing here means the object never comes into being, so this constructor cannot hand out an
  // invalid manifest.
  validate();
}

void ModelManifest::validate() const {
  // Splitting at the first slash is enough to demand exactly one, because a second would land in
  // the right-hand part, where "/" is not a name character. "--" is banned because entryName()
  // writes it for the slash: "a/b--c" and "a--b/c" would otherwise both become "a--b--c" and share
  // an entry.
  const size_t slash = repository.find('/');
  const bool repositoryOk = slash != std::string::npos &&
                            isNamePart(std::string_view(repository).substr(0, slash)) &&
                            isNamePart(std::string_view(repository).substr(slash + 1)) &&
                            repository.find("--") == std::string::npos;
  if (!repositoryOk) throw ModelStoreError::invalidManifest("repository must be owner/name");

  if (!isLowerHexOfLength(revision, 40))
    throw ModelStoreError::invalidManifest("revision must be a full lowercase commit");

  if (files.empty() || files.size() > 10000)
    throw ModelStoreError::invalidManifest("files must not be empty");

  std::unordered_set<std::string> seen;
  seen.reserve(files.size() * 2);
  for (const auto& file : files) {
    if (!isSafeRelativePath(file.path)) throw ModelStoreError::unsafePath(file.path);
    // Inserting canonical keys makes two spellings of one accented name count as duplicates,
    // although their bytes differ.
    if (!seen.insert(canonicalKey(file.path)).second)
      throw ModelStoreError::invalidManifest("duplicate path " + file.path);
    if (file.bytes <= 0 || !isLowerHexOfLength(file.sha256, 64))
      throw ModelStoreError::invalidManifest("invalid size or SHA-256 for " + file.path);
    if (!isHttpsUrl(file.url))
      throw ModelStoreError::invalidManifest(file.path + " must use an HTTPS URL");
  }

  // A second pass, because it needs the complete set: "a/b" may be listed before "a". For "a/b/c"
  // it looks up "a/b" and then "a"; a hit means one path would have to be a file and a directory
  // at once.
  for (const auto& file : files) {
    std::string_view ancestor = file.path;
    for (size_t cut = ancestor.rfind('/'); cut != std::string_view::npos;
         cut = ancestor.rfind('/')) {
      ancestor = ancestor.substr(0, cut);
      if (seen.count(canonicalKey(ancestor)) != 0)
        throw ModelStoreError::invalidManifest(std::string(ancestor) +
                                               " is both a file and a directory");
    }
  }
}

// "owner/name" becomes "owner--name@" plus the revision. For a validated manifest this satisfies
// isEntryName(), so a change to one format must be matched in the other.
std::string ModelManifest::entryName() const {
  std::string name;
  name.reserve(repository.size() + 2 + revision.size());
  for (char c : repository) {
    if (c == '/')
      name += "--";
    else
      name += c;
  }
  name += '@';
  name += revision;
  return name;
}

std::int64_t ModelManifest::totalBytes() const {
  std::int64_t total = 0;
  for (const auto& file : files) {
    // On overflow the builtin has already stored the wrapped sum in total, so the limit is
    // returned at once. Two files of 2^62 bytes add up to 2^63, one more than INT64_MAX, and yield
    // INT64_MAX. Validated sizes are positive, so the sum can only overflow upwards.
    if (__builtin_add_overflow(total, file.bytes, &total))
      return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

nlohmann::json ModelManifest::toJson() const {
  // Starts as an explicit array so that a manifest without files writes [] and not null, which
  // fromJson() would refuse as the wrong type.
  auto list = nlohmann::json::array();
  for (const auto& file : files) list.push_back(file.toJson());
  return nlohmann::json{{"repository", repository}, {"revision", revision}, {"files", list}};
}

ModelManifest ModelManifest::fromJson(const nlohmann::json& json) {
  ModelManifest manifest;
  manifest.repository = requireJsonString(json, "repository");
  manifest.revision = requireJsonString(json, "revision");
  const auto& list = requireJsonKey(json, "files");
  // Must precede the loop, since iterating a JSON object would walk its values and accept them as
  // a list.
  if (!list.is_array()) throw JsonDecodingError("\"files\" must be an array");
  manifest.files.reserve(list.size());
  for (const auto& item : list) manifest.files.push_back(ModelFile::fromJson(item));
  // The default constructor checks nothing, so this call is what upholds the manifest's rules for
  // decoded input.
  manifest.validate();
  return manifest;
}

// Files are compared pairwise in order, so the same files listed in another order make a different
// manifest.
bool operator==(const ModelManifest& a, const ModelManifest& b) {
  return canonicallyEqual(a.repository, b.repository) && canonicallyEqual(a.revision, b.revision) &&
         a.files == b.files;
}

}  // namespace ostrevo::models
