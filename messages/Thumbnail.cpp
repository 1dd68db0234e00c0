#include "messages/Thumbnail.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

namespace quorvel::messages {
namespace {

bool acceptableFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_size >= 1 && info.st_size <= thumbnailMaxFileSize;
}

// The whole file when it is a regular file of 1...thumbnailMaxFileSize bytes.
// The size is checked before opening (a FIFO would block the open) and again
// on the open file, which must not have grown meanwhile.
std::optional<std::string> readPicture(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !acceptableFile(info)) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return readPictureFile(fd);
}

// The picture formats whose loaders see other people's files, told by the
// file's own first bytes (never by its name or by asking every loader). None
// for anything else: SVG, BMP, ICO, XPM, TGA and the rest never reach a loader.
const char* allowedMimeType(std::string_view bytes) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "image/webp";
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "image/tiff";
  if (starts("ftyp"sv, 4)) {
    // The major brand of an ISO media file: the HEIF picture brands only
    // (AVIF and video brands stay out).
    for (std::string_view brand :
         {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv})
      if (starts(brand, 8)) return "image/heif";
  }
  return nullptr;
}

// Every loader but JPEG's decodes the whole picture before scaling, so a
// small file claiming a huge size (a blank PNG of 40000 x 40000 is a few
// megabytes) would take gigabytes. Such pictures are refused before decoding;
// the limits are far above any preview picture or camera photo.
constexpr long long kMaxPixels = 100'000'000;
constexpr long long kMaxJpegPixels = 300'000'000;  // decoded at 1/8 scale or so

struct SizeRequest {
  int largest;
  long long maxPixels;
  bool refused = false;
};

// Runs once the loader has read the header of the bytes it decodes: refuses a
// picture that claims too many pixels (a size of 0 tells the loader to stop
// before it allocates anything), and otherwise asks for at most `largest`
// pixels on the larger side, so JPEG shrinks while decoding; smaller pictures
// keep their size.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* request = static_cast<SizeRequest*>(data);
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > request->maxPixels) {
    request->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  const int largest = request->largest;
  const int side = std::max(width, height);
  if (side <= largest) return;
  const double scale = static_cast<double>(largest) / side;
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  gdk_pixbuf_loader_set_size(loader, w, h);
}

// A new picture (the caller's reference), or null.
GdkPixbuf* loadAtSize(std::string_view bytes, const char* mime, int largest) {
  // Failures are told by the results; their messages are not wanted.
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_mime_type(mime, nullptr);
  if (!loader) return nullptr;  // no loader for this format here
  SizeRequest request{largest,
                      std::string_view(mime) == "image/jpeg" ? kMaxJpegPixels : kMaxPixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &request);
  // In pieces, so that nothing more is fed once the header was refused.
  constexpr std::size_t kPiece = 64 * 1024;
  bool written = true;
  for (std::size_t at = 0; written && !request.refused && at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                      nullptr);
  }
  // Always close: a loader dropped unclosed complains on the log.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (request.refused || !written || !closed) return nullptr;
  GdkPixbuf* first = gdk_pixbuf_loader_get_pixbuf(loader);  // frame 0 of an animation
  if (!first) return nullptr;
  // The orientation applies to the picture as shown; the larger side is the
  // same either way, so the size asked above still holds.
  return gdk_pixbuf_apply_embedded_orientation(first);
}

std::optional<std::string> encode(GdkPixbuf* pixbuf, const char* type, const char* quality) {
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean ok =
      quality ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, "quality",
                                          quality, nullptr)
              : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
  if (!ok || !buffer) return std::nullopt;
  return std::string(buffer, size);
}

// Pixels over opaque white (gdk-pixbuf keeps colour and alpha unassociated):
// a new picture (the caller's reference), or null.
GdkPixbuf* flattenOnWhite(GdkPixbuf* source) {
  const int width = gdk_pixbuf_get_width(source);
  const int height = gdk_pixbuf_get_height(source);
  g_autoptr(GdkPixbuf) out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (!out) return nullptr;
  const int inStride = gdk_pixbuf_get_rowstride(source);
  const int outStride = gdk_pixbuf_get_rowstride(out);
  const int channels = gdk_pixbuf_get_n_channels(source);
  const guchar* in = gdk_pixbuf_read_pixels(source);
  guchar* dst = gdk_pixbuf_get_pixels(out);
  for (int y = 0; y < height; ++y) {
    const guchar* s = in + static_cast<std::size_t>(y) * inStride;
    guchar* d = dst + static_cast<std::size_t>(y) * outStride;
    for (int x = 0; x < width; ++x, s += channels, d += 3) {
      const unsigned a = s[3];
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<guchar>((s[c] * a + 255u * (255u - a) + 127u) / 255u);
    }
  }
  return g_steal_pointer(&out);
}

