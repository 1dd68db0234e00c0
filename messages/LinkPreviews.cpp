// Link previews of MessagesReader: the preview's text from the payload, its
// pictures from the message's attachment files inside the Messages folder.

#include "messages/MessageText.h"
#include "messages/MessagesReader.h"
#include "messages/RichLink.h"
#include "messages/Thumbnail.h"

namespace quorvel::messages {

namespace {

constexpr std::size_t previewTextCharacters = 1000;
constexpr int pictureSize = 640;
constexpr int iconSize = 96;

// Applied to title, summary and site separately; an absent text stays absent, so its key is left
// out of the JSON.
std::optional<std::string> cut(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return firstCharacters(*text, previewTextCharacters);
}

}  // namespace

std::optional<std::string> MessagesReader::attachmentFile(const std::string& filename) const {
  std::string path = filename;
  // "~/Library/a.png" becomes the home folder plus "/Library/a.png". A form such as "~name/a.png"
  // is not expanded and fails the absolute-path test below.
  if (path.rfind("~/", 0) == 0) {
    path = homeFolder() + "/" + path.substr(2);
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string resolved = resolvedPath(path);
  // The database names the files; only those inside its own folder are read.
  const std::string inside = attachments_ == "/" ? "/" : attachments_ + "/";
  // The trailing slash in the prefix keeps a sibling out: with the folder "/m/Files",
  // "/m/FilesOld/a.png" does not match. The test runs on the resolved path, which is also the one
  // returned.
  if (resolved.rfind(inside, 0) != 0) return std::nullopt;
  return resolved;
}

std::vector<std::optional<std::string>> MessagesReader::attachmentFiles(
    std::int64_t messageRowID) const {
  std::vector<std::optional<std::string>> files;
  if (!schema_.hasAttachments || !schema_.attachmentColumns.count("filename")) return files;
  db_.query(
      "SELECT a.filename FROM message_attachment_join x JOIN attachment a ON a.ROWID = "
      "x.attachment_id\n"
      "WHERE x.message_id = ? ORDER BY x.ROWID",
      {messageRowID}, [&](const Row& row) {
        auto name = row.text(0);
        // A missing or refused name still takes its slot, because richLink picks files by
        // position: if the first of three is refused, index 2 must still find the third.
        files.push_back(name ? attachmentFile(*name) : std::nullopt);
      });
  return files;
}

// Returning nothing lets makeMessage report the attachment count and kind instead; any link, even
// one without pictures, suppresses both.
std::optional<ImportLink> MessagesReader::richLink(const MessageRow& row) const {
  if (row.balloon != std::optional<std::string>("com.apple.messages.URLBalloonProvider") ||
      !row.payload)
    return std::nullopt;
  auto meta = linkMetadata(*row.payload);
  if (!meta) return std::nullopt;
  const auto files = attachmentFiles(row.rowID);

  const auto picture = [&](const std::optional<RichLinkPicture>& which, int size, bool preferPng,
                           std::optional<std::string>& data, std::optional<std::string>& tint) {
    // With two files, indexes 0 and 1 pass; 2 leaves the link without that picture.
    if (!which || which->index < 0 || static_cast<std::size_t>(which->index) >= files.size())
      return;
    const auto& file = files[static_cast<std::size_t>(which->index)];
    if (!file) return;
    data = thumbnailDataURI(*file, size, preferPng);
    // The tint is set only along with picture data, so the page never gets one alone.
    if (data) tint = which->tint;
  };

  ImportLink link;
  link.url = meta->url;
  picture(meta->image, pictureSize, false, link.image, link.imageTint);
  picture(meta->icon, iconSize, true, link.icon, link.iconTint);
  link.title = cut(meta->title);
  link.summary = cut(meta->summary);
  link.site = cut(meta->site);
  if (meta->video) link.video = true;
  return link;
}

}  // namespace quorvel::messages
