/*
 * Takes a picture or video from the page to a file the person picks, and a link to a share picker.
 * A save passes from the payload check through the panel, the extension and perhaps a replace
 * question to a write on a worker thread; its callbacks share the reply and hold no reference to
 * the handler. Shares are kept per bridge in sharing_, and a share's done callback is emptied
 * before it is called, so it answers once.
 */
#include "web/SaveShareHandler.h"

#include <glib.h>
#include <glib/gi18n.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "core/Background.h"
#include "core/Base64.h"
#include "core/Log.h"
#include "core/ReplaceFile.h"
#include "web/SuggestedFileName.h"

namespace quorvel::web {
namespace {

// A message that is no object and a missing key both give the static null, so callers only test
// the type. The reference may point into message and must not outlive it.
const core::Json& fieldOrNull(const core::Json& message, const char* key) {
  static const core::Json missing;
  if (!message.is_object()) return missing;
  auto found = message.find(key);
  return found == message.end() ? missing : *found;
}

// The default for options_.write, run on the worker thread. The detailed error goes to the log;
// the page gets only the fixed text.
bool replaceWithLog(const std::string& path, const std::string& bytes) {
  std::string error;
  if (core::replaceFile(path, bytes, &error)) return true;
  core::logShell(core::LogLevel::warning, "save", error);
  return false;
}

// Writes on a worker thread and answers on the main one.
void writeInBackground(std::shared_ptr<core::Reply> pending,
                       std::function<bool(const std::string&, const std::string&)> write,
                       std::string path, std::string bytes) {
  try {
    core::runInBackground(
        [write = std::move(write), path = std::move(path), bytes = std::move(bytes)] {
          return write(path, bytes);
        },
        [pending](bool written) {
          if (written)
            pending->resolve(kDownloaded);
          else
            pending->reject(kFileNotSaved);
        });
  } catch (const std::system_error&) {
    // The standard library reports a thread that cannot start with this exception. pending was
    // copied into the callback above, not moved, so it is still here to answer.
    pending->reject(kFileNotSaved);
  }
}

}  // namespace

// N_ only marks the name for translation, so the static keeps the untranslated text.
const SaveKind& SaveKind::image() {
  static const SaveKind kind{"png", "image/png", N_("PNG image"), "png", kImageNotSaved};
  return kind;
}

const SaveKind& SaveKind::video() {
  static const SaveKind kind{"mp4", "video/mp4", N_("MPEG-4 video"), "mp4", kVideoNotSaved};
  return kind;
}

bool isShareableLink(const core::Json& url) {
  if (!url.is_string()) return false;
  const std::string& text = url.get_ref<const std::string&>();
  // GUri lower-cases the scheme it reports; the scheme must be written
  // "https" exactly.
  if (text.rfind("https:", 0) != 0) return false;
  // GUri lets spaces and other characters a URL never holds through; a link
  // is printable ASCII with its other characters percent-encoded.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos)
      return false;
  g_autoptr(GUri) parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  return host != nullptr && *host != '\0';
}

std::string withExtension(const std::string& path, const char* extension) {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string suffix = std::string(".") + extension;
  // Strictly longer, so a name that is nothing but the suffix does not count as having it:
  // "clip.MP4" stays, while ".png" becomes ".png.png".
  if (name.size() > suffix.size() &&
      g_ascii_strcasecmp(std::string(name.substr(name.size() - suffix.size())).c_str(),
                         suffix.c_str()) == 0)
    return path;
  // "Trip." becomes "Trip.png", not "Trip..png".
  return path + (!name.empty() && name.back() == '.' ? suffix.substr(1) : suffix);
}

std::string mailtoUri(const std::string& url) {
  // With no reserved characters allowed through, a link's own "&" or "#" cannot end the body
  // field: "a?b=1&c=2" becomes "a%3Fb%3D1%26c%3D2".
  g_autofree gchar* escaped = g_uri_escape_string(url.c_str(), nullptr, FALSE);
  return std::string("mailto:?body=") + escaped;
}

// The constructor is private so that every handler is owned by a shared_ptr, which weak_from_this
// in share and shared_from_this in registerWith rely on.
std::shared_ptr<SaveShareHandler> SaveShareHandler::create(Options options) {
  return std::shared_ptr<SaveShareHandler>(new SaveShareHandler(std::move(options)));
}

SaveShareHandler::SaveShareHandler(Options options) : options_(std::move(options)) {
  // From here on write can be called without a check; panel and picker may stay null and are
  // checked per request.
  if (!options_.write) options_.write = replaceWithLog;
}

// Refuses whatever it can before the panel opens. The panel may answer after this call has
// returned, so the callback captures copies and never touches message or context.
void SaveShareHandler::save(const SaveKind& kind, const core::Json& message, core::Reply reply,
                            BridgeContext& context) {
  const core::Json& payload = fieldOrNull(message, kind.payloadField);
  if (!payload.is_string()) return reply.reject(kind.payloadError);
  std::optional<std::string> bytes = core::decodeBase64(payload.get_ref<const std::string&>());
  // An empty payload decodes, but an empty file is never a picture or a video.
  if (!bytes || bytes->empty()) return reply.reject(kind.payloadError);
  if (!options_.panel) return reply.reject(kFileNotSaved);

  const std::string fileName =
      suggestedFileName(fieldOrNull(message, "name"), kFallbackFileName, kind.extension);
  // Reply is move-only and std::function wants copies: share it; only the
  // main thread answers it.
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  // A copy, so a write can still start if the handler is gone when the panel answers.
  auto write = options_.write;
  // Weak: a panel may keep the callback until it answers.
  std::weak_ptr<SavePanel> panel = options_.panel;
  void* view = context.nativeWebView();
  options_.panel->choose(
      view, kind, fileName,
      [pending, write, panel, view, extension = kind.extension,
       bytes = std::move(*bytes)](std::optional<std::string> path) mutable {
        if (!path) return pending->resolve(kCanceled);
        if (path->empty()) return pending->reject(kFileNotSaved);  // not a local file
        std::string target = withExtension(*path, extension);
        struct stat existing {};
        // Asks only when the extension changed the name: for "Trip" the panel never asked about
        // "Trip.png". lstat does not follow links, so a dangling symlink also counts as existing.
        if (target != *path && ::lstat(target.c_str(), &existing) == 0) {
          std::shared_ptr<SavePanel> asking = panel.lock();
          // With nobody left to ask, the save fails rather than replace a file without consent.
          if (!asking) return pending->reject(kFileNotSaved);
          // The panel asked about the name as typed, not about this one.
          asking->confirmReplace(
              view, target,
              [pending, write, target, bytes = std::move(bytes)](bool replace) mutable {
                if (!replace) return pending->resolve(kCanceled);
                writeInBackground(pending, write, std::move(target), std::move(bytes));
              });
          return;
        }
        // Moving the bytes avoids copying a large video and relies on the panel running its
        // callback only once.
        writeInBackground(pending, write, std::move(target), std::move(bytes));
      });
}

void SaveShareHandler::share(const core::Json& message, core::Reply reply, BridgeContext& context) {
  const core::Json& url = fieldOrNull(message, "url");
  if (!isShareableLink(url)) return reply.reject(kLinkNotShared);
  void* view = context.nativeWebView();
  // Both refusals come before the older share is touched, so a bad link leaves the picker on
  // screen alone.
  if (!view || !options_.picker) return reply.reject(kLinkNotShared);

  // Serves only as the map key and is never dereferenced, even in the later callback.
  const BridgeContext* bridge = &context;
  if (auto older = sharing_.find(bridge); older != sharing_.end()) {
    // The local reference keeps the record alive after the erase. done is emptied and answered
    // before close(), so if closing runs the chosen callback with false, that callback finds
    // nothing left to answer.
    std::shared_ptr<Sharing> replaced = older->second;
    sharing_.erase(older);
    if (auto done = std::exchange(replaced->done, nullptr)) done(false);
    if (replaced->sheet) replaced->sheet->close();
  }

  auto sharing = std::make_shared<Sharing>();
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  sharing->done = [pending](bool chosen) { pending->resolve(chosen ? kShared : kCanceled); };
  sharing_[bridge] = sharing;

  // Weak, because the record owns the sheet: a sheet that stores this callback would otherwise
  // keep its own record alive.
  std::weak_ptr<SaveShareHandler> weakSelf = weak_from_this();
  std::weak_ptr<Sharing> weakSharing = sharing;
  sharing->sheet = options_.picker->show(
      view, url.get<std::string>(), [weakSelf, weakSharing, bridge](bool chosen) {
        std::shared_ptr<Sharing> current = weakSharing.lock();
        if (!current) return;
        auto done = std::exchange(current->done, nullptr);
        if (!done) return;  // already answered, replaced by a newer share
        if (auto self = weakSelf.lock()) {
          auto entry = self->sharing_.find(bridge);
          // The bridge's entry may belong to a newer share by now, so only this share's own entry
          // is removed.
          if (entry != self->sharing_.end() && entry->second == current)
            self->sharing_.erase(entry);
        }
        // Runs last, when the entry is already gone, so a share started from the answer would not
        // find this one pending.
        done(chosen);
      });
  // A null sheet means chosen never runs, so the entry is removed and the reply rejected here.
  if (!sharing->sheet) {
    sharing_.erase(bridge);
    sharing->done = nullptr;
    pending->reject(kLinkNotShared);
  }
}

void SaveShareHandler::registerWith(Dispatcher& dispatcher) {
  // Each lambda holds a strong reference, so the handler lives at least as long as any registered
  // lambda is kept.
  auto self = shared_from_this();
  dispatcher.registerHandler(
      "save", [self](const core::Json& message, core::Reply reply, BridgeContext& context) {
        self->save(SaveKind::image(), message, std::move(reply), context);
      });
  dispatcher.registerHandler(
      "saveVideo", [self](const core::Json& message, core::Reply reply, BridgeContext& context) {
        self->save(SaveKind::video(), message, std::move(reply), context);
      });
  dispatcher.registerHandler(
      "share", [self](const core::Json& message, core::Reply reply, BridgeContext& context) {
        self->share(message, std::move(reply), context);
      });
}

}  // namespace quorvel::web
