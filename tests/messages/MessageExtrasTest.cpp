// Attachment pictures and delivery receipts read from a fixture Messages
// folder: real files in a temporary home, a real chat.db.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "messages/MessagesReader.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/fixtures/ImageFixtures.h"
#include "tests/messages/ReaderTestSupport.h"

namespace quorvel::messages {
namespace {

namespace fs = std::filesystem;
using fixtures::AttachmentSpec;
using fixtures::ChatDb;
using fixtures::ChatSpec;
using fixtures::MessageSpec;
using testing::TempDir;
using Json = nlohmann::json;

// Builds a Messages folder with real picture files and a chat.db that names them, then asks
// MessagesReader for reduced pictures and for receipts of sent messages. Picture tests write their
// files first, call build() to get one guid per attachment, and open a reader afterwards. A
// returned data URI is decoded again and its pixels are compared with the source file or a known
// colour. Names that must not be opened are told apart by the problem text that comes back instead
// of a picture.
constexpr double kBase = 1710000000000.0;

using PixbufPtr = std::shared_ptr<GdkPixbuf>;

// Returns null when the text is no data URI or no picture comes out of it. The mime text is
// whatever stands between "data:", five characters, and the comma, so it keeps its suffix, as in
// "image/jpeg;base64".
PixbufPtr decodeDataURI(const std::string& uri, std::string* mime = nullptr) {
  const std::size_t comma = uri.find(',');
  if (uri.rfind("data:", 0) != 0 || comma == std::string::npos) return nullptr;
  if (mime) *mime = uri.substr(5, comma - 5);
  gsize length = 0;
  guchar* raw = g_base64_decode(uri.c_str() + comma + 1, &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, raw, length, nullptr);
  // Closing finishes the decoding and has to come before the loader is released.
  gdk_pixbuf_loader_close(loader, nullptr);
  g_free(raw);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns its pixbuf and drops it when released. The extra reference keeps the picture
  // alive, and the shared_ptr gives that reference back at the end.
  PixbufPtr out = p ? PixbufPtr(GDK_PIXBUF(g_object_ref(p)), g_object_unref) : nullptr;
  g_object_unref(loader);
  return out;
}

// Mean absolute difference per channel between the picture and the source
// file scaled to the same size (alpha composed over white on both sides).
double meanDifference(GdkPixbuf* picture, const std::string& source) {
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  // FALSE turns off keeping the aspect ratio, so the reference is scaled to exactly w x h and can
  // be compared pixel by pixel.
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file_at_scale(source.c_str(), w, h, FALSE, nullptr);
  // A source that does not load gives a huge difference, so the caller's upper limit fails instead
  // of passing by accident.
  if (!loaded) return 1e9;
  // The call returns a reference of its own even when there is nothing to turn, so loaded is
  // released separately.
  GdkPixbuf* reference = gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  // Colour under transparent pixels is invisible and may differ between files, so each channel is
  // laid over white first: a value of 200 counts as 200 at alpha 255 and as 255 at alpha 0.
  auto pixel = [](GdkPixbuf* p, int x, int y, int c) {
    const int n = gdk_pixbuf_get_n_channels(p);
    const guchar* at = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * n;
    const double a = n == 4 ? at[3] / 255.0 : 1.0;
    return at[c] * a + 255.0 * (1 - a);
  };
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) sum += std::fabs(pixel(picture, x, y, c) - pixel(reference, x, y, c));
  g_object_unref(reference);
  return sum / (3.0 * w * h);
}

class MessageExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempDir>("quorvel-extras-");
    folder = home->file("Library/Messages");
    fs::create_directories(folder + "/Attachments/aa/01");
    fs::create_directories(home->file("elsewhere"));
  }

  std::string attachment(const std::string& name) { return folder + "/Attachments/aa/01/" + name; }

  // One message per attachment described, all in one chat; returns their guids.
  std::vector<std::string> build(const std::vector<AttachmentSpec>& attachments) {
    // The database is local and closed on return, so a reader opened afterwards finds a finished
    // file. The guids follow the order of the list: entry 2 becomes "photo-2", dated two seconds
    // after kBase.
    ChatDb db(folder + "/chat.db");
    const auto ada = db.addHandle("+15551234567");
    const auto chat = db.addChat(ChatSpec{"chat-ada", std::nullopt, "+15551234567", "iMessage", {ada}});
    std::vector<std::string> guids;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      MessageSpec m;
      m.guid = "photo-" + std::to_string(i);
      // UTF-8 for U+FFFC, the object replacement character, which stands in the text where an
      // attachment sits.
      m.text = "\xef\xbf\xbc";
      m.handle = ada;
      m.date = fixtures::appleNanoseconds(kBase + i * 1000.0);
      db.addAttachment(db.addMessage(chat, m), attachments[i]);
      guids.push_back(m.guid);
    }
    return guids;
  }

  std::unique_ptr<TempDir> home;
  std::string folder;
};

