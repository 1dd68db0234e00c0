// Small data-URI thumbnails of preview pictures.
//
// The picture is decoded at the wanted size by the image loader (JPEG scales
// while decoding), never at full size and then scaled; its embedded
// orientation is applied. The encoded bytes never exceed `thumbnailBudget`.
//
// Guarantees: never throws, safe to call from several threads at once, opens
// no file whose size is outside 1...19999999 bytes, reads the file once and
// judges only those bytes, hands only JPEG, PNG, GIF, WebP, HEIF/HEIC and TIFF
// (told by their first bytes) to a loader, and decodes no picture whose
// header claims more than 100 megapixels (300 for JPEG, which shrinks while
// decoding), so memory stays bounded whatever the file says.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::messages {

inline constexpr std::size_t thumbnailBudget = 32768;
inline constexpr long long thumbnailMaxFileSize = 19999999;

// "data:image/png;base64,..." (only when `preferPng` and the PNG fits) or
// "data:image/jpeg;base64,..." (quality 80, transparent pixels flattened
// onto white) whose larger side is at most `largestSize`, trying smaller sizes
// (each 3/4 of the last) until the bytes fit; nothing when the file is
// missing, too large, not an image, or never fits.
// `file` is a file system path.
std::optional<std::string> thumbnailDataURI(const std::string& file, int largestSize,
                                            bool preferPng);

// The sizes thumbnailDataURI tries, largest first.
std::vector<int> thumbnailSizes(int largestSize);

// A picture for showing in a conversation, reduced on load.
struct Picture {
  std::string dataURI;  // "data:image/jpeg;base64,..." or "data:image/png;base64,..."
  int width = 0;
  int height = 0;
};

// The whole of an open regular file of 1...thumbnailMaxFileSize bytes, read
// once; nothing for anything else. Does not close `fd`.
std::optional<std::string> readPictureFile(int fd);

// `bytes` (a file's whole content, one of the allowed formats) as a picture
// whose larger side is at most `largestSize`, orientation applied, frame 0 of
// an animation: PNG when the picture has transparency and the PNG fits,
// otherwise JPEG at quality 85 over white; smaller sizes (3/4 each time) until
// the encoded bytes fit `budget`. Nothing for other formats or when it never
// fits. Never throws.
std::optional<Picture> pictureFromBytes(const std::string& bytes, int largestSize,
                                        std::size_t budget);

}  // namespace quorvel::messages
