// MainWindow: the application's one window. No title bar of its own: the page
// fills the window and draws the band on top, and the shell's controls (the
// menu button, then minimise, maximise and close) sit over the band's right
// end. A press on the band moves or maximises the window as TitleBand
// decides. The window list shows the page's title; the page is told the
// controls' width once it has loaded, and quorvel:active whenever the window
// becomes active. Closing the window quits the application after the page
// has stored its edits.
#pragma once

#include <gtk/gtk.h>

namespace quorvel::app {

// Builds the window with the page's web view into shell() and presents it.
void createMainWindow(GtkApplication* app);

}  // namespace quorvel::app
