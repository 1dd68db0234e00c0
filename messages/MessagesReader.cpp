/*
 * Opens a Messages database and settles what later queries rest on: the optional columns present,
 * the condition for visible messages and the attachments folder. The constructor opens before it
 * probes, and a failed probe throws, so no reader exists without a message table.
 */
#include "messages/MessagesReader.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace quorvel::messages {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? home : g_get_home_dir();
}

std::string defaultDatabasePath() { return homeFolder() + "/Library/Messages/chat.db"; }

Schema probeSchema(const Database& db) {
  Schema schema;
  schema.messageColumns = db.tableColumns("message");
  if (schema.messageColumns.empty()) throw MessagesReaderError::unreadable("no message table");
  schema.attachmentColumns = db.tableColumns("attachment");
  schema.hasAttachments =
      !schema.attachmentColumns.empty() && !db.tableColumns("message_attachment_join").empty();
  return schema;
}

std::string visibleFilter(const Schema& schema) {
  // The leading 1 lets each condition start with AND; with neither column the filter is (1), which
  // keeps every row.
  std::string filter = "(1";
  // NULL counts as 0; a bare comparison would yield NULL and drop the row.
  if (schema.messageColumns.count("item_type")) filter += " AND coalesce(m.item_type, 0) = 0";
  if (schema.messageColumns.count("associated_message_type"))
    filter += " AND coalesce(m.associated_message_type, 0) = 0";
  return filter + ")";
}

MessagesReader::MessagesReader(const std::string& databasePath)
    : db_(Database::open(databasePath)), schema_(probeSchema(db_)) {
  const std::string file = standardizedPath(databasePath);
  // For "/chat.db" the slash is at 0, and the minimum length of 1 keeps "/" instead of an empty
  // folder.
  folder_ = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
  attachments_ = resolvedPath(folder_);
}

std::vector<std::string> MessagesReader::chatHandles(std::int64_t chatRowID) const {
  std::vector<std::string> handles;
  db_.query(
      "SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id\n"
      "WHERE j.chat_id = ? ORDER BY h.ROWID",
      {chatRowID}, [&](const Row& row) {
        auto id = row.text(0);
        // A NULL id is skipped, and a repeated one keeps its lowest ROWID position.
        if (id && std::find(handles.begin(), handles.end(), *id) == handles.end())
          handles.push_back(std::move(*id));
      });
  return handles;
}

}  // namespace quorvel::messages
