// The chat list and single-chat reads of MessagesReader.
#include <algorithm>
#include <cctype>

#include "messages/MessagesReader.h"

namespace quorvel::messages {

namespace {

struct ChatRow {
  std::int64_t rowID = 0;
  std::string guid;
  std::optional<std::string> displayName, chatIdentifier, serviceName;
  std::int64_t count = 0;
  std::optional<std::int64_t> lastID;
};

std::string serviceLabel(const std::optional<std::string>& serviceName) {
  if (!serviceName) return "iMessage";
  std::string upper = *serviceName;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (upper == "SMS") return "SMS";
  if (upper == "RCS") return "RCS";
  return "iMessage";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<ImportChat> MessagesReader::chatRows(const std::string& where,
                                                 const std::vector<Database::Value>& values,
                                                 std::int64_t limit) const {
  const std::string visible = visibleFilter(schema_);
  std::string sql;
  sql +=
      "SELECT c.ROWID, c.guid, c.display_name, c.chat_identifier, c.service_name,\n"
      "       (SELECT count(*) FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id\n"
      "         WHERE j.chat_id = c.ROWID AND ";
  sql += visible;
  sql +=
      ") AS count,\n"
      "       (SELECT m.ROWID FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id\n"
      "         WHERE j.chat_id = c.ROWID AND ";
  sql += visible;
  sql +=
      "\n         ORDER BY m.date DESC, m.ROWID DESC LIMIT 1) AS last_id,\n"
      "       (SELECT max(m.date) FROM chat_message_join j JOIN message m ON m.ROWID = "
      "j.message_id\n"
      "         WHERE j.chat_id = c.ROWID AND ";
  sql += visible;
  sql += ") AS last_date\nFROM chat c\nWHERE ";
  sql += where;
  sql += "\nORDER BY last_date IS NULL, last_date DESC, c.ROWID DESC\nLIMIT ?";

  std::vector<Database::Value> bound = values;
  bound.emplace_back(std::max<std::int64_t>(limit, 0));

  std::vector<ChatRow> rows;
  db_.query(sql, bound, [&](const Row& row) {
    ChatRow chat;
    chat.rowID = row.integer(0);
    chat.guid = row.text(1).value_or("");
    chat.displayName = row.text(2);
    chat.chatIdentifier = row.text(3);
    chat.serviceName = row.text(4);
    chat.count = row.integer(5);
    if (!row.isNull(6)) chat.lastID = row.integer(6);
    rows.push_back(std::move(chat));
  });

  // Follow-up queries run only after the chat statement is finalized.
  std::vector<ImportChat> chats;
  chats.reserve(rows.size());
  for (const auto& row : rows) {
    ImportChat chat;
    chat.handles = chatHandles(row.rowID);
    chat.group = chat.handles.size() >= 2;
    if (row.lastID) {
      auto newest = messageRows("m.ROWID = ?", {*row.lastID, std::int64_t{1}}, "DESC");
      if (!newest.empty()) {
        ImportMessage message = makeMessage(newest.front(), chat.group, std::nullopt, std::nullopt);
        chat.last = Last{message.text, message.at, message.fromMe};
      }
    }
    if (row.displayName && !row.displayName->empty())
      chat.name = *row.displayName;
    else if (!chat.handles.empty())
      chat.name = joined(chat.handles, ", ");
    else
      chat.name = row.chatIdentifier.value_or("");
    chat.service = serviceLabel(row.serviceName);
    chat.id = row.guid;
    chat.count = row.count;
    chats.push_back(std::move(chat));
  }
  return chats;
}

std::vector<ImportChat> MessagesReader::readChats(std::int64_t limit) const {
  return chatRows("1", {}, limit);
}

std::optional<ImportChat> MessagesReader::readChat(const std::string& id) const {
  auto chats = chatRows("c.guid = ?", {id}, 1);
  if (chats.empty()) return std::nullopt;
  ImportChat chat = std::move(chats.front());
  chat.rev = revision(id);
  return chat;
}

std::string MessagesReader::revision(const std::string& id) const {
  const bool edited = schema_.messageColumns.count("date_edited") > 0;
  const bool retracted = schema_.messageColumns.count("date_retracted") > 0;
  std::string sql = "SELECT count(*), coalesce(max(m.ROWID), 0),\n       coalesce(max(";
  sql += edited ? "m.date_edited" : "0";
  sql += "), 0),\n       coalesce(max(";
  sql += retracted ? "m.date_retracted" : "0";
  sql +=
      "), 0)\nFROM chat c JOIN chat_message_join j ON j.chat_id = c.ROWID JOIN message m ON "
      "m.ROWID = "
      "j.message_id\nWHERE c.guid = ?";
  std::string rev;
  db_.query(sql, {id}, [&](const Row& row) {
    rev = std::to_string(row.integer(0)) + ":" + std::to_string(row.integer(1)) + ":" +
          std::to_string(row.integer(2)) + ":" + std::to_string(row.integer(3));
  });
  return rev;
}

}  // namespace quorvel::messages
