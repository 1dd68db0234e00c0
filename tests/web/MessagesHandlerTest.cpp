// The "imessage" handler on a real GLib main loop (no display), reading real
// chat.db files built by the fixture builder and real vCard files, in a
// temporary home.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/MainThread.h"
#include "messages/AddressBook.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/fixtures/ImageFixtures.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "web/MessagesHandler.h"

namespace quorvel::web {
namespace {

using core::Json;
using fixtures::ChatDb;
using fixtures::ChatSpec;
using fixtures::MessageSpec;
using namespace std::chrono_literals;

// Compared word for word, including the typographic apostrophe.
// ConcurrentRequestsAreAnsweredIndependently spells the same text out again, so a change here has
// to be made there too.
const std::string kUnreadable = "Messages couldn’t be read.";
// A whole number far below 2^53, so adding whole milliseconds stays exact in a double and the
// tests can compare times with plain equality.
constexpr double kBase = 1700000000000.0;  // ms since 1970 of the first message
// The limit and since tests rely on this being above 2000: the largest page must still leave
// messages out, so that "complete" is false. The guids "big-2090" and "big-2099" are also written
// out for this count.
constexpr int kBigCount = 2100;            // more than the largest page

using quorvel::testsupport::TempDir;

using quorvel::testsupport::writeFile;

struct FakeContext : BridgeContext {
  void setOverControl(bool) override {}
  void* nativeWebView() override { return nullptr; }
};

// What one reply delivered. A value that holds JSON null is an answer, while an empty value is
// none, so tests must check the optional before looking inside it. The count goes up with each
// reply, which is how a double answer shows.
struct Answer {
  int count = 0;
  bool onMain = false;
  std::optional<Json> value;
  std::optional<std::string> error;
};

// Runs the default main context (as the application's main loop would) until
// done() holds or a generous limit passes.
using quorvel::testsupport::pumpFor;
using quorvel::testsupport::pumpUntil;

// The handler's view of the fixture home: ~/Library/Messages/chat.db and the
// contacts folder, with no Evolution books.
class MessagesHandlerTest : public ::testing::Test {
 protected:
  // Only works out the paths and creates nothing, so each test decides which of the database, its
  // folder and the contacts exist. That absence is itself what several tests are about.
  void SetUp() override {
    messagesFolder = home.path() + "/Library/Messages";
    database = messagesFolder + "/chat.db";
    contacts = home.path() + "/data/Quorvel/Contacts";
  }

  // Reads the paths when called, so a test that changes the database path must do so before asking
  // for options. The openUri callback keeps a pointer to the fixture and records the URI instead
  // of launching anything.
  MessagesHandler::Options options() {
    MessagesHandler::Options o;
    o.databasePath = database;
    o.contacts = messages::AddressBookSources{contacts, false, 1000ms};
    o.openUri = [this](const std::string& uri) { opened.push_back(uri); };
    return o;
  }

  // Ada (a phone with punctuation, no country code) and Bob (an e-mail in
  // other letter case); the third participant matches nobody.
  void writeContacts() {
    writeFile(contacts + "/people.vcf",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n"
              "TEL;TYPE=CELL:(555) 123-4567\r\nEND:VCARD\r\n"
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Builder\r\nN:Builder;Bob;;;\r\n"
              "EMAIL: Bob@Example.COM \r\nEND:VCARD\r\n");
  }

