// JSON encoding of the import records: keys, types, and absent keys left out.
#include <gtest/gtest.h>

#include "messages/ImportRecords.h"

namespace quorvel::messages {
namespace {

// Fields that are required are written even when they hold false or 0, as "group" and "count"
// show, while unset optional ones leave no key at all.
TEST(ImportRecordsJson, ChatCarriesOnlyPresentKeys) {
  ImportChat chat;
  chat.id = "iMessage;-;+15550001";
  chat.name = "Ann";
  chat.handles = {"+15550001"};
  chat.service = "iMessage";
  chat.count = 0;
  const auto bare = toJson(chat);
  EXPECT_EQ(bare, nlohmann::json::parse(
                      R"({"id":"iMessage;-;+15550001","name":"Ann","handles":["+15550001"],
        "group":false,"service":"iMessage","count":0})"));
  // Comparing JSON values treats 0 and 0.0 as equal, so the number type needs a check of its own.
  // The same goes for the float check on "at" below.
  EXPECT_TRUE(bare.at("count").is_number_integer());

  chat.last = Last{"hi", 978307200000.0, true};
  chat.names = std::map<std::string, std::string>{{"+15550001", "Ann Lee"}};
  chat.rev = "3:9:0:0";
  const auto full = toJson(chat);
  EXPECT_EQ(full.at("last"),
            nlohmann::json::parse(R"({"text":"hi","at":978307200000.0,"fromMe":true})"));
  EXPECT_TRUE(full.at("last").at("at").is_number_float());
  EXPECT_EQ(full.at("names").at("+15550001"), "Ann Lee");
  EXPECT_EQ(full.at("rev"), "3:9:0:0");
}

TEST(ImportRecordsJson, MessageKeysFollowTheirPresenceRules) {
  ImportMessage message;
  message.guid = "g1";
  // An empty text is still written as "", since "text" is a required key. The unset sender, by
  // contrast, leaves no key.
  message.text = "";
  message.at = 1.5e12;
  const auto bare = toJson(message);
  EXPECT_EQ(bare, nlohmann::json::parse(R"({"guid":"g1","fromMe":false,"text":"","at":1.5e12})"));

  message.sender = "+1555";
  message.edited = 1.6e12;
  message.replyTo = "g0";
  // The second reaction is the user's own and has no sender, so its object must lack that key
  // rather than hold null.
  message.reactions =
      std::vector<Reaction>{{false, std::string("+1555"), "HAHA"}, {true, std::nullopt, "\u2753"}};
  message.attachments = 2;
  message.kind = "media";
  const auto full = toJson(message);
  EXPECT_TRUE(full.at("edited").is_number_float());
  EXPECT_TRUE(full.at("attachments").is_number_integer());
  EXPECT_EQ(full.at("kind"), "media");
  EXPECT_EQ(full.at("reactions"),
            nlohmann::json::parse(R"([{"fromMe":false,"sender":"+1555","emoji":"HAHA"},
        {"fromMe":true,"emoji":"\u2753"}])"));
  EXPECT_FALSE(full.contains("unsent"));
  EXPECT_FALSE(full.contains("link"));

  // Flags that are only ever true, and lists that are never empty.
  message.unsent = false;
  // A list that is present but empty is treated like an absent one, and so is the flag set to
  // false above.
  message.reactions = std::vector<Reaction>{};
  // The attachment count is still 2 at this point. Clearing the kind alone must make both keys
  // disappear.
  message.kind.reset();  // never `attachments` without `kind`
  const auto trimmed = toJson(message);
  EXPECT_FALSE(trimmed.contains("unsent"));
  EXPECT_FALSE(trimmed.contains("reactions"));
  EXPECT_FALSE(trimmed.contains("attachments"));
  message.unsent = true;
  EXPECT_EQ(toJson(message).at("unsent"), true);
}

TEST(ImportRecordsJson, LinkTintsOnlyWithTheirPictures) {
  ImportLink link;
  link.url = "https://example.org/a";
  // Both tints are set while neither picture is, so the first result holds nothing but the URL.
  // Once the pictures are added, the same tints appear.
  link.imageTint = "#ff8000";
  link.iconTint = "#000000";
  link.video = false;
  EXPECT_EQ(toJson(link), nlohmann::json::parse(R"({"url":"https://example.org/a"})"));
  link.image = "data:image/jpeg;base64,AA==";
  link.icon = "data:image/png;base64,AA==";
  link.title = "T";
  link.video = true;
  EXPECT_EQ(toJson(link), nlohmann::json::parse(R"({"url":"https://example.org/a","title":"T",
        "image":"data:image/jpeg;base64,AA==","imageTint":"#ff8000",
        "icon":"data:image/png;base64,AA==","iconTint":"#000000","video":true})"));
}

TEST(ImportRecordsJson, PageAndTextNeverCarryNull) {
  MessagesPage page;
  // An empty page still carries its "messages" array, so a consumer can loop over it without
  // looking for the key first.
  EXPECT_EQ(jsonText(toJson(page)), R"({"complete":true,"messages":[]})");
  page.complete = false;
  ImportMessage message;
  message.guid = "g";
  // The byte FF cannot occur in UTF-8, and the JSON library's default dump throws on it. The text
  // must come out with U+FFFD in its place and still parse.
  message.text = "bad \xFF byte and \"quotes\"";
  page.messages.push_back(message);
  const std::string text = jsonText(toJson(page));
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text).at("messages").at(0).at("text"),
            "bad \xEF\xBF\xBD byte and \"quotes\"");
  EXPECT_EQ(jsonText(toJson(std::vector<ImportChat>{})), "[]");
}

}  // namespace
}  // namespace quorvel::messages

