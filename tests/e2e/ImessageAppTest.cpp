// Importing Messages end to end: the real application under its own Xvfb and
// session bus, a temporary home holding a copy of a Messages folder
// (attachments included) and a contacts folder, driven as an agent drives it:
// the `quorvel` command and the socket, with the consent alert answered by a
// key press.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/fixtures/ChatDb.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;
using fixtures::ChatDb;
using fixtures::ChatSpec;
using fixtures::MessageSpec;

constexpr double kBase = 1710000000000.0;  // ms since 1970

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class ImessageAppTest : public AppFixture {
 protected:
  // The copy of a Mac's Messages folder: chat.db and Attachments/. Ada's chat
  // has a photo whose file sits in the folder; the group has Ada, Bob and a
  // stranger; "chat-long" has 120 messages one minute apart.
  void writeMessagesFolder() {
    const std::string folder = tmp.path() + "/Library/Messages";
    std::filesystem::create_directories(folder + "/Attachments/ab/01");
    writeFile(folder + "/Attachments/ab/01/IMG_0001.jpeg", std::string("\xff\xd8\xff\xd9", 4));
    ChatDb db(folder + "/chat.db");
    db.begin();
    const auto ada = db.addHandle("+15551234567");
    const auto bob = db.addHandle("bob@example.com");
    const auto stranger = db.addHandle("+447700900123");
    const auto adaChat =
        db.addChat(ChatSpec{"chat-ada", std::nullopt, "+15551234567", "iMessage", {ada}});
    const auto group = db.addChat(
        ChatSpec{"chat-group", std::nullopt, "chat77", "iMessage", {ada, bob, stranger}});
    const auto longChat =
        db.addChat(ChatSpec{"chat-long", std::nullopt, "+447700900123", "SMS", {stranger}});
    MessageSpec hello;
    hello.guid = "ada-hello";
    hello.text = "Are we still on for tonight?";
    hello.handle = ada;
    hello.date = fixtures::appleNanoseconds(kBase);
    db.addMessage(adaChat, hello);
    MessageSpec photo;
    photo.guid = "ada-photo";
    photo.text = "\xef\xbf\xbc";  // the attachment placeholder character
    photo.fromMe = true;
    photo.date = fixtures::appleNanoseconds(kBase + 60000.0);
    const auto photoRow = db.addMessage(adaChat, photo);
    db.addAttachment(photoRow,
                     fixtures::AttachmentSpec{"~/Library/Messages/Attachments/ab/01/IMG_0001.jpeg",
                                              "image/jpeg", "public.jpeg", false});
    MessageSpec fromBob;
    fromBob.guid = "group-bob";
    fromBob.text = "I'll bring the cake";
    fromBob.handle = bob;
    fromBob.date = fixtures::appleNanoseconds(kBase + 120000.0);
    db.addMessage(group, fromBob);
    for (int i = 0; i < 120; ++i) {
      MessageSpec m;
      m.guid = "long-" + std::to_string(i);
      m.text = "message " + std::to_string(i);
      m.handle = stranger;
      m.fromMe = i % 2 == 1;
      m.date = fixtures::appleNanoseconds(kBase + i * 60000.0);
      db.addMessage(longChat, m);
    }
    db.commit();
  }

  void writeContacts() {
    writeFile(tmp.path() + "/data/Quorvel/Contacts/people.vcf",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n"
              "TEL;TYPE=CELL:+1 (555) 123-4567\r\nEND:VCARD\r\n"
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Builder\r\nN:Builder;Bob;;;\r\n"
              "EMAIL:Bob@Example.com\r\nEND:VCARD\r\n");
  }

  // Sends "chats" on a connection, allows it in the alert that appears, and
  // returns the answer line.
  std::optional<std::string> chatsWithConsent() {
    auto before = windows();
    Client client(socketPath());
    if (!client.send(R"({"method":"chats","params":[]})"
                     "\n"))
      return std::nullopt;
    auto alert = newWindow(before);
    EXPECT_TRUE(alert) << "no consent alert appeared";
    if (!alert) return std::nullopt;
    EXPECT_FALSE(client.hasData());  // nothing is read before the person allows it
    press(*alert, {"Return"});       // the default button: Allow
    auto line = client.readLine();
    pumpUntil([&] { return windows().size() == before.size(); }, 30s);
    return line;
  }
};