TEST_F(MessageExtrasTest, PhotosComeBackReducedAndLikeTheirFiles) {
  fixtures::writePhotoLikeJpeg(attachment("IMG_0001.jpeg"), 3024, 4032);
  fixtures::writeTransparentPng(attachment("sticker.png"), 600, 400, {200, 30, 40});
  // The setup installs vips with its HEIF encoder and the HEIF loader.
  ASSERT_TRUE(fixtures::writeHeic(attachment("IMG_0002.HEIC"), 2400, 1600));
  const auto guids = build({
      {"~/Library/Messages/Attachments/aa/01/IMG_0001.jpeg", "image/jpeg", "public.jpeg", false},
      {"~/Library/Messages/Attachments/aa/01/sticker.png", "image/png", "public.png", true},
      {"~/Library/Messages/Attachments/aa/01/IMG_0002.HEIC", "image/heic", "public.heic", false},
      {"~/Library/Messages/Attachments/aa/01/IMG_0003.HEIC", "image/heic", "public.heic", false},
  });
  MessagesReader reader(folder + "/chat.db");

  const auto jpeg = reader.attachmentPicture(guids[0], 0, 2048);
  ASSERT_TRUE(jpeg.image) << jpeg.problem.value_or("");
  // The longer side is brought to the requested size: 4032 becomes 2048, and 3024 x 2048 / 4032
  // gives 1536.
  EXPECT_EQ(jpeg.height, 2048);
  EXPECT_EQ(jpeg.width, 1536);
  std::string mime;
  auto pixels = decodeDataURI(*jpeg.image, &mime);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(mime, "image/jpeg;base64");
  EXPECT_EQ(gdk_pixbuf_get_width(pixels.get()), 1536);
  // The scale runs from 0 to 255. A mean of 4 leaves room for JPEG loss and a different scaling
  // filter, but not for a turned or wrongly coloured picture.
  EXPECT_LT(meanDifference(pixels.get(), attachment("IMG_0001.jpeg")), 4.0);
  EXPECT_EQ(jpeg.mime, "image/jpeg");
  EXPECT_FALSE(jpeg.problem);

  // A smaller size is honoured; the transparent sticker stays a PNG.
  const auto sticker = reader.attachmentPicture(guids[1], 0, 300);
  ASSERT_TRUE(sticker.image) << sticker.problem.value_or("");
  EXPECT_EQ(sticker.width, 300);
  EXPECT_EQ(sticker.height, 200);
  EXPECT_EQ(sticker.sticker, true);
  pixels = decodeDataURI(*sticker.image, &mime);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(mime, "image/png;base64");
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixels.get()));
  EXPECT_LT(meanDifference(pixels.get(), attachment("sticker.png")), 4.0);

  const auto heic = reader.attachmentPicture(guids[2], 0, 2048);
  ASSERT_TRUE(heic.image) << heic.problem.value_or("");
  EXPECT_EQ(heic.width, 2048);
  // 1600 x 2048 / 2400 is 1365.3, rounded to 1365.
  EXPECT_EQ(heic.height, 1365);
  pixels = decodeDataURI(*heic.image);
  ASSERT_TRUE(pixels);
  EXPECT_LT(meanDifference(pixels.get(), attachment("IMG_0002.HEIC")), 4.0);

  // The fourth database entry names a file that was not written, so the row is found but its file
  // is not. An index past the last attachment and an unknown guid get a different answer,
  // noAttachment.
  const auto missing = reader.attachmentPicture(guids[3], 0, 2048);
  EXPECT_FALSE(missing.image);
  EXPECT_EQ(missing.problem, "missing");
  EXPECT_EQ(reader.attachmentPicture(guids[0], 1, 2048).problem, "noAttachment");
  EXPECT_EQ(reader.attachmentPicture("no-such-guid", 0, 2048).problem, "noAttachment");
  // Sizes out of range fall back to the largest.
  EXPECT_EQ(reader.attachmentPicture(guids[0], 0, 99999).height, 2048);
}

