// Properties of what a save and a share accept, over arbitrary bytes: the
// default file name is always a usable single name, base64 decodes only what
// it can give back, and the link check never fails on odd input.
#include <glib.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Base64.h"
#include "web/SaveShareHandler.h"
#include "web/SuggestedFileName.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkFileName(const std::string& raw) {
  const std::string name =
      quorvel::web::suggestedFileName(quorvel::core::Json(raw), "Quorvel", "png");
  require(name.size() <= 255);
  require(name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0);
  require(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr));
  const std::string base = name.substr(0, name.size() - 4);
  require(!base.empty());
  for (const char* p = base.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    require(c != '/' && c != ':' && c != '\\' &&
            u_charType(static_cast<UChar32>(c)) != U_CONTROL_CHAR);
  }
  // Trimmed before the cut, so only the front is sure to be neither a space,
  // a tab nor a dot.
  const char front = base.front();
  require(front != ' ' && front != '\t' && front != '.');
}

void checkBase64(const std::string& text) {
  auto bytes = quorvel::core::decodeBase64(text);
  if (!bytes) return;
  require(text.size() % 4 == 0);
  require(text.size() / 4 * 3 - bytes->size() <= 2);
  require(quorvel::core::decodeBase64(quorvel::core::encodeBase64(*bytes)) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkFileName(input);
  checkBase64(input);
  quorvel::web::isShareableLink(quorvel::core::Json(input));
  return 0;
}
