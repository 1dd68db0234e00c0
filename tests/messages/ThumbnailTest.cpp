/*
 * Exercises thumbnailSizes and thumbnailDataURI on pictures written to a temporary folder. A test
 * that expects a thumbnail passes the returned URI to decode, which gives back the header text,
 * the encoded bytes and the pixels to check against; a test that expects a refusal looks for an
 * empty optional. Encoded sizes are held against thumbnailBudget, the same constant the tests get
 * from the thumbnail header. The tests share no state, so they can run in any order. Those that
 * depend on the machine, for a HEIF loader or for fanotify rights, skip themselves when it lacks
 * them.
 */
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "messages/Thumbnail.h"
#include "tests/fixtures/ImageFixtures.h"
#include "tests/support/TempDir.h"

namespace quorvel::messages {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::fixtures;

using quorvel::testsupport::TempDir;

// A thumbnail taken apart by decode. The pixbuf is never null in a value decode returns, so the
// accessors use it unchecked.
struct Decoded {
  // Holds all that stands between "data:" and the comma, so it reads "image/jpeg;base64" and not
  // just the type.
  std::string mime;
  std::string bytes;
  // Shared so that a Decoded can be copied; the last copy drops the one GObject reference.
  std::shared_ptr<GdkPixbuf> pixbuf;
  int width() const { return gdk_pixbuf_get_width(pixbuf.get()); }
  int height() const { return gdk_pixbuf_get_height(pixbuf.get()); }
  // Red, green, blue at (x, y).
  std::array<int, 3> at(int x, int y) const {
    // Rows may be padded, so y steps by the rowstride and not by width times channels. The channel
    // count is 3 or 4, depending on alpha, and a fourth byte is left out of the result.
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf.get()) +
                      y * gdk_pixbuf_get_rowstride(pixbuf.get()) +
                      x * gdk_pixbuf_get_n_channels(pixbuf.get());
    return {p[0], p[1], p[2]};
  }
};

// Splits a data URI and decodes its picture.
std::optional<Decoded> decode(const std::string& uri) {
  // An empty string fails the prefix test here. Callers rely on that: they pass value_or(""), and
  // a thumbnail that was not made then shows up as an empty result.
  const std::size_t comma = uri.find(',');
  if (uri.rfind("data:", 0) != 0 || comma == std::string::npos) return std::nullopt;
  const std::string header = uri.substr(5, comma - 5);
  const std::string base64 = uri.substr(comma + 1);
  // g_base64_decode skips line breaks without complaint, so wrapped base64 has to be caught before
  // decoding.
  if (base64.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  gsize length = 0;
  guchar* raw = g_base64_decode(base64.c_str(), &length);
  Decoded d;
  d.mime = header;
  d.bytes.assign(reinterpret_cast<char*>(raw), length);
  g_free(raw);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(d.bytes.data()), d.bytes.size(),
                          nullptr);
  // The loader must be closed before its picture is final. Errors from write and close are not
  // looked at; a missing pixbuf is what counts as failure.
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf it hands out, so a reference of our own is taken before the loader
  // is released.
  if (p) d.pixbuf = std::shared_ptr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(p)), g_object_unref);
  g_object_unref(loader);
  if (!d.pixbuf) return std::nullopt;
  return d;
}

// Bytes of the file's picture as a quality 80 JPEG, scaled to a size x size box with its
// proportions kept. For a landscape picture, size is therefore the width. It gives the noisy
// picture test a measure that does not come from thumbnailDataURI.
std::size_t jpegSizeAt(const std::string& file, int size) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file_at_scale(file.c_str(), size, size, TRUE, nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(p, &buffer, &length, "jpeg", nullptr, "quality", "80", nullptr);
  g_free(buffer);
  g_object_unref(p);
  return length;
}

