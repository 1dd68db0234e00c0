// The records the page receives from the Messages actions, and their JSON.
//
// Plain values with no tie to the database. Encoding writes exactly the field
// names as keys, leaves every absent optional out (never null), writes `at`
// and `edited` as floating-point numbers and `count` and `attachments` as
// integers. Flags that are only ever true (`unsent`, `video`) are optional and
// written only when set; `reactions` is absent rather than empty.
//
// Bounds: encoding cuts what a hostile database could make endless, at a
// grapheme boundary, and marks the record with `cut` (true, else absent):
// names, titles and handles at kNameLimit characters (Unicode code points),
// message texts at kTextLimit. Ids (`id`, `guid`, `replyTo`) are never cut,
// since the page passes them back.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::messages {

// The longest e-mail address is 254 characters and a phone number 15
// digits; contact and group names run to a few dozen.
inline constexpr std::size_t kNameLimit = 1000;
// About ten thousand words: a long essay pasted into one message.
inline constexpr std::size_t kTextLimit = 65536;

// text when it has at most `limit` code points; otherwise its longest
// leading graphemes within `limit` (the leading code points when a single
// grapheme is longer than that), and *cut set. In invalid UTF-8 a byte that
// starts no whole sequence counts as a character.
std::string boundedText(const std::string& text, std::size_t limit, bool* cut);

struct Last {
  std::string text;
  double at = 0;
  bool fromMe = false;
};

struct ImportChat {
  std::string id;
  std::string name;
  std::vector<std::string> handles;
  bool group = false;
  std::string service;
  std::optional<Last> last;
  std::int64_t count = 0;
  std::optional<std::map<std::string, std::string>> names;
  std::optional<std::string> rev;
};

// The title of a chat without a name of its own: its handles (or the names
// they stand for) joined with ", ". Inline: the contact-name code is also
// built on its own, without the records' encoding.
inline std::string listedTitle(const std::vector<std::string>& names) {
  std::string title;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) title += ", ";
    title += names[i];
  }
  return title;
}

struct Reaction {
  bool fromMe = false;
  std::optional<std::string> sender;
  std::string emoji;
};

struct ImportLink {
  std::string url;
  std::optional<std::string> title, summary, site;
  std::optional<std::string> image, imageTint;
  std::optional<std::string> icon, iconTint;
  std::optional<bool> video;
};

struct ImportMessage {
  std::string guid;
  bool fromMe = false;
  std::optional<std::string> sender;
  std::string text;
  double at = 0;
  std::optional<double> edited;
  std::optional<bool> unsent;
  std::optional<std::string> replyTo;
  std::optional<std::vector<Reaction>> reactions;
  std::optional<std::int64_t> attachments;
  std::optional<std::string> kind;
  std::optional<ImportLink> link;
};

struct MessagesPage {
  std::vector<ImportMessage> messages;
  bool complete = true;
};

nlohmann::json toJson(const Last& last);
nlohmann::json toJson(const ImportChat& chat);
nlohmann::json toJson(const Reaction& reaction);
nlohmann::json toJson(const ImportLink& link);
nlohmann::json toJson(const ImportMessage& message);
nlohmann::json toJson(const MessagesPage& page);
nlohmann::json toJson(const std::vector<ImportChat>& chats);

// The JSON text of a tree; strings that are not valid UTF-8 are repaired
// (U+FFFD) rather than failing the whole reply.
std::string jsonText(const nlohmann::json& value);

}  // namespace quorvel::messages
