// Link previews end to end through the reader: payloads archived as the real
// archiver writes them, preview pictures as attachment files, and the rule
// that only files inside the Messages folder are read.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "messages/MessagesReader.h"
#include "tests/fixtures/ArchiveFixtures.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/fixtures/ImageFixtures.h"
#include "tests/messages/ReaderTestSupport.h"

namespace quorvel::messages {
namespace {

namespace fs = std::filesystem;
using fixtures::appleSeconds;
using fixtures::AttachmentSpec;
using fixtures::ChatDb;
using fixtures::ChatDbLayout;
using fixtures::LinkPayloadSpec;
using testing::TempDir;

// Stores link messages in a fixture chat.db, reads them back through MessagesReader and checks
// which parts of each archived preview survive. linkMessage writes a payload together with its
// attachment rows, and the picture indexes in the payload count into those rows. page() then opens
// a new reader on the same file and returns chat "c" in the order the messages were added. The
// last two tests skip page() and ask the reader directly, for attachment paths and for a database
// with fewer columns.
constexpr double base = 1700000000000.0;
const std::string provider = "com.apple.messages.URLBalloonProvider";

// A home folder holding Library/Messages/chat.db and its Attachments, with
// $HOME pointing at it for "~/" file names.
class LinkPreviews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    setenv("HOME", dir.path().c_str(), 1);
    messages = dir / "Library" / "Messages";
    fs::create_directories(messages / "Attachments" / "ab");
    fs::create_directories(dir / "outside");
    fixtures::writeJpeg((messages / "Attachments/ab/photo.jpg").string(), 1200, 800);
    fixtures::writeTransparentPng((messages / "Attachments/ab/icon.png").string(), 64, 64,
                                  {10, 200, 30});
    fixtures::writeJpeg((dir / "outside/secret.jpg").string(), 300, 200);
    // The name link.jpg lies inside the folder but its target does not, so a check on the name
    // alone would accept it.
    fs::create_symlink(dir / "outside/secret.jpg", messages / "Attachments/ab/link.jpg");
    db = std::make_unique<ChatDb>((messages / "chat.db").string());
    chat = db->addChat({.guid = "c"});
  }
  void TearDown() override {
    db.reset();
    if (savedHome_)
      setenv("HOME", savedHome_->c_str(), 1);
    else
      unsetenv("HOME");
  }

  // Attachments are added in the given order: the first file is index 0 for the payload, the
  // second index 1. Each call dates its message one second later, so the third gets base + 2000 ms
  // and messages come back in call order.
  std::int64_t linkMessage(const std::optional<std::string>& payload,
                           const std::vector<AttachmentSpec>& files,
                           std::optional<std::string> balloon = provider) {
    const auto row = db->addMessage(chat, {.text = std::string("https://example.org/a"),
                                           .date = appleSeconds(base + 1000.0 * next_++),
                                           .balloon = std::move(balloon),
                                           .payload = payload});
    for (const auto& file : files) db->addAttachment(row, file);
    return row;
  }
  // The recorded type is image/jpeg whatever the name, also for icon.png. The first test still
  // expects a PNG data URI for that icon, so the recorded type must not decide the output format.
  static AttachmentSpec file(std::string name) {
    return {.filename = std::move(name),
            .mime = std::string("image/jpeg"),
            .uti = std::string("public.jpeg")};
  }
  std::vector<ImportMessage> page() {
    return MessagesReader((messages / "chat.db").string())
        .readMessages("c", std::nullopt, 200)
        .messages;
  }

  // Declared first and so destroyed last, after the database whose file lives in it.
  TempDir dir;
  fs::path messages;
  std::unique_ptr<ChatDb> db;
  std::int64_t chat = 0;

 private:
  std::optional<std::string> savedHome_;
  int next_ = 0;
};

