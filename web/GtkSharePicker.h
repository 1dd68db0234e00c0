// The share picker on the desktop: a popover over the web view offering Copy
// Link (the clipboard), E-mail (a new mail with the link as its body, in the
// default mail program) and Open in Browser (the default handler of the
// link). It points at a spot 40 pixels in from the view's right edge and 30
// up from its bottom and opens upwards, inside the window. A choice is
// reported before the service runs; the service's own success is only
// logged. Escape or a click elsewhere closes it without a choice.
#pragma once

#include <glib/gi18n.h>

#include <functional>
#include <string>

#include "web/SaveShareHandler.h"

namespace quorvel::web {

inline constexpr const char* kCopyLink = N_("Copy Link");
inline constexpr const char* kEmail = N_("E-mail");
inline constexpr const char* kOpenInBrowser = N_("Open in Browser");

class GtkSharePicker : public SharePicker {
 public:
  struct Options {
    // Opens a URI in its default handler; none means
    // g_app_info_launch_default_for_uri_async.
    std::function<void(const std::string& uri)> launch;
  };

  GtkSharePicker() = default;
  explicit GtkSharePicker(Options options) : options_(std::move(options)) {}

  // view: the GtkWidget the popover is attached to (the web view).
  std::unique_ptr<ShareSheet> show(void* view, const std::string& url,
                                   std::function<void(bool chosen)> chosen) override;

 private:
  Options options_;
};

}  // namespace quorvel::web
