// One read-only view of a Messages database for one request.
//
// Guarantees:
// - The database is opened read-only at construction and closed when the
//   reader dies; nothing is shared or cached between readers, so every reader
//   sees the database as it is at that moment and a permission granted in the
//   meantime takes effect on the next one.
// - Optional columns are probed once; every statement is assembled from fixed
//   text chosen by that probe, and every value (chat ids, row ids, times,
//   limits) is bound to a placeholder.
// - Any database failure fails the whole call with MessagesReaderError; there
//   are no partial chat lists or pages. Undecodable text, unknown tapbacks and
//   unreadable link previews are not failures: the field is left out.
// - Attachment files are only ever read from inside the folder that holds the
//   database, with symbolic links resolved before the check.
// Not thread-safe: one reader per task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages/Database.h"
#include "messages/ImportRecords.h"
#include "messages/MessageExtras.h"
#include "messages/MessagesReaderError.h"

namespace quorvel::messages {

// What the opened database offers.
struct Schema {
  std::set<std::string> messageColumns;
  std::set<std::string> attachmentColumns;  // empty without an attachment table
  bool hasAttachments = false;              // attachment and message_attachment_join exist
};

// One row of the messages query, by column position.
struct MessageRow {
  std::int64_t rowID = 0;
  std::string guid;
  std::optional<std::string> text;
  std::optional<std::string> body;
  bool fromMe = false;
  std::int64_t rawDate = 0;
  std::int64_t edited = 0;
  std::int64_t retracted = 0;
  std::optional<std::string> threadOriginator;
  bool audio = false;
  std::optional<std::string> sender;
  std::int64_t attachments = 0;
  std::optional<std::string> mime;
  std::optional<std::string> uti;
  bool sticker = false;
  std::optional<std::string> balloon;
  std::optional<std::string> payload;
};

// One chat of the chat list as the database gives it: the visible-message
// count and the row id of the newest visible message (greatest date, then
// greatest row id; none without visible messages).
struct ChatRow {
  std::int64_t rowID = 0;
  std::string guid;  // NULL reads as the empty string
  std::optional<std::string> displayName, chatIdentifier, serviceName;
  std::int64_t count = 0;
  std::optional<std::int64_t> lastID;

  bool operator==(const ChatRow&) const = default;
};

// "Library/Messages/chat.db" in the current user's home folder.
std::string defaultDatabasePath();

// The current user's home folder: $HOME when set, as g_get_home_dir() caches
// its answer for the whole process.
std::string homeFolder();

// Builds the Schema of an open database; no message table is `unreadable`.
Schema probeSchema(const Database& db);

// The SQL condition (on alias `m`) that keeps visible messages: no item type
// and no associated message type, where those columns exist.
std::string visibleFilter(const Schema& schema);

// A Messages time (seconds or nanoseconds since 2001, judged per value) as
// milliseconds since 1970.
double millisecondsSince1970(std::int64_t value);

// `since` (milliseconds since 1970) as the page's cutoff: whole milliseconds
// since 2001, rounded up, clamped to the 64-bit range (NaN the smallest).
std::int64_t sinceCutoff(double since);

// "audio", "sticker", "media" or "file".
std::string attachmentKind(const MessageRow& row);

// The statements behind the chat list, single chats and pages: fixed text
// chosen by the schema, every value bound. Tests run them beside the
// statements they replace.
namespace statements {
// Every visible message's chat and date, the join table in file order.
// No values.
std::string chatListPass(const Schema& schema);
// The whole chat list in one statement (columns as ChatRow, then the newest
// date); values: the limit.
std::string chatList(const Schema& schema);
// One chat by guid with its revision parts (columns as ChatRow, then count,
// greatest row id, greatest edit and unsend date of every chat with that
// guid); values: the guid twice.
std::string chatWithRevision(const Schema& schema);
// The newest visible message of a chat whose newest date is known, in the
// columns of the messages query; values: the date (unless `nullDate`),
// the chat row id, 1.
std::string newestMessage(const Schema& schema, bool nullDate);
// One page of a chat in the columns of the messages query; values: the chat
// row id, the cutoff twice when `since`, the limit.
std::string page(const Schema& schema, bool since);
// The newest page of a chat among the database's newest messages, in the
// columns of the messages query; values: the window (how many of the newest
// messages), the chat row id, the limit. The newest page only when it comes
// back full.
std::string newestWindow(const Schema& schema);
// The since page through the date index; values: the lowest seconds date,
// the cutoff twice, the chat row id, the limit, the lowest nanosecond date,
// the cutoff twice, the chat row id, the limit twice. For cutoffs from 0 to
// 9e12 only.
std::string sinceByDate(const Schema& schema);
// The tapbacks of a chat from a date on, oldest first; values: the chat row
// id then the date, or with `byDate` the date then the chat row id.
std::string tapbacks(const Schema& schema, bool byDate);
}  // namespace statements

class MessagesReader {
 public:
  // Opens `databasePath`, probes it and derives the attachments folder;
  // throws MessagesReaderError and leaves nothing open on failure.
  explicit MessagesReader(const std::string& databasePath);

