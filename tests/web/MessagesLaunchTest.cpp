// "openSettings" with the handler's own launcher, in a process whose session
// bus accepts the connection and then never says a word. Finding the folder's
// default application and reaching the bus must happen off the main thread:
// the page's answer and the other main-loop sources may not wait for the bus.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "web/MessagesHandler.h"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

using quorvel::testsupport::TempDir;

using quorvel::testsupport::writeFile;

// A Unix socket that takes one connection, reads whatever the client sends
// (the start of the D-Bus handshake) and never answers. It lets go when told
// to, or after kGiveUpMs so that a client stuck on it cannot hang the run.
class SilentBus {
 public:
  static constexpr int kGiveUpMs = 20000;

  explicit SilentBus(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path.size() >= sizeof address.sun_path)
      throw std::runtime_error("no socket");
    path.copy(address.sun_path, path.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::pipe2(release_, O_CLOEXEC) != 0)
      throw std::runtime_error("can't listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentBus() {
    letGo();
    thread_.join();
    ::close(listener_);
    ::close(release_[0]);
    ::close(release_[1]);
  }
  void letGo() {
    if (!told_.exchange(true)) (void)!::write(release_[1], "x", 1);
  }
  bool connected() const { return connected_; }
  bool released() const { return released_; }

 private:
  void serve() {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {release_[0], POLLIN, 0}};
    if (::poll(waiting, 2, -1) <= 0 || (waiting[0].revents & POLLIN) == 0) {
      released_ = true;
      return;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    connected_ = client >= 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
    while (client >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd fds[2] = {{client, POLLIN, 0}, {release_[0], POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        char buffer[512];
        if (::read(client, buffer, sizeof buffer) <= 0) break;
      }
    }
    // Marked before the close, so that nothing the client does after the
    // close can be seen as happening while it was still stalled.
    released_ = true;
    if (client >= 0) ::close(client);
  }

  int listener_ = -1;
  int release_[2] = {-1, -1};
  std::atomic<bool> told_{false}, connected_{false}, released_{false};
  std::thread thread_;
};

struct FakeContext : BridgeContext {
  void setOverControl(bool) override {}
  void* nativeWebView() override { return nullptr; }
};

using quorvel::testsupport::pumpUntil;

TEST(MessagesHandlerLaunch, AStalledSessionBusHoldsNeitherTheAnswerNorTheMainLoop) {
  TempDir tmp;
  // A desktop of its own: one application, the default for folders, and a
  // session bus that stalls. Set before anything in this process uses GIO.
  writeFile(tmp.path() + "/data/applications/quorvel-test-files.desktop",
            "[Desktop Entry]\nType=Application\nName=Files\nExec=/bin/true %U\n"
            "MimeType=inode/directory;\n");
  writeFile(tmp.path() + "/config/mimeapps.list",
            "[Default Applications]\ninode/directory=quorvel-test-files.desktop\n");
  ::setenv("XDG_DATA_HOME", (tmp.path() + "/data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (tmp.path() + "/none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp.path() + "/config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (tmp.path() + "/none").c_str(), 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/bus").c_str(), 1);
  SilentBus bus(tmp.path() + "/bus");

  // A main-loop source that notes whether it ran while the bus was stalled.
  struct Ticks {
    SilentBus* bus;
    bool whileStalled = false;
  } ticks{&bus};
  const guint source = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        if (t->bus->connected() && !t->bus->released()) t->whileStalled = true;
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  struct Answer {
    int count = 0;
    bool afterTheBusLetGo = false;
  };
  auto answer = std::make_shared<Answer>();
  MessagesHandler::Options options;
  options.databasePath = tmp.path() + "/home/Library/Messages/chat.db";
  const MessagesHandler handler(options);
  FakeContext context;
  handler(core::Json{{"type", "imessage"}, {"action", "openSettings"}},
          core::Reply([answer, &bus](std::optional<core::Json>, std::optional<std::string>) {
            ++answer->count;
            answer->afterTheBusLetGo = bus.released();
          }),
          context);

  // The launcher found the folder's application and went for the bus; the
  // loop keeps turning while the bus says nothing.
  EXPECT_TRUE(pumpUntil([&] { return ticks.whileStalled || bus.released(); }, 60s));
  EXPECT_TRUE(bus.connected());
  EXPECT_TRUE(ticks.whileStalled) << "the main loop stood still until the bus let go";
  EXPECT_EQ(answer->count, 1);
  EXPECT_FALSE(answer->afterTheBusLetGo) << "the page was answered only once the bus let go";
  g_source_remove(source);
  bus.letGo();
}

}  // namespace
}  // namespace quorvel::web
