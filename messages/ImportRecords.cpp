/*
 * Builds JSON trees from the import records and prints them as text. The toJson overloads nest: a
 * page converts its messages, and a message its reactions and link, while a chat converts its last
 * message. Optional fields without a value are left out rather than written as null. jsonText is
 * the separate last step that turns a tree into a string.
 */
#include "messages/ImportRecords.h"

namespace quorvel::messages {

namespace {

// An empty optional adds no key; a present but empty string is still written.
template <typename T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Times are floating point by contract, so they stay floats in the tree.
nlohmann::json number(double value) { return nlohmann::json(value); }

}  // namespace

nlohmann::json toJson(const Last& last) {
  return {{"text", last.text}, {"at", number(last.at)}, {"fromMe", last.fromMe}};
}

nlohmann::json toJson(const ImportChat& chat) {
  nlohmann::json object = {{"id", chat.id},           {"name", chat.name},
                           {"handles", chat.handles}, {"group", chat.group},
                           {"service", chat.service}, {"count", chat.count}};
  if (chat.last) object["last"] = toJson(*chat.last);
  if (chat.names) object["names"] = *chat.names;
  put(object, "rev", chat.rev);
  return object;
}

nlohmann::json toJson(const Reaction& reaction) {
  nlohmann::json object = {{"fromMe", reaction.fromMe}, {"emoji", reaction.emoji}};
  put(object, "sender", reaction.sender);
  return object;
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
  nlohmann::json object = {{"guid", message.guid},
                           {"fromMe", message.fromMe},
                           {"text", message.text},
                           {"at", number(message.at)}};
  put(object, "sender", message.sender);
  if (message.edited) object["edited"] = number(*message.edited);
  // False and absent look the same in the output: the key appears only when true.
  if (message.unsent.value_or(false)) object["unsent"] = true;
  put(object, "replyTo", message.replyTo);
  if (message.reactions && !message.reactions->empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& reaction : *message.reactions) list.push_back(toJson(reaction));
    object["reactions"] = std::move(list);
  }
  // These two travel as a pair: if either is missing, neither is written.
  if (message.attachments && message.kind) {
    object["attachments"] = *message.attachments;
    object["kind"] = *message.kind;
  }
  if (message.link) object["link"] = toJson(*message.link);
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
