// Message pages read from fixture databases: paging, time units, tapbacks,
// unsent and edited messages, text fallback and attachment kinds.
#include <gtest/gtest.h>

#include "messages/MessagesReader.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/fixtures/TypedStreamFixtures.h"
#include "tests/messages/ReaderTestSupport.h"

namespace quorvel::messages {
namespace {

using fixtures::appleNanoseconds;
using fixtures::appleSeconds;
using fixtures::attributedBody;
using fixtures::ChatDb;
using fixtures::ChatDbLayout;
using fixtures::LengthForm;
using fixtures::MessageSpec;
using testing::TempDir;

constexpr double base = 1700000000000.0;  // a Unix time in milliseconds
// The heart is followed by the variation selector U+FE0F. Strings are compared byte by byte, so an
// expected value without it would not match.
const std::string heart = "\u2764\uFE0F";
const std::string thumbsUp = "\U0001F44D";

// Comparing the returned list checks the number, the order and the content of a page's messages in
// one step.
std::vector<std::string> texts(const MessagesPage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.messages) out.push_back(m.text);
  return out;
}

// A temporary database with one chat, "chat-1". Write everything first, then call reader(). The
// object must outlive the readers it returns, since dir owns the folder their file is in. dir is
// declared before path because members are initialised in that order and path is made from dir.
struct Conversation {
  TempDir dir;
  std::string path = dir.file("chat.db");
  std::unique_ptr<ChatDb> db;
  std::int64_t ann = 0, bob = 0, chat = 0;

