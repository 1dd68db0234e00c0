// The reference statements: the chat list, single-chat, revision and page
// statements exactly as the reader ran them before they were reshaped for
// speed, and the requests built on them. The reader's statements must return
// the same rows; the equivalence tests and the reader benchmark run these
// beside them. Header-only, so that a benchmark can take it without the
// test executable.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages/MessagesReader.h"

namespace quorvel::messages {

// Chat rows as text in test failures.
inline void PrintTo(const ChatRow& row, std::ostream* out) {
  *out << "{chat " << row.rowID << " \"" << row.guid << "\" count " << row.count << " last ";
  // A chat without visible messages has no last message.
  if (row.lastID)
    *out << *row.lastID;
  else
    *out << "none";
  *out << "}";
}

}  // namespace quorvel::messages

namespace quorvel::messages::reference {

// The chat list: three correlated subqueries per chat.
inline std::string chatStatement(const Schema& schema, std::string_view where) {
  // The same filter goes into all three subqueries, so the count, the last id and the last date
  // describe the same set of messages. It refers to the message table as m, so each subquery must
  // keep that alias.
  const std::string visible = visibleFilter(schema);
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
  // Messages with equal dates are settled by the higher row id.
  sql +=
      "\n         ORDER BY m.date DESC, m.ROWID DESC LIMIT 1) AS last_id,\n"
      "       (SELECT max(m.date) FROM chat_message_join j JOIN message m ON m.ROWID = "
      "j.message_id\n"
      "         WHERE j.chat_id = c.ROWID AND ";
  sql += visible;
  sql += ") AS last_date\nFROM chat c\nWHERE ";
  // Pasted in as SQL. Values belong in placeholders, which are bound ahead of the LIMIT.
  sql += where;
  // `IS NULL` yields 0 or 1, so chats without a visible message sort last. Chats with equal dates
  // follow the higher row id, which keeps the order fixed.
  sql += "\nORDER BY last_date IS NULL, last_date DESC, c.ROWID DESC\nLIMIT ?";
  return sql;
}

inline std::string revisionStatement(const Schema& schema) {
  // No visibility filter here: every joined row counts, tapbacks too, so a new reaction changes
  // the revision. An aggregate without GROUP BY returns one row even for an unknown guid, and
  // coalesce turns its NULL maxima into 0.
  std::string sql = "SELECT count(*), coalesce(max(m.ROWID), 0),\n       coalesce(max(";
  // A database without the column contributes a constant 0, as naming a missing column would make
  // the statement fail to prepare.
  sql += schema.messageColumns.count("date_edited") ? "m.date_edited" : "0";
  sql += "), 0),\n       coalesce(max(";
  sql += schema.messageColumns.count("date_retracted") ? "m.date_retracted" : "0";
  sql +=
      "), 0)\nFROM chat c JOIN chat_message_join j ON j.chat_id = c.ROWID JOIN message m ON "
      "m.ROWID = j.message_id\nWHERE c.guid = ?";
  return sql;
}

// The messages query: `where` on alias m, its values then the LIMIT.
inline std::string messagesStatement(const Schema& schema, std::string_view where,
                                     std::string_view order) {
  // Optional columns are replaced by NULL or 0 instead of being dropped, so that result positions
  // stay the same for every schema. messageRowOf reads by position.
  const auto has = [&](const char* name) { return schema.messageColumns.count(name) > 0; };
  const auto attachmentHas = [&](const char* name) {
    return schema.hasAttachments && schema.attachmentColumns.count(name) > 0;
  };
  // The tail of a subquery, including its closing parenthesis; the caller opens it with the
  // column. Both users take the attachment with the lowest row id, so type and uti describe the
  // same one.
  const std::string firstAttachment =
      " FROM message_attachment_join x JOIN attachment a ON a.ROWID = x.attachment_id\n"
      " WHERE x.message_id = m.ROWID ORDER BY a.ROWID LIMIT 1)";
  std::string sql = "SELECT m.ROWID, m.guid, m.text, ";
  sql += has("attributedBody") ? "m.attributedBody" : "NULL";
  sql += ", m.is_from_me, m.date,\n       ";
  sql += has("date_edited") ? "m.date_edited" : "0";
  sql += ", ";
  sql += has("date_retracted") ? "m.date_retracted" : "0";
  sql += ",\n       ";
  sql += has("thread_originator_guid") ? "m.thread_originator_guid" : "NULL";
  sql += ", ";
  sql += has("is_audio_message") ? "m.is_audio_message" : "0";
  sql += ",\n       h.id, ";
  // Without attachment tables the subquery could not be prepared, so the count is a constant 0.
  sql += schema.hasAttachments
             ? "(SELECT count(*) FROM message_attachment_join x WHERE x.message_id = m.ROWID)"
             : "0";
  sql += ", ";
  sql += attachmentHas("mime_type") ? "(SELECT a.mime_type" + firstAttachment : std::string("NULL");
  sql += ",\n       ";
  sql += attachmentHas("uti") ? "(SELECT a.uti" + firstAttachment : std::string("NULL");
  sql += ", ";
  // One sticker among several attachments is enough to give 1. A message without attachments has a
  // NULL maximum, which becomes 0.
  sql += attachmentHas("is_sticker")
             ? "(SELECT coalesce(max(a.is_sticker), 0) FROM message_attachment_join x\n"
               " JOIN attachment a ON a.ROWID = x.attachment_id WHERE x.message_id = m.ROWID)"
             : "0";
  sql += ",\n       ";
  sql += has("balloon_bundle_id") ? "m.balloon_bundle_id" : "NULL";
  sql += ", ";
  sql += has("payload_data") ? "m.payload_data" : "NULL";
  // The left join keeps messages that have no handle row; their sender is NULL.
  sql += "\nFROM message m\nLEFT JOIN handle h ON h.ROWID = m.handle_id\nWHERE ";
  // Not wrapped in parentheses, so a bare OR at its top level would escape the visibility filter
  // that follows. pageWhere encloses its own OR for this reason.
  sql += where;
  sql += " AND ";
  sql += visibleFilter(schema);
  sql += "\nORDER BY m.date ";
  // Both sort keys take the same direction, so a descending page, once reversed, is in exact
  // ascending order.
  sql += order;
  sql += ", m.ROWID ";
  sql += order;
  sql += "\nLIMIT ?";
  return sql;
}

// The page's WHERE clause: the chat's messages, from the cutoff on with
// `since`. Values: the chat row id, then the cutoff twice.
inline std::string pageWhere(bool since) {
  // With IN, a message joined to the chat twice still appears once.
  std::string where = "m.ROWID IN (SELECT message_id FROM chat_message_join WHERE chat_id = ?)";
  if (since) {
    // Dates of a magnitude below this bound are taken as seconds, others as nanoseconds, and both
    // are compared as milliseconds. A date of 700000000 gives 700000000 * 1000 = 700000000000, and
    // 700000000000000000 / 1000000 gives the same, so one cutoff serves both. Each branch has its
    // own placeholder, which is why the cutoff is bound twice.
    const std::string t = "100000000000";
    where += " AND ((m.date > -" + t + " AND m.date < " + t +
             " AND m.date * 1000 >= ?)\n OR ((m.date <= -" + t + " OR m.date >= " + t +
             ") AND round(m.date / 1000000.0) >= ?))";
  }
  return where;
}

inline std::string pageStatement(const Schema& schema, bool since) {
  // With a cutoff the LIMIT keeps the earliest messages after it; without one it keeps the newest
  // of the chat, newest first.
  return messagesStatement(schema, pageWhere(since), since ? "ASC" : "DESC");
}

// The tapbacks of a chat from a date on; values: the chat row id, the date.
inline std::string tapbackStatement(const Schema& schema) {
  // The date is compared with the column as stored, so the bound value must be a raw date and not
  // milliseconds. Rows whose type is NULL drop out as well, because a comparison with NULL is not
  // true.
  std::string sql =
      "SELECT m.associated_message_guid, m.associated_message_type, m.is_from_me, h.id,\n       ";
  sql += schema.messageColumns.count("associated_message_emoji") ? "m.associated_message_emoji"
                                                                 : "NULL";
  sql +=
      "\nFROM message m\nJOIN chat_message_join j ON j.message_id = m.ROWID\n"
      "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "WHERE j.chat_id = ? AND m.associated_message_type != 0 AND m.date >= ?\n"
      "ORDER BY m.date, m.ROWID";
  return sql;
}

// One column of a result row, exactly: its storage class and its bytes
// (integers in decimal, reals with every digit).
struct RawValue {
  // Keeps SQL NULL apart from an empty text or blob, which have no bytes either.
  int type = SQLITE_NULL;
  std::string bytes;
  // The type takes part: integer 1 and real 1.0 both print as "1" but are not equal.
  bool operator==(const RawValue&) const = default;
};
using RawRow = std::vector<RawValue>;

inline void PrintTo(const RawValue& value, std::ostream* out) {
  // Indexed by SQLite's type codes, which run from 1 to 5, so slot 0 is only a filler.
  static const char* const names[] = {"?", "integer", "real", "text", "blob", "null"};
  *out << names[value.type] << ":" << value.bytes;
}

// Runs `sql` on the connection with `values` bound and returns every row.
inline std::vector<RawRow> rawRows(const Database& db, const std::string& sql,
                                   const std::vector<Database::Value>& values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db.handle()) + "\n" + sql);
  // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the text at once, and the
  // length of -1 ends the text at its first zero byte.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int position = static_cast<int>(i + 1);
    if (const auto* number = std::get_if<std::int64_t>(&values[i]))
      sqlite3_bind_int64(statement, position, *number);
    else
      sqlite3_bind_text(statement, position, std::get<std::string>(values[i]).c_str(), -1,
                        SQLITE_TRANSIENT);
  }
  std::vector<RawRow> rows;
  // Declared outside the loop because its last value tells a normal end from an error.
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    RawRow row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      RawValue value;
      // Read before any value accessor, since a conversion by one of them would make the reported
      // type unreliable.
      value.type = sqlite3_column_type(statement, c);
      if (value.type == SQLITE_INTEGER) {
        value.bytes = std::to_string(sqlite3_column_int64(statement, c));
      } else if (value.type == SQLITE_FLOAT) {
        // 17 significant digits are enough to tell any two doubles apart, and 40 characters hold
        // the longest such output.
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", sqlite3_column_double(statement, c));
        value.bytes = text;
      } else if (value.type != SQLITE_NULL) {
        // Texts take this path as well, with an explicit size, so bytes after an embedded zero are
        // compared too.
        const void* bytes = sqlite3_column_blob(statement, c);
        value.bytes.assign(static_cast<const char*>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
      }
      row.push_back(std::move(value));
    }
    rows.push_back(std::move(row));
  }
  // Released before the throw below, so a failed step does not leave the statement open.
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE)
    throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db.handle()));
  return rows;
}

