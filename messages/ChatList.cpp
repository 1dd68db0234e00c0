// The chat list and single-chat reads of MessagesReader.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "messages/MessagesReader.h"

namespace quorvel::messages {

namespace {

// Reads chats from the message database, as a list or singly by guid, and builds the revision
// string that tells whether a chat changed. chatListRows counts messages in one pass, merges the
// result with the chat table, sorts and cuts it, then fetches the newest message of each chat
// kept; a non-integer date sends it to a single SQL statement instead. readChats and readChat both
// finish through importChat. Rows are read by column position, so the SELECT lists and the code
// reading them must change together, and chatWithRevision and revision must keep producing the
// same four-part string.
std::string serviceLabel(const std::optional<std::string>& serviceName) {
  if (!serviceName) return "iMessage";
  std::string upper = *serviceName;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // Case is ignored, so "sms" gives "SMS". A missing, empty or unknown name ends up as "iMessage".
  if (upper == "SMS") return "SMS";
  if (upper == "RCS") return "RCS";
  return "iMessage";
}

// The row id of the chat's newest visible message among those of its newest
// date: the same tie rule as ordering by date, then row id, both descending.
// `IS`, so that a chat whose dates are all NULL still finds its message.
std::string lastIDSubquery(const std::string& visible, const std::string& chat,
                           const std::string& date) {
  // `chat` and `date` are SQL expressions pasted into the text, such as "l.chat" and
  // "l.last_date", not bound values, so they must name columns of the enclosing query. The message
  // table keeps the alias m that the other statements using the visible filter give it.
  return "(SELECT m.ROWID FROM message m\n"
         "         WHERE m.date IS " +
         date + " AND " + visible +
         "\n           AND EXISTS (SELECT 1 FROM chat_message_join cj"
         " WHERE cj.chat_id = " +
         chat + " AND cj.message_id = m.ROWID)\n         ORDER BY m.ROWID DESC LIMIT 1)";
}

// The chat table's columns, first in every chat query: ROWID, guid,
// display_name, chat_identifier, service_name.
ChatRow readChatColumns(const Row& row) {
  ChatRow chat;
  chat.rowID = row.integer(0);
  chat.guid = row.text(1).value_or("");
  chat.displayName = row.text(2);
  chat.chatIdentifier = row.text(3);
  chat.serviceName = row.text(4);
  return chat;
}

// The chat's columns, then its visible-message count and newest message.
ChatRow readChatRow(const Row& row) {
  ChatRow chat = readChatColumns(row);
  chat.count = row.integer(5);
  if (!row.isNull(6)) chat.lastID = row.integer(6);
  return chat;
}

// A date of another type than integer or NULL: the pass hands the list to
// SQLite, whose ordering across types the fold does not copy.
struct NotAnIntegerDate {};

}  // namespace

namespace statements {

// Gives one unsorted row for each join row with a visible message; chatListRows does the counting.
std::string chatListPass(const Schema& schema) {
  // NOT INDEXED: in file order the join rows name the messages roughly in
  // row order, so the lookups read the message table front to back; through
  // the chat_id index they jump across the file once per chat.
  return "SELECT j.chat_id, m.date\nFROM chat_message_join j NOT INDEXED\n"
         "JOIN message m ON m.ROWID = j.message_id\nWHERE " +
         visibleFilter(schema);
}

// Does the work of the fold in chatListRows inside SQLite, for dates of mixed types. The LIMIT
// sits in `listed`, so the newest-message subquery runs only for chats that made the cut.
// `last_date IS NULL` is 0 or 1, which puts dated chats first. The outer ORDER BY repeats the
// inner one because a subquery's order is not guaranteed to carry over.
std::string chatList(const Schema& schema) {
  const std::string visible = visibleFilter(schema);
  return "WITH seen AS MATERIALIZED (\n"
         "  SELECT j.chat_id AS chat_id, count(*) AS count, max(m.date) AS last_date\n"
         "  FROM chat_message_join j NOT INDEXED JOIN message m ON m.ROWID = j.message_id\n"
         "  WHERE " +
         visible +
         "\n  GROUP BY j.chat_id),\n"
         "listed AS MATERIALIZED (\n"
         "  SELECT c.ROWID AS chat, c.guid AS guid, c.display_name AS display_name,\n"
         "         c.chat_identifier AS chat_identifier, c.service_name AS service_name,\n"
         "         coalesce(s.count, 0) AS count, s.last_date AS last_date\n"
         "  FROM chat c LEFT JOIN seen s ON s.chat_id = c.ROWID\n"
         "  ORDER BY s.last_date IS NULL, s.last_date DESC, c.ROWID DESC\n"
         "  LIMIT ?)\n"
         "SELECT l.chat, l.guid, l.display_name, l.chat_identifier, l.service_name, l.count,\n"
         "       CASE WHEN l.count > 0 THEN " +
         lastIDSubquery(visible, "l.chat", "l.last_date") +
         " END,\n"
         "       l.last_date\n"
         "FROM listed l\n"
         "ORDER BY l.last_date IS NULL, l.last_date DESC, l.chat DESC";
}

// Takes the guid twice, once for the join rows and once for the chat. `revision` aggregates
// without GROUP BY and so always has one row, which keeps the CROSS JOIN from losing a chat that
// has no messages. If several chats share the guid, the revision covers them all, while the row
// returned is the one with the newest date.
std::string chatWithRevision(const Schema& schema) {
  const std::string visible = visibleFilter(schema);
  // Naming a column the database lacks would make the whole statement fail, so a missing one is
  // replaced by the constant 0.
  const bool edited = schema.messageColumns.count("date_edited") > 0;
  const bool retracted = schema.messageColumns.count("date_retracted") > 0;
  // The revision counts every message, tapbacks too; count and newest date
  // only the visible ones. The IN filter walks the chat's join rows alone.
  return std::string(
             "WITH seen AS MATERIALIZED (\n"
             "  SELECT j.chat_id AS chat_id, count(*) AS total, max(m.ROWID) AS newest,\n"
             "         max(") +
         (edited ? "m.date_edited" : "0") + ") AS edited, max(" +
         (retracted ? "m.date_retracted" : "0") +
         ") AS retracted,\n"
         "         sum(" +
         visible + ") AS count, max(CASE WHEN " + visible +
         " THEN m.date END) AS last_date\n"
         "  FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id\n"
         "  WHERE j.chat_id IN (SELECT ROWID FROM chat WHERE guid = ?)\n"
         "  GROUP BY j.chat_id),\n"
         "revision AS (\n"
         "  SELECT coalesce(sum(total), 0) AS total, coalesce(max(newest), 0) AS newest,\n"
         "         coalesce(max(edited), 0) AS edited, coalesce(max(retracted), 0) AS retracted\n"
         "  FROM seen)\n"
         "SELECT c.ROWID, c.guid, c.display_name, c.chat_identifier, c.service_name,\n"
         "       coalesce(s.count, 0),\n"
         "       CASE WHEN s.count > 0 THEN " +
         lastIDSubquery(visible, "c.ROWID", "s.last_date") +
         " END,\n"
         "       r.total, r.newest, r.edited, r.retracted\n"
         "FROM chat c LEFT JOIN seen s ON s.chat_id = c.ROWID CROSS JOIN revision r\n"
         "WHERE c.guid = ?\n"
         "ORDER BY s.last_date IS NULL, s.last_date DESC, c.ROWID DESC\n"
         "LIMIT 1";
}

}  // namespace statements

std::vector<ChatRow> MessagesReader::chatListRows(
    std::int64_t limit, std::map<std::int64_t, MessageRow>* newest) const {
  const auto cut = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  // Count and newest date of every chat in one pass, folded here: SQLite's
  // GROUP BY would sort the million rows first, a third of the whole cost.
  struct Seen {
    std::int64_t count = 0;
    std::optional<std::int64_t> lastDate;
  };
  std::unordered_map<std::int64_t, Seen> seen;
  bool integerDates = true;
  try {
    db_.query(statements::chatListPass(schema_), {}, [&](const Row& row) {
      // A chat_id that is no integer names no chat.
      if (!row.isInteger(0)) return;
      Seen& chat = seen[row.integer(0)];
      ++chat.count;
      if (row.isNull(1)) return;
      if (!row.isInteger(1)) throw NotAnIntegerDate{};
      const std::int64_t date = row.integer(1);
      if (!chat.lastDate || date > *chat.lastDate) chat.lastDate = date;
    });
  } catch (const NotAnIntegerDate&) {
    integerDates = false;
  }

  std::vector<ChatRow> rows;
  if (!integerDates) {
    db_.query(statements::chatList(schema_), {static_cast<std::int64_t>(cut)},
              [&](const Row& row) { rows.push_back(readChatRow(row)); });
    if (newest) {
      for (const auto& row : rows)
        if (row.lastID) {
          auto found = messageRows("m.ROWID = ?", {*row.lastID, std::int64_t{1}}, "DESC");
          if (!found.empty()) newest->emplace(row.rowID, std::move(found.front()));
        }
    }
    return rows;
  }

  struct Listed {
    ChatRow row;
    std::optional<std::int64_t> lastDate;
  };
  std::vector<Listed> chats;
  db_.query("SELECT ROWID, guid, display_name, chat_identifier, service_name FROM chat", {},
            [&](const Row& row) {
              Listed chat{readChatColumns(row), std::nullopt};
              if (const auto found = seen.find(chat.row.rowID); found != seen.end()) {
                chat.row.count = found->second.count;
                chat.lastDate = found->second.lastDate;
              }
              chats.push_back(std::move(chat));
            });
  // Chats with a newest date first, newest first; the rest and ties by
  // descending row id.
  const auto before = [](const Listed& a, const Listed& b) {
    if (a.lastDate.has_value() != b.lastDate.has_value()) return a.lastDate.has_value();
    if (a.lastDate && *a.lastDate != *b.lastDate) return *a.lastDate > *b.lastDate;
    return a.row.rowID > b.row.rowID;
  };
  const std::size_t kept = std::min(cut, chats.size());
  std::partial_sort(chats.begin(), chats.begin() + static_cast<std::ptrdiff_t>(kept), chats.end(),
                    before);
  chats.resize(kept);

  for (auto& chat : chats) {
    if (chat.row.count > 0) {
      if (auto message = newestMessage(chat.row.rowID, chat.lastDate)) {
        chat.row.lastID = message->rowID;
        if (newest) newest->emplace(chat.row.rowID, std::move(*message));
      }
    }
    rows.push_back(std::move(chat.row));
  }
  return rows;
}

std::optional<std::pair<ChatRow, std::string>> MessagesReader::chatWithRevision(
    const std::string& id) const {
  std::optional<std::pair<ChatRow, std::string>> found;
  db_.query(statements::chatWithRevision(schema_), {id, id}, [&](const Row& row) {
    // Columns 7 to 10 are total, newest row id, edited and retracted: 12 messages up to row 340,
    // none edited or retracted, give "12:340:0:0".
    found.emplace(readChatRow(row),
                  std::to_string(row.integer(7)) + ":" + std::to_string(row.integer(8)) + ":" +
                      std::to_string(row.integer(9)) + ":" + std::to_string(row.integer(10)));
  });
  return found;
}

ImportChat MessagesReader::importChat(const ChatRow& row,
                                      const std::optional<MessageRow>& newest) const {
  ImportChat chat;
  chat.handles = chatHandles(row.rowID);
  chat.group = chat.handles.size() >= 2;
  if (newest) {
    ImportMessage message = makeMessage(*newest, chat.group, std::nullopt, std::nullopt);
    chat.last = Last{message.text, message.at, message.fromMe};
  }
  if (row.displayName && !row.displayName->empty())
    chat.name = *row.displayName;
  else if (!chat.handles.empty())
    chat.name = listedTitle(chat.handles);
  else
    chat.name = row.chatIdentifier.value_or("");
  chat.service = serviceLabel(row.serviceName);
  chat.id = row.guid;
  chat.count = row.count;
  return chat;
}

std::vector<ImportChat> MessagesReader::readChats(std::int64_t limit) const {
  std::map<std::int64_t, MessageRow> newest;
  const auto rows = chatListRows(limit, &newest);
  // Follow-up queries run only after the list's statements are finalized.
  std::vector<ImportChat> chats;
  chats.reserve(rows.size());
  for (const auto& row : rows) {
    const auto found = newest.find(row.rowID);
    // A chat without an entry in `newest` is passed on with no message, so its `last` is not set.
    chats.push_back(
        importChat(row, found == newest.end() ? std::nullopt : std::make_optional(found->second)));
  }
  return chats;
}

std::optional<ImportChat> MessagesReader::readChat(const std::string& id) const {
  auto found = chatWithRevision(id);
  if (!found) return std::nullopt;
  const auto& [row, rev] = *found;
  std::optional<MessageRow> newest;
  // Unset when the chat has no visible message; the chat is still returned, with its revision but
  // without `last`.
  if (row.lastID) {
    auto rows = messageRows("m.ROWID = ?", {*row.lastID, std::int64_t{1}}, "DESC");
    if (!rows.empty()) newest = std::move(rows.front());
  }
  ImportChat chat = importChat(row, newest);
  chat.rev = rev;
  return chat;
}

// Applies no visibility filter, so tapbacks change the result too. An added message moves the
// count and usually the highest row id, a removed one lowers the count, and a later edit or
// retraction raises its date.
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
  // An aggregate without GROUP BY returns one row even when nothing matches, so an unknown id
  // gives "0:0:0:0", not an empty string.
  db_.query(sql, {id}, [&](const Row& row) {
    rev = std::to_string(row.integer(0)) + ":" + std::to_string(row.integer(1)) + ":" +
          std::to_string(row.integer(2)) + ":" + std::to_string(row.integer(3));
  });
  return rev;
}

}  // namespace quorvel::messages