  // A group holds Ann and Bob, any other chat only Ann. The difference matters to the tests
  // because senders are reported for groups and left out in one-to-one chats.
  explicit Conversation(bool group, ChatDbLayout layout = ChatDbLayout::full) {
    db = std::make_unique<ChatDb>(path, layout);
    ann = db->addHandle("+15550001");
    bob = db->addHandle("bob@example.org");
    chat = db->addChat(
        {.guid = "chat-1", .handles = group ? std::vector{ann, bob} : std::vector{ann}});
  }
  // Returns the new row id, which the tests use to look up the guid or add attachments. Handle 0
  // means that no sender is recorded.
  std::int64_t say(std::string text, std::int64_t date, std::int64_t handle = 0,
                   bool fromMe = false) {
    return db->addMessage(
        chat, {.text = std::move(text), .fromMe = fromMe, .date = date, .handle = handle});
  }
  // Closes the fixture's own connection before reading, so messages cannot be added through db
  // afterwards. One reader may serve several reads.
  MessagesReader reader() {
    db->close();
    return MessagesReader(path);
  }
};

TEST(ReadMessages, PageBoundaryAndCompleteFlag) {
  for (const int count : {200, 201}) {
    Conversation c(false);
    // One transaction around the loop, so that a few hundred inserts are not committed one at a
    // time.
    c.db->begin();
    for (int i = 0; i < count; ++i) {
      const auto row = c.say("m" + std::to_string(i), appleSeconds(base + i * 1000.0), c.ann);
      // Tapbacks are not visible messages and never take a place in the page.
      if (i % 50 == 0)
        c.db->addTapback(c.chat, c.db->guidOf(row), 2001, true, 0, appleSeconds(base + i * 1000.0));
    }
    c.db->commit();
    const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
    ASSERT_EQ(page.messages.size(), 200u) << count;
    // Without a start time a page holds the newest messages, and complete says whether older ones
    // remain. With 201 messages "m0" is pushed out, so the page starts at "m1" and is incomplete.
    // The tapbacks at i = 0, 50, 100 and 150 add rows in both runs without changing this.
    EXPECT_EQ(page.complete, count == 200);
    EXPECT_EQ(page.messages.front().text, count == 200 ? "m0" : "m1");
    EXPECT_EQ(page.messages.back().text, "m" + std::to_string(count - 1));
    for (std::size_t i = 1; i < page.messages.size(); ++i)
      EXPECT_LT(page.messages[i - 1].at, page.messages[i].at);
  }
}

// An unknown chat is an empty and complete page, not an error. Limits of 0 and below also give an
// empty page, but an incomplete one, because a message exists that did not fit.
TEST(ReadMessages, UnknownChatAndLimitsBelowOne) {
  Conversation c(false);
  c.say("only", appleSeconds(base));
  auto reader = c.reader();
  const auto unknown = reader.readMessages("no-such-chat", std::nullopt, 200);
  EXPECT_TRUE(unknown.messages.empty());
  EXPECT_TRUE(unknown.complete);
  for (const std::int64_t limit : {0, -5}) {
    const auto page = reader.readMessages("chat-1", std::nullopt, limit);
    EXPECT_TRUE(page.messages.empty());
    EXPECT_FALSE(page.complete) << "one message lies beyond an empty page";
  }
  EXPECT_EQ(texts(reader.readMessages("chat-1", std::nullopt, 1)),
            std::vector<std::string>{"only"});
}

TEST(ReadMessages, MixedDateUnitsWithSince) {
  Conversation c(false);
  // Raw order: seconds-based values are far below nanosecond ones, so the
  // page order follows the raw dates, while `at` and `since` use each unit.
  c.say("zero", 0);
  c.say("ns-early", appleNanoseconds(base - 60000));
  // base is 721692800 seconds after the start of 2001. This row stores that number, while "ns-at"
  // stores it times 1000000000, about 7.2e17. Sorting on raw values therefore puts the seconds
  // rows first, even "s-late", which is a minute later than "ns-at".
  c.say("s-at", appleSeconds(base));
  c.say("ns-at", appleNanoseconds(base));
  c.say("s-late", appleSeconds(base + 60000));
  c.say("ns-half", appleNanoseconds(base) + 500000);  // rounds up to base + 1 ms
  auto reader = c.reader();

  const auto all = reader.readMessages("chat-1", std::nullopt, 200);
  EXPECT_EQ(texts(all),
            (std::vector<std::string>{"zero", "s-at", "s-late", "ns-early", "ns-at", "ns-half"}));
  // A raw date of 0 is the start of 2001 in UTC, which is 978307200 seconds after the Unix epoch.
  EXPECT_DOUBLE_EQ(all.messages[0].at, 978307200000.0);
  EXPECT_DOUBLE_EQ(all.messages[1].at, base);
  EXPECT_DOUBLE_EQ(all.messages[4].at, base);
  EXPECT_DOUBLE_EQ(all.messages[5].at, base + 1);

  // The cutoff is compared with the rounded time. "ns-half" lies at base + 0.5 ms but counts as
  // base + 1, so it passes a cutoff of base + 1, while "ns-at" at exactly base already fails at
  // base + 0.5. The value -1e300 is far outside the 64-bit range of raw dates and must still mean
  // "from the beginning".
  struct Case {
    double since;
    std::vector<std::string> expected;
  } cases[] = {
      {base, {"s-at", "s-late", "ns-at", "ns-half"}},  // a message exactly at `since` is included
      {base + 0.5, {"s-late", "ns-half"}},  // the cutoff rounds up to a whole millisecond
      {base + 1, {"s-late", "ns-half"}},
      {base + 60000, {"s-late"}},
      {base + 1e9, {}},
      {-1e300, {"zero", "s-at", "s-late", "ns-early", "ns-at", "ns-half"}},
  };
  for (const auto& k : cases) {
    const auto page = reader.readMessages("chat-1", k.since, 200);
    EXPECT_EQ(texts(page), k.expected) << k.since;
    // An empty result is complete too: nothing follows the cutoff.
    EXPECT_TRUE(page.complete);
  }
  // A page read from a time on is the oldest part, and incomplete when more follow.
  const auto first = reader.readMessages("chat-1", base, 2);
  EXPECT_EQ(texts(first), (std::vector<std::string>{"s-at", "s-late"}));
  EXPECT_FALSE(first.complete);
}

// Raw values with a magnitude below 100000000000 are seconds, and from there on nanoseconds. So
// 99999999999 is multiplied by 1000, while 100000000000 is 100 seconds, or 100000 ms. Halves round
// away from zero: 100000500000 ns is 100000.5 ms and becomes 100001, and its negative becomes
// -100001. The rounding is done on the distance from 2001, before the offset is added.
TEST(MillisecondsSince1970, UnitThresholdAndRounding) {
  struct Case {
    std::int64_t raw;
    double expected;
  } cases[] = {
      {0, 978307200000.0},
      {99999999999, 978307200000.0 + 99999999999000.0},
      {-99999999999, 978307200000.0 - 99999999999000.0},
      {100000000000, 978307200000.0 + 100000.0},
      {100000499999, 978307200000.0 + 100000.0},
      {100000500000, 978307200000.0 + 100001.0},
      {-100000500000, 978307200000.0 - 100001.0},
      {-100000499999, 978307200000.0 - 100000.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(millisecondsSince1970(c.raw), c.expected) << c.raw;
}

// One tapback step: who, which type, custom emoji text, guid prefix.
struct Tap {
  char who;  // 'a' Ann, 'b' Bob, 'm' this account
  // In the cases below a value from 2000 to 2006 sets a tapback, and adding 1000 gives its
  // removal: 3000 takes back a 2000, while 3001 leaves it alone. Other values, such as 2007 and
  // 1000, change nothing.
  std::int64_t type;
  // Goes with type 2006, where the emoji comes from the row; the other types stand for a fixed
  // one.
  std::optional<std::string> emoji = std::nullopt;
  // Stands before the target's guid in the tapback row. Both "p:0/" and "bp:" have to be stripped
  // before the target message can be found.
  std::string prefix = "p:0/";
};
// One reaction expected on the target message. The order of the list counts as well.
struct Want {
  char who;
  std::string emoji;
};

// Tapbacks are folded in date order, and each participant holds at most one. In "replaced moves to
// end" Ann sets a heart, this account adds HAHA, then Ann picks another type: her heart is removed
// and the new one goes in last, so HAHA comes first. A removal affects its own sender's tapback
// and only when the type matches.
TEST(PageReactions, FoldKeepsEachParticipantsLatestTapback) {
  struct Case {
    const char* name;
    std::vector<Tap> taps;
    std::vector<Want> expected;
  } cases[] = {
      {"heart then removal", {{'a', 2000}, {'a', 3000}}, {}},
      {"heart then thumbs up", {{'a', 2000}, {'a', 2001}}, {{'a', thumbsUp}}},
      {"removal of a type not held", {{'a', 2000}, {'a', 3001}}, {{'a', heart}}},
      {"removal by someone else", {{'a', 2000}, {'b', 3000}}, {{'a', heart}}},
      {"empty custom emoji ignored",
       {{'a', 2002}, {'a', 2006, std::string("")}},
       {{'a', "\U0001F44E"}}},
      {"custom emoji", {{'a', 2006, std::string("\U0001F525")}}, {{'a', "\U0001F525"}}},
      {"unknown type ignored", {{'a', 2000}, {'a', 2007}, {'a', 1000}}, {{'a', heart}}},
      {"replaced moves to end",
       {{'a', 2000}, {'m', 2003}, {'a', 2004}},
       {{'m', "HAHA"}, {'a', "\u203C\uFE0F"}}},
      {"bp prefix", {{'b', 2005, std::nullopt, "bp:"}}, {{'b', "\u2753"}}},
      {"own and other", {{'m', 2000}, {'a', 2000}, {'m', 3000}}, {{'a', heart}}},
  };
  for (const auto& k : cases) {
    // A group, because reactions name their sender there and the test checks who holds each one.
    Conversation c(true);
    const auto target = c.say("target", appleSeconds(base), c.ann);
    // Gets no tapbacks, so reactions appearing on it would mean that a guid was matched to the
    // wrong message.
    c.say("other", appleSeconds(base + 1000), c.bob);
    const std::string guid = c.db->guidOf(target);
    int step = 0;
    for (const auto& tap : k.taps) {
      const auto handle = tap.who == 'a' ? c.ann : tap.who == 'b' ? c.bob : 0;
      // The tapbacks are dated after both messages and one second apart, so their order in time is
      // the order in the table.
      c.db->addTapback(c.chat, guid, tap.type, tap.who == 'm', handle,
                       appleSeconds(base + 2000 + step++ * 1000), tap.prefix, tap.emoji);
    }
    const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
    ASSERT_EQ(page.messages.size(), 2u) << k.name;
    const auto& reactions = page.messages[0].reactions;
    EXPECT_FALSE(page.messages[1].reactions.has_value()) << k.name;
    // When all tapbacks are withdrawn the optional is unset, not an empty list.
    if (k.expected.empty()) {
      EXPECT_FALSE(reactions.has_value()) << k.name;
      continue;
    }
    ASSERT_TRUE(reactions.has_value()) << k.name;
    ASSERT_EQ(reactions->size(), k.expected.size()) << k.name;
    for (std::size_t i = 0; i < k.expected.size(); ++i) {
      const auto& got = (*reactions)[i];
      EXPECT_EQ(got.emoji, k.expected[i].emoji) << k.name;
      EXPECT_EQ(got.fromMe, k.expected[i].who == 'm') << k.name;
      // Own reactions carry no sender; fromMe already identifies them.
      const auto sender = k.expected[i].who == 'a'   ? std::optional<std::string>("+15550001")
                          : k.expected[i].who == 'b' ? std::optional<std::string>("bob@example.org")
                                                     : std::nullopt;
      EXPECT_EQ(got.sender, sender) << k.name;
    }
  }
}

// In a one-to-one chat the other person is known from the chat itself, so neither messages nor
// reactions name a sender, and fromMe tells the two sides apart.
TEST(PageReactions, OneToOneChatsCarryNoSenderAndOldTapbacksAreNotRead) {
  Conversation c(false);
  const auto early = c.say("early", appleSeconds(base), c.ann);
  c.say("late", appleSeconds(base + 10000), c.ann);
  // Dated between the two messages: after "early", but before "late", where the one-message page
  // starts.
  c.db->addTapback(c.chat, c.db->guidOf(early), 2000, false, c.ann, appleSeconds(base + 1000));
  auto reader = c.reader();
  const auto full = reader.readMessages("chat-1", std::nullopt, 200);
  ASSERT_TRUE(full.messages[0].reactions.has_value());
  EXPECT_FALSE(full.messages[0].sender.has_value());
  EXPECT_FALSE((*full.messages[0].reactions)[0].sender.has_value());
  EXPECT_FALSE((*full.messages[0].reactions)[0].fromMe);
  // With only "late" on the page, the tapback before it is not read at all.
  const auto newest = reader.readMessages("chat-1", std::nullopt, 1);
  ASSERT_EQ(texts(newest), std::vector<std::string>{"late"});
  EXPECT_FALSE(newest.messages[0].reactions.has_value());
}

// A retraction date makes a message unsent whatever else it has. An edit that leaves only blank
// text counts as unsent too, unless an attachment remains to be shown; then it is an edited
// message. In these cases a message is never both.
TEST(MakeMessage, UnsentAndEditedRules) {
  struct Case {
    const char* name;
    MessageSpec message;
    int attachments;
    bool unsent;
    bool edited;
    std::string text;
  } cases[] = {
      {"retracted",
       {.text = "oops", .dateRetracted = appleSeconds(base + 5000)},
       0,
       true,
       false,
       ""},
      {"retracted with attachment", {.text = "x", .dateRetracted = 1}, 1, true, false, ""},
      {"edited to empty",
       {.text = "  ", .dateEdited = appleNanoseconds(base + 5000)},
       0,
       true,
       false,
       ""},
      {"edited to empty with attachment", {.text = "", .dateEdited = 7}, 1, false, true, ""},
      {"edited with text",
       {.text = "fixed", .dateEdited = appleNanoseconds(base + 5000)},
       0,
       false,
       true,
       "fixed"},
      {"plain", {.text = " hi\n"}, 0, false, false, "hi"},
  };
  for (auto& k : cases) {
    Conversation c(false);
    // Set here so that the table need not repeat it; this is why the loop takes the cases by
    // non-const reference.
    k.message.date = appleSeconds(base);
    const auto row = c.db->addMessage(c.chat, k.message);
    // The file does not exist. Attachments are counted from the database, so this makes no
    // difference.
    for (int i = 0; i < k.attachments; ++i)
      c.db->addAttachment(
          row, {.filename = std::string("/nowhere/a.jpg"), .mime = std::string("image/jpeg")});
    const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
    ASSERT_EQ(page.messages.size(), 1u) << k.name;
    const auto& m = page.messages[0];
    EXPECT_EQ(m.unsent.has_value(), k.unsent) << k.name;
    EXPECT_EQ(m.edited.has_value(), k.edited) << k.name;
    EXPECT_EQ(m.text, k.text) << k.name;
    if (k.unsent) {
      EXPECT_FALSE(m.attachments.has_value()) << k.name;
      EXPECT_FALSE(m.kind.has_value()) << k.name;
      EXPECT_FALSE(m.link.has_value()) << k.name;
    } else {
      EXPECT_EQ(m.attachments.has_value(), k.attachments > 0) << k.name;
    }
    // The field holds the time of the edit, converted like any other raw date. The raw value 7
    // counts as seconds and gives 978307207000.
    if (k.edited)
      EXPECT_DOUBLE_EQ(*m.edited, millisecondsSince1970(*k.message.dateEdited)) << k.name;
  }
}

// The plain text column wins if something is left after U+FFFC, the placeholder character for
// embedded objects, and surrounding white space are removed. Otherwise the rich body is decoded
// and cleaned in the same way. A body that cannot be decoded gives empty text, and the message
// stays on the page.
TEST(MakeMessage, TextFallsBackToTheRichBody) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> attributed;
    std::string expected;
  } cases[] = {
      {"text wins", std::string("plain"), attributedBody("rich"), "plain"},
      {"null text", std::nullopt, attributedBody("rich words"), "rich words"},
      {"placeholders only", std::string("\uFFFC \n\uFFFC"), attributedBody(" from body "),
       "from body"},
      {"mutable string, long", std::nullopt,
       attributedBody(std::string(300, 'w'), {.mutableString = true}), std::string(300, 'w')},
      {"32-bit length", std::string(""), attributedBody("wide", {.length = LengthForm::wide32}),
       "wide"},
      {"both empty", std::string("\uFFFC"), attributedBody("\uFFFC  "), ""},
      {"undecodable body", std::nullopt, std::string("no markers here"), ""},
      {"inner breaks stay", std::string("a\n\nb"), std::nullopt, "a\n\nb"},
  };
  for (const auto& k : cases) {
    Conversation c(false);
    c.db->addMessage(c.chat,
                     {.text = k.text, .attributedBody = k.attributed, .date = appleSeconds(base)});
    const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
    ASSERT_EQ(page.messages.size(), 1u) << k.name;
    EXPECT_EQ(page.messages[0].text, k.expected) << k.name;
  }
}

TEST(ReadMessages, SendersRepliesAndHiddenRows) {
  Conversation c(true);
  const std::string first = c.db->guidOf(c.say("first", appleSeconds(base), c.ann));
  c.db->addMessage(c.chat, {.text = std::string("reply"),
                            .date = appleSeconds(base + 1000),
                            .handle = c.bob,
                            .threadOriginator = first});
  // An empty thread originator means the same as none, so replyTo stays unset.
  c.db->addMessage(c.chat, {.text = std::string("mine"),
                            .fromMe = true,
                            .date = appleSeconds(base + 2000),
                            .threadOriginator = std::string("")});
  // A row with a nonzero item type records an event in the chat and not something that was said,
  // so it is left off the page.
  c.db->addMessage(
      c.chat,
      {.text = std::string("group renamed"), .date = appleSeconds(base + 3000), .itemType = 2});
  // No handle with this id exists. The message must still be returned, just without a sender; a
  // join that demanded a match would lose it.
  c.db->addMessage(
      c.chat,
      {.text = std::string("unknown handle"), .date = appleSeconds(base + 4000), .handle = 999});
  const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
  ASSERT_EQ(texts(page), (std::vector<std::string>{"first", "reply", "mine", "unknown handle"}));
  EXPECT_EQ(page.messages[0].sender, "+15550001");
  EXPECT_EQ(page.messages[1].sender, "bob@example.org");
  EXPECT_EQ(page.messages[1].replyTo, first);
  EXPECT_FALSE(page.messages[2].sender.has_value());
  EXPECT_TRUE(page.messages[2].fromMe);
  EXPECT_FALSE(page.messages[2].replyTo.has_value());
  EXPECT_FALSE(page.messages[3].sender.has_value());
}

// The audio flag is tested first, then the sticker flag, then the MIME type, and the UTI only if
// there is no MIME type. That is why "application/pdf" with "public.jpeg" is a file. Upper and
// lower case do not matter. A core audio UTI alone does not make "audio"; that takes the message's
// flag.
TEST(AttachmentKind, RulesInOrder) {
  struct Case {
    bool audio, sticker;
    std::optional<std::string> mime, uti;
    std::string kind;
  } cases[] = {
      {true, true, std::string("image/png"), std::nullopt, "audio"},
      {false, true, std::string("image/png"), std::nullopt, "sticker"},
      {false, false, std::string("IMAGE/HEIC"), std::nullopt, "media"},
      {false, false, std::string("video/quicktime"), std::string("public.jpeg"), "media"},
      {false, false, std::string("application/pdf"), std::string("public.jpeg"), "file"},
      {false, false, std::nullopt, std::string("public.jpeg"), "media"},
      {false, false, std::nullopt, std::string("public.heic"), "media"},
      {false, false, std::nullopt, std::string("com.apple.quicktime-movie"), "media"},
      {false, false, std::nullopt, std::string("public.MPEG-4"), "media"},
      {false, false, std::nullopt, std::string("com.apple.coreaudio-format"), "file"},
      {false, false, std::nullopt, std::string("com.adobe.pdf"), "file"},
      {false, false, std::nullopt, std::string("dyn.ah62d4rv4ge80"), "file"},
      {false, false, std::nullopt, std::nullopt, "file"},
  };
  for (const auto& k : cases) {
    // Filled in by hand, so the rules are tested without a database.
    MessageRow row;
    row.audio = k.audio;
    row.sticker = k.sticker;
    row.mime = k.mime;
    row.uti = k.uti;
    EXPECT_EQ(attachmentKind(row), k.kind) << k.mime.value_or("-") << " " << k.uti.value_or("-");
  }
}

TEST(ReadMessages, AttachmentColumnsFromTheDatabase) {
  Conversation c(false);
  // The audio flag belongs to the message and not to its attachment, whose UTI alone would give
  // "file".
  const auto audio = c.db->addMessage(c.chat, {.date = appleSeconds(base), .audio = true});
  c.db->addAttachment(audio, {.filename = std::string("~/Library/Messages/Attachments/a.caf"),
                              .uti = std::string("com.apple.coreaudio-format")});
  const auto sticker = c.say("", appleSeconds(base + 1000));
  c.db->addAttachment(sticker, {.mime = std::string("application/octet-stream")});
  // The sticker flag is on the second attachment. One flagged attachment is enough to make the
  // message a sticker, although the first one decides mime and uti.
  c.db->addAttachment(sticker, {.mime = std::string("image/png"), .sticker = true});
  // The first attachment by row id decides mime and uti.
  const auto photos = c.say("look", appleSeconds(base + 2000));
  // The first attachment has no MIME type, so its UTI makes this "media". If the second one's
  // "application/pdf" were used to fill the gap, the result would be "file".
  c.db->addAttachment(photos, {.uti = std::string("public.heic")});
  c.db->addAttachment(photos, {.mime = std::string("application/pdf")});
  const auto none = c.say("plain", appleSeconds(base + 3000));
  (void)none;

  const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
  ASSERT_EQ(page.messages.size(), 4u);
  EXPECT_EQ(page.messages[0].kind, "audio");
  EXPECT_EQ(page.messages[0].attachments, 1);
  EXPECT_EQ(page.messages[1].kind, "sticker");
  EXPECT_EQ(page.messages[1].attachments, 2);
  EXPECT_EQ(page.messages[2].kind, "media");
  EXPECT_EQ(page.messages[2].attachments, 2);
  EXPECT_FALSE(page.messages[3].attachments.has_value());
  EXPECT_FALSE(page.messages[3].kind.has_value());
}

// Each layout lacks something different. The minimal one has no associated_message_type, so the
// tapback shows up as a third message and "one" has no reactions. The one without attachment
// tables still recognises the tapback, which leaves two messages and a reaction on "one".
TEST(ReadMessages, LayoutsWithoutOptionalColumnsOrAttachmentTables) {
  for (const auto layout : {ChatDbLayout::minimal, ChatDbLayout::noAttachments}) {
    Conversation c(true, layout);
    const auto first = c.say("one", appleSeconds(base), c.ann);
    c.say("two", appleSeconds(base + 1000), c.bob);
    // Without associated_message_type a tapback row is an ordinary message.
    c.db->addTapback(c.chat, c.db->guidOf(first), 2000, false, c.bob, appleSeconds(base + 2000));
    // The other layout has no table to put this row in.
    if (layout == ChatDbLayout::minimal) c.db->addAttachment(first, {});
    const auto page = c.reader().readMessages("chat-1", std::nullopt, 200);
    const bool minimal = layout == ChatDbLayout::minimal;
    ASSERT_EQ(page.messages.size(), minimal ? 3u : 2u);
    EXPECT_EQ(page.messages[0].text, "one");
    EXPECT_EQ(page.messages[1].sender, "bob@example.org");
    EXPECT_EQ(page.messages[0].reactions.has_value(), !minimal);
    if (minimal) {
      EXPECT_EQ(page.messages[0].attachments, 1);
      // The attachment has neither a MIME type nor a UTI, so it falls through to the last rule.
      EXPECT_EQ(page.messages[0].kind, "file");
    }
  }
}

}  // namespace
}  // namespace quorvel::messages
