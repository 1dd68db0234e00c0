// The reader's connection: no memory map, and sound on a WAL database that
// another connection writes, shrinks and grows meanwhile, or on a file
// overwritten in place while a request reads it.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "messages/Database.h"
#include "messages/MessagesReader.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/messages/ReaderTestSupport.h"

extern char** environ;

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

// Runs `cp FROM TO`, which truncates TO and writes it again in place.
void copyInPlace(const std::string& from, const std::string& to) {
  char program[] = "cp";
  std::string source = from, target = to;
  char* argv[] = {program, source.data(), target.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DatabaseSettings, FileOverwrittenInPlaceWhileRequestsReadIt) {
  // Through a memory map, a read of a page the truncation took away is
  // SIGBUS and the whole process dies. Without one, such a request fails
  // (or reads what is there) and the next one reads the new file.
  TempDir dir;
  const std::string path = dir.file("chat.db");
  const std::string large = dir.file("large.db");
  const std::string small = dir.file("small.db");
  {
    ChatDb db(large);
    addMessages(db, db.addChat({.guid = "big"}), 6000, 0);
  }
  {
    ChatDb db(small);
    addMessages(db, db.addChat({.guid = "big"}), 50, 0);
  }
  std::filesystem::copy_file(large, path);

  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The reading process: requests back to back until the pipe closes.
    close(ready[0]);
    close(stop[1]);
    bool announced = false;
    for (;;) {
      try {
        MessagesReader messages(path);
        messages.readChats(200);
        messages.readMessages("big", std::nullopt, 2000);
      } catch (const std::exception&) {
        // A request that meets a half-written file may fail; it must not crash.
      }
      if (!announced) {
        announced = write(ready[1], "r", 1) == 1;
      }
      pollfd done{stop[0], POLLIN, 0};
      if (poll(&done, 1, 0) > 0) _exit(0);
    }
  }
  close(ready[1]);
  close(stop[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  for (int round = 0; round < 40; ++round) {
    copyInPlace(round % 2 == 0 ? small : large, path);
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  close(ready[0]);
  EXPECT_TRUE(WIFEXITED(status)) << "reader killed by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Once the copying stops, requests read the file as it now is.
  EXPECT_EQ(MessagesReader(path).readChats(200).at(0).count, 6000);
}

}  // namespace
}  // namespace quorvel::messages
