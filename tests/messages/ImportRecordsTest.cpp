// JSON encoding of the import records: keys, types, and absent keys left out.
#include <gtest/gtest.h>

#include "messages/ImportRecords.h"

namespace quorvel::messages {
namespace {

// Encodes the same chat before and after its optional fields are set. Comparing the whole object,
// not single keys, makes a stray key such as a null `last` fail the first half.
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
  // The equality above can't settle this: the JSON library compares 0 and 0.0 as equal, so the
  // stored number type needs its own check.
  EXPECT_TRUE(bare.at("count").is_number_integer());

  chat.last = Last{"hi", 978307200000.0, true};
  chat.names = std::map<std::string, std::string>{{"+15550001", "Ann Lee"}};
  chat.rev = "3:9:0:0";
  const auto full = toJson(chat);
  EXPECT_EQ(full.at("last"),
            nlohmann::json::parse(R"({"text":"hi","at":978307200000.0,"fromMe":true})"));
  // A whole number held as a double must stay a float, which again the comparison of values would
  // not reveal.
  EXPECT_TRUE(full.at("last").at("at").is_number_float());
  EXPECT_EQ(full.at("names").at("+15550001"), "Ann Lee");
  EXPECT_EQ(full.at("rev"), "3:9:0:0");
}

TEST(ImportRecordsJson, MessageKeysFollowTheirPresenceRules) {
  ImportMessage message;
  message.guid = "g1";
  message.text = "";
  message.at = 1.5e12;
  const auto bare = toJson(message);
  // An empty text is still written, while the unset sender, edit time and reply target leave no
  // key behind.
  EXPECT_EQ(bare, nlohmann::json::parse(R"({"guid":"g1","fromMe":false,"text":"","at":1.5e12})"));

  message.sender = "+1555";
  message.edited = 1.6e12;
  message.replyTo = "g0";
  // The second reaction has no sender, so its object must come out with two keys and no null.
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
  // The optional is engaged but holds an empty list, so having a value is not enough for the key
  // to appear.
  message.reactions = std::vector<Reaction>{};
  // `attachments` is still 2 from above, so its absence below is due to the missing kind.
  message.kind.reset();  // never `attachments` without `kind`
  const auto trimmed = toJson(message);
  EXPECT_FALSE(trimmed.contains("unsent"));
  EXPECT_FALSE(trimmed.contains("reactions"));
  EXPECT_FALSE(trimmed.contains("attachments"));
  message.unsent = true;
  EXPECT_EQ(toJson(message).at("unsent"), true);
}

// Tints are set first without pictures and must vanish, as must a false `video`; adding the
// pictures later brings the same tints out.
TEST(ImportRecordsJson, LinkTintsOnlyWithTheirPictures) {
  ImportLink link;
  link.url = "https://example.org/a";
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
  // Comparing exact text works because the JSON object keeps its keys sorted, so "complete"
  // precedes "messages". An empty list of messages is written as [] and not left out.
  EXPECT_EQ(jsonText(toJson(page)), R"({"complete":true,"messages":[]})");
  page.complete = false;
  ImportMessage message;
  message.guid = "g";
  // The byte 0xFF can't occur in UTF-8, and the JSON library's default dump throws on it. The text
  // must instead carry U+FFFD, the bytes EF BF BD, in its place.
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
