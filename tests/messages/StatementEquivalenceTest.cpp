// The chat list, single-chat and page statements return exactly the rows of
// the reference statements they replaced: every row and column, byte for
// byte, on hand-made corner cases, on every schema variant, and on a few
// thousand seeded random requests over generated databases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "messages/MessagesReader.h"
#include "tests/fixtures/BenchmarkChatDb.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/messages/ReaderTestSupport.h"
#include "tests/messages/ReferenceReader.h"

namespace quorvel::messages {
namespace {

using fixtures::appleNanoseconds;
using fixtures::appleSeconds;
using fixtures::ChatDb;
using fixtures::ChatDbLayout;
using reference::rawRows;
using testing::TempDir;

constexpr double base = 1700000000000.0;
constexpr double infinity = std::numeric_limits<double>::infinity();

// splitmix64: the same sequence on every machine and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::int64_t below(std::int64_t n) {
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
  }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// A database full of what the statements must agree on: dates that tie
// (within a chat, across chats, across units), NULL dates, chats without
// visible messages (nothing, tapbacks only, hidden items only, only dangling
// join rows), seconds and nanoseconds side by side, negative and zero dates,
// a handle listed twice under two services, messages in two chats, join
// rows naming no message or no chat, attachments of every kind.
void writeCornerCases(ChatDb& db, Random& random, int messages) {
  db.begin();
  const auto twin1 = db.addHandle("+15550001", "iMessage");
  const auto twin2 = db.addHandle("+15550001", "SMS");
  const auto ann = db.addHandle("ann@example.org");
  const auto bob = db.addHandle("+15550002");
  const auto cat = db.addHandle("cat@example.org");
  const std::vector<std::int64_t> handles = {twin1, twin2, ann, bob, cat};

  std::vector<std::int64_t> chats;
  chats.push_back(db.addChat({.guid = "twins", .handles = {twin1, twin2}}));
  chats.push_back(db.addChat({.guid = "group",
                              .displayName = std::string("Team"),
                              .serviceName = std::string("sms"),
                              .handles = {twin1, ann, bob}}));
  chats.push_back(db.addChat({.guid = "solo", .serviceName = std::nullopt, .handles = {ann}}));
  chats.push_back(db.addChat({.guid = "pair", .handles = {bob, cat}}));
  const auto empty = db.addChat({.guid = "empty", .chatIdentifier = std::string("chat0")});
  const auto tapsOnly = db.addChat({.guid = "taps-only", .handles = {cat}});
  const auto hiddenOnly = db.addChat({.guid = "hidden-only", .handles = {bob}});
  const auto nullDates = db.addChat({.guid = "null-dates", .handles = {ann}});
  const auto ties = db.addChat({.guid = "ties", .handles = {cat}});
  const auto tiesToo = db.addChat({.guid = "ties-too"});
  const auto dangling = db.addChat({.guid = "dangling"});
  for (int i = 0; i < 6; ++i)
    chats.push_back(db.addChat({.guid = "random-" + std::to_string(i),
                                .handles = {handles[static_cast<std::size_t>(i % 5)]}}));
  (void)empty;

  // Few distinct instants, each stored in either unit, so ties abound.
  const auto date = [&]() -> std::optional<std::int64_t> {
    const int kind = static_cast<int>(random.below(20));
    const double at = base + static_cast<double>(random.below(40)) * 60000.0;
    if (kind == 0) return std::nullopt;
    if (kind == 1) return std::int64_t{0};
    if (kind == 2) return -static_cast<std::int64_t>(random.below(3)) * 100000000000 - 7;
    if (kind < 11) return appleSeconds(at);
    return appleNanoseconds(at) + (kind == 19 ? 499999 : 0);
  };
  const auto insert = [&](std::int64_t chat, fixtures::MessageSpec fields,
                          std::optional<std::int64_t> when) {
    fields.date = when.value_or(0);
    const auto row = db.addMessage(chat, fields);
    if (!when) {
      db.exec("UPDATE message SET date = NULL WHERE ROWID = " + std::to_string(row));
      db.exec("UPDATE chat_message_join SET message_date = NULL WHERE message_id = " +
              std::to_string(row));
    }
    return row;
  };

  std::map<std::int64_t, std::vector<std::int64_t>> sent;
  const char* const texts[] = {"hi", "", " \uFFFC ", "see you", "ok"};
  for (int i = 0; i < messages; ++i) {
    const std::int64_t chat =
        chats[static_cast<std::size_t>(random.below(static_cast<std::int64_t>(chats.size())))];
    auto& history = sent[chat];
    if (!history.empty() && random.chance(12)) {
      const std::int64_t types[] = {2000, 2001, 2003, 2005, 2006, 3000, 3001, 3006, 1000, 2007};
      const auto target = db.guidOf(history[static_cast<std::size_t>(
          random.below(static_cast<std::int64_t>(history.size())))]);
      const char* const prefixes[] = {"p:0/", "bp:", ""};
      std::optional<std::string> emoji;
      if (random.chance(50)) emoji = random.chance(50) ? "" : "\U0001F389";
      const bool fromMe = random.chance(40);
      db.addTapback(chat, target, types[random.below(10)], fromMe,
                    fromMe ? 0 : handles[static_cast<std::size_t>(random.below(5))],
                    date().value_or(0), prefixes[random.below(3)], emoji);
      continue;
    }
    fixtures::MessageSpec fields;
    if (!random.chance(10)) fields.text = texts[random.below(5)];
    fields.fromMe = random.chance(40);
    fields.handle = fields.fromMe ? 0 : handles[static_cast<std::size_t>(random.below(5))];
    if (random.chance(5)) fields.itemType = 1 + random.below(3);
    if (random.chance(5)) fields.dateEdited = appleSeconds(base);
    if (random.chance(3)) fields.dateRetracted = appleNanoseconds(base);
    if (random.chance(5) && !history.empty()) fields.threadOriginator = db.guidOf(history.front());
    fields.audio = random.chance(3);
    if (random.chance(2)) {
      fields.balloon = "com.apple.messages.URLBalloonProvider";
      fields.payload = std::string("not a property list");
    }
    const auto row = insert(chat, fields, date());
    history.push_back(row);
    if (db.layout() != ChatDbLayout::noAttachments && random.chance(12)) {
      const int count = 1 + static_cast<int>(random.below(3));
      for (int k = 0; k < count; ++k) {
        const char* const mimes[] = {"image/jpeg", "video/quicktime", "application/pdf"};
        fixtures::AttachmentSpec attachment;
        if (random.chance(70)) attachment.mime = mimes[random.below(3)];
        if (random.chance(70)) attachment.uti = random.chance(50) ? "public.jpeg" : "com.adobe.pdf";
        attachment.sticker = random.chance(10);
        db.addAttachment(row, attachment);
      }
    }
    // Now and then the same message in a second chat.
    if (random.chance(3)) {
      const auto other =
          chats[static_cast<std::size_t>(random.below(static_cast<std::int64_t>(chats.size())))];
      if (other != chat)
        db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (" +
                std::to_string(other) + ", " + std::to_string(row) + ")");
    }
  }

  // Chats whose messages nobody sees, or whose dates are all NULL.
  const auto seed = insert(tapsOnly, {.text = std::string("x")}, appleSeconds(base));
  if (db.layout() != ChatDbLayout::minimal)
    db.exec("UPDATE message SET associated_message_type = 2000 WHERE ROWID = " +
            std::to_string(seed));
  db.addTapback(tapsOnly, db.guidOf(seed), 2001, true, 0, appleSeconds(base + 1000));
  insert(hiddenOnly, {.text = std::string("renamed"), .itemType = 2}, appleSeconds(base + 5e6));
  for (int i = 0; i < 3; ++i) insert(nullDates, {.text = "undated " + std::to_string(i)}, {});
  // The newest date three times, a tapback on it later still: the greatest
  // visible row id of that date wins. The other chat ties on that date.
  const std::int64_t newest = appleNanoseconds(base + 9e6);
  insert(ties, {.text = std::string("older")}, newest - 1);
  for (int i = 0; i < 3; ++i) insert(ties, {.text = "tie " + std::to_string(i)}, newest);
  const auto tieTarget = insert(ties, {.text = std::string("hidden tie"), .itemType = 1}, newest);
  db.addTapback(ties, db.guidOf(tieTarget), 2000, true, 0, newest);
  insert(tiesToo, {.text = std::string("same time")}, newest);
  // Join rows that name no message, and one that names no chat.
  db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (" +
          std::to_string(dangling) + ", 999999), (" + std::to_string(ties) + ", 999998)");
  db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (987654, " +
          std::to_string(seed) + ")");
  db.commit();
}

struct Request {
  enum Kind { chats, chat, newest, since } kind;
  std::string guid;
  std::int64_t limit = 0;
  double sinceValue = 0;
};

std::string describe(const Request& request) {
  static const char* const names[] = {"chats", "chat", "newest", "since"};
  std::string out = std::string(names[request.kind]) + " guid=" + request.guid +
                    " limit=" + std::to_string(request.limit);
  if (request.kind == Request::since) {
    char text[40];
    std::snprintf(text, sizeof text, " since=%.17g", request.sinceValue);
    out += text;
  }
  return out;
}

// Compares one request: the rows of each statement against the reference
// statement's, and the records the page receives.
void expectSameAnswer(const MessagesReader& reader, const Request& request) {
  SCOPED_TRACE(describe(request));
  const reference::Requests old(reader);
  const Database& db = reader.database();
  const Schema& schema = reader.schema();
  switch (request.kind) {
    case Request::chats: {
      EXPECT_EQ(reader.chatListRows(request.limit), old.chatRows("1", {}, request.limit));
      // The one-statement form, columns and the newest date included.
      const std::int64_t bound = std::max<std::int64_t>(request.limit, 0);
      EXPECT_EQ(rawRows(db, statements::chatList(schema), {bound}),
                rawRows(db, reference::chatStatement(schema, "1"), {bound}));
      EXPECT_EQ(jsonText(toJson(reader.readChats(request.limit))),
                jsonText(toJson(old.readChats(request.limit))));
      break;
    }
    case Request::chat: {
      const auto ours =
          rawRows(db, statements::chatWithRevision(schema), {request.guid, request.guid});
      const auto theirs =
          rawRows(db, reference::chatStatement(schema, "c.guid = ?"), {request.guid, 1});
      ASSERT_EQ(ours.size(), theirs.size());
      if (!ours.empty()) {
        const auto rev = rawRows(db, reference::revisionStatement(schema), {request.guid});
        EXPECT_EQ(reference::RawRow(ours[0].begin(), ours[0].begin() + 7),
                  reference::RawRow(theirs[0].begin(), theirs[0].begin() + 7));
        EXPECT_EQ(reference::RawRow(ours[0].begin() + 7, ours[0].end()), rev.at(0));
      }
      const auto a = reader.readChat(request.guid);
      const auto b = old.readChat(request.guid);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) EXPECT_EQ(jsonText(toJson(*a)), jsonText(toJson(*b)));
      break;
    }
    case Request::newest:
    case Request::since: {
      const bool since = request.kind == Request::since;
      std::optional<std::int64_t> chatRowID;
      db.query("SELECT ROWID FROM chat WHERE guid = ?", {request.guid},
               [&](const Row& row) { chatRowID = row.integer(0); });
      const std::optional<std::int64_t> cutoff =
          since ? std::make_optional(sinceCutoff(request.sinceValue)) : std::nullopt;
      // Row ids that name no chat too: the statements still agree.
      std::vector<Database::Value> values{chatRowID.value_or(424242)};
      if (cutoff) {
        values.emplace_back(*cutoff);
        values.emplace_back(*cutoff);
      }
      values.emplace_back(std::max<std::int64_t>(request.limit, 0) + 1);
      const auto expected = rawRows(db, reference::pageStatement(schema, since), values);
      EXPECT_EQ(rawRows(db, statements::page(schema, since), values), expected);
      const std::int64_t chat = chatRowID.value_or(424242);
      const std::int64_t wanted = std::max<std::int64_t>(request.limit, 0) + 1;
      if (since && *cutoff >= 0 && *cutoff <= 9000000000000) {
        const std::int64_t low = std::max<std::int64_t>(100000000000, (*cutoff - 1) * 1000000);
        EXPECT_EQ(rawRows(db, statements::sinceByDate(schema),
                          {*cutoff / 1000, *cutoff, *cutoff, chat, wanted, low, *cutoff, *cutoff,
                           chat, wanted, wanted}),
                  expected);
      }
      if (!since) {
        // Whenever a window of the newest messages comes back full, it is
        // the page.
        for (const std::int64_t window : {std::int64_t{1}, wanted, 4 * wanted, 40 * wanted}) {
          const auto rows = rawRows(db, statements::newestWindow(schema), {window, chat, wanted});
          if (static_cast<std::int64_t>(rows.size()) == wanted) EXPECT_EQ(rows, expected);
        }
      }
      // The tapbacks from the page's first date on, both walks.
      if (schema.messageColumns.count("associated_message_type") && !expected.empty()) {
        const auto& first = (since ? expected.front() : expected.back())[5];
        const std::int64_t date = first.type == SQLITE_INTEGER ? std::stoll(first.bytes) : 0;
        const auto taps = rawRows(db, reference::tapbackStatement(schema), {chat, date});
        EXPECT_EQ(rawRows(db, statements::tapbacks(schema, false), {chat, date}), taps);
        EXPECT_EQ(rawRows(db, statements::tapbacks(schema, true), {date, chat}), taps);
      }
      const auto ours = reader.readMessages(
          request.guid, since ? std::make_optional(request.sinceValue) : std::nullopt,
          request.limit);
      EXPECT_EQ(jsonText(toJson(ours)),
                jsonText(toJson(old.readMessages(request.guid, cutoff, request.limit))));
      break;
    }
  }
}

