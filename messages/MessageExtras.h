// What the page may ask about a message beyond its import record: the picture
// of one of its attachments, and the delivery state of messages sent from
// this account.
//
// Guarantees:
// - An attachment file is opened only inside the Messages folder (the folder
//   that holds the database), one path component at a time with no symbolic
//   link followed, read-only, and only when it is a regular file of
//   1...thumbnailMaxFileSize bytes; only the thumbnail allow-list of formats
//   reaches a loader, and the picture is reduced on load.
// - A missing, refused or undecodable file is an answer (a `problem` word),
//   not a failure; only database errors throw MessagesReaderError.
// - Every value from the page is bound to a placeholder.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::messages {

inline constexpr int kLargestAttachmentPicture = 2048;
// Encoded bytes of one picture; base64 makes it a third more on the bridge.
inline constexpr std::size_t kAttachmentPictureBudget = 6 * 1024 * 1024;
inline constexpr std::size_t kLargestReceiptRequest = 2000;

// One attachment's picture, or why there is none: "noAttachment" (the
// message has no attachment at that position), "missing" (no file name, or
// no file there), "refused" (outside the Messages folder or through a
// symbolic link), "unreadable" (not a readable regular file of an accepted
// size) or "notImage" (not a picture this reader decodes).
struct AttachmentPicture {
  std::optional<std::string> image;  // data URI
  int width = 0, height = 0;
  std::optional<std::string> mime;  // the attachment row's mime_type
  std::optional<bool> sticker;      // only ever true
  std::optional<std::string> problem;
};

// The delivery state of one message sent from this account.
struct Receipt {
  std::string guid;
  std::optional<bool> delivered;  // only ever true
  std::optional<double> read;     // ms since 1970, when read with a known time
  std::optional<bool> seen;       // only ever true: read, time unknown
  std::optional<bool> failed;     // only ever true: not delivered
};

nlohmann::json toJson(const AttachmentPicture& picture);
nlohmann::json toJson(const Receipt& receipt);
nlohmann::json toJson(const std::vector<Receipt>& receipts);

// The relative path inside the Messages folder that an attachment's file name
// names, as components: "~/Library/Messages/..." is relative to the home that
// holds the Messages folder, other "~/" names to `home`, absolute names must
// lie under `folder` (as written, or with links resolved: `resolvedFolder`).
// Nothing when the name lies elsewhere.
std::optional<std::vector<std::string>> attachmentComponents(const std::string& filename,
                                                             const std::string& folder,
                                                             const std::string& resolvedFolder,
                                                             const std::string& home);

// Opens `components` under the directory `folder` read-only, following no
// symbolic link on the way or at the end; -1 with errno set on failure
// (ELOOP or ENOTDIR for a link).
int openInsideFolder(const std::string& folder, const std::vector<std::string>& components);

}  // namespace quorvel::messages
