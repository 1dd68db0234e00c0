// Attachment pictures and delivery receipts of MessagesReader.

#include "messages/MessageExtras.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "messages/MessagesReader.h"
#include "messages/Thumbnail.h"

namespace quorvel::messages {
namespace {

std::vector<std::string> split(const std::string& relative) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t slash = relative.find('/', at);
    const std::size_t end = slash == std::string::npos ? relative.size() : slash;
    if (end > at) parts.push_back(relative.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

// The part of `path` below `folder`, or nothing.
std::optional<std::string> below(const std::string& path, const std::string& folder) {
  const std::string inside = folder == "/" ? "/" : folder + "/";
  if (path.rfind(inside, 0) != 0) return std::nullopt;
  return path.substr(inside.size());
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::optional<std::vector<std::string>> attachmentComponents(const std::string& filename,
                                                             const std::string& folder,
                                                             const std::string& resolvedFolder,
                                                             const std::string& home) {
  static const std::string messagesHome = "~/Library/Messages/";
  std::optional<std::string> relative;
  if (filename.rfind(messagesHome, 0) == 0) {
    // Standardised as if rooted, so ".." can never climb out of the folder.
    relative = below(standardizedPath("/" + filename.substr(messagesHome.size())), "/");
  } else {
    std::string path = filename;
    if (path.rfind("~/", 0) == 0) path = home + "/" + path.substr(2);
    if (path.empty() || path.front() != '/') return std::nullopt;
    path = standardizedPath(path);
    relative = below(path, folder);
    if (!relative) relative = below(path, resolvedFolder);
  }
  if (!relative) return std::nullopt;
  std::vector<std::string> parts = split(*relative);
  if (parts.empty()) return std::nullopt;
  for (const auto& part : parts)
    if (part == "." || part == "..") return std::nullopt;
  return parts;
}

int openInsideFolder(const std::string& folder, const std::vector<std::string>& components) {
  if (components.empty()) {
    errno = ENOENT;
    return -1;
  }
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const int next =
        ::openat(dir.fd, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    ::close(dir.fd);
    dir.fd = next;
  }
  // Non-blocking, so a FIFO planted there cannot stall the open.
  return ::openat(dir.fd, components.back().c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

nlohmann::json toJson(const AttachmentPicture& picture) {
  nlohmann::json object = nlohmann::json::object();
  if (picture.image) {
    object["image"] = *picture.image;
    object["width"] = picture.width;
    object["height"] = picture.height;
  }
  if (picture.mime) object["mime"] = *picture.mime;
  if (picture.sticker) object["sticker"] = true;
  if (picture.problem) object["problem"] = *picture.problem;
  return object;
}

nlohmann::json toJson(const Receipt& receipt) {
  nlohmann::json object = {{"guid", receipt.guid}};
  if (receipt.delivered) object["delivered"] = true;
  if (receipt.read) object["read"] = *receipt.read;
  if (receipt.seen) object["seen"] = true;
  if (receipt.failed) object["failed"] = true;
  return object;
}

nlohmann::json toJson(const std::vector<Receipt>& receipts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& receipt : receipts) list.push_back(toJson(receipt));
  return list;
}

namespace {

std::string attachmentColumnsSql(const Schema& schema) {
  const auto& columns = schema.attachmentColumns;
  return std::string("SELECT ") + (columns.count("filename") ? "a.filename" : "NULL") + ", " +
         (columns.count("mime_type") ? "a.mime_type" : "NULL") + ", " +
         (columns.count("is_sticker") ? "a.is_sticker" : "0");
}

}  // namespace

AttachmentPicture MessagesReader::attachmentPicture(const std::string& messageGuid,
                                                    std::int64_t index, int largest) const {
  if (!schema_.hasAttachments || index < 0) return {.problem = "noAttachment"};
  return pictureOfRow(attachmentColumnsSql(schema_) +
                          "\nFROM message m\nJOIN message_attachment_join x ON x.message_id = m.ROWID\n"
                          "JOIN attachment a ON a.ROWID = x.attachment_id\n"
                          "WHERE m.guid = ? ORDER BY x.ROWID LIMIT 1 OFFSET ?",
                      {messageGuid, index}, largest);
}

AttachmentPicture MessagesReader::attachmentPictureByGuid(const std::string& attachmentGuid,
                                                          int largest) const {
  if (!schema_.hasAttachments || !schema_.attachmentColumns.count("guid"))
    return {.problem = "noAttachment"};
  return pictureOfRow(attachmentColumnsSql(schema_) + "\nFROM attachment a WHERE a.guid = ? LIMIT 1",
                      {attachmentGuid}, largest);
}

AttachmentPicture MessagesReader::pictureOfRow(const std::string& sql,
                                               const std::vector<Database::Value>& values,
                                               int largest) const {
  AttachmentPicture picture;
  bool found = false;
  std::optional<std::string> filename;
  db_.query(sql, values, [&](const Row& row) {
    found = true;
    filename = row.text(0);
    picture.mime = row.text(1);
    if (row.integer(2) != 0) picture.sticker = true;
  });
  if (!found) {
    picture.problem = "noAttachment";
    return picture;
  }
  if (!filename || filename->empty()) {
    picture.problem = "missing";
    return picture;
  }
  const auto components = attachmentComponents(*filename, folder_, attachments_, homeFolder());
  if (!components) {
    picture.problem = "refused";
    return picture;
  }
  Fd file(openInsideFolder(attachments_, *components));
  if (file.fd < 0) {
    picture.problem = errno == ENOENT ? "missing"
                      : (errno == ELOOP || errno == ENOTDIR) ? "refused"
                                                             : "unreadable";
    return picture;
  }
  const auto bytes = readPictureFile(file.fd);
  if (!bytes) {
    picture.problem = "unreadable";
    return picture;
  }
  const int size = largest < 1 || largest > kLargestAttachmentPicture ? kLargestAttachmentPicture
                                                                      : largest;
  auto made = pictureFromBytes(*bytes, size, kAttachmentPictureBudget);
  if (!made) {
    picture.problem = "notImage";
    return picture;
  }
  picture.image = std::move(made->dataURI);
  picture.width = made->width;
  picture.height = made->height;
  return picture;
}

std::vector<Receipt> MessagesReader::readReceipts(const std::vector<std::string>& guids) const {
  std::vector<Receipt> receipts;
  if (guids.empty()) return receipts;
  const auto column = [&](const char* name) {
    return schema_.messageColumns.count(name) ? std::string("m.") + name : std::string("0");
  };
  const std::string sql = "SELECT m.guid, " + column("is_delivered") + ", " + column("is_read") +
                          ", " + column("date_read") + ", " + column("error") +
                          "\nFROM message m\nWHERE m.guid IN (SELECT value FROM json_each(?))"
                          " AND m.is_from_me != 0";
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < guids.size() && i < kLargestReceiptRequest; ++i)
    list.push_back(guids[i]);
  db_.query(sql, {jsonText(list)}, [&](const Row& row) {
    Receipt receipt;
    receipt.guid = row.text(0).value_or("");
    if (row.integer(1) != 0) receipt.delivered = true;
    const std::int64_t readAt = row.integer(3);
    if (readAt > 0)
      receipt.read = millisecondsSince1970(readAt);
    else if (row.integer(2) != 0)
      receipt.seen = true;
    if (row.integer(4) != 0) receipt.failed = true;
    receipts.push_back(std::move(receipt));
  });
  return receipts;
}

}  // namespace quorvel::messages