// Each step is three quarters of the one before, rounded down: 270 gives 202.5, kept as 202, and
// 202 gives 151. The lists also fix where the steps end: 35 is still listed, while 31, the next
// after 42, is not.
TEST(ThumbnailSizes, StepDownByThreeQuarters) {
  EXPECT_EQ(thumbnailSizes(640),
            (std::vector<int>{640, 480, 360, 270, 202, 151, 113, 84, 63, 47, 35}));
  EXPECT_EQ(thumbnailSizes(96), (std::vector<int>{96, 72, 54, 40}));
  EXPECT_EQ(thumbnailSizes(42), (std::vector<int>{42}));
  EXPECT_TRUE(thumbnailSizes(0).empty());
}

TEST(ThumbnailDataURI, ShrinksAPictureToTheLargestSize) {
  TempDir dir;
  const struct {
    // The longer side is brought down to largest and the other follows: 1000 x 333 at 640 gives
    // 333 * 0.64 = 213.12, so 213.
    int width, height, largest, expectWidth, expectHeight;
  } cases[] = {
      {1600, 1200, 640, 640, 480},
      {1200, 1600, 640, 480, 640},
      {1000, 333, 640, 640, 213},
      {100, 50, 640, 100, 50},  // never enlarged
  };
  for (const auto& c : cases) {
    const std::string file = dir.file("p.jpg");
    writeJpeg(file, c.width, c.height);
    const auto uri = thumbnailDataURI(file, c.largest, false);
    ASSERT_TRUE(uri) << c.width << "x" << c.height;
    const auto d = decode(*uri);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mime, "image/jpeg;base64");
    EXPECT_EQ(d->width(), c.expectWidth);
    EXPECT_EQ(d->height(), c.expectHeight);
    EXPECT_LE(d->bytes.size(), thumbnailBudget);
  }
}

TEST(ThumbnailDataURI, NoisyPictureStepsDownToTheFirstSizeThatFits) {
  TempDir dir;
  const std::string file = dir.file("noise.jpg");
  writeNoisyJpeg(file, 1200, 900);
  const auto uri = thumbnailDataURI(file, 640, false);
  ASSERT_TRUE(uri);
  const auto d = decode(*uri);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "image/jpeg;base64");
  EXPECT_LE(d->bytes.size(), thumbnailBudget);
  const std::vector<int> sizes = thumbnailSizes(640);
  // The width has to be one of the listed steps, and not the first, or there would be no larger
  // step to compare with below.
  const auto it = std::find(sizes.begin(), sizes.end(), d->width());
  ASSERT_NE(it, sizes.end()) << d->width();
  ASSERT_NE(it, sizes.begin()) << "noise at 640 should not fit the budget";
  // The size just above did not fit, so none was skipped.
  EXPECT_GT(jpegSizeAt(file, *(it - 1)), thumbnailBudget);
  // Three quarters of the width, rounded to the nearest with halves going up: a width of 270 gives
  // 812 / 4 = 203, where plain division would give 202.
  EXPECT_EQ(d->height(), (d->width() * 3 + 2) / 4);
}

TEST(ThumbnailDataURI, IconsArePngWhenTheyFitElseJpegAtTheSameSize) {
  TempDir dir;
  const std::string small = dir.file("icon.png");
  writeTransparentPng(small, 128, 128, Rgb{10, 200, 30});
  const auto png = decode(thumbnailDataURI(small, 96, true).value_or(""));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime, "image/png;base64");
  EXPECT_EQ(png->width(), 96);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png->pixbuf.get()));

  const std::string noisy = dir.file("noisy.png");
  // Noise hardly compresses as PNG. The fallback must change the format and keep the width at 96,
  // not step down to 72.
  writeNoisyPng(noisy, 96, 96, /*alpha=*/true);
  const auto jpeg = decode(thumbnailDataURI(noisy, 96, true).value_or(""));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->mime, "image/jpeg;base64");
  EXPECT_EQ(jpeg->width(), 96);
  EXPECT_LE(jpeg->bytes.size(), thumbnailBudget);
}

