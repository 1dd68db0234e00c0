// The chat list and single-chat reads against fixture databases.
#include <gtest/gtest.h>

#include "messages/MessagesReader.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/messages/ReaderTestSupport.h"

namespace quorvel::messages {
namespace {

using fixtures::appleNanoseconds;
using fixtures::appleSeconds;
using fixtures::ChatDb;
using fixtures::ChatDbLayout;
using fixtures::ChatSpec;
using testing::TempDir;

// The message dates below are offsets from this value. `at` is expected to give the same number
// back whether appleSeconds or appleNanoseconds produced the stored date.
constexpr double base = 1700000000000.0;

// Chats with a visible message come first, by the raw date of that message, newest first; chats
// without one follow, latest added first. That puts "bare" (added sixth) before "taps-only"
// (fifth) and "empty" (first).
TEST(ReadChats, OrderNamesServicesAndLast) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    // The inner scope destroys the fixture before the reader is constructed, so this test reads a
    // finished file.
    ChatDb db(path);
    const auto ann = db.addHandle("+15550001");
    const auto bob = db.addHandle("bob@example.org");
    const auto empty = db.addChat({.guid = "empty", .chatIdentifier = std::string("chat000")});
    const auto named = db.addChat({.guid = "named",
                                   .displayName = std::string("Team"),
                                   .serviceName = std::string("sms"),
                                   .handles = {ann, bob}});
    // An empty display name counts as no name, so the title falls back to the handles joined with
    // ", ".
    const auto group = db.addChat({.guid = "group",
                                   .displayName = std::string(""),
                                   .serviceName = std::string("RCS"),
                                   .handles = {ann, bob}});
    // A NULL service is expected to read as "iMessage", and a single handle makes the chat
    // one-to-one.
    const auto single =
        db.addChat({.guid = "single", .serviceName = std::nullopt, .handles = {bob}});
    const auto tapOnly = db.addChat({.guid = "taps-only",
                                     .chatIdentifier = std::string(""),
                                     .serviceName = std::string("Madrid")});
    db.addChat({.guid = "bare", .chatIdentifier = std::nullopt});
    (void)empty;
    db.addMessage(named, {.text = std::string("older"), .date = appleSeconds(base), .handle = ann});
    // Nanosecond dates are larger raw values, so they sort as newer.
    db.addMessage(
        group, {.text = std::string("ns"), .fromMe = true, .date = appleNanoseconds(base - 1e6)});
    db.addMessage(single,
                  {.text = std::string("first"), .date = appleSeconds(base + 1000), .handle = bob});
    const auto last = db.addMessage(
        single,
        {.text = std::string(" last \uFFFC"), .date = appleSeconds(base + 2000), .handle = bob});
    // Newer than the last real message but not a message itself: `count` must stay 2 and `last`
    // must stay at base + 2000.
    db.addTapback(single, db.guidOf(last), 2000, true, 0, appleSeconds(base + 3000));
    // This carries the latest seconds date in the fixture, yet the chat must still sort among
    // those without messages.
    db.addTapback(tapOnly, "anything", 2001, true, 0, appleSeconds(base + 9000));
  }
  MessagesReader reader(path);
  const auto chats = reader.readChats(200);
  std::vector<std::string> ids;
  for (const auto& c : chats) ids.push_back(c.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"group", "single", "named", "bare", "taps-only", "empty"}));

  const auto& group = chats[0];
  EXPECT_EQ(group.name, "+15550001, bob@example.org");
  EXPECT_TRUE(group.group);
  EXPECT_EQ(group.service, "RCS");
  ASSERT_TRUE(group.last.has_value());
  EXPECT_EQ(group.last->text, "ns");
  EXPECT_TRUE(group.last->fromMe);
  // In real time this is the oldest message of the three, which shows that the order comes from
  // the raw column and not from the converted date.
  EXPECT_DOUBLE_EQ(group.last->at, base - 1e6);

  const auto& single = chats[1];
  EXPECT_EQ(single.name, "bob@example.org");
  EXPECT_FALSE(single.group);
  EXPECT_EQ(single.service, "iMessage");
  EXPECT_EQ(single.count, 2);
  ASSERT_TRUE(single.last.has_value());
  EXPECT_EQ(single.last->text, "last");
  EXPECT_DOUBLE_EQ(single.last->at, base + 2000);

  EXPECT_EQ(chats[2].name, "Team");
  EXPECT_EQ(chats[2].service, "SMS");
  EXPECT_EQ(chats[2].handles, (std::vector<std::string>{"+15550001", "bob@example.org"}));

  // From index 3 on are the chats with no visible message. They are listed all the same, with a
  // zero count and the optional fields unset.
  for (std::size_t i = 3; i < chats.size(); ++i) {
    EXPECT_EQ(chats[i].count, 0) << chats[i].id;
    EXPECT_FALSE(chats[i].last.has_value()) << chats[i].id;
    EXPECT_FALSE(chats[i].rev.has_value()) << chats[i].id;
    EXPECT_FALSE(chats[i].names.has_value()) << chats[i].id;
  }
  EXPECT_EQ(chats[3].name, "");  // no name, no handles, NULL identifier
  EXPECT_EQ(chats[4].name, "");  // empty identifier is still the name
  EXPECT_EQ(chats[4].service, "iMessage");
  EXPECT_EQ(chats[5].name, "chat000");

  // SQLite itself takes a negative LIMIT as no limit, so the -1 case pins down that the reader
  // returns nothing instead of everything.
  EXPECT_EQ(reader.readChats(2).size(), 2u);
  EXPECT_TRUE(reader.readChats(0).empty());
  EXPECT_TRUE(reader.readChats(-1).empty());
}