// Positions follow the select list of chatStatement and must change with it. Its last column, the
// date, serves only the sorting and is not read.
inline ChatRow chatRowOf(const Row& row) {
  ChatRow chat;
  chat.rowID = row.integer(0);
  chat.guid = row.text(1).value_or("");
  chat.displayName = row.text(2);
  chat.chatIdentifier = row.text(3);
  chat.serviceName = row.text(4);
  chat.count = row.integer(5);
  if (!row.isNull(6)) chat.lastID = row.integer(6);
  return chat;
}

// The requests as they ran on the reference statements, on a reader's
// connection, with the reader's own record building.
class Requests {
 public:
  // Only a reference is kept, so the reader must outlive this object.
  explicit Requests(const MessagesReader& reader) : reader_(reader) {}

  std::vector<ChatRow> chatRows(std::string_view where, std::vector<Database::Value> values,
                                std::int64_t limit) const {
    // SQLite takes a negative LIMIT as no limit, so -1 becomes 0 and returns no rows. It is added
    // last because LIMIT is the last placeholder.
    values.emplace_back(std::max<std::int64_t>(limit, 0));
    std::vector<ChatRow> rows;
    reader_.database().query(chatStatement(reader_.schema(), where), values,
                             [&](const Row& row) { rows.push_back(chatRowOf(row)); });
    return rows;
  }