// Seeded random requests over the chats of `reader`'s database, with limits
// around the chats' sizes and times taken from the messages themselves.
void randomRequests(const MessagesReader& reader, std::uint64_t seed, int count,
                    bool withChatList = true) {
  std::vector<std::string> guids = {"no-such-chat", ""};
  reader.database().query("SELECT guid FROM chat", {},
                          [&](const Row& row) { guids.push_back(row.text(0).value_or("")); });
  std::vector<double> times;
  reader.database().query(
      "SELECT date FROM message WHERE date IS NOT NULL ORDER BY ROWID", {},
      [&](const Row& row) { times.push_back(millisecondsSince1970(row.integer(0))); });
  ASSERT_FALSE(times.empty());
  Random random(seed);
  const std::int64_t limits[] = {0, 1, 2, 3, 5, 17, 200, 2000};
  for (int i = 0; i < count; ++i) {
    Request request;
    // The whole list is the dearest request and takes no chat: fewer of it.
    const std::int64_t kind = random.below(20);
    request.kind = kind < 2 && withChatList ? Request::chats
                   : kind < 6               ? Request::chat
                   : kind < 13              ? Request::newest
                                            : Request::since;
    request.guid =
        guids[static_cast<std::size_t>(random.below(static_cast<std::int64_t>(guids.size())))];
    request.limit = random.chance(70) ? limits[random.below(8)]
                                      : random.below(400) - (random.chance(5) ? 500 : 0);
    const double at =
        times[static_cast<std::size_t>(random.below(static_cast<std::int64_t>(times.size())))];
    switch (random.below(6)) {
      case 0:
        request.sinceValue = at;
        break;
      case 1:
        request.sinceValue = at + 0.5;
        break;
      case 2:
        request.sinceValue = at - 1;
        break;
      case 3:
        request.sinceValue = at + static_cast<double>(random.below(86400000));
        break;
      case 4:
        request.sinceValue = base - 1e12 + static_cast<double>(random.below(2000000000000));
        break;
      default: {
        const double odd[] = {std::nan(""), infinity, -infinity, 0, -1e300, 978307200000.0};
        request.sinceValue = odd[random.below(6)];
      }
    }
    expectSameAnswer(reader, request);
    if (::testing::Test::HasFailure()) return;  // one request's trace is enough
  }
}

