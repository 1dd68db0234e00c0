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

struct Unref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
  void operator()(GdkPixbufLoader* l) const { g_object_unref(l); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;
using Loader = std::unique_ptr<GdkPixbufLoader, Unref>;

// The whole file when it is a regular file of 1...thumbnailMaxFileSize bytes.
// The size is checked before opening (a FIFO would block the open) and again
// on the open file, which must not have grown meanwhile.
std::optional<std::string> readPicture(const std::string& file) {
  struct stat info {};
  auto acceptable = [&] {
    return S_ISREG(info.st_mode) && info.st_size >= 1 && info.st_size <= thumbnailMaxFileSize;
  };
  if (::stat(file.c_str(), &info) != 0 || !acceptable()) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  if (::fstat(fd, &info) != 0 || !acceptable()) return std::nullopt;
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

// Asks the loader for at most `largest` pixels on the larger side before it
// decodes, so JPEG shrinks while decoding; smaller pictures keep their size.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  const int largest = *static_cast<const int*>(data);
  const int side = std::max(width, height);
  if (side <= largest || side <= 0) return;
  const double scale = static_cast<double>(largest) / side;
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  gdk_pixbuf_loader_set_size(loader, w, h);
}

// Every loader but JPEG's decodes the whole picture before scaling, so a
// small file claiming a huge size (a blank PNG of 40000 x 40000 is a few
// megabytes) would take gigabytes. Such pictures are refused before decoding;
// the limits are far above any preview picture or camera photo.
constexpr long long kMaxPixels = 100'000'000;
constexpr long long kMaxJpegPixels = 300'000'000;  // decoded at 1/8 scale or so

bool acceptableDimensions(const std::string& file) {
  int width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
  if (!format) return false;                   // no loader knows it
  if (width <= 0 || height <= 0) return true;  // the header did not say; the loader decides
  gchar* name = gdk_pixbuf_format_get_name(format);
  const bool jpeg = name && std::string_view(name) == "jpeg";
  g_free(name);
  return static_cast<long long>(width) * height <= (jpeg ? kMaxJpegPixels : kMaxPixels);
}

Pixbuf loadAtSize(std::string_view bytes, int largest) {
  Loader loader(gdk_pixbuf_loader_new());
  if (!loader) return nullptr;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &largest);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  g_clear_error(&error);
  // Always close: a loader dropped unclosed complains on the log.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  g_clear_error(&error);
  if (!written || !closed) return nullptr;
  GdkPixbuf* first = gdk_pixbuf_loader_get_pixbuf(loader.get());  // frame 0 of an animation
  if (!first) return nullptr;
  // The orientation applies to the picture as shown; the larger side is the
  // same either way, so the size asked above still holds.
  return Pixbuf(gdk_pixbuf_apply_embedded_orientation(first));
}

std::optional<std::string> encode(GdkPixbuf* pixbuf, const char* type, const char* quality) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean ok =
      quality ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, "quality", quality,
                                          nullptr)
              : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  g_clear_error(&error);
  if (!ok || !buffer) {
    g_free(buffer);
    return std::nullopt;
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// Pixels over opaque white (gdk-pixbuf keeps colour and alpha unassociated).
Pixbuf flattenOnWhite(GdkPixbuf* source) {
  const int width = gdk_pixbuf_get_width(source);
  const int height = gdk_pixbuf_get_height(source);
  Pixbuf out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  if (!out) return nullptr;
  const int inStride = gdk_pixbuf_get_rowstride(source);
  const int outStride = gdk_pixbuf_get_rowstride(out.get());
  const int channels = gdk_pixbuf_get_n_channels(source);
  const guchar* in = gdk_pixbuf_read_pixels(source);
  guchar* dst = gdk_pixbuf_get_pixels(out.get());
  for (int y = 0; y < height; ++y) {
    const guchar* s = in + static_cast<std::size_t>(y) * inStride;
    guchar* d = dst + static_cast<std::size_t>(y) * outStride;
    for (int x = 0; x < width; ++x, s += channels, d += 3) {
      const unsigned a = s[3];
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<guchar>((s[c] * a + 255u * (255u - a) + 127u) / 255u);
    }
  }
  return out;
}

std::string dataURI(std::string_view mime, const std::string& bytes) {
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += base64;
  g_free(base64);
  return out;
}

}  // namespace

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
  const std::optional<std::string> bytes = readPicture(file);
  if (!bytes || !acceptableDimensions(file)) return std::nullopt;

  for (int size : thumbnailSizes(largestSize)) {
    Pixbuf thumbnail = loadAtSize(*bytes, size);
    if (!thumbnail) return std::nullopt;

    if (preferPng) {
      if (auto png = encode(thumbnail.get(), "png", nullptr); png && png->size() <= thumbnailBudget)
        return dataURI("image/png", *png);
    }
    Pixbuf flattened;
    GdkPixbuf* opaque = thumbnail.get();
    if (gdk_pixbuf_get_has_alpha(opaque) && gdk_pixbuf_get_n_channels(opaque) == 4 &&
        gdk_pixbuf_get_bits_per_sample(opaque) == 8) {
      flattened = flattenOnWhite(opaque);
      if (flattened) opaque = flattened.get();
    }
    if (auto jpeg = encode(opaque, "jpeg", "80"); jpeg && jpeg->size() <= thumbnailBudget)
      return dataURI("image/jpeg", *jpeg);
  }
  return std::nullopt;
} catch (...) {
  return std::nullopt;
}

}  // namespace quorvel::messages
