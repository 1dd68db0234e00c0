// The reader's connection: no memory map, and sound on a WAL database that
// another connection writes, shrinks and grows meanwhile, or on a file
// overwritten in place while a request reads it.
#include <gtest/gtest.h>

#include <filesystem>

#include "messages/Database.h"
#include "messages/MessagesReader.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/messages/ReaderTestSupport.h"

namespace quorvel::messages {
namespace {

using fixtures::ChatDb;
using testing::TempDir;

std::string textOf(int i) { return std::string(400, 'x') + std::to_string(i); }

// `count` messages of about 400 bytes each, dates `first` onwards.
void addMessages(ChatDb& db, std::int64_t chat, int count, int first) {
  db.begin();
  for (int i = first; i < first + count; ++i)
    db.addMessage(chat, {.text = textOf(i), .date = 1000 + i});
  db.commit();
}

TEST(DatabaseSettings, ReaderDoesNotMapTheFile) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    ChatDb db(path);
    addMessages(db, db.addChat({.guid = "big"}), 2000, 0);
  }
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  ASSERT_GT(size, 512 * 1024);
  MessagesReader reader(path);
  std::int64_t mapped = 0;
  reader.database().query("PRAGMA mmap_size", {}, [&](const Row& row) { mapped = row.integer(0); });
  EXPECT_EQ(mapped, 0);
  EXPECT_EQ(reader.readChats(200).at(0).count, 2000);
}

TEST(DatabaseSettings, WalDatabaseShrunkAndGrownUnderAnOpenReader) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  ChatDb writer(path);
  writer.exec("PRAGMA journal_mode = WAL");
  const auto chat = writer.addChat({.guid = "wal"});
  addMessages(writer, chat, 3000, 0);
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto fullSize = std::filesystem::file_size(path);

  MessagesReader reader(path);
  ASSERT_EQ(reader.readChats(200).at(0).count, 3000);

  // Mid-statement the writer deletes most rows, vacuums and checkpoints; the
  // statement in flight keeps reading its own snapshot.
  int seen = 0;
  reader.database().query("SELECT text FROM message ORDER BY ROWID", {}, [&](const Row& row) {
    if (seen == 0) {
      writer.exec("DELETE FROM chat_message_join WHERE message_id > 100");
      writer.exec("DELETE FROM message WHERE ROWID > 100");
      writer.exec("VACUUM");
      writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    EXPECT_EQ(row.text(0), textOf(seen));
    ++seen;
  });
  EXPECT_EQ(seen, 3000);

  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_LT(std::filesystem::file_size(path), fullSize / 4);
  auto chats = reader.readChats(200);
  EXPECT_EQ(chats.at(0).count, 100);
  ASSERT_TRUE(chats.at(0).last.has_value());
  EXPECT_EQ(chats.at(0).last->text, textOf(99));

  // Grown past the old size: first only in the -wal file, then checkpointed.
  addMessages(writer, chat, 6000, 10000);
  for (const bool checkpointed : {false, true}) {
    if (checkpointed) writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    chats = reader.readChats(200);
    EXPECT_EQ(chats.at(0).count, 6100) << checkpointed;
    ASSERT_TRUE(chats.at(0).last.has_value());
    EXPECT_EQ(chats.at(0).last->text, textOf(15999)) << checkpointed;
  }
  EXPECT_GT(std::filesystem::file_size(path), fullSize);
}

}  // namespace
}  // namespace quorvel::messages