TEST(StatementEquivalence, CornerCasesOnEverySchemaVariant) {
  for (const auto layout :
       {ChatDbLayout::full, ChatDbLayout::minimal, ChatDbLayout::noAttachments}) {
    SCOPED_TRACE(static_cast<int>(layout));
    TempDir dir;
    const std::string path = dir.file("chat.db");
    {
      ChatDb db(path, layout);
      Random random(7 + static_cast<std::uint64_t>(layout));
      writeCornerCases(db, random, 400);
    }
    MessagesReader reader(path);
    std::vector<std::string> guids = {"no-such-chat"};
    reader.database().query("SELECT guid FROM chat", {},
                            [&](const Row& row) { guids.push_back(*row.text(0)); });
    for (const std::int64_t limit : {-1, 0, 1, 2, 3, 7, 200})
      expectSameAnswer(reader, {Request::chats, "", limit});
    for (const auto& guid : guids) {
      expectSameAnswer(reader, {Request::chat, guid});
      for (const std::int64_t limit : {0, 1, 3, 1000}) {
        expectSameAnswer(reader, {Request::newest, guid, limit});
        for (const double since : {-infinity, base, base + 600000.5, infinity, std::nan("")})
          expectSameAnswer(reader, {Request::since, guid, limit, since});
      }
    }
    randomRequests(reader, 11, 150);
  }
}