namespace quorvel::messages {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit counts code points, not bytes, and a cut falls back to the end of the last whole
// grapheme. "ab" plus the family is 2 + 5 = 7 code points: limit 7 keeps it all, while limit 4
// would split the family and so keeps "ab".
TEST(ImportRecordsBounds, TextsAreCutAtTheLastGraphemeWithinTheLimit) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 5 code points
  const std::string acute = "e\xCC\x81";  // e + combining acute: 2 code points
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string kept;
    bool cut;
  } cases[] = {
      {"short", "Ada", 10, "Ada", false},
      {"exactly the limit", "abcde", 5, "abcde", false},
      {"one over", "abcdef", 5, "abcde", true},
      {"a family across the limit goes whole", "ab" + family, 4, "ab", true},
      {"a family within the limit stays", "ab" + family + "c", 7, "ab" + family, true},
      {"an accent stays with its letter", "abc" + acute, 4, "abc", true},
      {"two-byte letters", repeat("\xC3\xA9", 8), 3, repeat("\xC3\xA9", 3), true},
      {"one grapheme longer than the limit", "e" + repeat("\xCC\x81", 50), 10,
       "e" + repeat("\xCC\x81", 9), true},
      {"stray bytes count one each", "a\x80\xC3" "bc", 3, "a\x80\xC3", true},
      {"empty", "", 0, "", false},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a true left by the case before cannot hide a missing result.
    bool cut = false;
    EXPECT_EQ(boundedText(c.text, c.limit, &cut), c.kept) << c.what;
    EXPECT_EQ(cut, c.cut) << c.what;
  }
}

TEST(ImportRecordsBounds, AHostileChatIsCutAndMarked) {
  ImportChat chat;
  chat.id = "chat-hostile";
  chat.name = repeat("N", 1048576);
  const std::string longHandle = repeat("h", 5000) + "@example.com";
  chat.handles = {"+15550001", longHandle};
  chat.group = true;
  chat.service = "iMessage";
  // The long handle is also a key of this map. Handle and key have to be cut to the same string,
  // or the shortened handle would no longer find its name.
  chat.names = std::map<std::string, std::string>{{longHandle, repeat("Z", 3000)},
                                                  {"+15550001", "Ann"}};
  chat.last = Last{repeat("t", 100000), 1.0, false};
  const auto json = toJson(chat);
  EXPECT_EQ(json.at("name"), repeat("N", kNameLimit));
  EXPECT_EQ(json.at("id"), "chat-hostile");
  const std::string cutHandle = json.at("handles").at(1);
  EXPECT_EQ(cutHandle, repeat("h", kNameLimit));
  EXPECT_EQ(json.at("handles").at(0), "+15550001");
  // The names still find their handles.
  EXPECT_EQ(json.at("names").at(cutHandle), repeat("Z", kNameLimit));
  EXPECT_EQ(json.at("names").at("+15550001"), "Ann");
  // The text is plain ASCII, so its size in bytes equals its number of code points and can be
  // compared with the limit directly.
  EXPECT_EQ(json.at("last").at("text").get<std::string>().size(), kTextLimit);
  EXPECT_EQ(json.at("cut"), true);

  ImportChat plain;
  plain.name = "Ann";
  plain.handles = {"+15550001"};
  plain.service = "SMS";
  // The mark is left out when nothing was cut, rather than written as false.
  EXPECT_FALSE(toJson(plain).contains("cut"));
}

TEST(ImportRecordsBounds, AHostileMessageIsCutAndMarked) {
  ImportMessage message;
  message.guid = repeat("g", 2000);  // an id: passed back, never cut
  message.text = repeat("word ", 1048576 / 5);
  message.sender = repeat("s", 4000);
  message.reactions = std::vector<Reaction>{{false, repeat("r", 4000), repeat("\xF0\x9F\x98\x80", 2000)}};
  message.at = 1.0;
  const auto json = toJson(message);
  EXPECT_EQ(json.at("guid").get<std::string>().size(), 2000u);
  EXPECT_EQ(json.at("text").get<std::string>().size(), kTextLimit);
  EXPECT_EQ(json.at("sender"), repeat("s", kNameLimit));
  EXPECT_EQ(json.at("reactions").at(0).at("sender"), repeat("r", kNameLimit));
  // Each emoji takes four bytes but counts as one code point, so the kept text is four times
  // kNameLimit in bytes.
  EXPECT_EQ(json.at("reactions").at(0).at("emoji"), repeat("\xF0\x9F\x98\x80", kNameLimit));
  EXPECT_EQ(json.at("cut"), true);

  ImportMessage ordinary;
  ordinary.guid = "g1";
  // The limit is inclusive: a text of exactly this length stays whole and does not set the mark.
  ordinary.text = repeat("x", kTextLimit);  // at the limit: whole
  EXPECT_EQ(toJson(ordinary).at("text").get<std::string>().size(), kTextLimit);
  EXPECT_FALSE(toJson(ordinary).contains("cut"));
}

}  // namespace
}  // namespace quorvel::messages