TEST_F(ImessageAppTest, ChatsImportAndSyncReturnTheFixtureRecords) {
  writeMessagesFolder();
  writeContacts();
  startApp();

  auto line = chatsWithConsent();
  ASSERT_TRUE(line);
  Json chats = Json::parse(*line, nullptr, false);
  ASSERT_TRUE(chats.is_array()) << *line;
  std::map<std::string, Json> byId;
  for (const Json& chat : chats) byId[chat.value("id", "")] = chat;
  ASSERT_EQ(byId.size(), 3u) << *line;
  EXPECT_EQ(byId["chat-ada"]["name"], "Ada Lovelace");
  EXPECT_EQ(byId["chat-ada"]["names"], (Json{{"+15551234567", "Ada Lovelace"}}));
  EXPECT_EQ(byId["chat-ada"]["count"], 2);
  EXPECT_EQ(byId["chat-ada"]["last"]["fromMe"], true);
  EXPECT_EQ(byId["chat-group"]["name"], "Ada, Bob, +447700900123");
  EXPECT_EQ(byId["chat-group"]["names"],
            (Json{{"+15551234567", "Ada Lovelace"}, {"bob@example.com", "Bob Builder"}}));
  EXPECT_EQ(byId["chat-group"]["group"], true);
  EXPECT_FALSE(byId["chat-long"].contains("names"));
  EXPECT_EQ(byId["chat-long"]["service"], "SMS");
  EXPECT_EQ(byId["chat-long"]["count"], 120);
  for (const Json& chat : chats) EXPECT_FALSE(chat.contains("rev"));
  // Newest conversation first.
  EXPECT_EQ(chats[0]["id"], "chat-long");

  // Allowed until quit: import and sync need no second alert.
  const auto before = windows();
  ProcessResult imported = run({"import", R"(["chat-ada", 50])"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  Json page = Json::parse(imported.out, nullptr, false);
  ASSERT_TRUE(page.is_object()) << imported.out;
  EXPECT_EQ(page["complete"], true);
  ASSERT_EQ(page["messages"].size(), 2u) << imported.out;
  EXPECT_EQ(page["messages"][0]["guid"], "ada-hello");
  EXPECT_EQ(page["messages"][0]["text"], "Are we still on for tonight?");
  EXPECT_EQ(page["messages"][0]["at"], kBase);
  EXPECT_EQ(page["messages"][1]["attachments"], 1);
  EXPECT_EQ(page["messages"][1]["kind"], "media");
  EXPECT_EQ(page["messages"][1]["fromMe"], true);
  EXPECT_EQ(imported.out.find("Ada Lovelace"), std::string::npos);  // pages carry handles only

  ProcessResult group = run({"import", R"(["chat-group"])"});
  ASSERT_EQ(group.status, 0) << group.err;
  Json groupPage = Json::parse(group.out, nullptr, false);
  ASSERT_EQ(groupPage["messages"].size(), 1u) << group.out;
  EXPECT_EQ(groupPage["messages"][0]["sender"], "bob@example.com");
  EXPECT_EQ(group.out.find("Bob Builder"), std::string::npos);

  // The newest page of a long chat, then what came from a time on.
  ProcessResult newest = run({"import", R"(["chat-long", 50])"});
  ASSERT_EQ(newest.status, 0) << newest.err;
  Json newestPage = Json::parse(newest.out, nullptr, false);
  ASSERT_EQ(newestPage["messages"].size(), 50u);
  EXPECT_EQ(newestPage["messages"][0]["guid"], "long-70");
  EXPECT_EQ(newestPage["complete"], false);

  const double since = kBase + 110 * 60000.0;
  std::ostringstream params;
  params.precision(17);
  params << R"(["chat-long", )" << since << "]";
  ProcessResult synced = run({"sync", params.str()});
  ASSERT_EQ(synced.status, 0) << synced.err;
  Json syncPage = Json::parse(synced.out, nullptr, false);
  ASSERT_EQ(syncPage["messages"].size(), 10u) << synced.out;
  EXPECT_EQ(syncPage["messages"][0]["guid"], "long-110");
  EXPECT_EQ(syncPage["messages"][9]["guid"], "long-119");
  EXPECT_EQ(syncPage["complete"], true);
  EXPECT_EQ(windows().size(), before.size());  // no second alert

  // The page's own argument checks, and help naming the three methods.
  ProcessResult noChat = run({"import", "[]"});
  EXPECT_EQ(noChat.status, 1);
  EXPECT_NE(noChat.err.find("import takes"), std::string::npos) << noChat.err;
  ProcessResult noSince = run({"sync", R"(["chat-long"])"});
  EXPECT_EQ(noSince.status, 1);
  EXPECT_NE(noSince.err.find("sync takes"), std::string::npos) << noSince.err;
  ProcessResult help = run({"help"});
  for (const char* name : {"\n  chats ", "\n  import ", "\n  sync "})
    EXPECT_NE(help.out.find(name), std::string::npos) << help.out;

  // In the window: the import command puts the keyboard on the chat list and
  // Enter opens the newest conversation, which then names the window.
  const auto main = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out);
  ASSERT_EQ(main.size(), 1u) << xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out;
  press(main[0], {"ctrl+shift+i"});
  auto title = [&] { return xdotool({"getwindowname", main[0]}).out; };
  bool opened = false;
  // The list loads asynchronously; Enter before it is there does nothing.
  for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
    pumpFor(500ms);
    press(main[0], {"Return"});
    opened = pumpUntil([&] { return title() == "Quorvel — +447700900123\n"; }, 3s);
  }
  EXPECT_TRUE(opened) << title();
  screenshot("imessage-import-view.png");
}