  std::string revision(const std::string& id) const {
    std::string rev;
    reader_.database().query(revisionStatement(reader_.schema()), {id}, [&](const Row& row) {
      rev = std::to_string(row.integer(0)) + ":" + std::to_string(row.integer(1)) + ":" +
            std::to_string(row.integer(2)) + ":" + std::to_string(row.integer(3));
    });
    return rev;
  }

  std::vector<ImportChat> readChats(std::int64_t limit) const {
    std::vector<ImportChat> chats;
    // The condition "1" is true for every chat.
    for (const auto& row : chatRows("1", {}, limit)) chats.push_back(record(row));
    return chats;
  }

  std::optional<ImportChat> readChat(const std::string& id) const {
    const auto rows = chatRows("c.guid = ?", {id}, 1);
    // Checked before the revision is read, since that query would answer 0:0:0:0 for an unknown
    // id.
    if (rows.empty()) return std::nullopt;
    ImportChat chat = record(rows.front());
    chat.rev = revision(id);
    return chat;
  }

  std::vector<MessageRow> pageRows(std::int64_t chatRowID, std::optional<std::int64_t> cutoff,
                                   std::int64_t wanted) const {
    std::vector<Database::Value> values{chatRowID};
    // The order must match pageWhere: the chat, the cutoff for each of its two branches, then the
    // limit.
    if (cutoff) {
      values.emplace_back(*cutoff);
      values.emplace_back(*cutoff);
    }
    values.emplace_back(wanted);
    std::vector<MessageRow> rows;
    reader_.database().query(pageStatement(reader_.schema(), cutoff.has_value()), values,
                             [&](const Row& r) { rows.push_back(messageRowOf(r)); });
    return rows;
  }