  // chat-ada: one-to-one, 3 messages. chat-group: Ada, Bob and a stranger,
  // untitled. chat-club: named by the user, Bob only, no messages.
  // chat-big: the stranger, kBigCount messages one second apart.
  void writeDatabase() {
    std::filesystem::create_directories(messagesFolder);
    ChatDb db(database);
    // More than 2100 messages go in between this begin and the commit at the end, so they are
    // written as one batch and not one by one.
    db.begin();
    const auto ada = db.addHandle("+15551234567");
    const auto bob = db.addHandle("bob@example.com");
    const auto stranger = db.addHandle("+447700900123");
    const auto adaChat =
        db.addChat(ChatSpec{"chat-ada", std::nullopt, "+15551234567", "iMessage", {ada}});
    const auto group =
        db.addChat(ChatSpec{"chat-group", std::nullopt, "chat1", "iMessage", {ada, bob, stranger}});
    // The returned id is dropped because no message is added here. That is what lets the chat list
    // test expect an entry without "last".
    db.addChat(ChatSpec{"chat-club", std::string("Book club"), "chat2", "iMessage", {bob}});
    const auto big =
        db.addChat(ChatSpec{"chat-big", std::nullopt, "+447700900123", "SMS", {stranger}});
    for (int i = 0; i < 3; ++i) {
      MessageSpec m;
      m.guid = "ada-" + std::to_string(i);
      m.text = "hello " + std::to_string(i);
      m.fromMe = i == 1;
      // The middle message is the user's own and so has no sender handle; 0 stands for none. The
      // other two come from Ada.
      m.handle = i == 1 ? 0 : ada;
      m.date = fixtures::appleNanoseconds(kBase + i * 60000.0);
      db.addMessage(adaChat, m);
    }
    MessageSpec fromBob;
    fromBob.guid = "group-0";
    fromBob.text = "from Bob";
    fromBob.handle = bob;
    fromBob.date = fixtures::appleNanoseconds(kBase);
    db.addMessage(group, fromBob);
    for (int i = 0; i < kBigCount; ++i) {
      MessageSpec m;
      m.guid = "big-" + std::to_string(i);
      m.text = "n" + std::to_string(i);
      m.handle = stranger;
      // Whole seconds here, nanoseconds in the other chats, so both forms of stored date are read.
      // The since test then expects message 2090 back at exactly kBase + 2090000 ms.
      m.date = fixtures::appleSeconds(kBase + i * 1000.0);
      db.addMessage(big, m);
    }
    db.commit();
  }

  void writeHome() {
    writeContacts();
    writeDatabase();
  }

  // Posts one message and waits on the main loop for its answer; then keeps
  // the loop running a little to catch a second answer.
  Answer call(const MessagesHandler& handler, const Json& message) {
    // Shared with the reply callback, so a reply that comes after the wait has given up still
    // writes to live memory.
    auto answer = std::make_shared<Answer>();
    start(handler, message, answer);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. On a timeout the test carries on with an empty answer.
    EXPECT_TRUE(pumpUntil([&] { return answer->count > 0; })) << message.dump();
    pumpFor(50ms);
    EXPECT_EQ(answer->count, 1) << message.dump();
    return *answer;
  }

  // Sends the message without running the main loop, so the caller can look at the answer before
  // any loop work is done. The thread is noted inside the callback, as that is the only place
  // where it can be seen.
  void start(const MessagesHandler& handler, const Json& message, std::shared_ptr<Answer> answer) {
    handler(message,
            core::Reply([answer](std::optional<Json> value, std::optional<std::string> error) {
              ++answer->count;
              answer->onMain = core::onMainThread();
              answer->value = std::move(value);
              answer->error = std::move(error);
            }),
            context);
  }

  // Builds a new handler from the current options for each message. The temporary lives until the
  // inner call returns, so it outlasts the wait for the answer.
  Answer call(const Json& message) { return call(MessagesHandler(options()), message); }

  static Json messages(const std::string& chat, Json limit) {
    Json m{{"type", "imessage"}, {"action", "messages"}, {"chat", chat}};
    // A discarded limit leaves the key out altogether. Null can't serve as that mark, because an
    // explicit null limit is one of the cases tested.
    if (!limit.is_discarded()) m["limit"] = std::move(limit);
    return m;
  }