TEST_F(ImessageAppTest, WithoutAMessagesFolderReadsAreRefusedAndTheFolderIsOffered) {
  writeContacts();
  // The desktop's folder handler: a program that notes what it was asked to
  // open, made the default for folders in this home.
  const std::string opener = tmp.path() + "/open-folder";
  writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened-folders\"\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  writeFile(tmp.path() + "/data/applications/quorvel-test-folders.desktop",
            "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + opener +
                " %u\nMimeType=inode/directory;\n");
  writeFile(tmp.path() + "/config/mimeapps.list",
            "[Default Applications]\ninode/directory=quorvel-test-folders.desktop\n");
  startApp();

  auto line = chatsWithConsent();
  ASSERT_TRUE(line);
  Json answer = Json::parse(*line, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << *line;
  EXPECT_EQ(answer.value("ok", true), false) << *line;
  EXPECT_EQ(answer["error"]["code"], "failed");
  EXPECT_NE(answer["error"].value("message", "").find("noAccess"), std::string::npos) << *line;
  ProcessResult imported = run({"import", R"(["chat-ada"])"});
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.err.find("noAccess"), std::string::npos) << imported.err;

  // Nothing was created by asking; the view offers the folder, and the import
  // command puts the keyboard on that button.
  const std::string folder = tmp.path() + "/Library/Messages";
  EXPECT_FALSE(std::filesystem::exists(folder));
  const auto main = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out);
  ASSERT_EQ(main.size(), 1u);
  press(main[0], {"ctrl+shift+i"});
  const std::string opened = tmp.path() + "/opened-folders";
  bool asked = false;
  for (int attempt = 0; attempt < 20 && !asked; ++attempt) {
    pumpFor(500ms);
    press(main[0], {"Return"});
    asked = pumpUntil([&] { return std::filesystem::exists(opened); }, 3s);
  }
  ASSERT_TRUE(asked) << "the folder handler never ran";
  screenshot("imessage-no-access.png");
  pumpUntil([&] { return !linesOf(readFile(opened)).empty(); }, 10s);
  // GIO hands a local folder to a %u handler as a path.
  const std::string first = linesOf(readFile(opened)).at(0);
  EXPECT_TRUE(first == folder || first == "file://" + folder) << first;
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // With a copy of a Messages folder in place, the next request sees it.
  {
    ChatDb db(folder + "/chat.db");
    db.addChat(ChatSpec{"chat-late", std::string("Late"), "chat9", "iMessage", {}});
  }
  ProcessResult chats = run({"chats"});
  ASSERT_EQ(chats.status, 0) << chats.err;
  EXPECT_EQ(Json::parse(chats.out, nullptr, false), Json::parse(R"([{"id":"chat-late","name":"Late",
      "handles":[],"group":false,"service":"iMessage","count":0}])"))
      << chats.out;
}

}  // namespace
}  // namespace quorvel::e2e
