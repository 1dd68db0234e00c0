// The keyboard's round: Tab runs through the page, then the band's menu
// button and the window buttons, then the page again (Shift+Tab the other
// way). When Tab leaves the page's last control, WebKit hands focus to the
// window, and GTK's focus chain then lands on a text view inside the web view
// that shows nothing and swallows every key; focus arriving there is sent on
// to where the round goes next. F10 opens the band's menu, as it opens a menu
// bar elsewhere.
#pragma once

#include <gtk/gtk.h>

namespace quorvel::app {

// On shell()'s window and its band controls, once both exist.
void installKeyboardRound();

}  // namespace quorvel::app