  TempDir home;
  std::string messagesFolder, database, contacts;
  // One entry for each openUri call, in order, so its size shows how often the folder was opened.
  std::vector<std::string> opened;
  FakeContext context;
};

// Marks a key to leave out of the message. The since test uses it in the same way for a missing
// "since".
const Json kNoLimit = Json(Json::value_t::discarded);

// Sets no other key, so action("chat") and action("messages") double as malformed messages without
// a chat id.
Json action(const std::string& name) { return Json{{"type", "imessage"}, {"action", name}}; }

// Takes the same path through three states: no file, a file that is no database, and a real one. A
// missing file is an ordinary value, "denied", while a damaged one is an error.
TEST_F(MessagesHandlerTest, AccessIsGrantedDeniedOrUnreadable) {
  EXPECT_EQ(call(action("access")).value, Json("denied"));  // no database at all

  writeFile(database, "this is not an SQLite database, only some text long enough to be read");
  Answer garbage = call(action("access"));
  EXPECT_FALSE(garbage.value);
  EXPECT_EQ(garbage.error, kUnreadable);

  // The text file has to go first, so that the fixture builder starts a new database and doesn't
  // open the garbage.
  std::filesystem::remove(database);
  writeDatabase();
  Answer granted = call(action("access"));
  EXPECT_EQ(granted.value, Json("granted"));
  EXPECT_FALSE(granted.error);
  EXPECT_TRUE(granted.onMain);
}

// Without the file, "access" answers with a value, but the reading actions fail with the short
// code "noAccess" and not the readable sentence. The contacts are there, so they can't be the
// cause.
TEST_F(MessagesHandlerTest, ReadingWithoutTheDatabaseIsNoAccess) {
  writeContacts();
  for (const Json& message :
       {action("chats"), Json{{"type", "imessage"}, {"action", "chat"}, {"chat", "chat-ada"}},
        messages("chat-ada", kNoLimit)}) {
    Answer answer = call(message);
    EXPECT_FALSE(answer.value) << message.dump();
    EXPECT_EQ(answer.error, "noAccess") << message.dump();
  }
}

TEST_F(MessagesHandlerTest, ChatsCarryContactNamesAndNoRevision) {
  writeHome();
  Answer answer = call(action("chats"));
  ASSERT_TRUE(answer.value && answer.value->is_array()) << answer.error.value_or("");
  // Keyed by id, so the test doesn't depend on the order of the list.
  std::map<std::string, Json> byId;
  for (const Json& chat : *answer.value) {
    // The revision belongs to the single-chat answer only; OneChatWithRevisionNamesOrNull checks
    // that it is there.
    EXPECT_FALSE(chat.contains("rev")) << chat.dump();
    byId[chat["id"]] = chat;
  }
  // Also proves that the four ids differ. It must be fatal, since looking up a missing id below
  // would quietly insert an empty entry.
  ASSERT_EQ(byId.size(), 4u);

  EXPECT_EQ(byId["chat-ada"]["name"], "Ada Lovelace");
  // The key is the handle as the database stores it, not the number as written in the vCard, so it
  // can be matched with the sender in a page.
  EXPECT_EQ(byId["chat-ada"]["names"], (Json{{"+15551234567", "Ada Lovelace"}}));
  EXPECT_EQ(byId["chat-ada"]["last"]["text"], "hello 2");
  EXPECT_EQ(byId["chat-ada"]["count"], 3);

  // Short names for a group; the stranger keeps the handle.
  EXPECT_EQ(byId["chat-group"]["name"], "Ada, Bob, +447700900123");
  EXPECT_EQ(byId["chat-group"]["names"],
            (Json{{"+15551234567", "Ada Lovelace"}, {"bob@example.com", "Bob Builder"}}));
  // A title the user gave wins over the contact's name, yet "names" still lists Bob.
  EXPECT_EQ(byId["chat-club"]["name"], "Book club");
  EXPECT_EQ(byId["chat-club"]["names"], (Json{{"bob@example.com", "Bob Builder"}}));
  EXPECT_FALSE(byId["chat-club"].contains("last"));
  // With nobody matched the key is left out, not sent as an empty object.
  EXPECT_FALSE(byId["chat-big"].contains("names"));
  EXPECT_EQ(byId["chat-big"]["name"], "+447700900123");
}

// A missing contacts folder isn't a failure: the chats still arrive, only without "names".
TEST_F(MessagesHandlerTest, ChatsWithoutContactsKeepTheirTitles) {
  writeDatabase();  // no contacts folder at all
  Answer answer = call(action("chats"));
  ASSERT_TRUE(answer.value && answer.value->is_array());
  ASSERT_EQ(answer.value->size(), 4u);
  for (const Json& chat : *answer.value) EXPECT_FALSE(chat.contains("names")) << chat.dump();
}

TEST_F(MessagesHandlerTest, OneChatWithRevisionNamesOrNull) {
  writeHome();
  Answer ada = call(Json{{"type", "imessage"}, {"action", "chat"}, {"chat", "chat-ada"}});
  ASSERT_TRUE(ada.value && ada.value->is_object()) << ada.error.value_or("");
  EXPECT_EQ((*ada.value)["id"], "chat-ada");
  EXPECT_EQ((*ada.value)["name"], "Ada Lovelace");
  EXPECT_TRUE((*ada.value)["rev"].is_string());
  EXPECT_EQ((*ada.value)["names"], (Json{{"+15551234567", "Ada Lovelace"}}));

  // An unknown chat resolves with null, not an error.
  Answer none = call(Json{{"type", "imessage"}, {"action", "chat"}, {"chat", "nonesuch"}});
  // The optional must be filled and hold JSON null. An empty optional would mean that no value was
  // sent.
  ASSERT_TRUE(none.value);
  EXPECT_TRUE(none.value->is_null());
  EXPECT_FALSE(none.error);
}

// Pages name senders by handle only; the names come with the chat answers. The group's single
// message fits the default limit, so the page is complete.
TEST_F(MessagesHandlerTest, PagesCarryRawHandlesNotNames) {
  writeHome();
  Answer page = call(messages("chat-group", kNoLimit));
  ASSERT_TRUE(page.value) << page.error.value_or("");
  ASSERT_EQ((*page.value)["messages"].size(), 1u);
  const Json& message = (*page.value)["messages"][0];
  EXPECT_EQ(message["sender"], "bob@example.com");
  EXPECT_EQ(message["text"], "from Bob");
  EXPECT_FALSE(page.value->contains("names"));
  EXPECT_EQ((*page.value)["complete"], true);
  // Searches the whole answer as text, so a name is caught in whatever field it turns up.
  EXPECT_EQ(page.value->dump().find("Bob Builder"), std::string::npos);
}

TEST_F(MessagesHandlerTest, LimitIsClampedAndDefaulted) {
  writeDatabase();
  // Whole numbers are held to 1 through 2000: -3 gives 1 and 5000 gives 2000. 7.0 counts as whole,
  // but 2.5 isn't rounded; like a string, boolean, null, array or missing limit it gives the
  // default of 200. 1e300 fits no integer type, so it shows that huge values end at the upper
  // bound too.
  struct Case {
    Json limit;
    std::size_t count;
  } cases[] = {
      {kNoLimit, 200},       {Json(0), 1},
      {Json(-3), 1},         {Json(5000), 2000},
      {Json(2.5), 200},      {Json("x"), 200},
      {Json(true), 200},     {Json(nullptr), 200},
      {Json(7), 7},          {Json(7.0), 7},
      {Json(2000), 2000},    {Json(1e300), 2000},
      {Json::parse("0"), 1}, {Json::array({5}), 200},
  };
  const MessagesHandler handler(options());
  for (const Case& c : cases) {
    Answer page = call(handler, messages("chat-big", c.limit));
    ASSERT_TRUE(page.value) << c.limit.dump() << ": " << page.error.value_or("");
    const Json& list = (*page.value)["messages"];
    ASSERT_EQ(list.size(), c.count) << c.limit.dump();
    // Always the newest page, oldest first.
    EXPECT_EQ(list.back()["guid"], "big-" + std::to_string(kBigCount - 1)) << c.limit.dump();
    // The first guid follows from the page size: 2100 - 200 = 1900 gives "big-1900", and a page of
    // 2000 starts at "big-100". With a limit of 1 the first and last are both "big-2099".
    EXPECT_EQ(list.front()["guid"], "big-" + std::to_string(kBigCount - c.count)) << c.limit.dump();
    EXPECT_EQ((*page.value)["complete"], false) << c.limit.dump();
  }
}

TEST_F(MessagesHandlerTest, SinceReadsFromThatTimeOnAndOtherwiseTheNewestPage) {
  writeDatabase();
  const MessagesHandler handler(options());
  // From message 2090 on: the last ten, complete.
  Json from = messages("chat-big", Json(50));
  // The bound is inclusive: messages 2090 to 2099 make ten, fewer than the limit of 50, so nothing
  // is left out.
  from["since"] = kBase + 2090 * 1000.0;
  Answer later = call(handler, from);
  ASSERT_TRUE(later.value) << later.error.value_or("");
  ASSERT_EQ((*later.value)["messages"].size(), 10u);
  EXPECT_EQ((*later.value)["messages"][0]["guid"], "big-2090");
  EXPECT_EQ((*later.value)["messages"][0]["at"], kBase + 2090 * 1000.0);
  EXPECT_EQ((*later.value)["complete"], true);

  // A since page is limited too, reading forward from that time.
  from["since"] = kBase + 100 * 1000.0;
  // Starts at message 100 and stops after 50, at 149. Later messages remain, so the page isn't
  // complete, and its start shows that the limit cuts off the newest end here.
  Answer limited = call(handler, from);
  ASSERT_TRUE(limited.value);
  ASSERT_EQ((*limited.value)["messages"].size(), 50u);
  EXPECT_EQ((*limited.value)["messages"][0]["guid"], "big-100");
  EXPECT_EQ((*limited.value)["complete"], false);

  // A since that is missing or not a number is ignored, even a string of digits, and the newest
  // page comes back instead of an error.
  for (const Json& since : {kNoLimit, Json(nullptr), Json("1700000000000"), Json::object()}) {
    Json m = messages("chat-big", Json(5));
    if (!since.is_discarded()) m["since"] = since;
    Answer newest = call(handler, m);
    ASSERT_TRUE(newest.value) << since.dump();
    ASSERT_EQ((*newest.value)["messages"].size(), 5u) << since.dump();
    EXPECT_EQ((*newest.value)["messages"][4]["guid"], "big-" + std::to_string(kBigCount - 1));
  }
}

TEST_F(MessagesHandlerTest, MalformedMessagesAreUnreadable) {
  // The database and contacts are in order, so each failure below can only come from the message
  // itself.
  writeHome();
  const Json cases[] = {
      Json{{"type", "imessage"}},                                    // no action
      Json{{"type", "imessage"}, {"action", 5}},                     // action not a string
      action("nonesuch"),                                            // unknown action
      action("Chats"),                                               // actions are case-sensitive
      action("chat"),                                                // chat without id
      Json{{"type", "imessage"}, {"action", "chat"}, {"chat", 12}},  // id not a string
      action("messages"),                                            // page without chat
      Json{{"type", "imessage"}, {"action", "messages"}, {"chat", nullptr}},
      action("attachment"),  // picture without a message guid
      Json{{"type", "imessage"}, {"action", "attachment"}, {"message", 7}},
  };
  const MessagesHandler handler(options());
  for (const Json& message : cases) {
    Answer answer = call(handler, message);
    EXPECT_FALSE(answer.value) << message.dump();
    EXPECT_EQ(answer.error, kUnreadable) << message.dump();
    EXPECT_TRUE(answer.onMain) << message.dump();
  }
}

TEST_F(MessagesHandlerTest, AttachmentPicturesAndReceiptsAnswerPlainValues) {
  std::filesystem::create_directories(messagesFolder + "/Attachments/01");
  fixtures::writeJpeg(messagesFolder + "/Attachments/01/IMG_1.jpeg", 300, 200);
  {
    // The inner block ends the builder's life before the handler opens the same file.
    ChatDb db(database);
    const auto ada = db.addHandle("+15551234567");
    const auto chat =
        db.addChat(ChatSpec{"chat-ada", std::nullopt, "+15551234567", "iMessage", {ada}});
    MessageSpec photo;
    photo.guid = "photo";
    photo.fromMe = true;
    photo.delivered = true;
    photo.dateRead = fixtures::appleNanoseconds(kBase + 5000.0);
    photo.date = fixtures::appleNanoseconds(kBase);
    // The stored path begins with "~" and has to lead to the JPEG written above in the temporary
    // home, or no picture would be found.
    db.addAttachment(db.addMessage(chat, photo),
                     fixtures::AttachmentSpec{"~/Library/Messages/Attachments/01/IMG_1.jpeg",
                                              "image/jpeg", "public.jpeg", false});
  }
  const MessagesHandler handler(options());
  Answer picture =
      call(handler, Json{{"type", "imessage"}, {"action", "attachment"}, {"message", "photo"},
                         {"index", 0}, {"size", 100}});
  ASSERT_TRUE(picture.value) << picture.error.value_or("");
  EXPECT_EQ((*picture.value)["width"], 100);
  // The picture keeps its shape: 300 by 200 brought down to a width of 100 gives 66.7, rounded to
  // 67.
  EXPECT_EQ((*picture.value)["height"], 67);
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ((*picture.value)["image"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  // A position past the attachments, and a fractional one (read as 0).
  Answer none = call(handler, Json{{"type", "imessage"}, {"action", "attachment"},
                                   {"message", "photo"}, {"index", 3}});
  // A picture that doesn't exist is a normal value with a "problem" key. Only a message that names
  // neither a message nor an attachment is an error.
  EXPECT_EQ(none.value, (Json{{"problem", "noAttachment"}}));
  // By the attachment's own guid (the fixture names them "fixture-attachment-N").
  Answer byGuid = call(handler, Json{{"type", "imessage"}, {"action", "attachment"},
                                     {"attachment", "fixture-attachment-1"}, {"size", 100}});
  ASSERT_TRUE(byGuid.value) << byGuid.error.value_or("");
  EXPECT_EQ((*byGuid.value)["width"], 100);
  Answer noSuch = call(handler, Json{{"type", "imessage"}, {"action", "attachment"},
                                     {"attachment", "nonesuch"}});
  EXPECT_EQ(noSuch.value, (Json{{"problem", "noAttachment"}}));
  Answer fractional = call(handler, Json{{"type", "imessage"}, {"action", "attachment"},
                                         {"message", "photo"}, {"index", 0.5}, {"size", 40}});
  ASSERT_TRUE(fractional.value);
  // The same picture at another size, so the width must follow this request and not the earlier
  // one of 100.
  EXPECT_EQ((*fractional.value)["width"], 40);

  // The number 5 and the unknown guid "other" are passed over without an error, and only the photo
  // gets a receipt.
  Answer receipts = call(handler, Json{{"type", "imessage"}, {"action", "receipts"},
                                       {"guids", Json::array({"photo", 5, "other"})}});
  ASSERT_TRUE(receipts.value) << receipts.error.value_or("");
  EXPECT_EQ(*receipts.value,
            Json::array({{{"guid", "photo"}, {"delivered", true}, {"read", kBase + 5000.0}}}));
  Answer noGuids = call(handler, action("receipts"));
  // A missing list of guids counts as an empty one, unlike a missing chat id, which is an error.
  EXPECT_EQ(noGuids.value, Json::array());
}

TEST_F(MessagesHandlerTest, AnUnreadableDatabaseFailsReadingActions) {
  // The file exists but is no database, so the answer is the unreadable message and not
  // "noAccess".
  writeFile(database, std::string(4096, 'x'));
  for (const Json& message : {action("chats"), messages("chat-big", kNoLimit)}) {
    Answer answer = call(message);
    EXPECT_FALSE(answer.value) << message.dump();
    EXPECT_EQ(answer.error, kUnreadable) << message.dump();
  }
}

// The one action here that replies inside the call. The folder doesn't exist beforehand, so its
// creation and its mode are both the handler's doing.
TEST_F(MessagesHandlerTest, OpenSettingsCreatesThePrivateFolderAndAnswersAtOnce) {
  const MessagesHandler handler(options());
  auto answer = std::make_shared<Answer>();
  start(handler, action("openSettings"), answer);
  // Answered before the main loop ran at all, with no value.
  EXPECT_EQ(answer->count, 1);
  EXPECT_FALSE(answer->value);
  EXPECT_FALSE(answer->error);

  struct stat info {};
  ASSERT_EQ(::stat(messagesFolder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + messagesFolder);

  // An existing folder is left as it is, and a second call answers again.
  ::chmod(messagesFolder.c_str(), 0755);
  auto again = std::make_shared<Answer>();
  start(handler, action("openSettings"), again);
  EXPECT_EQ(again->count, 1);
  ASSERT_EQ(::stat(messagesFolder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(opened.size(), 2u);
  pumpFor(50ms);
  // The loop has run by now, so a delayed second reply to either call would bring the sum above 2.
  EXPECT_EQ(answer->count + again->count, 2);
}

TEST_F(MessagesHandlerTest, OpenSettingsUriEscapesTheFolder) {
  // Must be set before options() copies it. An unescaped # would start a fragment and cut the path
  // short, so this name shows whether the URI is really escaped.
  database = home.path() + "/a folder with spaces & #/chat.db";
  const MessagesHandler handler(options());
  auto answer = std::make_shared<Answer>();
  start(handler, action("openSettings"), answer);
  ASSERT_EQ(opened.size(), 1u);
  // Turns the URI back into a path with GLib, so the test doesn't depend on which characters are
  // escaped or how. The caller owns the string and frees it.
  gchar* back = g_filename_from_uri(opened[0].c_str(), nullptr, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back), home.path() + "/a folder with spaces & #");
  g_free(back);
  EXPECT_EQ(opened[0].find(' '), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/a folder with spaces & #"));
}

TEST_F(MessagesHandlerTest, ReadingActionsAnswerLaterFromTheMainLoop) {
  writeHome();
  const MessagesHandler handler(options());
  for (const Json& message :
       {action("access"), action("chats"), messages("chat-big", Json(2000)), action("nonesuch")}) {
    auto answer = std::make_shared<Answer>();
    start(handler, message, answer);
    // Nothing is answered inside the call: the work runs elsewhere and the
    // answer comes through the main loop.
    EXPECT_EQ(answer->count, 0) << message.dump();
    ASSERT_TRUE(pumpUntil([&] { return answer->count > 0; })) << message.dump();
    EXPECT_TRUE(answer->onMain) << message.dump();
  }

  // The request owns what it needs: the handler may be gone before it ends.
  auto late = std::make_shared<Answer>();
  {
    const MessagesHandler gone(options());
    start(gone, messages("chat-ada", Json(2)), late);
  }
  ASSERT_TRUE(pumpUntil([&] { return late->count > 0; }));
  ASSERT_TRUE(late->value) << late->error.value_or("");
  EXPECT_EQ((*late->value)["messages"].size(), 2u);
}

TEST_F(MessagesHandlerTest, ConcurrentRequestsAreAnsweredIndependently) {
  writeHome();
  const MessagesHandler handler(options());
  MessagesHandler::Options missingOptions = options();
  // This folder is never created, so the second handler must report no access while the first one
  // reads normally.
  missingOptions.databasePath = home.path() + "/elsewhere/chat.db";
  const MessagesHandler missing(missingOptions);

  // Holds a plain pointer to its handler; both handlers are declared earlier in the test and so
  // outlive the list.
  struct Request {
    const MessagesHandler* handler;
    Json message;
    std::function<void(const Answer&)> check;
  };
  // Builds a check for a page's size and last guid. Both are captured by value, because the check
  // runs long after this call has returned.
  auto pageOf = [](std::size_t count, std::string last) {
    return [count, last](const Answer& a) {
      ASSERT_TRUE(a.value) << a.error.value_or("");
      ASSERT_EQ((*a.value)["messages"].size(), count);
      EXPECT_EQ((*a.value)["messages"].back()["guid"], last);
    };
  };
  std::vector<Request> requests;
  // Three rounds of six requests make 18, mixing large pages with small ones and failures with
  // successes, so a reply sent to the wrong request would show.
  for (int i = 0; i < 3; ++i) {
    requests.push_back({&handler, messages("chat-big", Json(2000)), pageOf(2000, "big-2099")});
    requests.push_back({&handler, messages("chat-ada", Json(2)), pageOf(2, "ada-2")});
    requests.push_back({&handler, action("chats"), [](const Answer& a) {
                          ASSERT_TRUE(a.value && a.value->is_array());
                          EXPECT_EQ(a.value->size(), 4u);
                        }});
    requests.push_back(
        {&missing, action("access"), [](const Answer& a) { EXPECT_EQ(a.value, Json("denied")); }});
    requests.push_back(
        {&missing, action("chats"), [](const Answer& a) { EXPECT_EQ(a.error, "noAccess"); }});
    requests.push_back({&handler, action("chat"),
                        [](const Answer& a) { EXPECT_EQ(a.error, "Messages couldn’t be read."); }});
  }
  std::vector<std::shared_ptr<Answer>> answers;
  // All requests are started before the loop runs, so they are pending together. answers[i]
  // belongs to requests[i], which the final loop relies on.
  for (const Request& r : requests) {
    answers.push_back(std::make_shared<Answer>());
    start(*r.handler, r.message, answers.back());
  }
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& a : answers)
      if (a->count == 0) return false;
    return true;
  }));
  pumpFor(100ms);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].message.dump());
    EXPECT_EQ(answers[i]->count, 1);
    EXPECT_TRUE(answers[i]->onMain);
    // A fatal assertion inside a check only leaves that check, so the remaining answers are still
    // examined.
    requests[i].check(*answers[i]);
  }
}