TEST_F(MessageExtrasTest, GifWebPAndTiffComeThroughTheSameWay) {
  // One colour each, 400 x 300, written by gdk-pixbuf (TIFF, WebP) and vips (GIF).
  GdkPixbuf* solid = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 400, 300);
  // The colour is packed as red, green, blue, alpha: 0x20, 0x80, 0xd0, the same three values
  // checked at the end.
  gdk_pixbuf_fill(solid, 0x2080d0ff);
  ASSERT_TRUE(gdk_pixbuf_save(solid, attachment("a.tiff").c_str(), "tiff", nullptr, nullptr));
  ASSERT_TRUE(gdk_pixbuf_save(solid, attachment("a.webp").c_str(), "webp", nullptr, nullptr));
  ASSERT_TRUE(gdk_pixbuf_save(solid, attachment("a.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(solid);
  {
    // The PNG is just the input for vips, which writes the GIF; it is not a case itself. The exit
    // status is looked at after a successful start, because otherwise it says nothing.
    const std::string png = attachment("a.png"), gif = attachment("a.gif");
    gchar* argv[] = {const_cast<gchar*>("vips"), const_cast<gchar*>("gifsave"),
                     const_cast<gchar*>(png.c_str()), const_cast<gchar*>(gif.c_str()), nullptr};
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                             nullptr, &status, nullptr) &&
                g_spawn_check_wait_status(status, nullptr));
  }
  const std::vector<std::string> names = {"a.tiff", "a.webp", "a.gif"};
  // MIME type and UTI are left empty, so the reader has to work out the format without them.
  std::vector<AttachmentSpec> specs;
  for (const auto& name : names)
    specs.push_back({"~/Library/Messages/Attachments/aa/01/" + name, std::nullopt, std::nullopt, false});
  const auto guids = build(specs);
  MessagesReader reader(folder + "/chat.db");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto picture = reader.attachmentPicture(guids[i], 0, 200);
    ASSERT_TRUE(picture.image) << names[i] << ": " << picture.problem.value_or("");
    EXPECT_EQ(picture.width, 200) << names[i];
    EXPECT_EQ(picture.height, 150) << names[i];
    auto pixels = decodeDataURI(*picture.image);
    ASSERT_TRUE(pixels) << names[i];
    // Row 75, column 100 is the middle of the 200 x 150 result. The rowstride is used because rows
    // may be padded beyond width times channels.
    const guchar* p = gdk_pixbuf_read_pixels(pixels.get()) + 75 * gdk_pixbuf_get_rowstride(pixels.get()) +
                      100 * gdk_pixbuf_get_n_channels(pixels.get());
    EXPECT_NEAR(p[0], 0x20, 8) << names[i];
    EXPECT_NEAR(p[1], 0x80, 8) << names[i];
    EXPECT_NEAR(p[2], 0xd0, 8) << names[i];
  }
}

TEST_F(MessageExtrasTest, NothingOutsideTheMessagesFolderIsOpened) {
  // The file outside is a valid JPEG, so a refusal cannot be mistaken for a failed decode.
  const std::string outside = home->file("elsewhere/secret.jpeg");
  fixtures::writeJpeg(outside, 64, 48);
  fixtures::writeJpeg(attachment("real.jpeg"), 64, 48);
  // A link to a file outside, a link to a directory outside, and a link
  // inside to a file inside: no link is followed at all.
  fs::create_symlink(outside, attachment("link.jpeg"));
  fs::create_directory_symlink(home->file("elsewhere"), folder + "/Attachments/bb");
  fs::create_symlink(attachment("real.jpeg"), attachment("inner-link.jpeg"));
  ::mkfifo(attachment("fifo.jpeg").c_str(), 0600);
  fixtures::writeNotAnImage(attachment("notes.jpeg"));
  struct Case {
    std::string filename;
    std::string problem;  // empty: a picture
  };
  // Dot-dot is accepted while the path stays in the folder. The absolute name that climbs out is
  // refused, while the "~/" one is held inside the folder, where no elsewhere/secret.jpeg exists,
  // and so is missing. The pipe has no writer, so a plain blocking open for reading would hang the
  // test instead of giving unreadable.
  const std::vector<Case> cases = {
      {"~/Library/Messages/Attachments/aa/01/real.jpeg", ""},
      {folder + "/Attachments/aa/01/real.jpeg", ""},
      {folder + "/Attachments/aa/01/../01/real.jpeg", ""},
      {"~/Library/Messages/Attachments/aa/01/link.jpeg", "refused"},
      {"~/Library/Messages/Attachments/aa/01/inner-link.jpeg", "refused"},
      {"~/Library/Messages/Attachments/bb/secret.jpeg", "refused"},
      {outside, "refused"},
      {"~/Library/Messages/../../elsewhere/secret.jpeg", "missing"},  // stays inside
      {folder + "/../../elsewhere/secret.jpeg", "refused"},
      {"relative/real.jpeg", "refused"},
      {"~/Library/Messages/Attachments/aa/01/fifo.jpeg", "unreadable"},
      {"~/Library/Messages/Attachments/aa/01", "unreadable"},
      {"~/Library/Messages/Attachments/aa/01/notes.jpeg", "notImage"},
      {"", "missing"},
  };
  std::vector<AttachmentSpec> specs;
  // Each row claims to be a JPEG, so the recorded type cannot explain the different answers.
  for (const auto& c : cases) specs.push_back({c.filename, "image/jpeg", "public.jpeg", false});
  const auto guids = build(specs);
  MessagesReader reader(folder + "/chat.db");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto picture = reader.attachmentPicture(guids[i], 0, 2048);
    if (cases[i].problem.empty()) {
      EXPECT_TRUE(picture.image) << cases[i].filename << ": " << picture.problem.value_or("");
      // The limit is 2048 but the file is 64 wide: small pictures are not enlarged.
      EXPECT_EQ(picture.width, 64) << cases[i].filename;
    } else {
      EXPECT_FALSE(picture.image) << cases[i].filename;
      EXPECT_EQ(picture.problem, cases[i].problem) << cases[i].filename;
    }
  }
}