TEST(ThumbnailDataURI, TransparentPixelsBecomeWhite) {
  TempDir dir;
  const std::string file = dir.file("alpha.png");
  writeTransparentPng(file, 200, 200, Rgb{0, 0, 255});
  const auto d = decode(thumbnailDataURI(file, 640, false).value_or(""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "image/jpeg;base64");
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(d->pixbuf.get()));
  // The picture is smaller than 640 and keeps its size, so these are also coordinates in the
  // source: two near the corners, where it is transparent, and later the opaque centre. The
  // margins leave room for JPEG loss.
  for (auto [x, y] : {std::pair{2, 2}, std::pair{197, 197}}) {
    const auto px = d->at(x, y);
    EXPECT_GE(px[0], 245);
    EXPECT_GE(px[1], 245);
    EXPECT_GE(px[2], 245);
  }
  const auto centre = d->at(100, 100);
  EXPECT_LE(centre[0], 15);
  EXPECT_LE(centre[1], 15);
  EXPECT_GE(centre[2], 235);
}

TEST(ThumbnailDataURI, AppliesTheEmbeddedOrientation) {
  TempDir dir;
  const std::string file = dir.file("rotated.jpg");
  writeRotatedJpeg(file, 400, 200, 6);  // stored 400 x 200, left half red
  // The limit applies to the picture as turned: 400 x 200 becomes 200 x 400, which fits 640
  // unchanged and shrinks to 50 x 100 for a limit of 100.
  for (auto [largest, w, h] : {std::tuple{640, 200, 400}, std::tuple{100, 50, 100}}) {
    const auto d = decode(thumbnailDataURI(file, largest, false).value_or(""));
    ASSERT_TRUE(d) << largest;
    EXPECT_EQ(d->width(), w);
    EXPECT_EQ(d->height(), h);
    // Turned a quarter clockwise: the stored left half is now on top.
    const auto top = d->at(w / 2, h / 8);
    // Mirrors the top sample. With h = 400 the rows are 50 and 349, well away from the edge
    // between the colours, where scaling and JPEG blend them.
    const auto bottom = d->at(w / 2, h - 1 - h / 8);
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[2], 60);
    EXPECT_GT(bottom[2], 200);
    EXPECT_LT(bottom[0], 60);
  }
}

TEST(ThumbnailDataURI, LoadsHeicWhereTheLoaderIsInstalled) {
  bool loader = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    loader = loader || std::string(name).rfind("heif", 0) == 0;  // "heif" or "heif/avif"
    g_free(name);
  }
  // Frees the list alone; the formats in it belong to gdk-pixbuf. The names above are copies and
  // are freed one by one.
  g_slist_free(formats);
  if (!loader) GTEST_SKIP() << "no HEIF loader for gdk-pixbuf";
  TempDir dir;
  const std::string file = dir.file("camera.heic");
  if (!writeHeic(file, 800, 600)) GTEST_SKIP() << "vips cannot write HEIC here";
  const auto d = decode(thumbnailDataURI(file, 640, false).value_or(""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "image/jpeg;base64");
  EXPECT_EQ(d->width(), 640);
  EXPECT_EQ(d->height(), 480);
}

TEST(ThumbnailDataURI, RefusesFilesOutsideTheSizeLimitsAndNonPictures) {
  TempDir dir;
  // A real JPEG padded with zeros after its end: loaders accept the padding,
  // so only the size decides.
  auto padded = [&](const std::string& name, std::uintmax_t size) {
    const std::string file = dir.file(name);
    writeJpeg(file, 64, 64);
    fs::resize_file(file, size);
    return file;
  };
  // The limit itself is already too large: 19999999 bytes pass and 20000000 do not.
  EXPECT_TRUE(thumbnailDataURI(padded("limit.jpg", 19999999), 640, false));
  EXPECT_FALSE(thumbnailDataURI(padded("over.jpg", 20000000), 640, false));

  const std::string text = dir.file("text.jpg");
  writeNotAnImage(text);
  EXPECT_FALSE(thumbnailDataURI(text, 640, false));
  const std::string empty = dir.file("empty.jpg");
  std::ofstream(empty).close();
  EXPECT_FALSE(thumbnailDataURI(empty, 640, false));
  EXPECT_FALSE(thumbnailDataURI(dir.file("missing.jpg"), 640, false));
  EXPECT_FALSE(thumbnailDataURI(dir.file(""), 640, false));  // the directory itself
  const std::string truncated = dir.file("cut.jpg");
  writeJpeg(truncated, 300, 300);
  // The cut file still begins like a JPEG, unlike the text file above, but its picture is missing.
  fs::resize_file(truncated, 200);
  EXPECT_FALSE(thumbnailDataURI(truncated, 640, false));
}