std::string dataURI(std::string_view mime, const std::string& bytes) {
  g_autofree gchar* base64 =
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += base64;
  return out;
}

}  // namespace

std::optional<std::string> readPictureFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !acceptableFile(info)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shrank or failed
    got += static_cast<std::size_t>(n);
  }
  char extra;
  if (::read(fd, &extra, 1) != 0) return std::nullopt;  // grew
  return bytes;
}

std::optional<Picture> pictureFromBytes(const std::string& bytes, int largestSize,
                                        std::size_t budget) try {
  if (largestSize <= 0 || largestSize > (1 << 20)) return std::nullopt;
  const char* mime = allowedMimeType(bytes);
  if (!mime) return std::nullopt;
  for (int size : thumbnailSizes(largestSize)) {
    g_autoptr(GdkPixbuf) picture = loadAtSize(bytes, mime, size);
    if (!picture) return std::nullopt;
    Picture out;
    out.width = gdk_pixbuf_get_width(picture);
    out.height = gdk_pixbuf_get_height(picture);
    const bool alpha = gdk_pixbuf_get_has_alpha(picture) &&
                       gdk_pixbuf_get_n_channels(picture) == 4 &&
                       gdk_pixbuf_get_bits_per_sample(picture) == 8;
    // Stickers and screenshots keep their transparency; photos go as JPEG.
    if (alpha) {
      if (auto png = encode(picture, "png", nullptr); png && png->size() <= budget) {
        out.dataURI = dataURI("image/png", *png);
        return out;
      }
    }
    g_autoptr(GdkPixbuf) flattened = alpha ? flattenOnWhite(picture) : nullptr;
    GdkPixbuf* opaque = flattened ? flattened : picture;
    if (auto jpeg = encode(opaque, "jpeg", "85"); jpeg && jpeg->size() <= budget) {
      out.dataURI = dataURI("image/jpeg", *jpeg);
      return out;
    }
  }
  return std::nullopt;
} catch (...) {
  return std::nullopt;
}

std::vector<int> thumbnailSizes(int largestSize) {
  std::vector<int> sizes;
  for (int s = largestSize; s > 0;) {
    sizes.push_back(s);
    if (3LL * s <= 127) break;
    s = static_cast<int>(3LL * s / 4);
  }
  return sizes;
}

std::optional<std::string> thumbnailDataURI(const std::string& file, int largestSize,
                                            bool preferPng) try {
  // No caller asks for more than a few hundred pixels; the cap keeps 3 * s in range.
  if (largestSize <= 0 || largestSize > (1 << 20)) return std::nullopt;
  // Read once: the format and the size are judged on the bytes decoded.
  const std::optional<std::string> bytes = readPicture(file);
  if (!bytes) return std::nullopt;
  const char* mime = allowedMimeType(*bytes);
  if (!mime) return std::nullopt;

  for (int size : thumbnailSizes(largestSize)) {
    g_autoptr(GdkPixbuf) thumbnail = loadAtSize(*bytes, mime, size);
    if (!thumbnail) return std::nullopt;

    if (preferPng) {
      if (auto png = encode(thumbnail, "png", nullptr); png && png->size() <= thumbnailBudget)
        return dataURI("image/png", *png);
    }
    const bool alpha = gdk_pixbuf_get_has_alpha(thumbnail) &&
                       gdk_pixbuf_get_n_channels(thumbnail) == 4 &&
                       gdk_pixbuf_get_bits_per_sample(thumbnail) == 8;
    g_autoptr(GdkPixbuf) flattened = alpha ? flattenOnWhite(thumbnail) : nullptr;
    GdkPixbuf* opaque = flattened ? flattened : thumbnail;
    if (auto jpeg = encode(opaque, "jpeg", "80"); jpeg && jpeg->size() <= thumbnailBudget)
      return dataURI("image/jpeg", *jpeg);
  }
  return std::nullopt;
} catch (...) {
  return std::nullopt;
}

}  // namespace quorvel::messages