TEST_F(LinkPreviews, FullPreviewWithPicturesTintsAndCutText) {
  // 1500 user-perceived characters, each an "e" with a combining accent.
  std::string title;
  // Each pair is three bytes and two code points but one character to the user. The cut has to
  // count such characters: a cut after 1000 code points would leave just 500 accented letters.
  for (int i = 0; i < 1500; ++i) title += "e\u0301";
  std::string expectedTitle;
  for (int i = 0; i < 1000; ++i) expectedTitle += "e\u0301";
  linkMessage(fixtures::linkPayload({.url = std::string("https://example.org/a?b=1"),
                                     .title = title,
                                     .summary = std::string("  A summary \n"),
                                     .siteName = std::string("Example"),
                                     .imageIndex = 0,
                                     .iconIndex = 1,
                                     .imageColor = std::array<double, 3>{1.2, 0.5, -0.1},
                                     .video = true}),
              {file("~/Library/Messages/Attachments/ab/photo.jpg"),
               file((messages / "Attachments/ab/icon.png").string())});
  const auto messages = page();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  ASSERT_TRUE(m.link.has_value());
  EXPECT_EQ(m.link->url, "https://example.org/a?b=1");
  EXPECT_EQ(m.link->title, expectedTitle);
  EXPECT_EQ(m.link->summary, "A summary");
  EXPECT_EQ(m.link->site, "Example");
  EXPECT_EQ(m.link->video, true);
  ASSERT_TRUE(m.link->image.has_value());
  EXPECT_EQ(m.link->image->rfind("data:image/jpeg;base64,", 0), 0u);
  // Components are held within 0 to 1 and scaled to 255: 1.2 becomes 1 and gives ff, 0.5 gives
  // 127.5 and rounds up to hex 80, -0.1 becomes 0 and gives 00.
  EXPECT_EQ(m.link->imageTint, "#ff8000");
  ASSERT_TRUE(m.link->icon.has_value());
  EXPECT_EQ(m.link->icon->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_FALSE(m.link->iconTint.has_value());
  // The pictures are the message's attachments, but a link message shows none.
  EXPECT_FALSE(m.attachments.has_value());
  EXPECT_FALSE(m.kind.has_value());
  const auto json = toJson(m);
  EXPECT_FALSE(json.contains("attachments"));
  EXPECT_EQ(json.at("link").at("imageTint"), "#ff8000");
}

// Width and height of the picture inside a data URI; {0, 0} when it does not load.
std::pair<int, int> pictureSize(const std::string& uri, std::size_t* bytes) {
  const std::string base64 = uri.substr(uri.find(',') + 1);
  gsize length = 0;
  // The length after decoding goes out through bytes, so the 32768 limit is measured on the
  // picture itself and not on its base64 text, which is about a third longer.
  guchar* data = g_base64_decode(base64.c_str(), &length);
  *bytes = length;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::pair<int, int> size{0, 0};
  if (gdk_pixbuf_loader_write(loader, data, length, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader, so its size is read before the loader is released.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  g_free(data);
  return size;
}

TEST_F(LinkPreviews, RotatedAndOverBudgetPicturesArriveWithinTheBudget) {
  fixtures::writeRotatedJpeg((messages / "Attachments/ab/rotated.jpg").string(), 1600, 1200, 6);
  fixtures::writeNoisyPng((messages / "Attachments/ab/noisy.png").string(), 400, 400, true);
  linkMessage(fixtures::linkPayload({.url = std::string("https://example.org/r"),
                                     .imageIndex = 0,
                                     .iconIndex = 1,
                                     .iconColor = std::array<double, 3>{0.0, 0.0, 0.0}}),
              {file("~/Library/Messages/Attachments/ab/rotated.jpg"),
               file("~/Library/Messages/Attachments/ab/noisy.png")});
  const auto messages = page();
  ASSERT_EQ(messages.size(), 1u);
  const auto& link = messages[0].link;
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(link->image.has_value());
  std::size_t bytes = 0;
  const auto [width, height] = pictureSize(*link->image, &bytes);
  EXPECT_LE(bytes, 32768u);
  // Stored 1600 x 1200 with orientation 6: shown upright as 480 x 640 at most.
  EXPECT_EQ(height, 640);
  // Upright the picture is 1200 x 1600. Fitting the longer side into 640 scales by 0.4, and 1200 x
  // 0.4 gives 480. Swapped numbers would mean the orientation was not applied.
  EXPECT_EQ(width, 480);
  // Noise never fits as PNG at 96 pixels; a smaller JPEG does, or nothing.
  if (link->icon) {
    EXPECT_EQ(link->icon->rfind("data:image/", 0), 0u);
    const auto [iconWidth, iconHeight] = pictureSize(*link->icon, &bytes);
    EXPECT_LE(bytes, 32768u);
    EXPECT_LE(std::max(iconWidth, iconHeight), 96);
    EXPECT_GT(iconWidth, 0);
    // Three zeros are a real colour, black, and must not be taken for a missing one.
    EXPECT_EQ(link->iconTint, "#000000");
  } else {
    EXPECT_FALSE(link->iconTint.has_value());
  }
}

TEST_F(LinkPreviews, PicturesThatCannotBeUsedAreLeftOut) {
  // The icon at index 0 is good in each case, so the failure must stay with the image. imageColor
  // is set too, so the missing imageTint shows that a tint goes when its picture does.
  const auto payload = [](std::int64_t image) {
    return fixtures::linkPayload({.url = std::string("https://example.org/"),
                                  .imageIndex = image,
                                  .iconIndex = 0,
                                  .imageColor = std::array<double, 3>{0.0, 0.0, 1.0}});
  };
  const std::string icon = (messages / "Attachments/ab/icon.png").string();
  struct Case {
    const char* name;
    std::int64_t index;
    // secret.jpg is a real JPEG, reached by full path, by dot-dot or through the link, so its
    // location has to rule it out. The relative name would fit if joined to the Messages folder,
    // and chat.db is inside the folder but holds no picture.
    std::vector<AttachmentSpec> files;
  } cases[] = {
      {"index equal to the count",
       2,
       {file(icon), file("~/Library/Messages/Attachments/ab/photo.jpg")}},
      {"NULL filename", 1, {file(icon), AttachmentSpec{.mime = std::string("image/jpeg")}}},
      {"outside the folder", 1, {file(icon), file((dir / "outside/secret.jpg").string())}},
      {"dot-dot out of the folder",
       1,
       {file(icon), file("~/Library/Messages/../../outside/secret.jpg")}},
      {"link out of the folder",
       1,
       {file(icon), file("~/Library/Messages/Attachments/ab/link.jpg")}},
      {"relative name", 1, {file(icon), file("Attachments/ab/photo.jpg")}},
      {"missing file", 1, {file(icon), file("~/Library/Messages/Attachments/ab/none.jpg")}},
      {"not a picture", 1, {file(icon), file("~/Library/Messages/chat.db")}},
  };
  for (const auto& c : cases) linkMessage(payload(c.index), c.files);
  const auto messages = page();
  // Each case added one message, so messages[i] belongs to cases[i]. The size is asserted first
  // because the loop indexes cases by it.
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& link = messages[i].link;
    ASSERT_TRUE(link.has_value()) << cases[i].name;
    EXPECT_FALSE(link->image.has_value()) << cases[i].name;
    EXPECT_FALSE(link->imageTint.has_value()) << cases[i].name;
    EXPECT_TRUE(link->icon.has_value()) << cases[i].name;  // the other picture still works
    EXPECT_FALSE(messages[i].attachments.has_value()) << cases[i].name;
  }
}

TEST_F(LinkPreviews, MessagesWithoutAUsablePreviewHaveNoLink) {
  // This payload is complete, so for the first message the balloon id alone rules the link out.
  // The other four keep the provider and fail on the payload.
  const auto good = fixtures::linkPayload({.url = std::string("https://example.org/")});
  linkMessage(good, {file("~/Library/Messages/Attachments/ab/photo.jpg")},
              std::string("com.apple.Handwriting"));
  linkMessage(std::nullopt, {file("~/Library/Messages/Attachments/ab/photo.jpg")});
  linkMessage(
      fixtures::linkPayload({.url = std::string("https://example.org/"), .archiver = "NSArchiver"}),
      {file("~/Library/Messages/Attachments/ab/photo.jpg")});
  linkMessage(std::string("not an archive"), {});
  linkMessage(fixtures::linkPayload({.title = std::string("no address")}), {});
  const auto messages = page();
  ASSERT_EQ(messages.size(), 5u);
  for (const auto& m : messages) EXPECT_FALSE(m.link.has_value()) << m.guid;
  // Without a link the attachments count as usual.
  EXPECT_EQ(messages[0].attachments, 1);
  EXPECT_EQ(messages[0].kind, "media");
  EXPECT_EQ(messages[1].attachments, 1);
  EXPECT_EQ(messages[2].attachments, 1);
}

TEST_F(LinkPreviews, OriginalURLAndUnsentLinks) {
  // With no url in the payload, the reader has to fall back to originalURL.
  linkMessage(fixtures::linkPayload({.originalURL = std::string("https://example.org/original")}),
              {});
  // Written directly because linkMessage takes no retraction date. The payload is valid and still
  // stored, so the retraction alone must suppress the link.
  const auto unsent = db->addMessage(
      chat, {.text = std::string("x"),
             .date = appleSeconds(base + 50000),
             .dateRetracted = appleSeconds(base + 60000),
             .balloon = provider,
             .payload = fixtures::linkPayload({.url = std::string("https://e.org/")})});
  (void)unsent;
  const auto messages = page();
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_TRUE(messages[0].link.has_value());
  EXPECT_EQ(messages[0].link->url, "https://example.org/original");
  EXPECT_TRUE(messages[1].unsent.value_or(false));
  EXPECT_FALSE(messages[1].link.has_value());
}

TEST_F(LinkPreviews, AttachmentFilesKeepPositionsAndStayInsideTheFolder) {
  // The second attachment has no filename and the third lies outside. Both must leave an empty
  // entry, because payload indexes count positions: without the gaps icon.png would move from
  // index 3 to 1.
  const auto row = linkMessage(
      std::nullopt, {file("~/Library/Messages/Attachments/ab/photo.jpg"), AttachmentSpec{},
                     file((dir / "outside/secret.jpg").string()),
                     file((messages / "Attachments/./ab/icon.png").string())});
  db->close();
  MessagesReader reader((messages / "chat.db").string());
  const std::string folder = fs::canonical(messages).string();
  EXPECT_EQ(reader.attachments(), folder);
  const auto files = reader.attachmentFiles(row);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], folder + "/Attachments/ab/photo.jpg");
  EXPECT_FALSE(files[1].has_value());
  EXPECT_FALSE(files[2].has_value());
  EXPECT_EQ(files[3], folder + "/Attachments/ab/icon.png");

  fs::create_directories(dir / "Library" / "MessagesOther");
  // MessagesOther begins with the same characters as Messages, so a prefix comparison has to
  // include the slash that follows. The folder itself does not count as a file inside it.
  for (const std::string& outside : std::vector<std::string>{
           folder, folder + "/", (dir / "Library/MessagesOther/x.jpg").string(),
           "~/Library/MessagesOther/x.jpg", "", "~", "/"})
    EXPECT_FALSE(reader.attachmentFile(outside).has_value()) << outside;
}

TEST_F(LinkPreviews, DatabaseWithoutFilenamesGivesLinksWithoutPictures) {
  // The open database is let go before its file is removed. db stays null from here on, which the
  // reset in TearDown accepts.
  db.reset();
  fs::remove(messages / "chat.db");
  ChatDb minimal((messages / "chat.db").string(), ChatDbLayout::minimal);
  const auto c = minimal.addChat({.guid = "m"});
  const auto row = minimal.addMessage(c, {.text = std::string("x"), .date = appleSeconds(base)});
  minimal.addAttachment(row, {});
  MessagesReader reader((messages / "chat.db").string());
  // Without filenames in the layout the list is empty, whereas a NULL filename in the full layout
  // gives an empty entry.
  EXPECT_TRUE(reader.attachmentFiles(row).empty());
  const auto page = reader.readMessages("m", std::nullopt, 10);
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_FALSE(page.messages[0].link.has_value());  // no balloon or payload columns at all
  EXPECT_EQ(page.messages[0].attachments, 1);
}

}  // namespace
}  // namespace quorvel::messages