// Pictures that gdk-pixbuf decodes well but that only the allowed loaders may
// see: each is a real picture of its format (checked below), and none gets a
// thumbnail, whatever its name says.
TEST(ThumbnailDataURI, FormatsOutsideTheAllowListReachNoLoader) {
  TempDir dir;
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  // The colour is packed as RGBA, so this is opaque red.
  gdk_pixbuf_fill(red, 0xff0000ff);
  std::vector<std::string> files;
  for (const char* type : {"bmp", "ico"}) {
    const std::string file = dir.file(std::string("picture-") + type + ".jpg");
    ASSERT_TRUE(gdk_pixbuf_save(red, file.c_str(), type, nullptr, nullptr)) << type;
    files.push_back(file);
  }
  g_object_unref(red);
  const std::pair<const char*, std::string> written[] = {
      {"picture-xpm.png",
       "/* XPM */\nstatic char *p[] = {\"4 4 1 1\", \"r c #FF0000\", \"rrrr\", \"rrrr\", "
       "\"rrrr\", \"rrrr\"};\n"},
      {"picture-pnm.png", "P3\n2 2\n255\n255 0 0 255 0 0\n255 0 0 255 0 0\n"},
      {"picture-svg.png",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
       "<rect width=\"20\" height=\"20\" fill=\"red\"/></svg>\n"},
  };
  for (const auto& [name, text] : written) {
    files.push_back(dir.file(name));
    std::ofstream(files.back(), std::ios::binary) << text;
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    // Shows that gdk-pixbuf by itself can decode the file, so the refusals below come from
    // thumbnailDataURI and not from a missing loader.
    GdkPixbuf* loads = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!loads) continue;  // no loader for it on this machine: nothing to show
    g_object_unref(loads);
    EXPECT_FALSE(thumbnailDataURI(file, 96, true));
    EXPECT_FALSE(thumbnailDataURI(file, 640, false));
  }
  // The allowed formats are told by their bytes, not by their names; WebP
  // (where its loader is installed) and GIF among them.
  GdkPixbuf* green = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 30, 20);
  gdk_pixbuf_fill(green, 0x00ff00ff);
  const std::string webp = dir.file("picture.jpg");
  // Saving fails where no WebP saver is installed, and the check is then passed over.
  if (gdk_pixbuf_save(green, webp.c_str(), "webp", nullptr, nullptr)) {
    const auto w = decode(thumbnailDataURI(webp, 640, false).value_or(""));
    ASSERT_TRUE(w) << "WebP";
    EXPECT_EQ(w->width(), 30);
  }
  g_object_unref(green);
  const std::string gif = dir.file("picture.bin");
  // A 1 x 1 GIF.
  const unsigned char gifBytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01,
                                    0x00, 0x80, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                                    0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  // Written with an explicit length because the bytes contain zeros, at which inserting them as a
  // string would stop.
  std::ofstream(gif, std::ios::binary)
      .write(reinterpret_cast<const char*>(gifBytes), sizeof gifBytes);
  const auto g = decode(thumbnailDataURI(gif, 640, false).value_or(""));
  ASSERT_TRUE(g) << "GIF";
  EXPECT_EQ(g->width(), 1);
  const std::string jpegNamedPng = dir.file("photo.png");
  writeJpeg(jpegNamedPng, 64, 48);
  const auto d = decode(thumbnailDataURI(jpegNamedPng, 640, false).value_or(""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width(), 64);
}

