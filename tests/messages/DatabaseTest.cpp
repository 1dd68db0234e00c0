// Opening, classifying failures and probing the schema, against real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "messages/Database.h"
#include "messages/MessagesReader.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/messages/ReaderTestSupport.h"

namespace quorvel::messages {
namespace {

using fixtures::ChatDb;
using fixtures::ChatDbLayout;
using testing::TempDir;

// Gives back the error that the constructor throws. When the open succeeds instead, it records a
// test failure and hands out a placeholder error, so the caller's later checks still have an
// object to look at. An exception of another type passes through to the test.
MessagesReaderError openFailure(const std::string& path) {
  try {
    MessagesReader reader(path);
  } catch (const MessagesReaderError& error) {
    return error;
  }
  ADD_FAILURE() << "opening " << path << " did not fail";
  return MessagesReaderError::unreadable("did not fail");
}

// The path is normalised first and then encoded byte by byte: "/tmp/./a/../b//chat.db" becomes
// "/tmp/b/chat.db", and the two UTF-8 bytes of an accented e become "%C3%A9". A raw "?" would
// begin the query part of the URI and a raw "#" its fragment, which would cut the path short.
TEST(ReadOnlyURI, PercentEncodesThePathAndAsksForReadOnly) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/a/Library/Messages/chat.db", "file:/home/a/Library/Messages/chat.db?mode=ro"},
      {"/tmp/with space/chat.db", "file:/tmp/with%20space/chat.db?mode=ro"},
      {"/tmp/q?x#y%z/chat.db", "file:/tmp/q%3Fx%23y%25z/chat.db?mode=ro"},
      {"/tmp/./a/../b//chat.db", "file:/tmp/b/chat.db?mode=ro"},
      {"/tmp/\xC3\xA9t\xC3\xA9/chat.db", "file:/tmp/%C3%A9t%C3%A9/chat.db?mode=ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(readOnlyURI(c.path), c.uri) << c.path;
}

TEST(MessagesReaderOpen, PathsThatNeedEscapingOpenTheRightFile) {
  TempDir dir;
  // The last folder really has "%25" in its name. Left unescaped, SQLite would decode it to
  // "per%cent" and look in another folder.
  for (const std::string folder : {"with space", "odd?name#frag", "per%25cent"}) {
    std::filesystem::create_directories(dir / folder);
    const std::string path = (dir / folder / "chat.db").string();
    {
      ChatDb db(path);
      // The guid repeats the folder name, so the check on the id below shows which file was
      // opened.
      db.addChat({.guid = "chat-" + folder});
    }
    MessagesReader reader(path);
    const auto chats = reader.readChats(200);
    ASSERT_EQ(chats.size(), 1u) << folder;
    EXPECT_EQ(chats[0].id, "chat-" + folder);
    EXPECT_EQ(reader.attachments(), (dir / folder).string());
  }
}

TEST(MessagesReaderOpen, NeverWritesToTheDatabase) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  { ChatDb db(path); }
  MessagesReader reader(path);
  // The statement is sent through the ordinary query call, so the refusal has to come from the
  // connection being read-only. For a table that does not exist tableColumns gives an empty
  // result, which is how the next check sees that nothing was created.
  EXPECT_THROW(reader.database().query("CREATE TABLE intruder (x)", {}, [](const Row&) {}),
               MessagesReaderError);
  EXPECT_TRUE(reader.database().tableColumns("intruder").empty());
}

TEST(MessagesReaderOpen, MissingFileIsNoAccess) {
  TempDir dir;
  // The second path lacks its parent folders as well, and both cases must end in the same kind.
  // For this kind what() is the fixed word "noAccess" rather than a message from SQLite.
  for (const char* name : {"absent.db", "no/such/folder/chat.db"}) {
    const auto error = openFailure(dir.file(name));
    EXPECT_EQ(error.kind(), MessagesReaderError::Kind::noAccess) << name;
    EXPECT_STREQ(error.what(), "noAccess");
  }
}

TEST(MessagesReaderOpen, DirectoryInPlaceOfTheFileIsUnreadable) {
  // SQLite opens a directory and fails its first read with an I/O error
  // (code 10), which is not a refusal of access.
  TempDir dir;
  std::filesystem::create_directory(dir / "chat.db");
  const auto error = openFailure(dir.file("chat.db"));
  EXPECT_EQ(error.kind(), MessagesReaderError::Kind::unreadable);
  EXPECT_EQ(error.message(), "disk I/O error");
}

TEST(MessagesReaderOpen, FileWithoutReadPermissionIsNoAccess) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  { ChatDb db(path); }
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // Others may pass through the folder but not list it. Without that bit the child could be
  // stopped at the folder, and the test would no longer show that the file's own permissions cause
  // the refusal.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);

