// SaveShareHandler: the "save", "saveVideo" and "share" bridge messages.
//
// "save" and "saveVideo" take a PNG or MP4 the page rendered, as strict
// base64, and offer it to the person in a save panel with a default name
// cleaned up from the page's; "share" offers one https link to a picker of
// share services.
//
// Guarantees:
// - One answer per message, on the main thread: "downloaded" or "canceled"
//   for a save, "shared" or "canceled" for a share, or one of the error texts
//   below. A payload or link that is refused opens no panel or picker.
// - The file always ends in the kind's extension: a name typed without it
//   gets it added, and when a file of that new name exists the panel asks
//   about replacing it before anything is written (its own question covered
//   only the name as typed).
// - The file is written through core::replaceFile (a temporary file in the
//   chosen folder, flushed, then renamed over the target), on a worker
//   thread: a failed write leaves the target as it was and no temporary file
//   behind, and a large video never stalls the window.
// - At most one share is pending per bridge: a newer share answers the older
//   one "canceled" and closes its picker before showing its own.
// - GTK-free: the panel and the picker are interfaces (GtkSavePanel and
//   GtkSharePicker on the desktop, fakes in tests), so the handler runs on a
//   plain GLib main loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Reply.h"
#include "web/BridgeContext.h"
#include "web/Dispatcher.h"

namespace quorvel::web {

inline constexpr const char* kDownloaded = "downloaded";
inline constexpr const char* kCanceled = "canceled";
inline constexpr const char* kShared = "shared";
inline constexpr const char* kFileNotSaved = "The file couldn’t be saved.";
inline constexpr const char* kImageNotSaved = "The image couldn’t be saved.";
inline constexpr const char* kVideoNotSaved = "The video couldn’t be saved.";
inline constexpr const char* kLinkNotShared = "The link couldn’t be shared.";

// What one kind of save offers: the message's payload field, the one file
// type the panel filters on, and the error text for a bad payload.
struct SaveKind {
  const char* payloadField;  // "png" or "mp4"
  const char* mimeType;      // "image/png" or "video/mp4"
  const char* typeName;      // the filter's name in the panel
  const char* extension;     // "png" or "mp4"
  const char* payloadError;

  static const SaveKind& image();
  static const SaveKind& video();
};

// The save panel: asks the person where to save. done runs once on the main
// thread with the confirmed path (the panel has already asked about
// replacing an existing file), or none when the person cancelled.
class SavePanel {
 public:
  virtual ~SavePanel() = default;
  // view: BridgeContext::nativeWebView(), or null; the panel is modal on its
  // window, or application-modal without one.
  virtual void choose(void* view, const SaveKind& kind, const std::string& fileName,
                      std::function<void(std::optional<std::string> path)> done) = 0;
  // Asks whether to replace the existing file at path, for a name the panel
  // did not ask about. done runs once on the main thread: true to replace.
  virtual void confirmReplace(void* view, const std::string& path,
                              std::function<void(bool replace)> done) = 0;
};

// The chosen path with the kind's extension: kept when its name already
// ends in "." and the extension (in any letter case), else extended.
std::string withExtension(const std::string& path, const char* extension);

// A picker of share services on screen for one link.
class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  // Takes the picker off the screen. Its chosen callback may still run, with
  // false; the handler has already answered by then.
  virtual void close() = 0;
};

// The share picker: offers services for one link next to the view. chosen
// runs at most once on the main thread: true when the person picked a service
// (which the picker then performs), false when the picker closed without one.
class SharePicker {
 public:
  virtual ~SharePicker() = default;
  // Null when the picker cannot be shown at all (chosen never runs then).
  virtual std::unique_ptr<ShareSheet> show(void* view, const std::string& url,
                                           std::function<void(bool chosen)> chosen) = 0;
};

// The link a share accepts: a string that parses as a URL with the scheme
// exactly "https" and a host.
bool isShareableLink(const core::Json& url);

// The mailto: address of a new mail whose body is the link.
std::string mailtoUri(const std::string& url);

class SaveShareHandler : public std::enable_shared_from_this<SaveShareHandler> {
 public:
  struct Options {
    std::shared_ptr<SavePanel> panel;
    std::shared_ptr<SharePicker> picker;
    // Writes the bytes to the path, replacing it; true on success. Runs on a
    // worker thread. None means core::replaceFile.
    std::function<bool(const std::string& path, const std::string& bytes)> write;
  };

  static std::shared_ptr<SaveShareHandler> create(Options options);

  void save(const SaveKind& kind, const core::Json& message, core::Reply reply,
            BridgeContext& context);
  void share(const core::Json& message, core::Reply reply, BridgeContext& context);

  // Registers "save", "saveVideo" and "share" with this handler.
  void registerWith(Dispatcher& dispatcher);

 private:
  explicit SaveShareHandler(Options options);

  // The share on screen for one bridge. done is cleared once it has answered.
  struct Sharing {
    std::function<void(bool chosen)> done;
    std::unique_ptr<ShareSheet> sheet;
  };

  void writeChosen(std::string path, std::string bytes, core::Reply reply);

  Options options_;
  std::map<const BridgeContext*, std::shared_ptr<Sharing>> sharing_;
};

}  // namespace quorvel::web