// The revision has four parts: the number of rows including tapbacks, the highest ROWID, and the
// raw edit and retraction dates. Two plain messages give "2:2:0:0".
TEST(ReadChat, RevisionChangesWithTapbacksEditsAndUnsends) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  // The writer stays open: a reader opens beside it, as beside Messages itself.
  ChatDb db(path);
  const auto ann = db.addHandle("+15550001");
  const auto chat = db.addChat({.guid = "c", .handles = {ann}});
  db.addChat({.guid = "other"});
  const auto first =
      db.addMessage(chat, {.text = std::string("a"), .date = appleSeconds(base), .handle = ann});
  db.addMessage(chat, {.text = std::string("b"), .date = appleSeconds(base + 1000)});

  // Each call opens a fresh reader, so a changed revision comes from the file and not from state
  // kept between reads.
  const auto read = [&] { return MessagesReader(path).readChat("c"); };
  const auto before = read();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->id, "c");
  EXPECT_EQ(before->rev, "2:2:0:0");
  EXPECT_EQ(before->count, 2);
  ASSERT_TRUE(before->last.has_value());
  EXPECT_EQ(before->last->text, "b");

  // A tapback changes the revision but neither count nor last.
  const auto tap =
      db.addTapback(chat, db.guidOf(first), 2000, false, ann, appleSeconds(base + 5000));
  const auto tapped = read();
  // The tapback is the third row and has the highest ROWID, so the first two parts move while
  // `count` stays at 2.
  EXPECT_EQ(tapped->rev, "3:" + std::to_string(tap) + ":0:0");
  EXPECT_EQ(tapped->count, 2);
  EXPECT_EQ(tapped->last->text, "b");

  // An edit updates a row in place, leaving row count and ROWID alone; without the third part a
  // poller would miss it.
  db.exec("UPDATE message SET date_edited = 123456789 WHERE ROWID = " + std::to_string(first));
  EXPECT_EQ(read()->rev, "3:" + std::to_string(tap) + ":123456789:0");
  db.exec("UPDATE message SET date_retracted = 987654321000 WHERE ROWID = " +
          std::to_string(first));
  // The edit date stays in its own part when the retraction date is set, so the two changes remain
  // distinguishable.
  EXPECT_EQ(read()->rev, "3:" + std::to_string(tap) + ":123456789:987654321000");

  EXPECT_FALSE(MessagesReader(path).readChat("missing").has_value());
  // A chat that exists without messages yields a revision of zeros, whereas an unknown id yields
  // no chat at all.
  EXPECT_EQ(MessagesReader(path).readChat("other")->rev, "0:0:0:0");
}

// The minimal layout lacks the columns that mark tapbacks and group events, so nothing can be
// filtered: the text, the tapback and the rename make a count of 3.
TEST(ReadChats, WithoutVisibilityColumnsEveryMessageCounts) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  ChatDb db(path, ChatDbLayout::minimal);
  const auto chat = db.addChat({.guid = "c"});
  const auto first = db.addMessage(chat, {.text = std::string("a"), .date = appleSeconds(base)});
  db.addTapback(chat, db.guidOf(first), 2000, true, 0, appleSeconds(base + 1000));
  // With the full layout a nonzero item type would hide this row; here it becomes `last`.
  db.addMessage(chat,
                {.text = std::string("renamed"), .date = appleSeconds(base + 2000), .itemType = 2});
  const auto chats = MessagesReader(path).readChats(200);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].count, 3);
  ASSERT_TRUE(chats[0].last.has_value());
  EXPECT_EQ(chats[0].last->text, "renamed");
  EXPECT_EQ(MessagesReader(path).readChat("c")->rev, "3:3:0:0");
}

// A retracted message still counts and still is the last one, but its text must come back empty
// even though the row holds "gone".
TEST(ReadChats, LastOfAnUnsentMessageIsEmpty) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  ChatDb db(path);
  const auto chat = db.addChat({.guid = "c"});
  db.addMessage(chat, {.text = std::string("gone"),
                       .date = appleSeconds(base),
                       .dateRetracted = appleSeconds(base)});
  const auto chats = MessagesReader(path).readChats(200);
  ASSERT_TRUE(chats.at(0).last.has_value());
  EXPECT_EQ(chats[0].last->text, "");
  EXPECT_EQ(chats[0].count, 1);
}

}  // namespace
}  // namespace quorvel::messages