  // Root reads anything, so the refusal is tried as an unprivileged user in a child.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    try {
      MessagesReader reader(path);
      // The child leaves through _exit on every path, so it does not run the parent's exit
      // handlers, flush copied output buffers or carry on with the remaining tests. Its exit code
      // is its whole report to the parent.
      _exit(11);
    } catch (const MessagesReaderError& error) {
      _exit(error.kind() == MessagesReaderError::Kind::noAccess ? 0 : 12);
    } catch (...) {
      _exit(13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid failed, 11 opened, 12 unreadable, 13 other error";
}

TEST(MessagesReaderOpen, ForeignAndEmptyFilesAreUnreadable) {
  TempDir dir;
  // SQLite takes a file of zero bytes as a valid database without tables. The empty case therefore
  // passes SQLite's own check and fails later, at the look for the message table, with a different
  // message.
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"garbage.db", std::string(4096, 'x'), "file is not a database"},
      {"text.db", "just some words, not a database\n", "file is not a database"},
      {"empty.db", "", "no message table"},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir.file(c.name), c.bytes);
    const auto error = openFailure(dir.file(c.name));
    EXPECT_EQ(error.kind(), MessagesReaderError::Kind::unreadable) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
    EXPECT_EQ(std::string(error.what()), c.message) << c.name;
  }
}

// Counts this process's descriptors through /proc, so it needs Linux. The descriptor that the
// directory iterator itself holds is counted on every call, so it cancels out when two results are
// compared.
std::size_t openFiles() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(MessagesReaderOpen, NothingStaysOpenAfterAFailureOrARequest) {
  TempDir dir;
  testing::writeFile(dir.file("garbage.db"), std::string(4096, 'x'));
  testing::writeFile(dir.file("empty.db"), "");
  { ChatDb db(dir.file("chat.db")); }
  // Taken after the fixture's block has ended, so the baseline holds none of the fixture's own
  // descriptors.
  const std::size_t before = openFiles();
  for (const char* name : {"garbage.db", "empty.db", "absent.db"}) {
    EXPECT_THROW(MessagesReader reader(dir.file(name)), MessagesReaderError);
    EXPECT_EQ(openFiles(), before) << name;
  }
  {
    MessagesReader reader(dir.file("chat.db"));
    reader.readChats(200);
    // Shows that the count does react to a live reader. Without this the equal counts before and
    // after would prove little.
    EXPECT_GT(openFiles(), before);
  }
  EXPECT_EQ(openFiles(), before);
}

TEST(MessagesReaderOpen, ReadersOnSeveralThreadsShareNothing) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    ChatDb db(path);
    for (int i = 0; i < 20; ++i) {
      const auto chat = db.addChat({.guid = "chat-" + std::to_string(i)});
      // Chat i gets i + 1 messages dated from 1000 + i * 100 upwards. Chat 18 covers 2800 to 2818
      // and chat 19 covers 2900 to 2919, so the ranges do not overlap and the newest message puts
      // the chats in a definite order.
      for (int k = 0; k <= i; ++k)
        db.addMessage(chat, {.text = "m" + std::to_string(k), .date = 1000 + i * 100 + k});
    }
  }
  // Sized before the threads start and not resized afterwards, since each thread keeps a reference
  // to its own element. The elements are read again after the joins.
  std::vector<std::vector<std::int64_t>> counts(6);
  std::vector<std::thread> threads;
  for (auto& out : counts)
    threads.emplace_back([&path, &out] {
      for (int round = 0; round < 5; ++round) {
        MessagesReader reader(path);
        // Results of earlier rounds are dropped, so the comparison at the end sees the counts of
        // the last round.
        out.clear();
        for (const auto& chat : reader.readChats(200)) out.push_back(chat.count);
      }
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> expected;
  // Newest chat first: chat 19 with 20 messages, then 19, and so on down to chat 0 with 1.
  for (int i = 19; i >= 0; --i) expected.push_back(i + 1);
  for (const auto& out : counts) EXPECT_EQ(out, expected);
}

TEST(MessagesReaderOpen, EmptyLayoutFixtureFailsWithNoMessageTable) {
  TempDir dir;
  { ChatDb db(dir.file("chat.db"), ChatDbLayout::empty); }
  EXPECT_EQ(openFailure(dir.file("chat.db")).message(), "no message table");
}

TEST(MessagesReaderOpen, LockedDatabaseIsUnreadableAfterTheBusyWait) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  ChatDb writer(path);
  // In WAL mode BEGIN EXCLUSIVE alone still lets other connections read. Exclusive locking mode
  // shuts them out in that mode too, so the test does not depend on the journal mode.
  writer.exec("PRAGMA locking_mode = EXCLUSIVE");
  writer.exec("BEGIN EXCLUSIVE");
  writer.addChat({.guid = "locked"});
  const auto error = openFailure(path);
  EXPECT_EQ(error.kind(), MessagesReaderError::Kind::unreadable);
  EXPECT_EQ(error.message(), "database is locked");
  // The transaction stays open until the error has been collected, because ending it earlier could
  // let the reader in.
  writer.commit();
}

