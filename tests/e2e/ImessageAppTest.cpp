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
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/fixtures/ImageFixtures.h"
#include "tests/support/Files.h"
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;
using fixtures::ChatDb;
using fixtures::ChatSpec;
using fixtures::MessageSpec;

constexpr double kBase = 1710000000000.0;  // ms since 1970

using quorvel::testsupport::fileContents;
using quorvel::testsupport::writeFile;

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
    // Ada laughs at it: a badge over Bob's narrow bubble, under his name.
    db.addTapback(group, "group-bob", 2003, false, ada, fixtures::appleNanoseconds(kBase + 130000.0));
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

// Pixels of the picture within `tolerance` of `colour` on every channel.
std::size_t pixelsNear(GdkPixbuf* picture, fixtures::Rgb colour, int tolerance = 40) {
  const int n = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  std::size_t count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
      const guchar* p = pixels + y * stride + x * n;
      if (std::abs(p[0] - colour.r) <= tolerance && std::abs(p[1] - colour.g) <= tolerance &&
          std::abs(p[2] - colour.b) <= tolerance)
        ++count;
    }
  return count;
}

std::shared_ptr<GdkPixbuf> decodePng(const std::string& base64) {
  gsize length = 0;
  guchar* raw = g_base64_decode(base64.c_str(), &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, raw, length, nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  g_free(raw);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  std::shared_ptr<GdkPixbuf> out(p ? GDK_PIXBUF(g_object_ref(p)) : nullptr,
                                 [](GdkPixbuf* q) { if (q) g_object_unref(q); });
  g_object_unref(loader);
  return out;
}

// Photos from the Messages folder in HEIC, JPEG and PNG, one whose file is
// gone and one behind a link to outside the folder; the person's last
// message was read at a known time.
TEST_F(ImessageAppTest, ImportedPhotosComeFromTheirFilesAndReceiptsFromTheDatabase) {
  const std::string folder = tmp.path() + "/Library/Messages";
  const std::string pictures = folder + "/Attachments/cd/02";
  std::filesystem::create_directories(pictures);
  std::filesystem::create_directories(tmp.path() + "/elsewhere");
  ASSERT_TRUE(fixtures::writeSolidHeic(pictures + "/IMG_0100.HEIC", 4032, 3024, {220, 30, 30}));
  fixtures::writeSolidJpeg(pictures + "/IMG_0101.jpeg", 1200, 1600, {30, 200, 40});
  fixtures::writeSolidJpeg(pictures + "/source.jpeg", 500, 500, {30, 60, 220});
  {
    GdkPixbuf* blue = gdk_pixbuf_new_from_file((pictures + "/source.jpeg").c_str(), nullptr);
    ASSERT_TRUE(blue);
    ASSERT_TRUE(gdk_pixbuf_save(blue, (pictures + "/IMG_0102.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(blue);
  }
  fixtures::writeSolidJpeg(tmp.path() + "/elsewhere/private.jpeg", 500, 500, {240, 200, 0});
  std::filesystem::create_symlink(tmp.path() + "/elsewhere/private.jpeg", pictures + "/IMG_0104.jpeg");
  const double readAt = kBase + 10 * 60000.0;
  {
    ChatDb db(folder + "/chat.db");
    const auto ada = db.addHandle("+15551234567");
    const auto chat = db.addChat(ChatSpec{"chat-photos", std::nullopt, "+15551234567", "iMessage", {ada}});
    const char* files[] = {"IMG_0100.HEIC", "IMG_0101.jpeg", "IMG_0102.png", "IMG_0103.jpeg", "IMG_0104.jpeg"};
    const char* mimes[] = {"image/heic", "image/jpeg", "image/png", "image/jpeg", "image/jpeg"};
    for (int i = 0; i < 5; ++i) {
      MessageSpec m;
      m.guid = "photo-" + std::to_string(i);
      m.text = "\xef\xbf\xbc";
      m.fromMe = i % 2 == 1;
      m.handle = m.fromMe ? 0 : ada;
      m.date = fixtures::appleNanoseconds(kBase + i * 60000.0);
      db.addAttachment(db.addMessage(chat, m),
                       fixtures::AttachmentSpec{std::string("~/Library/Messages/Attachments/cd/02/") + files[i],
                                                mimes[i], std::nullopt, false});
    }
    MessageSpec failed;
    failed.guid = "failed";
    failed.text = "Did this go?";
    failed.fromMe = true;
    failed.error = 4;
    failed.date = fixtures::appleNanoseconds(kBase + 6 * 60000.0);
    db.addMessage(chat, failed);
    MessageSpec last;
    last.guid = "last";
    last.text = "See you there";
    last.fromMe = true;
    last.delivered = true;
    last.dateRead = fixtures::appleNanoseconds(readAt);
    last.date = fixtures::appleNanoseconds(kBase + 7 * 60000.0);
    db.addMessage(chat, last);
    MessageSpec link;
    link.guid = "link";
    link.text = "The menu: https://example.com/menu";
    link.handle = ada;
    link.date = fixtures::appleNanoseconds(kBase + 8 * 60000.0);
    db.addMessage(chat, link);
  }
  startApp();
  ASSERT_TRUE(chatsWithConsent());

  ProcessResult imported = run({"import", R"(["chat-photos"])"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string id = Json::parse(imported.out, nullptr, false).value("conversation", "");
  ASSERT_FALSE(id.empty()) << imported.out;
  ProcessResult opened = run({"open", Json::array({id}).dump()});
  ASSERT_EQ(opened.status, 0) << opened.err;
  Json detail = Json::parse(opened.out, nullptr, false);
  ASSERT_TRUE(detail.is_object()) << opened.out;
  const Json& messages = detail["messages"];
  ASSERT_EQ(messages.size(), 8u) << opened.out;
  // Reduced to the bounded size the page asks for, aspect kept.
  EXPECT_EQ(messages[0]["images"], Json::parse(R"([{"width":1600,"height":1200}])")) << opened.out;
  EXPECT_EQ(messages[1]["images"], Json::parse(R"([{"width":1200,"height":1600}])"));
  EXPECT_EQ(messages[2]["images"], Json::parse(R"([{"width":500,"height":500}])"));
  for (int i : {3, 4}) {
    EXPECT_EQ(messages[i]["images"][0]["placeholder"], true) << i;
    EXPECT_TRUE(messages[i].contains("note")) << i;
  }
  EXPECT_NE(messages[3]["note"].get<std::string>().find("isn\u2019t in the Messages folder"), std::string::npos);
  EXPECT_NE(messages[4]["note"].get<std::string>().find("outside the Messages folder"), std::string::npos);
  for (int i : {0, 1, 2}) EXPECT_FALSE(messages[i].contains("note")) << i;
  EXPECT_EQ(messages[5]["status"], "failed");
  EXPECT_EQ(messages[6]["status"], "read");
  EXPECT_EQ(messages[6]["readAt"], readAt);

  ProcessResult rendered = run({"render", Json::array({id, {{"scale", 1}}}).dump()});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  Json png = Json::parse(rendered.out, nullptr, false);
  auto picture = decodePng(png.value("png", ""));
  ASSERT_TRUE(picture);
  // Each photo covers a good part of its bubble (at least 150 x 100 points);
  // the yellow picture behind the link never appears.
  EXPECT_GT(pixelsNear(picture.get(), {220, 30, 30}), 15000u);
  EXPECT_GT(pixelsNear(picture.get(), {30, 200, 40}), 15000u);
  EXPECT_GT(pixelsNear(picture.get(), {30, 60, 220}), 15000u);
  EXPECT_EQ(pixelsNear(picture.get(), {240, 200, 0}, 20), 0u);
  // The address in Ada's grey bubble is drawn in the link colour.
  EXPECT_GT(pixelsNear(picture.get(), {0, 122, 255}, 12), 100u);
  {
    std::filesystem::create_directories(kArtifacts);
    gsize length = 0;
    guchar* raw = g_base64_decode(png.value("png", "").c_str(), &length);
    std::ofstream(kArtifacts + "/imessage-photos-receipts.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw), static_cast<std::streamsize>(length));
    g_free(raw);
  }
}

TEST_F(ImessageAppTest, TheImportListMarksImportedChatsAndImportingAgainAsksFirst) {
  writeMessagesFolder();
  writeContacts();
  startApp();
  ASSERT_TRUE(chatsWithConsent());
  ProcessResult imported = run({"import", R"(["chat-group"])"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string id = Json::parse(imported.out, nullptr, false).value("conversation", "");
  ASSERT_FALSE(id.empty());
  ProcessResult rendered = run({"render", Json::array({id, {{"scale", 2}}}).dump()});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  {
    const std::string png = Json::parse(rendered.out, nullptr, false).value("png", "");
    gsize length = 0;
    guchar* raw = g_base64_decode(png.c_str(), &length);
    std::filesystem::create_directories(kArtifacts);
    std::ofstream(kArtifacts + "/imessage-group-tapback.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw), static_cast<std::streamsize>(length));
    g_free(raw);
  }
  auto count = [&] { return Json::parse(run({"list"}).out, nullptr, false).size(); };
  const std::size_t before = count();

  const auto main = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel"}).out);
  ASSERT_EQ(main.size(), 1u);
  auto title = [&] { return xdotool({"getwindowname", main[0]}).out; };
  auto layout = [&] { return Json::parse(run({"status"}).out, nullptr, false)["layout"]; };
  press(main[0], {"ctrl+shift+i"});
  // The dialog opens with the keyboard in its search field.
  Json seen;
  EXPECT_TRUE(pumpUntil([&] { seen = layout(); return seen["focus"] == "Search chats"; }, 20s)) << seen.dump();
  // Typing narrows the list to the group (Bob's address); Enter takes it, and
  // as it was imported before the dialog asks first.
  xdotool({"type", "--delay", "30", "bob"});
  press(main[0], {"Return"});
  auto asking = [&] {
    seen = layout();
    for (const Json& d : seen["dialogs"])
      if (d.is_string() && d.get<std::string>().find("You imported") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(pumpUntil(asking, 30s)) << seen.dump();
  EXPECT_EQ(count(), before);
  // Frames painted before the picture (a web view in the background may draw none).
  xdotool({"windowfocus", "--sync", main[0]});
  run({"frame", "[3000]"});
  screenshot("imessage-import-again.png");
  // Enter: the offered button, "Open It", opens the earlier conversation.
  press(main[0], {"Return"});
  EXPECT_TRUE(pumpUntil([&] { return title().find("Ada, Bob") != std::string::npos; }, 30s)) << title();
  EXPECT_EQ(count(), before);  // opened, not imported a second time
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
  pumpUntil([&] { return !linesOf(fileContents(opened)).empty(); }, 10s);
  // GIO hands a local folder to a %u handler as a path.
  const std::string first = linesOf(fileContents(opened)).at(0);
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
