// attachmentKind and the small type-identifier table behind it.
//
// Messages stores uniform type identifiers for attachments; without the
// platform's type database we keep the ones it writes, each with its direct
// parents, and walk that graph for conformance to public.image/public.movie.
#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <vector>

#include "messages/MessagesReader.h"

namespace quorvel::messages {

namespace {

// Sorts an attachment into "audio", "sticker", "media" or "file". attachmentKind tests the row's
// flags first, then its MIME type, and turns to the type identifier only when there is no MIME
// type; conforms then climbs this table from child to parent. Identifiers are lowercased before
// the lookup, so keys and parents must be written in lower case. The table is built on the first
// call and only read afterwards, and its views point at string literals, which live as long as the
// program.
const std::map<std::string_view, std::vector<std::string_view>>& typeParents() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"public.item", {}},
      {"public.content", {}},
      {"public.data", {"public.item"}},
      {"public.composite-content", {"public.content"}},
      {"public.archive", {"public.data"}},
      {"public.image", {"public.data", "public.content"}},
      {"public.jpeg", {"public.image"}},
      {"public.png", {"public.image"}},
      {"public.tiff", {"public.image"}},
      {"com.compuserve.gif", {"public.image"}},
      {"com.microsoft.bmp", {"public.image"}},
      {"com.microsoft.ico", {"public.image"}},
      {"org.webmproject.webp", {"public.image"}},
      {"public.svg-image", {"public.image"}},
      {"public.heif-standard", {"public.image"}},
      {"public.heic", {"public.heif-standard"}},
      {"public.heif", {"public.heif-standard"}},
      {"public.heics", {"public.heif-standard"}},
      {"public.avif", {"public.heif-standard"}},
      {"public.camera-raw-image", {"public.image"}},
      {"com.adobe.raw-image", {"public.camera-raw-image"}},
      {"com.apple.private.auto-loop-gif", {"com.compuserve.gif"}},
      {"public.audiovisual-content", {"public.data", "public.content"}},
      {"public.movie", {"public.audiovisual-content"}},
      {"public.video", {"public.movie"}},
      {"com.apple.quicktime-movie", {"public.movie"}},
      {"public.mpeg-4", {"public.movie"}},
      {"public.mpeg", {"public.movie"}},
      {"public.mpeg-2-video", {"public.video"}},
      {"public.avi", {"public.movie"}},
      {"public.3gpp", {"public.movie"}},
      {"public.3gpp2", {"public.movie"}},
      {"com.apple.m4v-video", {"public.movie"}},
      {"public.audio", {"public.audiovisual-content"}},
      {"com.apple.coreaudio-format", {"public.audio"}},
      {"public.mp3", {"public.audio"}},
      {"public.mpeg-4-audio", {"public.mpeg-4", "public.audio"}},
      {"com.apple.m4a-audio", {"public.mpeg-4-audio"}},
      {"public.aiff-audio", {"public.audio"}},
      {"public.aifc-audio", {"public.aiff-audio"}},
      {"com.microsoft.waveform-audio", {"public.audio"}},
      {"org.3gpp.adaptive-multi-rate-audio", {"public.audio"}},
      {"public.text", {"public.data", "public.content"}},
      {"public.plain-text", {"public.text"}},
      {"public.utf8-plain-text", {"public.plain-text"}},
      {"public.html", {"public.text"}},
      {"public.vcard", {"public.text"}},
      {"public.calendar-event", {"public.item"}},
      {"com.adobe.pdf", {"public.data", "public.composite-content"}},
      {"public.zip-archive", {"public.archive"}},
      {"com.apple.pkpass", {"public.data"}},
      {"com.microsoft.word.doc", {"public.data", "public.composite-content"}},
      {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.composite-content"}},
  };
  return table;
}

// Depth-first over the parents; the table is acyclic but the walk keeps a
// visited set so an edit that adds a cycle cannot hang it.
bool conforms(std::string_view type, std::string_view to) {
  const auto& table = typeParents();
  // Works as a stack, so the parent listed last is tried first. For public.heic against
  // public.image it holds public.heic, then public.heif-standard, then public.image, which
  // matches.
  std::vector<std::string_view> pending{type};
  std::vector<std::string_view> seen;
  while (!pending.empty()) {
    const std::string_view current = pending.back();
    pending.pop_back();
    // Compared before any lookup, so a type conforms to itself: public.movie matches without
    // climbing.
    if (current == to) return true;
    // Types with two parents can reach one ancestor twice: public.mpeg-4-audio gets to
    // public.audiovisual-content through both public.audio and public.mpeg-4. The second arrival
    // is dropped here instead of being climbed again.
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) continue;
    seen.push_back(current);
    if (auto found = table.find(current); found != table.end())
      pending.insert(pending.end(), found->second.begin(), found->second.end());
  }
  return false;
}

std::string lowered(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string attachmentKind(const MessageRow& row) {
  if (row.audio) return "audio";
  if (row.sticker) return "sticker";
  // A MIME type that is present decides alone, even when it is empty or unknown; the type
  // identifier is then not consulted.
  if (row.mime) {
    const std::string mime = lowered(*row.mime);
    // rfind with position 0 can match only at the start, so this is a prefix test: "image/png"
    // gives "media", "application/pdf" gives "file".
    return mime.rfind("image/", 0) == 0 || mime.rfind("video/", 0) == 0 ? "media" : "file";
  }
  if (row.uti) {
    // Type identifiers compare case-insensitively.
    const std::string type = lowered(*row.uti);
    // An unlisted type has no parents to climb and cannot equal either target, since both are
    // listed, so this saves two walks without changing the answer.
    if (!typeParents().count(type)) return "file";
    return conforms(type, "public.image") || conforms(type, "public.movie") ? "media" : "file";
  }
  return "file";
}

}  // namespace quorvel::messages