  // The page request; `cutoff` as the reader computes it from `since`.
  MessagesPage readMessages(const std::string& chatID, std::optional<std::int64_t> cutoff,
                            std::int64_t limit) const {
    MessagesPage page;
    std::optional<std::int64_t> chatRowID;
    reader_.database().query("SELECT ROWID FROM chat WHERE guid = ? LIMIT 1", {chatID},
                             [&](const Row& row) { chatRowID = row.integer(0); });
    if (!chatRowID) return page;
    const bool group = reader_.chatHandles(*chatRowID).size() >= 2;
    const std::int64_t n = std::max<std::int64_t>(limit, 0);
    // Asks for one row more than the limit to learn whether others remain. For a limit of 200 it
    // reads up to 201, and a 201st row means the page is not complete. At the largest integer the
    // extra one is left off, as adding it would overflow.
    const std::int64_t wanted = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
    auto rows = pageRows(*chatRowID, cutoff, wanted);
    page.complete = static_cast<std::int64_t>(rows.size()) <= n;
    // Must come before the reversal. The surplus row is at the end, which is the oldest message in
    // descending order; after reversing, the newest would be lost.
    if (static_cast<std::int64_t>(rows.size()) > n) rows.resize(static_cast<std::size_t>(n));
    if (!cutoff) std::reverse(rows.begin(), rows.end());
    // front() below needs a row. A limit of 0 ends here too, with `complete` telling whether the
    // chat has matching messages.
    if (rows.empty()) return page;
    std::set<std::string> guids;
    for (const auto& row : rows) guids.insert(row.guid);
    // Rows are in ascending order by now, so the front one holds the oldest raw date of the page
    // and serves as the lower bound of the search.
    const auto reactions = reader_.pageReactions(*chatRowID, guids, rows.front().rawDate, group);
    for (const auto& row : rows) {
      // A message without reactions passes nullopt, not an empty value.
      const auto found = reactions.find(row.guid);
      page.messages.push_back(reader_.makeMessage(
          row, group, found == reactions.end() ? std::nullopt : std::make_optional(found->second),
          reader_.richLink(row)));
    }
    return page;
  }

 private:
  // Positions follow the select list of messagesStatement, from 0 to 16. A column added or moved
  // there must be moved here as well, since nothing checks that they agree.
  static MessageRow messageRowOf(const Row& r) {
    MessageRow row;
    row.rowID = r.integer(0);
    row.guid = r.text(1).value_or("");
    row.text = r.text(2);
    row.body = r.blob(3);
    row.fromMe = r.integer(4) != 0;
    row.rawDate = r.integer(5);
    row.edited = r.integer(6);
    row.retracted = r.integer(7);
    row.threadOriginator = r.text(8);
    row.audio = r.integer(9) != 0;
    row.sender = r.text(10);
    row.attachments = r.integer(11);
    row.mime = r.text(12);
    row.uti = r.text(13);
    row.sticker = r.integer(14) != 0;
    row.balloon = r.text(15);
    row.payload = r.blob(16);
    return row;
  }

  ImportChat record(const ChatRow& row) const {
    std::optional<MessageRow> newest;
    // Fetches the chat's last message by its row id through the same statement as the pages, so
    // its fields are filled the same way. The bound 1 is the LIMIT, and the sort direction has no
    // effect on a single row. Without a last id, `newest` stays empty.
    if (row.lastID) {
      std::vector<MessageRow> rows;
      reader_.database().query(messagesStatement(reader_.schema(), "m.ROWID = ?", "DESC"),
                               {*row.lastID, std::int64_t{1}},
                               [&](const Row& r) { rows.push_back(messageRowOf(r)); });
      if (!rows.empty()) newest = rows.front();
    }
    return reader_.importChat(row, newest);
  }

  const MessagesReader& reader_;
};

}  // namespace quorvel::messages::reference
