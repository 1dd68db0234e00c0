/*
 * Turns a link message's archive into preview metadata. The archive must hold a metadata node with
 * a usable URL, or nothing is returned; a title, picture or other detail that is missing or
 * malformed is just left unset.
 */
#include "messages/RichLink.h"

#include "messages/KeyedArchive.h"
#include "messages/MessageText.h"

namespace quorvel::messages {
namespace {

std::optional<std::string> trimmedText(const Node& meta, const char* key) {
  const ArchiveValue* v = meta.value(key);
  const std::string* s = v ? v->string() : nullptr;
  if (!s) return std::nullopt;
  std::string trimmed = trimWhiteSpace(*s);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<RichLinkPicture> picture(const Node& meta, const char* key) {
  const ArchiveValue* v = meta.value(key);
  const Node* node = v ? v->node() : nullptr;
  // A tint alone is not enough: without an attachment index of 0 or more there is no picture to
  // point at.
  if (!node || !node->index || *node->index < 0) return std::nullopt;
  return RichLinkPicture{*node->index, node->tint};
}

}  // namespace

std::optional<RichLinkMetadata> linkMetadata(std::string_view payload) {
  try {
    const std::optional<Node> root = decodeArchive(payload);
    if (!root) return std::nullopt;
    const ArchiveValue* metaValue = root->value("richLinkMetadata");
    const Node* meta = metaValue ? metaValue->node() : nullptr;
    if (!meta) return std::nullopt;

    RichLinkMetadata out;
    const ArchiveValue* url = meta->value("URL");
    // Falls back when "URL" is absent and also when it is there but holds something other than a
    // URL.
    if (!url || !url->url()) url = meta->value("originalURL");
    if (!url || !url->url()) return std::nullopt;
    out.url = url->url()->absolute;

    out.title = trimmedText(*meta, "title");
    out.summary = trimmedText(*meta, "summary");
    out.site = trimmedText(*meta, "siteName");
    // Presence alone sets the flag; the value is not examined.
    out.video = meta->value("video") != nullptr;
    out.image = picture(*meta, "image");
    out.icon = picture(*meta, "icon");
    return out;
  } catch (...) {
    // Only allocation can throw here; a payload that big simply has no preview.
    return std::nullopt;
  }
}

}  // namespace quorvel::messages
