#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "web/MacWebView.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using quorvel::testsupport::pumpUntil;

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// handshake and takes the request, and no answer ever comes.
struct SilentServer {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd); }
  bool wasAsked() {
    int client = accept(fd, nullptr, nullptr);
    if (client < 0) return false;
    close(client);
    return true;
  }
};

}  // namespace

TEST(WebViewLoad, AFirstLoadThatNeverFinishesIsStoppedAtTheLimit) {
  if (!gtk_init_check()) GTEST_SKIP() << "no display";
  SilentServer server;
  ASSERT_GT(server.port, 0);
  // One folder for every view: the process's web context serves the first one.
  const quorvel::testsupport::TempDir folder("quorvel-webview");
  const fs::path dist = folder.path();
  // The document itself is served at once; the image keeps the load open.
  std::ofstream(dist / "index.html")
      << "<!doctype html><div id=\"root\"><p>page</p></div><img src=\"http://127.0.0.1:"
      << server.port << "/never.png\">";
  // A limit that passes while the page waits for its picture, and one that
  // passes before the navigation has reached the web process.
  for (auto limit : {std::chrono::milliseconds(1500), std::chrono::milliseconds(1)}) {
    SCOPED_TRACE(limit.count());
    const bool pageArrives = limit >= std::chrono::milliseconds(1000);
    quorvel::web::Dispatcher dispatcher;
    quorvel::web::WebViewOptions options;
    options.distRoot = dist.string();
    options.launchCheck = true;  // ephemeral storage, no agent server
    options.dispatcher = &dispatcher;
    options.loadTimeout = limit;

    auto started = Clock::now();
    WebKitWebView* web = quorvel::web::makeWebView(options);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(web));
    gtk_window_present(GTK_WINDOW(window));

    int finished = 0;
    g_signal_connect(web, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
                     }),
                     &finished);
    // Loads that a stop left empty are made again; the view must come to rest.
    ASSERT_TRUE(pumpUntil([&] { return finished > 0 && !webkit_web_view_is_loading(web); },
                          std::chrono::seconds(60)))
        << "the load was never stopped";
    EXPECT_GE(Clock::now() - started, options.loadTimeout);  // it really hung until then

    if (pageArrives) {
      EXPECT_TRUE(server.wasAsked());
      // The page that had arrived stays shown and scriptable.
      std::string count;
      webkit_web_view_evaluate_javascript(
          web, "String(document.getElementById('root').childElementCount)", -1, nullptr, nullptr,
          nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr);
            if (value && jsc_value_is_string(value)) {
              char* text = jsc_value_to_string(value);
              *static_cast<std::string*>(data) = text;
              g_free(text);
            }
            if (value) g_object_unref(value);
          },
          &count);
      EXPECT_TRUE(pumpUntil([&] { return !count.empty(); }, std::chrono::seconds(60)));
      EXPECT_EQ(count, "1");
    }

    gtk_window_destroy(GTK_WINDOW(window));
  }
}