TEST_F(MessageExtrasTest, ReceiptsOfSentMessagesCarryDeliveryAndReadTimes) {
  {
    // This block closes the database before the reader opens it.
    ChatDb db(folder + "/chat.db");
    const auto ada = db.addHandle("+15551234567");
    const auto chat = db.addChat(ChatSpec{"chat-ada", std::nullopt, "+15551234567", "iMessage", {ada}});
    auto add = [&](std::string guid, bool fromMe, bool delivered, bool read,
                   std::optional<std::int64_t> dateRead, std::int64_t error) {
      MessageSpec m;
      m.guid = std::move(guid);
      m.text = "hi";
      m.fromMe = fromMe;
      m.handle = ada;
      m.date = fixtures::appleNanoseconds(kBase);
      m.delivered = delivered;
      m.read = read;
      m.dateRead = dateRead;
      m.error = error;
      db.addMessage(chat, m);
    };
    add("sent", true, false, false, std::nullopt, 0);
    add("delivered", true, true, false, std::nullopt, 0);
    add("read", true, true, true, fixtures::appleNanoseconds(kBase + 90000.0), 0);
    // The date is stored in seconds, unlike the row above, and the read flag is off. A read date
    // in either unit is enough to give a read time in milliseconds.
    add("read-seconds", true, true, false, fixtures::appleSeconds(kBase + 120000.0), 0);
    // Read flag without a date: there is no time to report, so the receipt says seen instead of
    // read.
    add("seen", true, true, true, std::nullopt, 0);
    add("failed", true, false, false, std::nullopt, 22);
    add("incoming", false, true, true, fixtures::appleNanoseconds(kBase), 0);
  }
  MessagesReader reader(folder + "/chat.db");
  // Nine guids go in and six receipts come out. The incoming message and the unknown guid are left
  // out, and the last text, with its quote and SQL words, must match as plain text and so find
  // nothing.
  const auto receipts = reader.readReceipts(
      {"sent", "delivered", "read", "read-seconds", "seen", "failed", "incoming", "nonesuch",
       "x' OR 1=1 --"});
  std::map<std::string, Json> byGuid;
  for (const auto& r : receipts) byGuid[r.guid] = toJson(r);
  // Counted before the lookups below, because operator[] on a map adds an entry for a missing key.
  // The check for "incoming" uses count for the same reason.
  EXPECT_EQ(byGuid.size(), 6u);
  // The whole object is compared, so states that do not apply must be absent, not false or null.
  EXPECT_EQ(byGuid["sent"], (Json{{"guid", "sent"}}));
  EXPECT_EQ(byGuid["delivered"], (Json{{"guid", "delivered"}, {"delivered", true}}));
  EXPECT_EQ(byGuid["read"], (Json{{"guid", "read"}, {"delivered", true}, {"read", kBase + 90000.0}}));
  EXPECT_EQ(byGuid["read-seconds"]["read"], kBase + 120000.0);
  EXPECT_EQ(byGuid["seen"], (Json{{"guid", "seen"}, {"delivered", true}, {"seen", true}}));
  EXPECT_EQ(byGuid["failed"], (Json{{"guid", "failed"}, {"failed", true}}));
  EXPECT_FALSE(byGuid.count("incoming"));
  EXPECT_TRUE(reader.readReceipts({}).empty());
}

}  // namespace
}  // namespace quorvel::messages
