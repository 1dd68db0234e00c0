// Message pages of MessagesReader: the messages query, row conversion and the
// tapback fold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "messages/MessageText.h"
#include "messages/MessagesReader.h"

namespace quorvel::messages {

namespace {

constexpr std::int64_t unitThreshold = 100000000000;  // |v| below: seconds, else nanoseconds
constexpr std::int64_t epoch2001Milliseconds = 978307200000;
// No handle identifier can contain a NUL, so this key never meets a real one.
const std::string ownActor("\0me", 3);

// The emoji of each tapback type that has a fixed one; 2006 carries its own.
constexpr std::pair<std::int64_t, std::string_view> fixedTapbackEmoji[] = {
    {2000, "\u2764\uFE0F"}, {2001, "\U0001F44D"},   {2002, "\U0001F44E"},
    {2003, "HAHA"},         {2004, "\u203C\uFE0F"}, {2005, "\u2753"},
};
constexpr std::int64_t customTapback = 2006;

std::optional<std::string> tapbackEmoji(std::int64_t type,
                                        const std::optional<std::string>& custom) {
  for (const auto& [known, emoji] : fixedTapbackEmoji)
    if (type == known) return std::string(emoji);
  if (type == customTapback && custom && !custom->empty()) return custom;
  return std::nullopt;
}

// A tapback that still stands: the actor's latest, not taken back.
struct StandingTapback {
  std::string actor;
  std::int64_t type = 0;
  Reaction reaction;
};

}  // namespace

std::int64_t sinceCutoff(double since) {
  if (std::isnan(since)) return std::numeric_limits<std::int64_t>::min();
  if (since == std::numeric_limits<double>::infinity())
    return std::numeric_limits<std::int64_t>::max();
  if (since == -std::numeric_limits<double>::infinity())
    return std::numeric_limits<std::int64_t>::min();
  double cutoff = std::ceil(since - static_cast<double>(epoch2001Milliseconds));
  cutoff = std::clamp(cutoff, -9.2e18, 9.2e18);
  return static_cast<std::int64_t>(cutoff);
}

double millisecondsSince1970(std::int64_t value) {
  std::int64_t milliseconds;
  if (value > -unitThreshold && value < unitThreshold) {
    milliseconds = value * 1000;
  } else {
    // round(value / 1e6) with halves away from zero, in exact integers.
    std::int64_t quotient = value / 1000000;
    const std::int64_t remainder = value % 1000000;
    if (remainder >= 500000) ++quotient;
    if (remainder <= -500000) --quotient;
    milliseconds = quotient;
  }
  return static_cast<double>(milliseconds) + static_cast<double>(epoch2001Milliseconds);
}

namespace {

// The messages query's column list, "SELECT" to the last column.
std::string messageSelect(const Schema& schema) {
  const auto& columns = schema.messageColumns;
  const auto has = [&](const char* name) { return columns.count(name) > 0; };
  const auto attachmentHas = [&](const char* name) {
    return schema.hasAttachments && schema.attachmentColumns.count(name) > 0;
  };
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
  sql += schema.hasAttachments
             ? "(SELECT count(*) FROM message_attachment_join x WHERE x.message_id = m.ROWID)"
             : "0";
  sql += ", ";
  sql += attachmentHas("mime_type") ? "(SELECT a.mime_type" + firstAttachment : std::string("NULL");
  sql += ",\n       ";
  sql += attachmentHas("uti") ? "(SELECT a.uti" + firstAttachment : std::string("NULL");
  sql += ", ";
  sql += attachmentHas("is_sticker")
             ? "(SELECT coalesce(max(a.is_sticker), 0) FROM message_attachment_join x\n"
               " JOIN attachment a ON a.ROWID = x.attachment_id WHERE x.message_id = m.ROWID)"
             : "0";
  sql += ",\n       ";
  sql += has("balloon_bundle_id") ? "m.balloon_bundle_id" : "NULL";
  sql += ", ";
  sql += has("payload_data") ? "m.payload_data" : "NULL";
  return sql;
}

std::string messagesStatement(const Schema& schema, std::string_view where,
                              std::string_view order) {
  std::string sql = messageSelect(schema);
  sql += "\nFROM message m\nLEFT JOIN handle h ON h.ROWID = m.handle_id\nWHERE ";
  sql += where;
  sql += " AND ";
  sql += visibleFilter(schema);
  sql += "\nORDER BY m.date ";
  sql += order;
  sql += ", m.ROWID ";
  sql += order;
  sql += "\nLIMIT ?";
  return sql;
}

// A message time in milliseconds since 2001 is at least the bound cutoff,
// each date judged in its own unit.
std::string sinceCondition() {
  const std::string threshold = std::to_string(unitThreshold);
  return "((m.date > -" + threshold + " AND m.date < " + threshold +
         " AND m.date * 1000 >= ?)\n OR ((m.date <= -" + threshold + " OR m.date >= " + threshold +
         ") AND round(m.date / 1000000.0) >= ?))";
}

MessageRow readMessageRow(const Row& r) {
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

}  // namespace

namespace statements {

std::string newestMessage(const Schema& schema, bool nullDate) {
  // The date index finds the few messages of that date; the join's primary
  // key tells which of them belong to the chat.
  return messagesStatement(schema,
                           std::string(nullDate ? "m.date IS NULL" : "m.date = ?") +
                               " AND EXISTS (SELECT 1 FROM chat_message_join cj"
                               " WHERE cj.chat_id = ? AND cj.message_id = m.ROWID)",
                           "DESC");
}

std::string page(const Schema& schema, bool since) {
  // The page's row ids first, so that the attachment subqueries run for the
  // page's rows only. The chat's join rows walk by descending message id
  // (LIMIT -1 keeps that order): newer messages tend to come first, and rows
  // that cannot make the cut leave the top-N sort at once.
  const std::string order = since ? "ASC" : "DESC";
  std::string sql =
      "WITH page AS MATERIALIZED (\n"
      "  SELECT m.ROWID AS id\n"
      "  FROM (SELECT DISTINCT message_id FROM chat_message_join WHERE chat_id = ?\n"
      "        ORDER BY message_id DESC LIMIT -1) j\n"
      "  CROSS JOIN message m ON m.ROWID = j.message_id\n"
      "  WHERE ";
  if (since) sql += sinceCondition() + "\n    AND ";
  sql += visibleFilter(schema);
  sql += "\n  ORDER BY m.date " + order + ", m.ROWID " + order + "\n  LIMIT ?)\n";
  sql += messageSelect(schema);
  sql +=
      "\nFROM page p\nCROSS JOIN message m ON m.ROWID = p.id\n"
      "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "ORDER BY m.date " +
      order + ", m.ROWID " + order;
  return sql;
}

std::string newestWindow(const Schema& schema) {
  // The newest messages of the whole database through the date index, then
  // the chat's among them. Should the window hold the whole page, no message
  // outside it can belong there: each sorts after every message inside.
  std::string sql =
      "WITH recent AS MATERIALIZED (\n"
      "  SELECT ROWID AS id FROM message ORDER BY date DESC, ROWID DESC LIMIT ?),\n"
      "page AS MATERIALIZED (\n"
      "  SELECT m.ROWID AS id\n"
      "  FROM recent r CROSS JOIN message m ON m.ROWID = r.id\n"
      "  WHERE EXISTS (SELECT 1 FROM chat_message_join cj"
      " WHERE cj.chat_id = ? AND cj.message_id = r.id)\n    AND ";
  sql += visibleFilter(schema);
  sql += "\n  ORDER BY m.date DESC, m.ROWID DESC\n  LIMIT ?)\n";
  sql += messageSelect(schema);
  sql +=
      "\nFROM page p\nCROSS JOIN message m ON m.ROWID = p.id\n"
      "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "ORDER BY m.date DESC, m.ROWID DESC";
  return sql;
}

std::string sinceByDate(const Schema& schema) {
  // Seconds dates from the cutoff on, then nanosecond dates from it on: two
  // walks of the date index, each in page order and cut at the limit. Every
  // message the cutoff admits lies in one of the two ranges (for a cutoff
  // from 2001 on), and the first range sorts before the second.
  const std::string range = " AND " + sinceCondition() +
                            "\n    AND EXISTS (SELECT 1 FROM chat_message_join cj"
                            " WHERE cj.chat_id = ? AND cj.message_id = m.ROWID)\n    AND " +
                            visibleFilter(schema) + "\n    ORDER BY m.date, m.ROWID LIMIT ?)";
  std::string sql =
      "WITH page AS MATERIALIZED (\n"
      "  SELECT id FROM (\n"
      "    SELECT * FROM (SELECT m.ROWID AS id, m.date AS date FROM message m\n"
      "    WHERE m.date >= ? AND m.date < " +
      std::to_string(unitThreshold) + range +
      "\n    UNION ALL\n"
      "    SELECT * FROM (SELECT m.ROWID AS id, m.date AS date FROM message m\n"
      "    WHERE m.date >= ?" +
      range + ")\n  ORDER BY date, id LIMIT ?)\n";
  sql += messageSelect(schema);
  sql +=
      "\nFROM page p\nCROSS JOIN message m ON m.ROWID = p.id\n"
      "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "ORDER BY m.date ASC, m.ROWID ASC";
  return sql;
}

std::string tapbacks(const Schema& schema, bool byDate) {
  std::string sql =
      "SELECT m.associated_message_guid, m.associated_message_type, m.is_from_me, h.id,\n       ";
  sql += schema.messageColumns.count("associated_message_emoji") ? "m.associated_message_emoji"
                                                                 : "NULL";
  if (byDate) {
    sql +=
        "\nFROM message m\nLEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "WHERE m.date >= ? AND m.associated_message_type != 0\n"
        "  AND EXISTS (SELECT 1 FROM chat_message_join cj"
        " WHERE cj.chat_id = ? AND cj.message_id = m.ROWID)\n"
        "ORDER BY m.date, m.ROWID";
  } else {
    sql +=
        "\nFROM message m\nJOIN chat_message_join j ON j.message_id = m.ROWID\n"
        "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "WHERE j.chat_id = ? AND m.associated_message_type != 0 AND m.date >= ?\n"
        "ORDER BY m.date, m.ROWID";
  }
  return sql;
}

}  // namespace statements

std::vector<MessageRow> MessagesReader::messageRows(const std::string& where,
                                                    const std::vector<Database::Value>& values,
                                                    std::string_view order) const {
  std::vector<MessageRow> rows;
  db_.query(messagesStatement(schema_, where, order), values,
            [&](const Row& r) { rows.push_back(readMessageRow(r)); });
  return rows;
}

std::vector<MessageRow> MessagesReader::pageRows(std::int64_t chatRowID,
                                                 std::optional<std::int64_t> cutoff,
                                                 std::int64_t wanted) const {
  std::vector<Database::Value> values{chatRowID};
  if (cutoff) {
    values.emplace_back(*cutoff);
    values.emplace_back(*cutoff);
  }
  values.emplace_back(wanted);
  std::vector<MessageRow> rows;
  db_.query(statements::page(schema_, cutoff.has_value()), values,
            [&](const Row& r) { rows.push_back(readMessageRow(r)); });
  return rows;
}

std::int64_t MessagesReader::chatJoinRows(std::int64_t chatRowID) const {
  std::int64_t joined = 0;
  db_.query("SELECT count(*) FROM chat_message_join WHERE chat_id = ?", {chatRowID},
            [&](const Row& row) { joined = row.integer(0); });
  return joined;
}

std::vector<MessageRow> MessagesReader::newestThroughWindow(std::int64_t chatRowID,
                                                            std::int64_t wanted) const {
  // The window: the chat's share of the database's messages, four times
  // over, for the page. Where that is most of the database, or the window
  // holds fewer than the page, the caller walks the chat instead.
  std::int64_t total = 0;
  db_.query("SELECT max(ROWID) FROM message", {}, [&](const Row& row) { total = row.integer(0); });
  const std::int64_t joined = chatJoinRows(chatRowID);
  if (joined == 0 || wanted <= 0) return {};
  const double window =
      4.0 * static_cast<double>(wanted) * static_cast<double>(total) / static_cast<double>(joined);
  if (window >= static_cast<double>(total) / 2) return {};
  std::vector<MessageRow> rows;
  db_.query(statements::newestWindow(schema_),
            {static_cast<std::int64_t>(window), chatRowID, wanted},
            [&](const Row& r) { rows.push_back(readMessageRow(r)); });
  return rows;
}

std::optional<std::vector<MessageRow>> MessagesReader::sinceThroughDates(
    std::int64_t chatRowID, std::int64_t cutoff, std::int64_t wanted) const {
  // From 2001 on, and not so late that the nanosecond bound overflows.
  if (cutoff < 0 || cutoff > 9000000000000 || wanted <= 0) return std::nullopt;
  const std::int64_t seconds = cutoff / 1000;  // at or below the first second
  const std::int64_t nanoseconds =
      std::max(unitThreshold, (cutoff - 1) * 1000000);  // below any rounding up to the cutoff
  // Only when fewer messages are dated in the two ranges than the chat has
  // join rows; the counts stop there.
  const std::int64_t joined = chatJoinRows(chatRowID);
  std::int64_t dated = 0;
  db_.query("SELECT (SELECT count(*) FROM (SELECT 1 FROM message WHERE date >= ? AND date < " +
                std::to_string(unitThreshold) +
                " LIMIT ?))\n     + (SELECT count(*) FROM (SELECT 1 FROM message WHERE date >= ? "
                "LIMIT ?))",
            {seconds, joined, nanoseconds, joined},
            [&](const Row& row) { dated = row.integer(0); });
  if (dated >= joined) return std::nullopt;
  std::vector<MessageRow> rows;
  db_.query(statements::sinceByDate(schema_),
            {seconds, cutoff, cutoff, chatRowID, wanted, nanoseconds, cutoff, cutoff, chatRowID,
             wanted, wanted},
            [&](const Row& r) { rows.push_back(readMessageRow(r)); });
  return rows;
}

std::optional<MessageRow> MessagesReader::newestMessage(std::int64_t chatRowID,
                                                        std::optional<std::int64_t> date) const {
  std::vector<Database::Value> values;
  if (date) values.emplace_back(*date);
  values.emplace_back(chatRowID);
  values.emplace_back(std::int64_t{1});
  std::optional<MessageRow> newest;
  db_.query(statements::newestMessage(schema_, !date), values,
            [&](const Row& r) { newest = readMessageRow(r); });
  return newest;
}

ImportMessage MessagesReader::makeMessage(const MessageRow& row, bool group,
                                          const std::optional<std::vector<Reaction>>& reactions,
                                          const std::optional<ImportLink>& link) const {
  std::string text;
  if (row.text) text = cleanText(*row.text);
  if (text.empty() && row.body) {
    if (auto decoded = attributedBodyText(*row.body)) text = cleanText(*decoded);
  }

  ImportMessage message;
  const bool unsent = row.retracted > 0 || (row.edited > 0 && text.empty() && row.attachments == 0);
  if (unsent) {
    message.unsent = true;
  } else {
    message.text = std::move(text);
    if (row.edited > 0) message.edited = millisecondsSince1970(row.edited);
    message.link = link;
    if (!link && row.attachments > 0) {
      message.attachments = row.attachments;
      message.kind = attachmentKind(row);
    }
  }
  message.guid = row.guid;
  message.fromMe = row.fromMe;
  if (group && !row.fromMe) message.sender = row.sender;
  message.at = millisecondsSince1970(row.rawDate);
  if (row.threadOriginator && !row.threadOriginator->empty())
    message.replyTo = row.threadOriginator;
  if (reactions && !reactions->empty()) message.reactions = reactions;
  return message;
}

std::map<std::string, std::vector<Reaction>> MessagesReader::pageReactions(
    std::int64_t chatRowID, const std::set<std::string>& guids, std::int64_t firstDate,
    bool group) const {
  std::map<std::string, std::vector<Reaction>> result;
  if (guids.empty() || !schema_.messageColumns.count("associated_message_type")) return result;

  // Walk whichever is shorter: the messages of the whole database dated from
  // the page's first date on (through the date index), or the chat's join
  // rows. Counting the first stops once it passes the second.
  const std::int64_t joined = chatJoinRows(chatRowID);
  std::int64_t dated = 0;
  db_.query("SELECT count(*) FROM (SELECT 1 FROM message WHERE date >= ? LIMIT ?)",
            {firstDate, joined}, [&](const Row& row) { dated = row.integer(0); });
  const bool byDate = dated < joined;
  std::vector<Database::Value> values{chatRowID, firstDate};
  if (byDate) std::swap(values[0], values[1]);

  std::map<std::string, std::vector<StandingTapback>> fold;
  db_.query(statements::tapbacks(schema_, byDate), values, [&](const Row& row) {
    const auto associated = row.text(0);
    if (!associated) return;
    // Targets carry a part prefix such as "p:0/" or "bp:".
    const std::size_t cut = associated->find_last_of("/:");
    std::string target = cut == std::string::npos ? *associated : associated->substr(cut + 1);
    if (!guids.count(target)) return;

    const std::int64_t type = row.integer(1);
    const bool fromMe = row.integer(2) != 0;
    const auto handle = row.text(3);
    const std::string actor = fromMe ? ownActor : handle.value_or("");

    auto& list = fold[target];
    if (type >= 3000 && type <= 3006) {
      std::erase_if(list, [&](const StandingTapback& c) {
        return c.actor == actor && c.type == type - 1000;
      });
      return;
    }
    auto emoji = tapbackEmoji(type, row.text(4));
    if (!emoji) return;
    std::erase_if(list, [&](const StandingTapback& c) { return c.actor == actor; });
    Reaction reaction;
    reaction.fromMe = fromMe;
    if (group && !fromMe) reaction.sender = handle;
    reaction.emoji = std::move(*emoji);
    list.push_back(StandingTapback{actor, type, std::move(reaction)});
  });

  for (auto& [target, list] : fold) {
    if (list.empty()) continue;
    auto& reactions = result[target];
    for (auto& current : list) reactions.push_back(std::move(current.reaction));
  }
  return result;
}

MessagesPage MessagesReader::readMessages(const std::string& chatID, std::optional<double> since,
                                          std::int64_t limit) const {
  MessagesPage page;
  std::optional<std::int64_t> chatRowID;
  db_.query("SELECT ROWID FROM chat WHERE guid = ? LIMIT 1", {chatID},
            [&](const Row& row) { chatRowID = row.integer(0); });
  if (!chatRowID) return page;

  const bool group = chatHandles(*chatRowID).size() >= 2;
  const std::int64_t n = std::max<std::int64_t>(limit, 0);
  const std::int64_t wanted = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
  const std::optional<std::int64_t> cutoff =
      since ? std::make_optional(sinceCutoff(*since)) : std::nullopt;
  std::vector<MessageRow> rows;
  bool settled = false;
  if (!cutoff) {
    rows = newestThroughWindow(*chatRowID, wanted);
    settled = static_cast<std::int64_t>(rows.size()) == wanted;
  } else if (auto byDate = sinceThroughDates(*chatRowID, *cutoff, wanted)) {
    rows = std::move(*byDate);
    settled = true;
  }
  if (!settled) rows = pageRows(*chatRowID, cutoff, wanted);
  page.complete = static_cast<std::int64_t>(rows.size()) <= n;
  if (static_cast<std::int64_t>(rows.size()) > n) rows.resize(static_cast<std::size_t>(n));
  if (!since) std::reverse(rows.begin(), rows.end());
  if (rows.empty()) return page;

  std::set<std::string> guids;
  for (const auto& row : rows) guids.insert(row.guid);
  const auto reactions = pageReactions(*chatRowID, guids, rows.front().rawDate, group);

  page.messages.reserve(rows.size());
  for (const auto& row : rows) {
    const auto link = richLink(row);
    const auto found = reactions.find(row.guid);
    page.messages.push_back(makeMessage(
        row, group, found == reactions.end() ? std::nullopt : std::make_optional(found->second),
        link));
  }
  return page;
}

}  // namespace quorvel::messages
