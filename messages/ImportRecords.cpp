#include "messages/ImportRecords.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace quorvel::messages {

namespace {

// Byte offset just past the first `limit` code points, or npos when the text
// has no more than that. A byte that starts no whole UTF-8 sequence counts
// as one.
std::size_t offsetAfter(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    if (characters == limit) return i;
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80            ? 1
                               : (byte & 0xE0) == 0xC0 ? 2
                               : (byte & 0xF0) == 0xE0 ? 3
                               : (byte & 0xF8) == 0xF0 ? 4
                                                       : 1;
    std::size_t whole = 1;
    while (whole < length && i + whole < text.size() &&
           (static_cast<unsigned char>(text[i + whole]) & 0xC0) == 0x80)
      ++whole;
    i += whole == length ? length : 1;
  }
  return std::string::npos;
}

// The last grapheme boundary at or before `offset`; 0 when there is none.
std::size_t graphemeBoundaryBefore(const std::string& text, std::size_t offset) {
  UErrorCode status = U_ZERO_ERROR;
  // Only what leads up to the boundary, and a little of what follows, is read.
  const std::size_t end = std::min(text.size(), offset + 64);
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(end), &status), utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
  if (U_FAILURE(status)) return offset;
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return offset;
  const auto at = static_cast<int32_t>(offset);
  if (ubrk_isBoundary(breaks.get(), at)) return offset;
  const int32_t before = ubrk_preceding(breaks.get(), at);
  return before == UBRK_DONE || before < 0 ? 0 : static_cast<std::size_t>(before);
}

std::string bounded(const std::string& text, std::size_t limit, bool& cut) {
  return boundedText(text, limit, &cut);
}

std::optional<std::string> bounded(const std::optional<std::string>& text, std::size_t limit,
                                   bool& cut) {
  if (!text) return std::nullopt;
  return boundedText(*text, limit, &cut);
}

// An empty optional adds no key; a present but empty string is still written.
template <typename T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Times are floating point by contract, so they stay floats in the tree.
nlohmann::json number(double value) { return nlohmann::json(value); }

}  // namespace

std::string boundedText(const std::string& text, std::size_t limit, bool* cut) {
  const std::size_t offset = offsetAfter(text, limit);
  if (offset == std::string::npos) return text;
  if (cut) *cut = true;
  std::size_t keep = graphemeBoundaryBefore(text, offset);
  if (keep == 0) keep = offset;  // one grapheme longer than the limit
  return text.substr(0, keep);
}

nlohmann::json toJson(const Last& last) {
  bool cut = false;  // the list shows the start of it; the message itself says it was cut
  return {{"text", bounded(last.text, kTextLimit, cut)},
          {"at", number(last.at)},
          {"fromMe", last.fromMe}};
}

nlohmann::json toJson(const ImportChat& chat) {
  bool cut = false;
  nlohmann::json handles = nlohmann::json::array();
  for (const auto& handle : chat.handles) handles.push_back(bounded(handle, kNameLimit, cut));
  nlohmann::json object = {{"id", chat.id},
                           {"name", bounded(chat.name, kNameLimit, cut)},
                           {"handles", std::move(handles)},
                           {"group", chat.group},
                           {"service", chat.service},
                           {"count", chat.count}};
  if (chat.last) object["last"] = toJson(*chat.last);
  if (chat.names) {
    // Keys are cut as the handles are, so that they still find each other.
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [handle, name] : *chat.names)
      names[bounded(handle, kNameLimit, cut)] = bounded(name, kNameLimit, cut);
    object["names"] = std::move(names);
  }
  put(object, "rev", chat.rev);
  if (cut) object["cut"] = true;
  return object;
}

namespace {
nlohmann::json reactionJson(const Reaction& reaction, bool& cut) {
  nlohmann::json object = {{"fromMe", reaction.fromMe},
                           {"emoji", bounded(reaction.emoji, kNameLimit, cut)}};
  put(object, "sender", bounded(reaction.sender, kNameLimit, cut));
  return object;
}
}  // namespace

nlohmann::json toJson(const Reaction& reaction) {
  bool cut = false;
  return reactionJson(reaction, cut);
}

nlohmann::json toJson(const ImportLink& link) {
  // The double braces make an object with one pair; a single pair of braces would make a
  // two-element array.
  nlohmann::json object = {{"url", link.url}};
  put(object, "title", link.title);
  put(object, "summary", link.summary);
  put(object, "site", link.site);
  put(object, "image", link.image);
  // A tint goes out only beside its picture, so an imageTint without an image is dropped; the icon
  // follows the same rule.
  if (link.image) put(object, "imageTint", link.imageTint);
  put(object, "icon", link.icon);
  if (link.icon) put(object, "iconTint", link.iconTint);
  if (link.video.value_or(false)) object["video"] = true;
  return object;
}

nlohmann::json toJson(const ImportMessage& message) {
  bool cut = false;
  nlohmann::json object = {{"guid", message.guid},
                           {"fromMe", message.fromMe},
                           {"text", bounded(message.text, kTextLimit, cut)},
                           {"at", number(message.at)}};
  put(object, "sender", bounded(message.sender, kNameLimit, cut));
  if (message.edited) object["edited"] = number(*message.edited);
  if (message.unsent.value_or(false)) object["unsent"] = true;
  put(object, "replyTo", message.replyTo);
  if (message.reactions && !message.reactions->empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& reaction : *message.reactions) list.push_back(reactionJson(reaction, cut));
    object["reactions"] = std::move(list);
  }
  if (message.attachments && message.kind) {
    object["attachments"] = *message.attachments;
    object["kind"] = *message.kind;
  }
  if (message.link) object["link"] = toJson(*message.link);
  if (cut) object["cut"] = true;
  return object;
}

nlohmann::json toJson(const MessagesPage& page) {
  // Starting from array() makes an empty page print as [], where a default value would print as
  // null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& message : page.messages) list.push_back(toJson(message));
  return {{"messages", std::move(list)}, {"complete", page.complete}};
}

nlohmann::json toJson(const std::vector<ImportChat>& chats) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& chat : chats) list.push_back(toJson(chat));
  return list;
}

std::string jsonText(const nlohmann::json& value) {
  // Indent -1 prints on one line, and non-ASCII characters are written as they are. The replace
  // handler turns ill-formed UTF-8 into U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::messages
