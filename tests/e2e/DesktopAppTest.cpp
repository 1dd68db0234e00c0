// How the installed application meets the desktop: the session bus starts it
// from its D-Bus service file, its window carries the class the desktop file
// names, and its agent socket lives in the runtime folder only while it runs.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/AppFixture.h"

namespace quorvel::e2e {
namespace {

using namespace agent::testing;
namespace fs = std::filesystem;

const std::string kId = "com.ostrevo.quorvel.mac";
const std::string kDesktopFile = QUORVEL_SOURCE_DIR "/app/com.ostrevo.quorvel.mac.desktop";

std::string desktopKey(const std::string& key) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(file, kDesktopFile.c_str(), G_KEY_FILE_NONE, nullptr));
  char* value = g_key_file_get_string(file, "Desktop Entry", key.c_str(), nullptr);
  std::string text = value ? value : "";
  g_free(value);
  g_key_file_free(file);
  return text;
}

class DesktopAppTest : public AppFixture {
 protected:
  // A session bus that knows only the build tree's service file, with this
  // test's environment, which it hands to the programs it starts.
  void startActivatingBus() {
    const std::string config = tmp.path() + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type>"
                             "<listen>unix:dir="
                          << tmp.path()
                          << "</listen>"
                             "<servicedir>" QUORVEL_BUILD_SERVICES_DIR
                             "</servicedir>"
                             "<policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    int fd = -1;
    std::vector<std::string> busEnv;
    for (const auto& e : env)
      if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) busEnv.push_back(e);
    activatingBus = spawnProcess(
        {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
        busEnv, tmp.path() + "/activating-bus.log", &fd);
    auto address = readReport(fd);
    ::close(fd);
    ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start";
    for (auto& e : env)
      if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) e = "DBUS_SESSION_BUS_ADDRESS=" + *address;
  }
  void TearDown() override {
    AppFixture::TearDown();
    endProcess(activatingBus);
  }
  ProcessResult gdbus(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--session"});
    return runProcess(args, env);
  }
  bool nameOwned() {
    return gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.NameHasOwner", kId})
               .out.find("true") != std::string::npos;
  }

  pid_t activatingBus = -1;
};

TEST_F(DesktopAppTest, TheBusStartsItAndItsSocketGoesWhenItQuits) {
  ASSERT_EQ(desktopKey("DBusActivatable"), "true");
  startActivatingBus();
  ASSERT_FALSE(nameOwned());
  ProcessResult activated = gdbus({"--dest", kId, "--object-path", "/com/ostrevo/quorvel/mac",
                                   "--method", "org.freedesktop.Application.Activate", "{}"});
  ASSERT_EQ(activated.status, 0) << activated.err;
  ASSERT_TRUE(pumpUntil([&] { return run({"status"}).status == 0; }, 120s))
      << "the activated application never answered; bus log in " << tmp.path();

  // The socket is in the runtime folder, private, and nowhere else.
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_FALSE(fs::exists(tmp.path() + "/data/Quorvel/agent.sock"));

  // The window's class is what the desktop file promises, so docks and
  // window lists put the window under the application's own entry.
  auto ids = windows();
  ASSERT_FALSE(ids.empty());
  ProcessResult wmClass = runProcess({"/usr/bin/xprop", "-id", ids.front(), "WM_CLASS"}, env);
  ASSERT_EQ(wmClass.status, 0) << wmClass.err;
  const std::string wanted = desktopKey("StartupWMClass");
  EXPECT_EQ(wanted, kId);
  EXPECT_EQ(wmClass.out, "WM_CLASS(STRING) = \"" + kId + "\", \"" + wanted + "\"\n");

  // Quit as the desktop would, through the application's own action.
  ProcessResult quit = gdbus({"--dest", kId, "--object-path", "/com/ostrevo/quorvel/mac",
                              "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_TRUE(pumpUntil([&] { return !nameOwned(); }, 60s));
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_EQ(run({"status"}).status, 69);
}

TEST_F(DesktopAppTest, ASocketIsRemovedWhenTheApplicationIsTerminated) {
  startApp();
  ASSERT_TRUE(fs::exists(socketPath()));
  endProcess(app);
  app = -1;
  EXPECT_FALSE(fs::exists(socketPath()));
}

}  // namespace
}  // namespace quorvel::e2e