TEST(StatementEquivalence, DatesStoredAsRealsAndTextTakeTheOneStatementPath) {
  // The fold of the chat list compares integers only; any other date hands
  // the list to SQLite's own ordering across types.
  TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    ChatDb db(path);
    Random random(3);
    writeCornerCases(db, random, 200);
    db.exec("UPDATE message SET date = 123456789.25 WHERE ROWID % 17 = 3");
    db.exec("UPDATE message SET date = 'soon' WHERE ROWID % 29 = 5");
    db.exec("UPDATE message SET date = x'00ff' WHERE ROWID = 11");
  }
  MessagesReader reader(path);
  for (const std::int64_t limit : {0, 1, 4, 200})
    expectSameAnswer(reader, {Request::chats, "", limit});
  randomRequests(reader, 5, 200);
}

TEST(StatementEquivalence, SeededRandomRequestsOnACornerCaseDatabase) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    ChatDb db(path);
    Random random(2026);
    writeCornerCases(db, random, 1500);
  }
  randomRequests(MessagesReader(path), 99, 1000);
}

TEST(StatementEquivalence, SeededRandomRequestsOnABenchmarkStyleDatabase) {
  // A small database from the benchmark's generator: its row order, its
  // indexes and statistics, the planner's choices on them.
  TempDir dir;
  const std::string path = dir.file("chat.db");
  fixtures::writeBenchmarkChatDb(
      path, {.chats = 20, .handles = 40, .messages = 3000, .tapbacks = 300, .attachments = 150});
  randomRequests(MessagesReader(path), 4, 300);
}

// Opt-in, for a database of any size (the benchmark's, or a real copy):
//   QUORVEL_EQUIVALENCE_DB=FILE [QUORVEL_EQUIVALENCE_REQUESTS=N] messages_tests
TEST(StatementEquivalence, SeededRandomRequestsOnAGivenDatabase) {
  const char* path = std::getenv("QUORVEL_EQUIVALENCE_DB");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "QUORVEL_EQUIVALENCE_DB not set";
  const char* count = std::getenv("QUORVEL_EQUIVALENCE_REQUESTS");
  const MessagesReader reader(path);
  // The reference chat list costs seconds on a large database: once.
  expectSameAnswer(reader, {Request::chats, "", 200});
  randomRequests(reader, 1, count != nullptr ? std::atoi(count) : 2000, false);
}

}  // namespace
}  // namespace quorvel::messages