  const Schema& schema() const noexcept { return schema_; }
  // The folder holding the database, standardised, symbolic links resolved.
  const std::string& attachments() const noexcept { return attachments_; }

  // Chat list: up to `limit` chats, newest conversation first.
  std::vector<ImportChat> readChats(std::int64_t limit) const;
  // The chat whose guid is `id`, with `rev`, or nothing.
  std::optional<ImportChat> readChat(const std::string& id) const;
  // "count:max rowid:max edit:max unsend" over every message of the chat(s).
  std::string revision(const std::string& id) const;

  // The chat list's rows, in list order, cut at `limit`; with `newest`, the
  // newest visible message of each listed chat that has one, by row id.
  std::vector<ChatRow> chatListRows(std::int64_t limit,
                                    std::map<std::int64_t, MessageRow>* newest = nullptr) const;
  // The chat whose guid is `id` (the first in list order should several
  // share it) and the revision of every chat with that guid, in one pass
  // over the chat's messages.
  std::optional<std::pair<ChatRow, std::string>> chatWithRevision(const std::string& id) const;
  // The page's rows: `wanted` messages of the chat, newest first without
  // `cutoff`, else from `cutoff` (milliseconds since 2001) on, oldest first.
  std::vector<MessageRow> pageRows(std::int64_t chatRowID, std::optional<std::int64_t> cutoff,
                                   std::int64_t wanted) const;

  // One page of a chat, oldest first: the newest page without `since`,
  // everything from `since` (ms since 1970) on with it.
  MessagesPage readMessages(const std::string& chatID, std::optional<double> since,
                            std::int64_t limit) const;
  // The messages query: `where` on alias `m`, `values` for its placeholders
  // followed by the LIMIT, `order` "ASC" or "DESC".
  std::vector<MessageRow> messageRows(const std::string& where,
                                      const std::vector<Database::Value>& values,
                                      std::string_view order) const;
  // The newest page through a window of the database's newest messages;
  // fewer than `wanted` rows when the window does not settle it.
  std::vector<MessageRow> newestThroughWindow(std::int64_t chatRowID, std::int64_t wanted) const;
  // The since page through the date index, when that walks fewer messages
  // than the chat has; nothing otherwise.
  std::optional<std::vector<MessageRow>> sinceThroughDates(std::int64_t chatRowID,
                                                           std::int64_t cutoff,
                                                           std::int64_t wanted) const;
  // The number of the chat's join rows.
  std::int64_t chatJoinRows(std::int64_t chatRowID) const;
  // The newest visible message of the chat among those dated `date` (NULL
  // when absent): the greatest row id of that date.
  std::optional<MessageRow> newestMessage(std::int64_t chatRowID,
                                          std::optional<std::int64_t> date) const;
  ImportMessage makeMessage(const MessageRow& row, bool group,
                            const std::optional<std::vector<Reaction>>& reactions,
                            const std::optional<ImportLink>& link) const;
  // Current tapbacks by target guid, tapbacks older than `firstDate` unread.
  std::map<std::string, std::vector<Reaction>> pageReactions(std::int64_t chatRowID,
                                                             const std::set<std::string>& guids,
                                                             std::int64_t firstDate,
                                                             bool group) const;

  // The chat's record: handles, name, service, count, and `last` from its
  // newest visible message.
  ImportChat importChat(const ChatRow& row, const std::optional<MessageRow>& newest) const;

  // Handle identifiers of one chat in handle row order, without duplicates.
  std::vector<std::string> chatHandles(std::int64_t chatRowID) const;

  // Link previews.
  std::optional<ImportLink> richLink(const MessageRow& row) const;
  // One entry per attachment of the message in join order; nothing where
  // the file is missing from the row or lies outside the attachments folder.
  std::vector<std::optional<std::string>> attachmentFiles(std::int64_t messageRowID) const;
  std::optional<std::string> attachmentFile(const std::string& filename) const;

  // The picture of the message's attachment at `index` (join order), at most
  // `largest` pixels on its larger side (2048 when out of range).
  AttachmentPicture attachmentPicture(const std::string& messageGuid, std::int64_t index,
                                      int largest) const;
  // The same for the attachment whose own guid is `attachmentGuid`.
  AttachmentPicture attachmentPictureByGuid(const std::string& attachmentGuid, int largest) const;
  // The delivery state of those of `guids` (the first 2000) that are
  // messages sent from this account, in no particular order.
  std::vector<Receipt> readReceipts(const std::vector<std::string>& guids) const;

  const Database& database() const noexcept { return db_; }

 private:
  Database db_;
  Schema schema_;
  // The picture of the attachment row `sql` finds (filename, mime type,
  // sticker flag).
  AttachmentPicture pictureOfRow(const std::string& sql, const std::vector<Database::Value>& values,
                                 int largest) const;

  std::string attachments_;
  std::string folder_;  // the same folder as written, links unresolved
};

}  // namespace quorvel::messages