// Watches the contacts file for opens, to see when the address book is read.
class OpenWatch {
 public:
  // The file must exist already, since a watch can't be put on a missing path. Non-blocking mode
  // makes the read in opens() return at once when no events are waiting.
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Opens since the last call.
  int opens() {
    // Empties the queue and counts what was in it. The kernel may merge identical events that
    // haven't been read yet, so call this after each request to keep their opens apart.
    int count = 0;
    // Aligned because the bytes are read in place as inotify_event records. Each record is
    // followed by len bytes of name, which the step to the next one has to include.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;
           p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++count;
    return count;
  }

 private:
  // Negative if inotify couldn't be started; the constructor and destructor then leave it alone.
  int fd_;
};

TEST_F(MessagesHandlerTest, TheAddressBookIsReadOnlyAfterChatsWereRead) {
  writeContacts();
  // Set up after the contacts are written, so the fixture's own opening of the file isn't counted.
  OpenWatch watch(contacts + "/people.vcf");
  ASSERT_TRUE(watch.ok());
  const MessagesHandler handler(options());
  const Json chat{{"type", "imessage"}, {"action", "chat"}, {"chat", "chat-ada"}};

  // No database: the reading fails first, the address book is never opened.
  for (const Json& message : {action("chats"), chat})
    EXPECT_EQ(call(handler, message).error, "noAccess");
  EXPECT_EQ(watch.opens(), 0);

  // Pages and unknown chats never need names.
  writeDatabase();
  EXPECT_TRUE(call(handler, messages("chat-ada", kNoLimit)).value);
  EXPECT_TRUE(
      call(handler, Json{{"type", "imessage"}, {"action", "chat"}, {"chat", "nonesuch"}}).value);
  // Still zero although both requests succeeded, so the address book was skipped on purpose and
  // not because of an earlier failure.
  EXPECT_EQ(watch.opens(), 0);

  // Every chat request reads it afresh.
  EXPECT_TRUE(call(handler, action("chats")).value);
  EXPECT_EQ(watch.opens(), 1);
  EXPECT_TRUE(call(handler, chat).value);
  EXPECT_EQ(watch.opens(), 1);
}

// The application's defaults: the database under HOME and the contacts folder
// under XDG_DATA_HOME. GLib caches both on first use, so this test sets them
// before anything reads them and only checks where the handler looks.
TEST(MessagesHandlerDefaults, FollowHomeAndDataHome) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
  // GLib keeps the first home it finds. If another test in this process asked before, the new HOME
  // has no effect and the checks below would fail for no good reason.
  if (g_get_home_dir() != home.path()) GTEST_SKIP() << "GLib read HOME before this test";
  const MessagesHandler handler;
  EXPECT_EQ(handler.databasePath(), home.path() + "/Library/Messages/chat.db");
  EXPECT_EQ(handler.contactSources().vcardFolder, home.path() + "/data/Quorvel/Contacts");
  // Evolution's books are on by default, whereas the fixture's options turn them off.
  EXPECT_TRUE(handler.contactSources().evolution);
}

}  // namespace
}  // namespace quorvel::web
