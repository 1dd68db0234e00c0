// The records the page receives from the Messages actions, and their JSON.
//
// Plain values with no tie to the database. Encoding writes exactly the field
// names as keys, leaves every absent optional out (never null), writes `at`
// and `edited` as floating-point numbers and `count` and `attachments` as
// integers. Flags that are only ever true (`unsent`, `video`) are optional and
// written only when set; `reactions` is absent rather than empty.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::messages {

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