TEST(ThumbnailDataURI, RefusesPicturesThatClaimHugeSizes) {
  TempDir dir;
  // 12000 x 12000 blank: a few hundred kilobytes on disk, 432 MB decoded.
  const std::string huge = dir.file("huge.png");
  writeBlankPng(huge, 12000, 12000);
  // Keeps the file under the byte limit, so the refusal below must come from the picture's
  // dimensions.
  ASSERT_LT(fs::file_size(huge), thumbnailMaxFileSize);
  EXPECT_FALSE(thumbnailDataURI(huge, 96, true));
  // The same kind of picture at a sane size still works.
  const std::string fine = dir.file("fine.png");
  writeBlankPng(fine, 2000, 1000);
  const auto d = decode(thumbnailDataURI(fine, 96, true).value_or(""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width(), 96);
  EXPECT_EQ(d->height(), 48);
}

// The file is replaced by a small picture while its bytes are being read (a
// fanotify permission event holds the first read until the swap is done): the
// size that counts is that of the bytes read, not of what the path names later.
TEST(ThumbnailDataURI, APictureSwappedWhileReadIsJudgedByTheBytesRead) {
  // Permission events need a content class group; a plain notification group cannot hold a read
  // back.
  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fan < 0) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
  TempDir dir;
  const std::string path = dir.file("picture.png"), small = dir.file("small.png");
  writeBlankPng(path, 12000, 12000);  // 144 megapixels: refused
  writeBlankPng(small, 20, 10);
  // The mark sits on the file's inode, not on its name, so it stays with the big picture after the
  // rename.
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()), 0);
  // A byte written to this pipe wakes the listener from poll and ends it.
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  std::atomic<bool> swapped{false};
  // Must be a thread of its own: the reading thread is blocked in the kernel until its event is
  // answered.
  std::thread listener([&] {
    for (;;) {
      pollfd fds[2] = {{fan, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = read(fan, buffer, sizeof buffer);
      if (n <= 0) return;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        // The swap comes before the answer, so the reader gets its first bytes when the path
        // already names the small picture. Its open descriptor still refers to the big one. Later
        // events skip the rename, since small is gone by then.
        if (!swapped.exchange(true)) fs::rename(small, path);
        fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!write(fan, &allow, sizeof allow);
        // Each event carries a newly opened descriptor that the listener has to close.
        close(event->fd);
      }
    }
  });
  const auto uri = thumbnailDataURI(path, 96, true);
  (void)!write(stop[1], "x", 1);
  // Joined before the descriptors are closed, since the listener still polls them, and before
  // swapped is judged.
  listener.join();
  close(stop[0]);
  close(stop[1]);
  close(fan);
  // Without a held read the test would prove nothing about the swap.
  ASSERT_TRUE(swapped) << "the picture was never read";
  EXPECT_FALSE(uri);
  // What the path names now is an ordinary small picture.
  const auto now = decode(thumbnailDataURI(path, 96, true).value_or(""));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->width(), 20);
}

TEST(ThumbnailDataURI, WorksFromSeveralThreadsAtOnce) {
  TempDir dir;
  const std::string jpeg = dir.file("a.jpg");
  const std::string png = dir.file("b.png");
  writeJpeg(jpeg, 1024, 768);
  writeTransparentPng(png, 300, 300, Rgb{200, 0, 0});
  // Made on one thread first, as the reference: the runs must match it byte for byte.
  const auto expectedJpeg = thumbnailDataURI(jpeg, 640, false);
  const auto expectedPng = thumbnailDataURI(png, 96, true);
  ASSERT_TRUE(expectedJpeg && expectedPng);
  std::vector<std::future<bool>> runs;
  // Odd threads make the JPEG and even ones the PNG, four of each, so both paths overlap. The
  // async policy forces real threads; the default could defer the work until get.
  for (int t = 0; t < 8; ++t)
    runs.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 3; ++i) {
        if (t % 2 ? thumbnailDataURI(jpeg, 640, false) != expectedJpeg
                  : thumbnailDataURI(png, 96, true) != expectedPng)
          return false;
      }
      return true;
    }));
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

}  // namespace
}  // namespace quorvel::messages