TEST(ProbeSchema, FindsOptionalColumnsAndAttachmentTables) {
  TempDir dir;
  struct Case {
    ChatDbLayout layout;
    bool attachments;
    // The leading 1 is a true term to which further conditions are joined with AND, so a schema
    // without the optional columns still gives a valid expression, "(1)". The coalesce calls make
    // a NULL column count as 0, which keeps such rows visible.
    std::string filter;
  } cases[] = {
      {ChatDbLayout::full, true,
       "(1 AND coalesce(m.item_type, 0) = 0 AND coalesce(m.associated_message_type, 0) = 0)"},
      {ChatDbLayout::minimal, true, "(1)"},
      {ChatDbLayout::noAttachments, false,
       "(1 AND coalesce(m.item_type, 0) = 0 AND coalesce(m.associated_message_type, 0) = 0)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("chat" + std::to_string(n++) + ".db");
    { ChatDb db(path, c.layout); }
    MessagesReader reader(path);
    const Schema& schema = reader.schema();
    EXPECT_EQ(schema.hasAttachments, c.attachments);
    EXPECT_EQ(schema.attachmentColumns.empty(), !c.attachments);
    EXPECT_EQ(visibleFilter(schema), c.filter);
    EXPECT_TRUE(schema.messageColumns.count("guid"));
    // The layout without attachments also counts as full here: its message table has all the
    // optional columns, and it differs in lacking the attachment tables.
    const bool full = c.layout != ChatDbLayout::minimal;
    for (const char* optional :
         {"attributedBody", "date_edited", "date_retracted", "thread_originator_guid",
          "is_audio_message", "balloon_bundle_id", "payload_data", "associated_message_emoji"})
      EXPECT_EQ(schema.messageColumns.count(optional) > 0, full) << optional;
    if (c.attachments) EXPECT_EQ(schema.attachmentColumns.count("filename") > 0, full);
  }
}

TEST(Database, BindsValuesInsteadOfSplicingThem) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    ChatDb db(path);
    // Spliced into the SQL text, this value would turn the condition into guid = 'x' OR '1'='1',
    // which matches both chats. Bound as a parameter it matches one row, itself.
    db.addChat({.guid = "x' OR '1'='1"});
    db.addChat({.guid = "plain"});
  }
  MessagesReader reader(path);
  int rows = 0;
  reader.database().query("SELECT guid FROM chat WHERE guid = ?", {std::string("x' OR '1'='1")},
                          [&](const Row& row) {
                            ++rows;
                            EXPECT_EQ(row.text(0), "x' OR '1'='1");
                          });
  EXPECT_EQ(rows, 1);
  EXPECT_FALSE(reader.readChat("' OR 1=1 --").has_value());
}

TEST(Database, QueryErrorsAreUnreadableWithSQLitesMessage) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  { ChatDb db(path); }
  MessagesReader reader(path);
  try {
    // The kind is the same as for a file that cannot be read, so callers can tell a bad query from
    // a bad file by the message alone.
    reader.database().query("SELECT x FROM nowhere", {}, [](const Row&) {});
    FAIL() << "query succeeded";
  } catch (const MessagesReaderError& error) {
    EXPECT_EQ(error.kind(), MessagesReaderError::Kind::unreadable);
    EXPECT_EQ(error.message(), "no such table: nowhere");
  }
}

TEST(Database, ColumnReadingConventions) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  { ChatDb db(path); }
  MessagesReader reader(path);
  // NULL reads as integer 0, so isNull is needed to tell it from a stored 0. An empty blob reads
  // as no value. In the text, the byte FF is not valid UTF-8 and comes back as the replacement
  // character U+FFFD.
  reader.database().query("SELECT NULL, 7, x'', x'0102', CAST(x'61FF62' AS TEXT), NULL", {},
                          [](const Row& row) {
                            EXPECT_EQ(row.integer(0), 0);
                            EXPECT_EQ(row.integer(1), 7);
                            EXPECT_FALSE(row.blob(2).has_value());
                            EXPECT_EQ(row.blob(3), std::string("\x01\x02", 2));
                            // The literal is split because "\xBD" followed directly by "b" would
                            // be read as one longer hex escape.
                            EXPECT_EQ(row.text(4),
                                      "a\xEF\xBF\xBD"
                                      "b");
                            EXPECT_FALSE(row.text(5).has_value());
                            EXPECT_TRUE(row.isNull(5));
                          });
}

TEST(ChatHandles, HandleRowOrderWithoutDuplicates) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  std::int64_t chat = 0;
  {
    ChatDb db(path);
    const auto b = db.addHandle("+15550002");
    const auto a = db.addHandle("+15550001");
    // The same number over SMS is a second handle row with an equal id.
    const auto bSms = db.addHandle("+15550002", "SMS");
    // The chat lists its handles in an order other than that of their rows. The result follows the
    // rows (b, a, bSms), and the second "+15550002" is folded into the first, which leaves two
    // entries. An unknown chat gives an empty list, not an error.
    chat = db.addChat({.guid = "g", .handles = {bSms, a, b}});
  }
  MessagesReader reader(path);
  EXPECT_EQ(reader.chatHandles(chat), (std::vector<std::string>{"+15550002", "+15550001"}));
  EXPECT_TRUE(reader.chatHandles(chat + 100).empty());
}

}  // namespace
}  // namespace quorvel::messages
